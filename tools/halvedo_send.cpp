// halvedo-send: sends lines through Halvedo, loading it as a host does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "halvedo.h"
#include "library.h"

namespace {

constexpr const char kHelp[] =
    "usage: halvedo-send [--library PATH] [TEXT...]\n"
    "\n"
    "Sends each TEXT through Halvedo as one line (CR LF, the text, 160 spaces), or, with no\n"
    "TEXT, each line of standard input (without its line end). Each call's result is shown on\n"
    "standard error; when standard error is a terminal, so is the progress through the input.\n"
    "\n"
    "The library is loaded as a host loads it: " HALVEDO_SEND_LIBRARY_NAME " beside this program,\n"
    "or the one --library names. The communications library behind it decides where the bytes\n"
    "go; the reference one writes to the port in API_COM_PORT (API_COM_BAUD, default 9600),\n"
    "or to standard output when that is unset.\n"
    "\n"
    "Exit status: 0 when every result is 0 or more, 1 when any is negative, 2 when the library\n"
    "cannot be loaded.\n";

class Sender {
 public:
  Sender(ComSend_Str_fn send, bool show_progress) : send_(send), show_progress_(show_progress) {}

  void line(const std::string &text) {
    const std::int32_t result = send_(text.c_str());
    ++sent_;
    if (result < 0) ++failed_;
    clear_progress();
    std::fprintf(stderr, "line %lu: result %ld\n", sent_, static_cast<long>(result));
    if (show_progress_) {
      std::fprintf(stderr, "%lu lines sent, %lu failed", sent_, failed_);
      progress_shown_ = true;
    }
  }

  int finish() {
    clear_progress();
    return failed_ == 0 ? 0 : 1;
  }

 private:
  void clear_progress() {
    if (progress_shown_) std::fputs("\r\033[K", stderr);
    progress_shown_ = false;
  }

  ComSend_Str_fn send_;
  bool show_progress_;
  unsigned long sent_ = 0;
  unsigned long failed_ = 0;
  bool progress_shown_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  std::string library_path;
  int first_text = 1;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "--library") == 0) {
    library_path = argv[2];
    first_text = 3;
  }
  if (first_text < argc && std::strcmp(argv[first_text], "--") == 0) ++first_text;

  std::string error;
  const ComSend_Str_fn send = load_com_send_str(library_path, error);
  if (send == nullptr) {
    std::fprintf(stderr, "halvedo-send: %s\n", error.c_str());
    return 2;
  }

  if (first_text < argc) {
    Sender sender(send, false);
    for (int i = first_text; i < argc; ++i) sender.line(argv[i]);
    return sender.finish();
  }
  set_binary_input();
  Sender sender(send, stderr_is_terminal());
  for (std::string text; std::getline(std::cin, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();  // a CR LF line end
    sender.line(text);
  }
  return sender.finish();
}
