// A host's text placed so that its NUL is the last readable byte: the page after it is
// inaccessible, and reading past the NUL faults.
#pragma once

#include <cstddef>
#include <string>

class GuardedText {
 public:
  explicit GuardedText(const std::string &text);
  ~GuardedText();
  GuardedText(const GuardedText &) = delete;
  GuardedText &operator=(const GuardedText &) = delete;

  const char *c_str() const { return text_; }

 private:
  char *pages_ = nullptr;
  std::size_t size_ = 0;
  const char *text_ = nullptr;
};
