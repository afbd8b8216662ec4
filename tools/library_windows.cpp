#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "library.h"

namespace {
std::string system_message(DWORD code) {
  char text[512];
  DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              code, 0, text, sizeof text, nullptr);
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) --size;
  return "error " + std::to_string(code) + (size ? ": " + std::string(text, size) : "");
}
}  // namespace

ComSend_Str_fn load_com_send_str(const std::string &path, std::string &error) {
  // The loader looks beside this program first, as it does for every host.
  const std::string name = path.empty() ? HALVEDO_SEND_LIBRARY_NAME : path;
  HMODULE library = LoadLibraryA(name.c_str());
  if (library == nullptr) {
    error = "cannot load " + name + ": " + system_message(GetLastError());
    return nullptr;
  }
  auto send = reinterpret_cast<ComSend_Str_fn>(
      reinterpret_cast<void *>(GetProcAddress(library, "ComSend_Str")));
  if (send == nullptr) error = "no ComSend_Str in " + name + ": " + system_message(GetLastError());
  return send;
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }
void set_binary_input() { _setmode(_fileno(stdin), _O_BINARY); }
