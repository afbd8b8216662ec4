#include "host_library.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace {
HostLibrary load() {
  HostLibrary library;
#ifdef _WIN32
  HMODULE module = LoadLibraryA("Halvedo.dll");  // beside the test program, as a host ships it
  if (module == nullptr) {
    library.error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return library;
  }
  library.module = module;
  library.by_name = reinterpret_cast<ComSend_Str_fn>(
      reinterpret_cast<void *>(GetProcAddress(module, "ComSend_Str")));
  library.by_ordinal = reinterpret_cast<ComSend_Str_fn>(
      reinterpret_cast<void *>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
#else
  void *module = dlopen(HALVEDO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    library.error = dlerror();
    return library;
  }
  library.module = module;
  library.by_name = reinterpret_cast<ComSend_Str_fn>(dlsym(module, "ComSend_Str"));
#endif
  return library;
}
}  // namespace

const HostLibrary &HostLibrary::get() {
  static const HostLibrary library = load();
  return library;
}
