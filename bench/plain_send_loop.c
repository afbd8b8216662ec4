/* The reference point for halvedo-send's own cost: a plain loop that frames each line of
 * standard input (CR LF, the text, 160 spaces) and write()s it to the port once, with nothing
 * else: no library, no results shown.
 *   plain_send_loop PORT < LINES */
#define _DEFAULT_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) return fprintf(stderr, "usage: plain_send_loop PORT < LINES\n"), 2;
  int port = open(argv[1], O_WRONLY | O_NOCTTY);
  struct termios line;
  if (port < 0 || tcgetattr(port, &line) != 0) return perror(argv[1]), 1;
  cfmakeraw(&line);
  tcsetattr(port, TCSANOW, &line);
  char *text = NULL, *framed = NULL;
  size_t text_size = 0, framed_size = 0;
  for (ssize_t n; (n = getline(&text, &text_size, stdin)) >= 0;) {
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n > 0 && text[n - 1] == '\r') --n;
    if (framed_size < (size_t)n + 163) framed = realloc(framed, framed_size = (size_t)n + 163);
    framed[0] = '\r';
    framed[1] = '\n';
    memcpy(framed + 2, text, (size_t)n);
    memset(framed + 2 + n, ' ', 160);
    for (size_t at = 0, size = (size_t)n + 162; at < size;) {
      ssize_t written = write(port, framed + at, size - at);
      if (written <= 0) return perror("write"), 1;
      at += (size_t)written;
    }
  }
  return 0;
}
