#include "guarded_text.h"

#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <sys/mman.h>
#  include <unistd.h>
#endif

namespace {
std::size_t page_size() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}
}  // namespace

GuardedText::GuardedText(const std::string &text) {
  const std::size_t page = page_size();
  const std::size_t readable = (text.size() + 1 + page - 1) / page * page;
  size_ = readable + page;
#ifdef _WIN32
  pages_ = static_cast<char *>(VirtualAlloc(nullptr, size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  DWORD old;
  if (pages_ == nullptr || !VirtualProtect(pages_ + readable, page, PAGE_NOACCESS, &old))
    throw std::runtime_error("cannot set up a guard page");
#else
  void *pages = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::runtime_error("cannot map pages");
  pages_ = static_cast<char *>(pages);
  if (mprotect(pages_ + readable, page, PROT_NONE) != 0)
    throw std::runtime_error("cannot set up a guard page");
#endif
  char *start = pages_ + readable - (text.size() + 1);
  std::memcpy(start, text.c_str(), text.size() + 1);
  text_ = start;
}

GuardedText::~GuardedText() {
#ifdef _WIN32
  VirtualFree(pages_, 0, MEM_RELEASE);
#else
  munmap(pages_, size_);
#endif
}
