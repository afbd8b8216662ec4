/* A host of its own, in C: linked against libHalvedo.so through halvedo.h, with its own
 * libapi_com.so, it checks the bytes and result of one line. */
#include <stdio.h>
#include <string.h>

#include "halvedo.h"

extern int32_t c_host_count;
extern char c_host_bytes[512];

int main(void) {
  char expected[512] = "\r\nabc";
  memset(expected + 5, ' ', 160);
  if (ComSend_Str("abc") != -7) return fprintf(stderr, "wrong result\n"), 1;
  if (c_host_count != 165) return fprintf(stderr, "count %d, expected 165\n", (int)c_host_count), 1;
  if (memcmp(c_host_bytes, expected, 166) != 0) return fprintf(stderr, "wrong bytes\n"), 1;
  if (ComSend_Str(NULL) != -7 || c_host_count != 162) return fprintf(stderr, "null text\n"), 1;
  puts("c_host: 165 and 162 bytes as framed, result -7");
  return 0;
}
