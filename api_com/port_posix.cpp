// POSIX ports: a tty set raw with termios (a cooked tty would turn LF into CR LF), or any other
// existing writable path as it is, a regular file appended to. Opened without waiting (a tty
// whose carrier is down, or a FIFO with no reader, would block a plain open for ever) and
// written without blocking, so that a port that takes nothing is given up after the time-out.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/futex.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api_com_reference.h"
#include "port.h"
#include "port_posix.h"

namespace api_com {

namespace {

constexpr SystemCalls kSystemCalls{
    [](const char *path, int flags) { return ::open(path, flags); },
    ::close,
    ::isatty,
    ::fstat,
    ::stat,
    ::flock,
    [](int fd, unsigned long request, void *argument) { return ::ioctl(fd, request, argument); },
    ::tcgetattr,
    ::tcsetattr,
    ::tcflush,
    ::write,
    ::poll,
    ::fdatasync,
    ::clock_gettime,
};

}  // namespace

SystemCalls real_system_calls() { return kSystemCalls; }
#ifndef API_COM_SEAM
const
#endif
    SystemCalls system_calls = kSystemCalls;

namespace {

// The line lock, held for a whole call: 0 free, 1 held, 2 held with threads waiting (a futex).
// Not a pthread mutex: a child made by fork while another thread's line is in flight needs it
// free, and a mutex that a thread holds cannot be made free again.
std::atomic<int> line_lock{0};

void futex_wait(int state) {
#ifdef __linux__
  syscall(SYS_futex, reinterpret_cast<int *>(&line_lock), FUTEX_WAIT_PRIVATE, state, nullptr,
          nullptr, 0);
#else
  (void)state;
  sched_yield();
#endif
}
void futex_wake() {
#ifdef __linux__
  syscall(SYS_futex, reinterpret_cast<int *>(&line_lock), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
#endif
}

// Held from an open to its record, and around a close: never while a line is written, so a
// fork, which takes it, waits for no line.
pthread_mutex_t open_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t reason_lock = PTHREAD_MUTEX_INITIALIZER;

// The process's port, which a child made by fork closes.
Port *forked_port = nullptr;

void prepare_fork() {
  pthread_mutex_lock(&open_lock);
  pthread_mutex_lock(&reason_lock);
}
void parent_after_fork() {
  pthread_mutex_unlock(&reason_lock);
  pthread_mutex_unlock(&open_lock);
}
// A child has only the thread that forked: a line another thread was sending is not its own.
// Its copy of the port is closed, and with the number forgotten, a file the child opens under
// that number is never taken for the port. The loader forgets the handlers at an unload.
void child_after_fork() {
  line_lock.store(0, std::memory_order_relaxed);
  if (forked_port != nullptr && forked_port->is_open()) {
    system_calls.close(static_cast<int>(forked_port->handle));
    forked_port->handle = kNoHandle;
  }
  pthread_mutex_unlock(&reason_lock);
  pthread_mutex_unlock(&open_lock);
}

class OpenLock {
 public:
  OpenLock() { pthread_mutex_lock(&open_lock); }
  ~OpenLock() { pthread_mutex_unlock(&open_lock); }
  OpenLock(const OpenLock &) = delete;
  OpenLock &operator=(const OpenLock &) = delete;
};

speed_t speed_of(unsigned long baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

// The rate of `speed`, 0 for one speed_of never gives.
unsigned long baud_of(speed_t speed) {
  for (unsigned long baud : kBaudRates)
    if (speed_of(baud) == speed) return baud;
  return 0;
}

tcflag_t size_of(unsigned data_bits) {
  switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// 0, or the error and why. tcsetattr succeeds when any one of the changes was made (a
// pseudo-terminal keeps CS8 and no parity whatever it is asked), so what the port kept is read
// back; and read back after a refusal too, since what it kept says more (the same request
// again may be refused where the first was not).
int set_line(int fd, const LineSettings &line, Failure &failure) {
  termios settings{};
  if (system_calls.tcgetattr(fd, &settings) != 0) {
    failure = {Step::settings, static_cast<unsigned long>(errno)};
    return API_COM_ERROR_SETTINGS;
  }
  // A rate with no speed fails with no call failing, so with no system words (errno 0); a
  // speed cfsetispeed refuses has its EINVAL.
  errno = 0;
  if (!set_termios(line, settings)) {
    failure = {Step::settings, static_cast<unsigned long>(errno)};
    return API_COM_ERROR_SETTINGS;
  }
  const bool set = system_calls.tcsetattr(fd, TCSANOW, &settings) == 0;
  const int refused = errno;
  termios now{};
  if (system_calls.tcgetattr(fd, &now) != 0) {
    failure = {Step::settings, static_cast<unsigned long>(set ? errno : refused)};
    return API_COM_ERROR_SETTINGS;
  }
  failure = {Step::readback, 0};
  failure.wire = wire_of(now);
  if (!same_wire(failure.wire, line)) return API_COM_ERROR_SETTINGS;
  if (set) return 0;
  failure = {Step::settings, static_cast<unsigned long>(refused)};
  return API_COM_ERROR_SETTINGS;
}

// Bytes the port still holds for the device: a tty's output queue (and one more while its
// transmitter is still sending, where the driver says), a FIFO's unread bytes; -1 where it
// does not say. (A pseudo-terminal always says 0.)
long queued(int fd) {
  int bytes = 0;
  if (system_calls.ioctl(fd, TIOCOUTQ, &bytes) == 0) {
#ifdef TIOCSERGETLSR
    unsigned int status = 0;
    if (bytes == 0 && system_calls.ioctl(fd, TIOCSERGETLSR, &status) == 0 &&
        !(status & TIOCSER_TEMT))
      bytes = 1;
#endif
    return bytes;
  }
  if (system_calls.ioctl(fd, FIONREAD, &bytes) == 0) return bytes;
  return -1;
}

// A tty wakes a writer only when its buffer has drained far (a FIFO when a whole page has been
// read): at a slow rate that is long after the last byte went. So a waiting writer looks at
// the queue this often, and a queue that shrank is progress.
constexpr int kQueuePollMs = 50;

long long now_us() {
  timespec now{};
  system_calls.clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Whether SIGPIPE is pending for the calling thread itself, apart from one sent to the whole
// process, which sigpending also shows; where the system does not say, as if it were.
bool thread_has_sigpipe() {
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) != 1) return false;
#ifdef __linux__
  // The thread's own pending signals, in hexadecimal, on the line "SigPnd:".
  const int status = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (status < 0) return true;
  char text[4096];
  const ssize_t size = read(status, text, sizeof text - 1);
  close(status);
  if (size <= 0) return true;
  text[size] = '\0';
  const char *line = std::strstr(text, "\nSigPnd:");
  if (line == nullptr) return true;
  const unsigned long long signals = std::strtoull(line + 8, nullptr, 16);
  return (signals >> (SIGPIPE - 1) & 1) != 0;
#else
  return true;
#endif
}

// A write to a pipe or FIFO whose reader has gone raises SIGPIPE, for the writing thread,
// whose default action would end the host. While one is alive it is blocked in the calling
// thread, and a SIGPIPE that the write raised is taken back before the mask is restored: the
// host's disposition is never touched and it finds pending only what was pending before.
class SigpipeBlock {
 public:
  explicit SigpipeBlock(bool hold) : held_(hold) {
    if (!held_) return;
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &mask_);
    pending_before_ = thread_has_sigpipe();
  }
  ~SigpipeBlock() {
    if (held_) pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock &) = delete;
  SigpipeBlock &operator=(const SigpipeBlock &) = delete;

  // After a write failed with EPIPE: the SIGPIPE it raised is taken back, unless the thread
  // had one pending already (then the two were one, and the host's stays). A thread's own is
  // taken before the process's.
  void consume() {
    if (!held_ || pending_before_) return;
    const timespec no_wait{};
    while (sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

 private:
  bool held_;
  sigset_t sigpipe_;
  sigset_t mask_;
  bool pending_before_ = false;
};

// The tty's own device number: /dev/tty and /dev/console are other names of a tty, whose file
// has their own number (5, 0 and 5, 1); TIOCGDEV gives the tty's, in the kernel's encoding.
dev_t tty_device(int fd, dev_t named) {
#ifdef TIOCGDEV
  unsigned int device = 0;
  if (system_calls.ioctl(fd, TIOCGDEV, &device) == 0 && device != 0)
    return makedev((device & 0xfff00u) >> 8, (device & 0xffu) | ((device >> 12) & 0xfff00u));
#endif
  return named;
}

}  // namespace

bool set_termios(const LineSettings &line, termios &settings) {
  cfmakeraw(&settings);  // no translation, no echo, no signals
  settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
  settings.c_cflag &= ~CMSPAR;  // mark or space parity
#endif
  settings.c_cflag |= size_of(line.data_bits) | CLOCAL | CREAD;  // CLOCAL: carrier or not, the port is written
  if (line.parity != Parity::none) settings.c_cflag |= PARENB;
  if (line.parity == Parity::odd) settings.c_cflag |= PARODD;
  if (line.stop_bits == 2) settings.c_cflag |= CSTOPB;
  if (line.flow == Flow::rtscts) settings.c_cflag |= CRTSCTS;
  // INPCK: what comes in is checked against the parity the line has.
  settings.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  if (line.parity != Parity::none) settings.c_iflag |= INPCK;
  // XON/XOFF both ways, and never IXANY: with it any byte from the device (a printer's status
  // byte) would restart the output its XOFF had held.
  if (line.flow == Flow::xonxoff) settings.c_iflag |= IXON | IXOFF;
  settings.c_cc[VSTART] = 0x11;
  settings.c_cc[VSTOP] = 0x13;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  const speed_t speed = speed_of(line.baud);
  return speed != B0 && cfsetispeed(&settings, speed) == 0 && cfsetospeed(&settings, speed) == 0;
}

LineSettings wire_of(const termios &settings) {
  LineSettings wire;
  wire.baud = baud_of(cfgetospeed(&settings));
  switch (settings.c_cflag & CSIZE) {
    case CS5: wire.data_bits = 5; break;
    case CS6: wire.data_bits = 6; break;
    case CS7: wire.data_bits = 7; break;
    default: wire.data_bits = 8; break;
  }
  wire.parity = !(settings.c_cflag & PARENB) ? Parity::none
                : settings.c_cflag & PARODD  ? Parity::odd
                                             : Parity::even;
  wire.stop_bits = settings.c_cflag & CSTOPB ? 2 : 1;
  // IXON is what lets the device's XOFF hold the output.
  wire.flow = settings.c_cflag & CRTSCTS ? Flow::rtscts
              : settings.c_iflag & IXON  ? Flow::xonxoff
                                         : Flow::none;
  return wire;
}

bool is_pseudo_terminal(dev_t device) {
#ifdef __linux__
  return major(device) >= 136 && major(device) <= 143;
#else
  (void)device;
  return false;
#endif
}

// getenv, as POSIX gives it: a host that changes its environment while another thread of it
// reads it is outside its promise.
Setting read_setting(const char *name, char *value, std::size_t size) {
  value[0] = '\0';
  const char *setting = std::getenv(name);
  if (setting == nullptr) return Setting::unset;
  return trim(setting, std::strlen(setting), value, size);
}

namespace {
// strerror_r as glibc gives it (a text of its own or one of the table's) or as POSIX does.
[[maybe_unused]] const char *message_of(int result, const char *text) {
  return result == 0 ? text : nullptr;
}
[[maybe_unused]] const char *message_of(const char *message, const char *) { return message; }
}  // namespace

void describe(unsigned long system_error, char *text, std::size_t size) {
  char own[256] = "";
  const char *message =
      message_of(strerror_r(static_cast<int>(system_error), own, sizeof own), own);
  trim(message != nullptr ? message : "", message != nullptr ? std::strlen(message) : 0, text,
       size);
}

int open_port(Port &port, const char *name, const LineSettings &line, Failure &failure) {
  const OpenLock lock;  // the open and its record, one step for a fork
  // Never O_CREAT: a path that does not exist is no port.
  const int fd = system_calls.open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_APPEND);
  if (fd < 0) {
    const int why = errno;
    // EBUSY: a tty in another program's exclusive mode refuses every open but root's. ENXIO:
    // also a FIFO that no program reads, opened without waiting for one; its words do not say so.
    struct stat named {};
    const bool fifo =
        why == ENXIO && system_calls.stat(name, &named) == 0 && S_ISFIFO(named.st_mode);
    failure = {why == EBUSY ? Step::lock : Step::open, static_cast<unsigned long>(why),
               fifo ? "no program is reading the FIFO" : nullptr};
    return why == EBUSY ? API_COM_ERROR_IN_USE : API_COM_ERROR_OPEN;
  }
  // A tty or FIFO is this process's alone while it is open, or another program's bytes would
  // break into its lines: an exclusive lock, which every copy of this library honours, and for
  // a real serial tty its exclusive mode, which refuses other opens (root's excepted) and which
  // the kernel ends at the last close. A pseudo-terminal has the lock alone: its mode would
  // outlive a holder that dies. A regular file needs neither: each line is appended by one
  // write, which the kernel keeps whole.
  const bool tty = system_calls.isatty(fd);
  struct stat kind {};
  const bool known = system_calls.fstat(fd, &kind) == 0;
  int error = 0;
  if ((tty || (known && S_ISFIFO(kind.st_mode))) &&
      system_calls.flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    failure = {Step::lock, 0};
    error = API_COM_ERROR_IN_USE;
  }
#ifdef TIOCGEXCL
  // Root is let into a tty that another program holds in exclusive mode: it is that program's
  // still, and its mode is not ours to end.
  int exclusive = 0;
  if (error == 0 && tty && system_calls.ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    failure = {Step::lock, 0};
    error = API_COM_ERROR_IN_USE;
  }
#endif
  if (error == 0 && tty) error = set_line(fd, line, failure);
  if (error != 0) {
    system_calls.close(fd);
    return error;
  }
  port.pseudo = tty && known && is_pseudo_terminal(tty_device(fd, kind.st_rdev));
  port.exclusive = tty && !port.pseudo;
  if (port.exclusive) system_calls.ioctl(fd, TIOCEXCL, nullptr);
  port.handle = fd;
  std::strcpy(port.name, name);
  port.line = line;
  port.serial = tty;
  port.file = known && S_ISREG(kind.st_mode);
  port.raises_sigpipe = !known || S_ISFIFO(kind.st_mode) || S_ISSOCK(kind.st_mode);
  return 0;
}

namespace {
// The kernel's close of a tty waits up to the port's closing_wait (30 s by default) while its
// queue holds bytes, then discards them; a device that holds the port (XOFF, CTS down) would
// hold the host that long. So a close first waits here while bytes keep leaving, as a write
// does, and once none has left for the write time-out discards what is left. The queue alone
// counts (TIOCOUTQ): the kernel's close does not wait for the transmitter.
void let_queue_leave(int fd, unsigned long timeout_ms) {
  int left = 0;
  if (system_calls.ioctl(fd, TIOCOUTQ, &left) != 0 || left <= 0) return;
  long long last_progress = now_us();
  while (left > 0) {
    pollfd watch{fd, 0, 0};
    if (system_calls.poll(&watch, 1, kQueuePollMs) > 0 && (watch.revents & (POLLERR | POLLHUP)) != 0)
      break;  // the device went: nothing more leaves
    int now_left = 0;
    if (system_calls.ioctl(fd, TIOCOUTQ, &now_left) != 0) break;
    if (now_left < left) {
      last_progress = now_us();
    } else if (now_us() - last_progress >= static_cast<long long>(timeout_ms) * 1000) {
      break;
    }
    left = now_left;
  }
  if (left > 0) system_calls.tcflush(fd, TCOFLUSH);
}
}  // namespace

void close_port(Port &port) {
  if (!port.is_open()) return;
  const int fd = static_cast<int>(port.handle);
  // Before the lock: a fork waits for no device.
  if (port.exclusive) let_queue_leave(fd, port.line.write_timeout_ms);
  const OpenLock lock;
  // The mode outlives this descriptor otherwise.
  if (port.exclusive) system_calls.ioctl(fd, TIOCNXCL, nullptr);
  system_calls.close(fd);  // and with it the lock
  port.handle = kNoHandle;
}

int open_standard_output(Port &port, const LineSettings &line, Failure &) {
  struct stat kind {};
  const bool known = system_calls.fstat(STDOUT_FILENO, &kind) == 0;
  port.handle = STDOUT_FILENO;
  port.line = line;
  port.raises_sigpipe = !known || S_ISFIFO(kind.st_mode) || S_ISSOCK(kind.st_mode);
  return 0;
}

void close_at_fork(Port &port) {
  forked_port = &port;
  pthread_atfork(prepare_fork, parent_after_fork, child_after_fork);
}

bool still_named(const Port &port) {
  struct stat open_file {}, named {};
  return system_calls.fstat(static_cast<int>(port.handle), &open_file) == 0 &&
         system_calls.stat(port.name, &named) == 0 && named.st_dev == open_file.st_dev &&
         named.st_ino == open_file.st_ino;
}

unsigned long long now_ms() { return static_cast<unsigned long long>(now_us() / 1000); }

Outcome write_all(Port &port, const char *bytes, std::size_t count, Timeout timeout,
                  Failure &failure) {
  const int fd = static_cast<int>(port.handle);
  SigpipeBlock sigpipe(port.raises_sigpipe);
  long long timeout_us = static_cast<long long>(timeout.first_ms) * 1000;
  const std::size_t line_size = count;
  // When a byte was last taken or left the port; kJustNow until a write has had to wait, so
  // that a line the port takes at once costs no look at the clock.
  constexpr long long kJustNow = -1;
  long long last_progress = kJustNow;
  long last_queued = -1;
  while (count > 0) {
    const ssize_t written = system_calls.write(fd, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<std::size_t>(written);
      timeout_us = static_cast<long long>(timeout.ms) * 1000;
      last_progress = kJustNow;
      last_queued = -1;
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const long now_queued = queued(fd);
      const long long now = now_us();
      if (last_progress == kJustNow) last_progress = now;
      if (now_queued >= 0 && last_queued >= 0 && now_queued < last_queued) {
        last_progress = now;
        timeout_us = static_cast<long long>(timeout.ms) * 1000;
      }
      last_queued = now_queued;
      const long long left_ms = (timeout_us - (now - last_progress) + 999) / 1000;
      if (left_ms <= 0) return Outcome::timed_out;
      pollfd ready{fd, POLLOUT, 0};
      system_calls.poll(&ready, 1,
                        left_ms < kQueuePollMs ? static_cast<int>(left_ms) : kQueuePollMs);
    } else {
      const int why = written < 0 ? errno : 0;
      // 0 for a write that took nothing without saying why.
      failure = {Step::write, static_cast<unsigned long>(why)};
      if (why == EPIPE) sigpipe.consume();
      // A tty whose device went (a hang-up, a USB adapter unplugged) fails with EIO or ENXIO.
      if (count == line_size && (why == EIO || why == ENXIO)) return Outcome::unplugged;
      return Outcome::failed;
    }
  }
  return Outcome::done;
}

// tcdrain would wait with no bound (a device that keeps CTS down holds it for ever): the bytes
// left are watched instead, given up when none has left for the time-out.
Outcome drain(Port &port, Timeout timeout, Failure &failure) {
  const int fd = static_cast<int>(port.handle);
  struct stat file {};
  if (system_calls.fstat(fd, &file) != 0 ||
      (S_ISREG(file.st_mode) && system_calls.fdatasync(fd) != 0)) {
    failure = {Step::drain, static_cast<unsigned long>(errno)};
    return Outcome::failed;
  }
  if (S_ISREG(file.st_mode)) return Outcome::done;
  long long timeout_us = static_cast<long long>(timeout.first_ms) * 1000;
  long long last_progress = now_us();
  for (long left = queued(fd); left > 0;) {  // -1: nothing says what is left
    // The bytes a FIFO's reader left unread stay queued when it goes; its write end says
    // POLLERR then. A tty whose device hung up says POLLHUP: what it holds never leaves either.
    pollfd watch{fd, 0, 0};
    if (system_calls.poll(&watch, 1, 5) > 0 && (watch.revents & (POLLERR | POLLHUP)) != 0) {
      const bool pipe = S_ISFIFO(file.st_mode) || S_ISSOCK(file.st_mode);
      failure = {Step::drain, static_cast<unsigned long>(pipe ? EPIPE : EIO)};
      return Outcome::failed;
    }
    const long now_left = queued(fd);
    if (now_left < 0) {
      failure = {Step::drain, static_cast<unsigned long>(errno)};
      return Outcome::failed;
    }
    if (now_left < left) {
      last_progress = now_us();
      timeout_us = static_cast<long long>(timeout.ms) * 1000;
    } else if (now_us() - last_progress >= timeout_us) {
      return Outcome::timed_out;
    }
    left = now_left;
  }
  return Outcome::done;
}

bool discard_output(Port &port) {
  const int fd = static_cast<int>(port.handle);
  return port.serial && system_calls.tcflush(fd, TCOFLUSH) == 0 && !port.pseudo;
}

int lock_line() {
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  int state = 0;
  if (line_lock.compare_exchange_strong(state, 1, std::memory_order_acquire)) return cancel_state;
  if (state != 2) state = line_lock.exchange(2, std::memory_order_acquire);
  while (state != 0) {
    futex_wait(2);
    state = line_lock.exchange(2, std::memory_order_acquire);
  }
  return cancel_state;
}
void unlock_line(int cancel_state) {
  if (line_lock.exchange(0, std::memory_order_release) == 2) futex_wake();
  pthread_setcancelstate(cancel_state, nullptr);
}
void lock_reason() { pthread_mutex_lock(&reason_lock); }
void unlock_reason() { pthread_mutex_unlock(&reason_lock); }

}  // namespace api_com
