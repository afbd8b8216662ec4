/* Runs a command with a pseudo-terminal standing in for a serial port and saves what reaches
 * it, and the rate the port was left set to (OUTPUT.baud): the command finds the port's path in
 * PTY_SLAVE. With --stall the device takes nothing until the command has ended.
 *   pty_capture [--stall] OUTPUT COMMAND [ARG...] */
#define _XOPEN_SOURCE 600
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static long baud_of(speed_t speed) {
  static const struct { speed_t speed; long baud; } rates[] = {
      {B300, 300},     {B600, 600},     {B1200, 1200},     {B2400, 2400},     {B4800, 4800},
      {B9600, 9600},   {B19200, 19200}, {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
      {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
  for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i)
    if (rates[i].speed == speed) return rates[i].baud;
  return -1;
}

int main(int argc, char **argv) {
  int stall = argc > 1 && strcmp(argv[1], "--stall") == 0;
  if (stall) {
    --argc;
    ++argv;
  }
  if (argc < 3) return fprintf(stderr, "usage: pty_capture [--stall] OUTPUT COMMAND [ARG...]\n"), 2;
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
    if (stall && !exited) {
      poll(NULL, 0, 100);
    } else if (poll(&ready, 1, 100) > 0) {
      ssize_t size = read(master, buffer, sizeof buffer);
      if (size > 0) fwrite(buffer, 1, (size_t)size, out);
      quiet_polls = 0;
    } else if (exited) {
      ++quiet_polls;
    }
    if (!exited && waitpid(child, &status, WNOHANG) == child) exited = 1;
  }
  fclose(out);

  struct termios line;
  char baud_path[4096];
  snprintf(baud_path, sizeof baud_path, "%s.baud", argv[1]);
  FILE *baud = fopen(baud_path, "w");
  if (baud == NULL || tcgetattr(slave, &line) != 0) return perror("pty_capture: the rate"), 2;
  fprintf(baud, "%ld\n", baud_of(cfgetospeed(&line)));
  fclose(baud);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
