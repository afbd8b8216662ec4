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


// Error 126 means a module was not found: the library itself, or a DLL it imports. When the
// library is there, name the import that is missing, which is what the user must supply.
std::string load_failure(const std::string &name, DWORD code) {
  std::string message = "cannot load " + name + ": " + system_message(code);
  if (code != ERROR_MOD_NOT_FOUND) return message;
  HMODULE alone = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (alone == nullptr) return message;
  FreeLibrary(alone);
  message = "cannot load " + name + ": it was found, but a DLL it needs was not";
  HMODULE api_com = LoadLibraryA("api_com.dll");
  if (api_com == nullptr)
    return message + ": api_com.dll, the communications library. Put one beside this program "
                     "or on the DLL search path (the zip's try folder holds a reference one).";
  FreeLibrary(api_com);
  return message + " (" + system_message(code) + ")";
}

}  // namespace

ComSend_Str_fn load_com_send_str(const std::string &path, std::string &error) {
  // The loader looks beside this program first, as it does for every host.
  const std::string name = path.empty() ? HALVEDO_SEND_LIBRARY_NAME : path;
  HMODULE library = LoadLibraryA(name.c_str());
  if (library == nullptr) {
    error = load_failure(name, GetLastError());
    return nullptr;
  }
  auto send = reinterpret_cast<ComSend_Str_fn>(
      reinterpret_cast<void *>(GetProcAddress(library, "ComSend_Str")));
  if (send == nullptr) error = "no ComSend_Str in " + name + ": " + system_message(GetLastError());
  return send;
}

bool stderr_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}
void set_binary_input() { _setmode(_fileno(stdin), _O_BINARY); }
