/* Runs a command with a pseudo-terminal standing in for a serial port and saves what reaches
 * it, the rate the port was left set to (OUTPUT.baud) and those of its line's flags a
 * pseudo-terminal keeps (OUTPUT.line: cstopb parodd crtscts ixon ixoff): the command finds the port's path in
 * the environment variable NAME (PTY_SLAVE unless --as NAME), so that several can be nested.
 *   pty_capture [--as NAME] [--stall | --xoff-after COUNT HOLD_MS | --xoff-until COUNT |
 *                --replug-after COUNT LINK |
 *                --unplug-after COUNT LINK | --held-replug-after COUNT REPLUG_MS LINK]
 *               OUTPUT COMMAND [ARG...]
 * --stall: the device takes nothing until the command has ended.
 * --xoff-after COUNT HOLD_MS: a printer whose buffer fills. Once COUNT bytes have come it stops
 * reading, sends XOFF, waits half a second for the port to stop its output (as the pty
 * reports), makes OUTPUT.held, reads again and sends XON HOLD_MS after its XOFF. OUTPUT.flow
 * says whether the output stopped, whether the port flushed its output, and how many bytes came
 * before and after the XON.
 * --xoff-until COUNT: the same printer waiting for its operator: XON once a file OUTPUT.release
 * is there, so that a test releases the line when it has seen what it waits for, not after a
 * time.
 * --replug-after COUNT LINK: a USB adapter named by a link (as /dev/serial/by-id/ names one),
 * unplugged and plugged back while the port is idle. NAME is LINK, which names the pseudo-
 * terminal; once COUNT bytes have come the device goes (its master is closed, a hang-up), a new
 * pseudo-terminal is linked at LINK, and OUTPUT.replugged is made; what the new one receives
 * goes on into OUTPUT, and its rate and line are what OUTPUT.baud and OUTPUT.line tell.
 * --unplug-after COUNT LINK: the same, but the device does not come back: LINK is removed.
 * --held-replug-after COUNT REPLUG_MS LINK: a device that holds the port while a write waits,
 * and goes and comes back under it. Once COUNT bytes have come it takes nothing more (its end of
 * the pseudo-terminal is filled, so the port takes no byte) and OUTPUT.held is made; REPLUG_MS
 * later it is replugged as above (the new device linked before the old one hangs up), the new
 * device held the same way. */
#define _XOPEN_SOURCE 600
#define _DEFAULT_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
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

static long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* A pseudo-terminal pair, the slave held open so that the master never reads EIO. */
static int open_pty(int *slave, const char **slave_name) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  *slave_name = ptsname(master);
  *slave = open(*slave_name, O_RDWR | O_NOCTTY);
  return *slave < 0 ? -1 : master;
}

/* LINK made to name `target` in one step, as udev makes its links. */
static int link_at(const char *link, const char *target) {
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.new", link);
  unlink(temporary);
  return symlink(target, temporary) == 0 && rename(temporary, link) == 0 ? 0 : -1;
}

/* The pseudo-terminal's buffer toward the device filled from the port's own side: a write to
 * the port then takes nothing while the device reads nothing. To the last byte (a buffer that
 * refuses a page may still take a few), and until it stays full: the kernel moves what it
 * holds on to the device's side in the background, making room again. */
static int fill(int slave) {
  static const char bytes[4096];
  /* Raw, as the port will be: a cooked tty stops short of what a raw write still finds room
   * for. */
  struct termios raw;
  if (tcgetattr(slave, &raw) != 0) return -1;
  cfmakeraw(&raw);
  if (tcsetattr(slave, TCSANOW, &raw) != 0) return -1;
  if (fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK) != 0) return -1;
  for (int full = 0; full < 3; poll(NULL, 0, 20)) {
    int took = 0;
    for (size_t size = sizeof bytes; size > 0;) {
      if (write(slave, bytes, size) > 0) took = 1;
      else size /= 2;
    }
    full = took ? 0 : full + 1;
  }
  return 0;
}

/* An empty file OUTPUT.SUFFIX, to say what the device did. */
static int mark(const char *output, const char *suffix) {
  char marker[4096];
  snprintf(marker, sizeof marker, "%s.%s", output, suffix);
  FILE *file = fopen(marker, "w");
  return file != NULL && fclose(file) == 0 ? 0 : -1;
}

/* Whether the file OUTPUT.SUFFIX is there. */
static int marked(const char *output, const char *suffix) {
  char marker[4096];
  snprintf(marker, sizeof marker, "%s.%s", output, suffix);
  return access(marker, F_OK) == 0;
}

static void send_byte(int master, char byte) {
  if (write(master, &byte, 1) != 1) perror("pty_capture: the device's byte");
}

int main(int argc, char **argv) {
  const char *name = "PTY_SLAVE";
  int stall = 0;
  long xoff_after = -1, hold_ms = 0, unplug_after = -1;
  const char *link = NULL;
  int replug = 0;
  long held_after = -1, replug_ms = 0, held_at = -1;
  for (;;) {
    if (argc > 2 && strcmp(argv[1], "--as") == 0) {
      name = argv[2];
      argc -= 2, argv += 2;
    } else if (argc > 1 && strcmp(argv[1], "--stall") == 0) {
      stall = 1;
      --argc, ++argv;
    } else if (argc > 3 && strcmp(argv[1], "--xoff-after") == 0) {
      xoff_after = atol(argv[2]);
      hold_ms = atol(argv[3]);
      argc -= 3, argv += 3;
    } else if (argc > 2 && strcmp(argv[1], "--xoff-until") == 0) {
      xoff_after = atol(argv[2]);
      hold_ms = -1; /* until OUTPUT.release */
      argc -= 2, argv += 2;
    } else if (argc > 3 && (strcmp(argv[1], "--replug-after") == 0 ||
                            strcmp(argv[1], "--unplug-after") == 0)) {
      replug = strcmp(argv[1], "--replug-after") == 0;
      unplug_after = atol(argv[2]);
      link = argv[3];
      argc -= 3, argv += 3;
    } else if (argc > 4 && strcmp(argv[1], "--held-replug-after") == 0) {
      held_after = atol(argv[2]);
      replug_ms = atol(argv[3]);
      link = argv[4];
      argc -= 4, argv += 4;
    } else {
      break;
    }
  }
  if (argc < 3)
    return fprintf(stderr, "usage: pty_capture [--as NAME] [--stall | --xoff-after COUNT HOLD_MS | "
                           "--xoff-until COUNT | "
                           "--replug-after COUNT LINK | --unplug-after COUNT LINK | "
                           "--held-replug-after COUNT REPLUG_MS LINK] "
                           "OUTPUT COMMAND [ARG...]\n"), 2;
  const char *slave_name = NULL;
  int slave = -1;
  int master = open_pty(&slave, &slave_name);
  if (master < 0) return perror("pty"), 2;
  FILE *out = fopen(argv[1], "wb");
  if (out == NULL) return perror("pty_capture"), 2;
  if (link != NULL) {
    if (link_at(link, slave_name) != 0) return perror("pty_capture: the link"), 2;
    slave_name = link;
  }
  /* Packet mode: each read says first whether it is data or news of the port's output being
   * stopped or started. */
  int packet = xoff_after >= 0;
  if (packet && ioctl(master, TIOCPKT, &packet) != 0) return perror("pty_capture: packet mode"), 2;
  setenv(name, slave_name, 1);

  pid_t child = fork();
  if (child == 0) {
    close(master);
    close(slave);
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  enum { reading, waiting_for_stop, holding, released } flow = reading;
  long received = 0, before_xon = 0, xoff_sent_at = 0;
  int stopped = 0, flushed = 0;
  int status = 0, quiet_polls = 0;
  for (int exited = 0; !exited || quiet_polls < 5;) { /* after the command, drain half a second */
    char buffer[4096];
    if (flow == waiting_for_stop && (stopped || now_ms() - xoff_sent_at >= 500)) {
      flow = holding;
      if (mark(argv[1], "held") != 0) return perror("pty_capture: the marker"), 2;
    }
    if (flow == holding && (hold_ms >= 0 ? now_ms() - xoff_sent_at >= hold_ms
                                         : marked(argv[1], "release"))) {
      before_xon = received;
      send_byte(master, 0x11);
      flow = released;
    }
    if (stall && !exited) {
      poll(NULL, 0, 100);
    } else if (master < 0 || held_at >= 0) { /* unplugged for good, or held */
      poll(NULL, 0, 100);
      if (exited) ++quiet_polls;
    } else if (flow == waiting_for_stop) { /* no data read: only the port's news */
      struct pollfd news = {master, POLLPRI, 0};
      char state = 0; /* a read while news is pending returns the news alone */
      if (poll(&news, 1, 10) > 0 && (news.revents & POLLPRI) && read(master, &state, 1) == 1) {
        if (state & TIOCPKT_STOP) stopped = 1;
        if (state & TIOCPKT_FLUSHWRITE) flushed = 1;
      }
    } else {
      struct pollfd ready = {master, POLLIN, 0};
      if (poll(&ready, 1, flow == holding ? 10 : 100) > 0) {
        ssize_t size = read(master, buffer, sizeof buffer);
        const char *data = buffer;
        if (size > 0 && packet) { /* the first byte: 0 before data, else the port's news */
          if (buffer[0] & TIOCPKT_STOP) stopped = 1;
          if (buffer[0] & TIOCPKT_FLUSHWRITE) flushed = 1;
          ++data, --size;
        }
        if (size > 0) {
          if (fwrite(data, 1, (size_t)size, out) != (size_t)size)
            return perror("pty_capture: writing what came"), 2;
          received += size;
        }
        quiet_polls = 0;
      } else if (exited) {
        ++quiet_polls;
      }
    }
    if (unplug_after >= 0 && received >= unplug_after) {
      unplug_after = -1;
      close(master);
      close(slave);
      if (replug) {
        master = open_pty(&slave, &slave_name);
        if (master < 0 || link_at(link, slave_name) != 0) return perror("pty_capture: plugged back"), 2;
      } else if (unlink(link) != 0) {
        return perror("pty_capture: unplugged"), 2;
      } else {
        master = slave = -1;
      }
      if (mark(argv[1], "replugged") != 0) return perror("pty_capture: the marker"), 2;
    }
    if (held_after >= 0 && received >= held_after) {
      held_after = -1;
      if (fill(slave) != 0 || mark(argv[1], "held") != 0) return perror("pty_capture: held"), 2;
      held_at = now_ms();
    }
    if (held_at >= 0 && replug_ms >= 0 && now_ms() - held_at >= replug_ms) {
      /* The new device is linked before the old one hangs up: the port waiting in its write
       * sees the hang-up at once and opens the name again. */
      replug_ms = -1;
      const int old_master = master, old_slave = slave;
      master = open_pty(&slave, &slave_name);
      if (master < 0 || fill(slave) != 0 || link_at(link, slave_name) != 0)
        return perror("pty_capture: plugged back held"), 2;
      close(old_master);
      close(old_slave);
      if (mark(argv[1], "replugged") != 0) return perror("pty_capture: the marker"), 2;
    }
    if (flow == reading && xoff_after >= 0 && received >= xoff_after) {
      send_byte(master, 0x13);
      xoff_sent_at = now_ms();
      flow = waiting_for_stop;
    }
    if (!exited && waitpid(child, &status, WNOHANG) == child) exited = 1;
  }
  if (fclose(out) != 0) return perror("pty_capture: writing what came"), 2;

  if (slave < 0) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  struct termios line;
  char path[4096];
  snprintf(path, sizeof path, "%s.baud", argv[1]);
  FILE *baud = fopen(path, "w");
  if (baud == NULL || tcgetattr(slave, &line) != 0) return perror("pty_capture: the rate"), 2;
  fprintf(baud, "%ld\n", baud_of(cfgetospeed(&line)));
  if (fclose(baud) != 0) return perror("pty_capture: the rate"), 2;
  snprintf(path, sizeof path, "%s.line", argv[1]);
  FILE *flags = fopen(path, "w");
  if (flags == NULL) return perror("pty_capture: the line"), 2;
  fprintf(flags, "cstopb %d parodd %d crtscts %d ixon %d ixoff %d\n", !!(line.c_cflag & CSTOPB),
          !!(line.c_cflag & PARODD), !!(line.c_cflag & CRTSCTS), !!(line.c_iflag & IXON),
          !!(line.c_iflag & IXOFF));
  if (fclose(flags) != 0) return perror("pty_capture: the line"), 2;
  if (xoff_after >= 0) {
    snprintf(path, sizeof path, "%s.flow", argv[1]);
    FILE *flow_file = fopen(path, "w");
    if (flow_file == NULL) return perror("pty_capture: the flow"), 2;
    fprintf(flow_file, "stopped %s\nflushed %s\nbefore XON %ld\nafter XON %ld\n",
            stopped ? "yes" : "no", flushed ? "yes" : "no",
            flow == released ? before_xon : received, flow == released ? received - before_xon : 0);
    if (fclose(flow_file) != 0) return perror("pty_capture: the flow"), 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
