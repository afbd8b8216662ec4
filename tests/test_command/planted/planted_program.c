/* The planted test's program: says that the test it is for passes. Planted with
   PLANTED_BUILD_FAILS it no longer compiles, and the program an earlier build left stays. */
#include <stdio.h>

#ifdef PLANTED_BUILD_FAILS
#error "planted: this build fails"
#endif

int main(int argc, char **argv) {
  printf("planted: %s passes\n", argc > 1 ? argv[1] : "");
  return 0;
}
