/* Sends one line through Halvedo, loaded at run time as plug-in hosts do. */
#include <stdio.h>

#include "halvedo.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

int main(int argc, char **argv) {
  const char *text = argc > 1 ? argv[1] : "Hello from Halvedo";
#ifdef _WIN32
  HMODULE library = LoadLibraryA("Halvedo.dll");
  ComSend_Str_fn send =
      library ? (ComSend_Str_fn)(void (*)(void))GetProcAddress(library, "ComSend_Str") : NULL;
#else
  void *library = dlopen(argc > 2 ? argv[2] : "libHalvedo.so.1", RTLD_NOW);
  ComSend_Str_fn send = library ? (ComSend_Str_fn)dlsym(library, "ComSend_Str") : NULL;
#endif
  if (send == NULL) return fprintf(stderr, "cannot load Halvedo\n"), 2;
  int32_t result = send(text);
  fprintf(stderr, "ComSend_Str: %ld\n", (long)result);
  return result < 0;
}
