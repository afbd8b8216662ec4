/*
 * Resolves ComSend_Str at run time with dlopen and dlsym, from the caller's path or one worked out
 * from the running executable's own location.
 */
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "library.h"

namespace {
// Beside this program in the build tree; in the library folder of an installed prefix.
std::string default_library() {
  char self[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) return HALVEDO_SEND_LIBRARY_NAME;
  // readlink adds no NUL, so the length it returned must bound the string.
  std::string folder(self, static_cast<std::size_t>(size));
  folder.erase(folder.rfind('/') + 1);
  const std::string beside = folder + HALVEDO_SEND_LIBRARY_NAME;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return folder + HALVEDO_SEND_INSTALLED_LIBRARY_DIR "/" HALVEDO_SEND_LIBRARY_NAME;
}
}  // namespace

ComSend_Str_fn load_com_send_str(const std::string &path, std::string &error) {
  // The temporary string lives until dlopen returns, so its c_str() stays valid.
  void *library = dlopen(path.empty() ? default_library().c_str() : path.c_str(), RTLD_NOW);
  if (library == nullptr) {
    error = dlerror();
    return nullptr;
  }
  auto send = reinterpret_cast<ComSend_Str_fn>(dlsym(library, "ComSend_Str"));
  if (send == nullptr) error = dlerror();
  return send;
}

bool stderr_is_console() { return isatty(STDERR_FILENO) != 0; }
// POSIX reads do not translate line ends, so there is no mode to switch.
void set_binary_input() {}
