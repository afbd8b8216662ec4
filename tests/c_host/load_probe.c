/* Loads the library as a host would: exit 0 when it loads, 1 with the loader's word if not. */
#include <stdio.h>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

int main(int argc, char **argv) {
  if (argc != 2) return 2;
#ifdef _WIN32
  SetErrorMode(SEM_FAILCRITICALERRORS); /* the failure comes back, not as a dialog */
  if (LoadLibraryA(argv[1]) == NULL) {
    fprintf(stderr, "LoadLibrary failed: error %lu\n", GetLastError());
    return 1;
  }
#else
  if (dlopen(argv[1], RTLD_NOW) == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
#endif
  puts("loaded");
  return 0;
}
