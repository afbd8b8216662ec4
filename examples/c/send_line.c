/* Sends one line through Halvedo, linked against it: the import library libHalvedo.dll.a
 * (MinGW) or Halvedo.lib (MSVC) on Windows, libHalvedo.so elsewhere. */
#include <stdio.h>

#include "halvedo.h"

int main(int argc, char **argv) {
  int32_t result = ComSend_Str(argc > 1 ? argv[1] : "Hello from Halvedo");
  fprintf(stderr, "ComSend_Str: %ld\n", (long)result);
  return result < 0;
}
