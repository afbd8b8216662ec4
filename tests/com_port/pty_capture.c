/* Runs a command with a pseudo-terminal standing in for a serial port and saves what reaches
 * it: the command finds the port's path in PTY_SLAVE.
 *   pty_capture OUTPUT COMMAND [ARG...] */
#define _XOPEN_SOURCE 600
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) return fprintf(stderr, "usage: pty_capture OUTPUT COMMAND [ARG...]\n"), 2;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return perror("pty"), 2;
  const char *slave_name = ptsname(master);
  int slave = open(slave_name, O_RDWR | O_NOCTTY); /* held: the master never reads EIO */
  FILE *out = fopen(argv[1], "wb");
  if (slave < 0 || out == NULL) return perror("pty_capture"), 2;
  setenv("PTY_SLAVE", slave_name, 1);

  pid_t child = fork();
  if (child == 0) {
    close(master);
    close(slave);
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status = 0, quiet_polls = 0;
  for (int exited = 0; !exited || quiet_polls < 5;) { /* after the command, drain half a second */
    struct pollfd ready = {master, POLLIN, 0};
    char buffer[4096];
    if (poll(&ready, 1, 100) > 0) {
      ssize_t size = read(master, buffer, sizeof buffer);
      if (size > 0) fwrite(buffer, 1, (size_t)size, out);
      quiet_polls = 0;
    } else if (exited) {
      ++quiet_polls;
    }
    if (!exited && waitpid(child, &status, WNOHANG) == child) exited = 1;
  }
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
