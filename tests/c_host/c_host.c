/* A host of its own, in C: linked against the library through halvedo.h and its import
 * library, with its own api_com, it checks the bytes and result of its lines. */
#include <stdio.h>
#include <string.h>

#include "halvedo.h"

/* From this host's own api_com: the last line com_send received. */
const char *c_host_last_line(int32_t *count);

static int check(const char *text, const char *expected_start) {
  char expected[512];
  int32_t count = 0;
  size_t n = strlen(text);
  int32_t result = ComSend_Str(n ? text : NULL);
  const char *line = c_host_last_line(&count);
  memcpy(expected, expected_start, n + 2);
  memset(expected + n + 2, ' ', 160);
  expected[n + 162] = '\0';
  if (result != -7) return fprintf(stderr, "result %d, expected -7\n", (int)result), 1;
  if (count != (int32_t)(n + 162)) return fprintf(stderr, "count %d\n", (int)count), 1;
  if (memcmp(line, expected, n + 163) != 0) return fprintf(stderr, "wrong bytes\n"), 1;
  return 0;
}

int main(void) {
  if (check("abc", "\r\nabc") || check("", "\r\n")) return 1;
  puts("c_host: 165 and 162 bytes as framed, result -7");
  return 0;
}
