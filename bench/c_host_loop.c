/* The second reference point for halvedo-send's own cost: the least a C host does to send each
 * line of standard input through the library, one ComSend_Str a line, nothing shown. What
 * halvedo-send costs above it is its own; what this costs above the plain loop is the library's
 * and the api_com's.
 *   c_host_loop < LINES */
#define _DEFAULT_SOURCE
#include <stdio.h>
#include <stdlib.h>

#include "halvedo.h"

int main(void) {
  char *text = NULL;
  size_t text_size = 0;
  for (ssize_t n; (n = getline(&text, &text_size, stdin)) >= 0;) {
    if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    if (n > 0 && text[n - 1] == '\r') text[--n] = '\0';
    const int result = ComSend_Str(text);
    if (result < 0) return fprintf(stderr, "c_host_loop: result %d\n", result), 1;
  }
  return 0;
}
