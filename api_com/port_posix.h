// How a POSIX tty port is asked for the line settings: platform code without a port, so tests
// can see every flag, including those a pseudo-terminal would not keep. And the system calls
// the port code makes, in one table a test can fill with answers a pseudo-terminal never gives.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <ctime>

#include "port.h"

namespace api_com {

// Sets `settings` (the port's own, as tcgetattr gave them) to `line`: raw, its frame (8N1 by
// default) and flow control, CLOCAL. False for a rate termios has no speed for.
bool set_termios(const LineSettings &line, termios &settings);

// The wire that `settings` (as tcgetattr gives them back) make: the output rate (0 for one
// the library never asks for), the frame and the flow control.
LineSettings wire_of(const termios &settings);

// Whether the character device `device` (a tty's st_rdev) is a pseudo-terminal's slave: on
// Linux the UNIX98 pty slave majors, 136 to 143. Its exclusive mode would outlive a holder that
// dies without closing it (the master keeps the tty open, so the last close that clears the
// mode never comes), so it is not put in exclusive mode; the lock, which ends with its holder,
// keeps it.
bool is_pseudo_terminal(dev_t device);

// Every system call the port code makes of a port, and its clock, each answering as the system
// does (-1 and errno). The real ones unless a test has put its own in; never exported.
struct SystemCalls {
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  int (*isatty)(int fd);
  int (*fstat)(int fd, struct stat *file);
  int (*stat)(const char *path, struct stat *file);
  int (*flock)(int fd, int operation);
  int (*ioctl)(int fd, unsigned long request, void *argument);
  int (*tcgetattr)(int fd, termios *settings);
  int (*tcsetattr)(int fd, int when, const termios *settings);
  int (*tcflush)(int fd, int queue);
  ssize_t (*write)(int fd, const void *bytes, std::size_t count);
  int (*poll)(pollfd *fds, nfds_t count, int timeout_ms);
  int (*fdatasync)(int fd);
  int (*clock_gettime)(clockid_t clock, timespec *now);
};
// The test build's table (API_COM_SEAM) is a test's to fill; the shipped library's is const.
#ifdef API_COM_SEAM
extern SystemCalls system_calls;
#else
extern const SystemCalls system_calls;
#endif
SystemCalls real_system_calls();

}  // namespace api_com
