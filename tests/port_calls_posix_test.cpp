// The reference api_com (its com_send and the POSIX port code, linked in) against a scripted
// port behind the system-call seam: answers a pseudo-terminal never gives (a real serial tty's
// exclusive mode, a tty that refuses or does not keep its settings, a write that fails in
// each way), and what com_send makes of each.
#define API_COM_BUILDING
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "api_com.h"
#include "api_com_reference.h"
#include "port_posix.h"
#include "support/expected_line.h"
#include "support/kept_settings.h"
#include "support/pty.h"

namespace {

// What the scripted port answers, and what was asked of it.
struct ScriptedPort {
  dev_t device = makedev(4, 64);  // a real serial tty, /dev/ttyS0
  dev_t own_device = 0;           // TIOCGDEV's tty, for a file of another number (/dev/tty)
  bool tty = true;
  std::deque<int> open_errors;       // errno for each open in turn; 0 or none: it opens
  int flock_error = 0;               // EWOULDBLOCK: another process holds the lock
  int exclusive = 0;                 // TIOCGEXCL: another program's exclusive mode
  int tcsetattr_error = 0;           // EINVAL: the tty refuses the settings
  void (*keeps)(termios &) = nullptr;  // what the tty does to settings it is given
  std::deque<long> writes;           // each write: the bytes it takes, or -errno; none: all
  long long last_taken_ms = -1;      // when a write last took bytes (api_com::now_ms)
  std::deque<int> output_queue;      // TIOCOUTQ's answers in turn; none left: queue_after
  int queue_after = 0;
  // Set: TIOCOUTQ answers this many bytes at its first look, one fewer every drop_every_ms.
  int queue_from = 0;
  long drop_every_ms = 0;
  long long queue_since_ms = -1;
  int uart_busy = 0;                 // TIOCSERGETLSR's answers without TEMT; -1: not answered
  short poll_events = 0;             // what each poll answers at once; 0: it waits its time
  int next_fd = 100;
  int opens = 0;
  std::vector<int> open_fds;
  std::vector<unsigned long> requests;  // TIOCEXCL, TIOCNXCL, and TCOFLUSH for a flush
  termios settings{};
  std::string wire;
  long long now_us = 1000000000;  // the port code's clock: moved by each poll's wait
};
ScriptedPort scripted;

constexpr unsigned long kFlushed = 0xf1u;  // in `requests`: tcflush(TCOFLUSH)

bool is_scripted(int fd) { return fd >= 100; }

api_com::SystemCalls scripted_calls() {
  api_com::SystemCalls calls = api_com::real_system_calls();
  calls.open = [](const char *, int) {
    const int error = scripted.open_errors.empty() ? 0 : scripted.open_errors.front();
    if (!scripted.open_errors.empty()) scripted.open_errors.pop_front();
    if (error != 0) {
      errno = error;
      return -1;
    }
    ++scripted.opens;
    scripted.open_fds.push_back(scripted.next_fd);
    return scripted.next_fd++;
  };
  calls.close = [](int fd) {
    for (auto it = scripted.open_fds.begin(); it != scripted.open_fds.end(); ++it)
      if (*it == fd) {
        scripted.open_fds.erase(it);
        return 0;
      }
    errno = EBADF;
    return -1;
  };
  calls.isatty = [](int fd) { return is_scripted(fd) && scripted.tty ? 1 : 0; };
  calls.fstat = [](int, struct stat *file) {
    *file = {};
    file->st_mode = S_IFCHR | 0666;
    file->st_rdev = scripted.device;
    return 0;
  };
  calls.flock = [](int, int) {
    errno = scripted.flock_error;
    return scripted.flock_error != 0 ? -1 : 0;
  };
  calls.ioctl = [](int, unsigned long request, void *argument) {
    switch (request) {
      case TIOCGEXCL: *static_cast<int *>(argument) = scripted.exclusive; return 0;
      case TIOCGDEV: {  // the kernel's encoding of the tty's device number
        const dev_t own = scripted.own_device != 0 ? scripted.own_device : scripted.device;
        const unsigned major_number = major(own), minor_number = minor(own);
        *static_cast<unsigned *>(argument) =
            (minor_number & 0xffu) | (major_number << 8) | ((minor_number & ~0xffu) << 12);
        return 0;
      }
      case TIOCOUTQ: {
        int &bytes = *static_cast<int *>(argument);
        bytes = scripted.queue_after;
        if (scripted.drop_every_ms > 0) {
          const long long now = static_cast<long long>(api_com::now_ms());
          if (scripted.queue_since_ms < 0) scripted.queue_since_ms = now;
          const long long gone = (now - scripted.queue_since_ms) / scripted.drop_every_ms;
          bytes = gone < scripted.queue_from ? scripted.queue_from - static_cast<int>(gone) : 0;
        } else if (!scripted.output_queue.empty()) {
          bytes = scripted.output_queue.front();
          scripted.output_queue.pop_front();
        }
        return 0;
      }
      case TIOCSERGETLSR:
        if (scripted.uart_busy < 0) {
          errno = ENOTTY;
          return -1;
        }
        *static_cast<unsigned *>(argument) = scripted.uart_busy > 0 ? 0 : TIOCSER_TEMT;
        if (scripted.uart_busy > 0) --scripted.uart_busy;
        return 0;
      default: scripted.requests.push_back(request); return 0;
    }
  };
  calls.tcgetattr = [](int, termios *settings) {
    *settings = scripted.settings;
    return 0;
  };
  calls.tcsetattr = [](int, int, const termios *settings) {
    if (scripted.tcsetattr_error != 0) {
      errno = scripted.tcsetattr_error;
      return -1;
    }
    scripted.settings = *settings;
    if (scripted.keeps != nullptr) scripted.keeps(scripted.settings);
    return 0;  // as tcsetattr answers when any one change was made
  };
  calls.tcflush = [](int, int queue) {
    if (queue == TCOFLUSH) scripted.requests.push_back(kFlushed);
    return 0;
  };
  calls.write = [](int, const void *bytes, std::size_t count) -> ssize_t {
    long taken = static_cast<long>(count);
    if (!scripted.writes.empty()) {
      taken = scripted.writes.front();
      scripted.writes.pop_front();
    }
    if (taken < 0) {
      errno = static_cast<int>(-taken);
      return -1;
    }
    if (static_cast<std::size_t>(taken) > count) taken = static_cast<long>(count);
    if (taken > 0) scripted.last_taken_ms = static_cast<long long>(api_com::now_ms());
    scripted.wire.append(static_cast<const char *>(bytes), static_cast<std::size_t>(taken));
    return taken;
  };
  // A poll that answers at once takes a millisecond too: a loop that spins on it still ends.
  calls.poll = [](pollfd *fds, nfds_t, int timeout_ms) {
    if (scripted.poll_events == 0) {
      scripted.now_us += 1000LL * timeout_ms;
      return 0;
    }
    scripted.now_us += 1000;
    fds->revents = scripted.poll_events;
    return 1;
  };
  calls.clock_gettime = [](clockid_t, timespec *now) {
    now->tv_sec = static_cast<time_t>(scripted.now_us / 1000000);
    now->tv_nsec = static_cast<long>(scripted.now_us % 1000000 * 1000);
    return 0;
  };
  return calls;
}

// A pseudo-terminal: CS8 and no parity whatever it is asked.
void keeps_as_a_pty(termios &settings) {
  settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB)) | CS8;
}
// A driver that keeps one stop bit, and every other field asked.
void keeps_one_stop_bit(termios &settings) { settings.c_cflag &= ~CSTOPB; }
// A USB adapter without hardware flow control.
void keeps_no_rtscts(termios &settings) { settings.c_cflag &= ~CRTSCTS; }
// A driver that keeps its own rate.
void keeps_9600(termios &settings) {
  cfsetospeed(&settings, B9600);
  cfsetispeed(&settings, B9600);
}
// A driver that keeps a rate the library never sets, one baud_of has no number for.
void keeps_50(termios &settings) {
  cfsetospeed(&settings, B50);
  cfsetispeed(&settings, B50);
}

// A fresh port at 9600 8N1, as a tty starts: the settings asked by default are what it has.
void start_script() {
  scripted = ScriptedPort{};
  cfmakeraw(&scripted.settings);
  cfsetospeed(&scripted.settings, B9600);
  cfsetispeed(&scripted.settings, B9600);
}

std::int32_t send_line(const std::string &line) {
  return com_send(line.data(), static_cast<std::int32_t>(line.size()));
}

std::string last_reason() {
  char text[2048];
  api_com_last_error(text, sizeof text);
  return text;
}

class ScriptedPortTest : public testing::Test {
 protected:
  void SetUp() override {
    start_script();
    api_com::system_calls = scripted_calls();
    for (const char *name : {"API_COM_BAUD", "API_COM_FRAME", "API_COM_FLOW", "API_COM_DRAIN",
                             "API_COM_WRITE_TIMEOUT"})
      unsetenv(name);
    setenv("API_COM_PORT", "/dev/ttyS0", 1);
  }
  void TearDown() override {
    let_the_port_go();
    EXPECT_TRUE(scripted.open_fds.empty()) << scripted.open_fds.size() << " ports left open";
    api_com::system_calls = api_com::real_system_calls();
  }
  // Standard output for a call of no bytes: the port is closed.
  static void let_the_port_go() {
    unsetenv("API_COM_PORT");
    com_send("", 0);
    setenv("API_COM_PORT", "/dev/ttyS0", 1);
  }
  KeptSettings kept_settings;
};

TEST_F(ScriptedPortTest, EachWriteOutcomeIsItsResult) {
  const std::string line = expected_line("the line");
  const long size = static_cast<long>(line.size());
  struct WriteCase {
    const char *name;
    bool open_before;           // the port had been open (a line sent on it before)
    std::deque<long> writes;    // the answers, in turn
    std::deque<int> reopen;     // errno of the opens after the first; none: they open
    std::int32_t result;
    int opens;                  // of the port, the line before counted
    int lines_on_the_wire;      // of this line, whole
    bool flushed;
  };
  const WriteCase cases[] = {
      {"all at once", true, {size}, {}, static_cast<std::int32_t>(size), 1, 1, false},
      {"in pieces", true, {10, 40, size}, {}, static_cast<std::int32_t>(size), 1, 1, false},
      {"after EAGAIN", true, {-EAGAIN, size}, {}, static_cast<std::int32_t>(size), 1, 1, false},
      {"EINTR", true, {-EINTR, size}, {}, static_cast<std::int32_t>(size), 1, 1, false},
      // Interrupted once, after part of the line or while waiting for room: the rest follows.
      {"EINTR after part", true, {10, -EINTR, size}, {}, static_cast<std::int32_t>(size), 1, 1, false},
      {"EINTR while waiting for room", true, {10, -EAGAIN, -EINTR, size}, {}, static_cast<std::int32_t>(size), 1, 1, false},
      // The device went and came back while the port was idle: the line once, on the new port.
      {"EIO before any byte", true, {-EIO, size}, {}, static_cast<std::int32_t>(size), 2, 1, false},
      {"ENXIO before any byte", true, {-ENXIO, size}, {}, static_cast<std::int32_t>(size), 2, 1, false},
      {"EAGAIN, then EIO before any byte", true, {-EAGAIN, -EIO, size}, {},
       static_cast<std::int32_t>(size), 2, 1, false},
      {"EIO before any byte, twice", true, {-EIO, -EIO}, {}, API_COM_ERROR_WRITE, 2, 0, false},
      {"EIO before any byte, the port gone for good", true, {-EIO}, {ENOENT}, API_COM_ERROR_OPEN, 1, 0, false},
      {"EIO before any byte, the port now another's", true, {-EIO}, {EBUSY}, API_COM_ERROR_IN_USE, 1, 0, false},
      {"EIO before any byte of a port just opened", false, {-EIO}, {}, API_COM_ERROR_WRITE, 1, 0, false},
      // Part of the line is on the wire: never sent again.
      {"EIO after part", true, {10, -EIO}, {}, API_COM_ERROR_WRITE, 1, 0, false},
      {"ENXIO after part", true, {10, -ENXIO}, {}, API_COM_ERROR_WRITE, 1, 0, false},
      {"EPIPE before any byte", true, {-EPIPE}, {}, API_COM_ERROR_WRITE, 1, 0, false},
      {"EINVAL before any byte", true, {-EINVAL}, {}, API_COM_ERROR_WRITE, 1, 0, false},
      {"nothing taken", true, {0}, {}, API_COM_ERROR_WRITE, 1, 0, false},
  };
  for (const WriteCase &c : cases) {
    start_script();
    if (c.open_before) {
      ASSERT_EQ(send_line(line), size) << c.name;
    }
    scripted.wire.clear();
    scripted.writes = c.writes;
    scripted.open_errors = c.reopen;
    if (!c.open_before) scripted.open_errors.push_front(0);
    EXPECT_EQ(send_line(line), c.result) << c.name;
    EXPECT_EQ(scripted.opens, c.opens) << c.name << ": opens of the port";
    if (c.lines_on_the_wire == 1) {
      EXPECT_EQ(scripted.wire, line) << c.name;
    } else {
      EXPECT_LT(scripted.wire.size(), line.size()) << c.name << ": the line went whole";
    }
    EXPECT_EQ(scripted.writes.size(), 0u) << c.name << ": answers not asked for";
    let_the_port_go();
    EXPECT_TRUE(scripted.open_fds.empty()) << c.name << ": a port left open";
  }
}

// A write that never gets room gives up after the time-out, and what the driver holds of the
// line is dropped.
TEST_F(ScriptedPortTest, APortThatNeverTakesTimesOutAndItsOutputIsFlushed) {
  setenv("API_COM_WRITE_TIMEOUT", "100", 1);
  scripted.writes.assign(10000, -EAGAIN);
  EXPECT_EQ(send_line(expected_line("held")), API_COM_ERROR_TIMEOUT);
  EXPECT_NE(std::find(scripted.requests.begin(), scripted.requests.end(), kFlushed),
            scripted.requests.end())
      << "the output was not flushed";
  EXPECT_EQ(scripted.opens, 1) << "a time-out is no device gone";
}

// A write that took part of the line is progress: a port that then takes nothing more gives up
// one time-out after those bytes, neither counted from the line's first wait nor twice as long;
// after a reconnect too, where the first progress had only what was left of the time-out.
TEST_F(ScriptedPortTest, APortThatStopsAfterPartOfTheLineGivesUpATimeOutAfterThoseBytes) {
  constexpr long long kTimeoutMs = 500;
  setenv("API_COM_WRITE_TIMEOUT", std::to_string(kTimeoutMs).c_str(), 1);
  struct StopCase {
    const char *name;
    bool line_before;          // a line sent on the port in the call before
    std::deque<long> before;   // the answers before the 20 bytes
    int opens;
  };
  const StopCase cases[] = {
      {"three waits for room", false, {-EAGAIN, -EAGAIN, -EAGAIN}, 1},
      // Six waits of 50 ms on the old port, then it went: 200 ms left for the first progress.
      {"after a reconnect", true, {-EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EIO}, 2},
  };
  for (const StopCase &c : cases) {
    scripted = ScriptedPort{};
    if (c.line_before) {
      ASSERT_GT(send_line(expected_line("before")), 0) << c.name;
    }
    scripted.writes = c.before;
    scripted.writes.push_back(20);
    scripted.writes.insert(scripted.writes.end(), 10000, -EAGAIN);
    scripted.last_taken_ms = -1;
    EXPECT_EQ(send_line(expected_line("stops")), API_COM_ERROR_TIMEOUT) << c.name;
    const long long after = static_cast<long long>(api_com::now_ms()) - scripted.last_taken_ms;
    ASSERT_GE(scripted.last_taken_ms, 0) << c.name << ": the 20 bytes were never taken";
    EXPECT_GE(after, kTimeoutMs - 10) << c.name << ": ms from the last bytes taken to the time-out";
    EXPECT_LT(after, kTimeoutMs * 16 / 10) << c.name << ": ms from the last bytes taken to the time-out";
    EXPECT_EQ(scripted.opens, c.opens) << c.name;
    let_the_port_go();
  }
}

// A time-out drops a tty's output queue, with what earlier lines left there: the reason says
// so where that can have happened, not where each line was drained or there is no queue.
TEST_F(ScriptedPortTest, TheTimeOutsReasonSaysWhenEarlierLinesWereDiscarded) {
  constexpr const char *kDiscarded = "what the port still held of earlier lines was discarded too";
  struct DiscardCase {
    const char *name;
    bool tty;
    const char *drain;
    bool line_before;       // a line sent on the port in the call before
    std::deque<long> went;  // the answers before the line is held: -EIO, the port opened again
    bool says;
  };
  const DiscardCase cases[] = {
      {"a tty, after a line", true, "0", true, {}, true},
      {"a tty, its first line", true, "0", false, {}, false},
      {"a tty, after a line and the port opened again", true, "0", true, {-EIO}, false},
      {"a tty, each line drained", true, "1", true, {}, false},
      {"no tty", false, "0", true, {}, false},
  };
  setenv("API_COM_WRITE_TIMEOUT", "100", 1);
  for (const DiscardCase &c : cases) {
    scripted = ScriptedPort{};
    scripted.tty = c.tty;
    setenv("API_COM_DRAIN", c.drain, 1);
    if (c.line_before) {
      ASSERT_GT(send_line(expected_line("before")), 0) << c.name;
    }
    scripted.writes = c.went;
    scripted.writes.insert(scripted.writes.end(), 10000, -EAGAIN);
    EXPECT_EQ(send_line(expected_line("held")), API_COM_ERROR_TIMEOUT) << c.name;
    const std::string reason = last_reason();
    EXPECT_EQ(reason.find("/dev/ttyS0 took no byte for 100 ms (API_COM_WRITE_TIMEOUT)"), 0u)
        << c.name << ": " << reason;
    EXPECT_EQ(reason.find(kDiscarded) != std::string::npos, c.says) << c.name << ": " << reason;
    let_the_port_go();
  }
}

// API_COM_DRAIN=1 returns once the driver's output queue is empty and, where the driver answers
// TIOCSERGETLSR, once the UART's transmitter is empty too; a queue or a transmitter that does
// not empty for the time-out gives up.
TEST_F(ScriptedPortTest, DrainWaitsForTheQueueAndTheTransmitterWhereTheDriverTellsOfIt) {
  struct DrainCase {
    const char *name;
    std::deque<int> output_queue;
    int queue_after;
    int uart_busy;
    std::int32_t result;  // 0: the line's count
  };
  const DrainCase cases[] = {
      {"the queue empties, then the transmitter", {300, 200, 100}, 0, 3, 0},
      {"the queue empties, the driver says nothing of the transmitter", {300, 200, 100}, 0, -1, 0},
      {"the queue stays", {}, 300, 0, API_COM_ERROR_TIMEOUT},
      {"the transmitter stays busy", {}, 0, 1000000, API_COM_ERROR_TIMEOUT},
  };
  setenv("API_COM_DRAIN", "1", 1);
  setenv("API_COM_WRITE_TIMEOUT", "100", 1);
  const std::string line = expected_line("drained");
  for (const DrainCase &c : cases) {
    start_script();
    scripted.output_queue = c.output_queue;
    scripted.queue_after = c.queue_after;
    scripted.uart_busy = c.uart_busy;
    const std::int32_t result = c.result != 0 ? c.result : static_cast<std::int32_t>(line.size());
    EXPECT_EQ(send_line(line), result) << c.name;
    EXPECT_TRUE(scripted.output_queue.empty()) << c.name << ": returned before the queue emptied";
    if (c.result == 0) {
      EXPECT_LE(scripted.uart_busy, 0) << c.name << ": returned while the transmitter was busy";
    }
    let_the_port_go();
  }
}

// A tty whose device hung up (POLLHUP) or that fails (POLLERR) while its queue still holds
// bytes never drains them: the call fails at once, not a time-out later (and not by spinning on
// a poll that answers at once until then).
TEST_F(ScriptedPortTest, ADrainOnATtyThatHungUpFailsAtOnce) {
  setenv("API_COM_DRAIN", "1", 1);
  setenv("API_COM_WRITE_TIMEOUT", "2000", 1);
  for (const short events : {short(POLLHUP), short(POLLERR)}) {
    start_script();
    scripted.queue_after = 100;  // never drains
    scripted.poll_events = events;
    const unsigned long long start = api_com::now_ms();
    EXPECT_EQ(send_line(expected_line("hung up")), API_COM_ERROR_WRITE) << events;
    EXPECT_LT(api_com::now_ms() - start, 1000u) << events << ": ms on the port code's clock";
    let_the_port_go();
  }
}

// After a reconnect the line's first progress must come within what is left of the time-out;
// once it moves, each progress has the whole time-out again, as on a port that never went: a
// drain slower than the time-out but moving all along succeeds on both.
TEST_F(ScriptedPortTest, AMovingDrainAfterAReconnectHasTheWholeTimeOutFromEachProgress) {
  setenv("API_COM_DRAIN", "1", 1);
  setenv("API_COM_WRITE_TIMEOUT", "100", 1);
  const std::string line = expected_line("drained");
  const auto size = static_cast<std::int32_t>(line.size());
  struct ReconnectCase {
    const char *name;
    std::deque<long> writes;  // of the line, on the port open since the call before
    int opens;
  };
  const ReconnectCase cases[] = {
      {"on a port that never went", {}, 1},
      {"after a reconnect", {-EAGAIN, -EAGAIN, -EIO}, 2},
  };
  for (const ReconnectCase &c : cases) {
    scripted = ScriptedPort{};
    ASSERT_EQ(send_line(line), size) << c.name << ": the line before";
    scripted.writes = c.writes;
    // Ten bytes, one every 20 ms: 200 ms in all, twice the time-out.
    scripted.queue_from = 10;
    scripted.drop_every_ms = 20;
    EXPECT_EQ(send_line(line), size) << c.name << ": " << last_reason();
    EXPECT_EQ(scripted.opens, c.opens) << c.name;
    EXPECT_EQ(std::count(scripted.requests.begin(), scripted.requests.end(), kFlushed), 0)
        << c.name << ": the output was flushed";
    let_the_port_go();
  }
}

TEST_F(ScriptedPortTest, EachOpenFailureIsItsResultAndNothingIsSent) {
  struct OpenCase {
    const char *name;
    int open_error;
    int flock_error;
    int exclusive;
    int tcsetattr_error;
    void (*keeps)(termios &);
    const char *frame;
    const char *flow;
    const char *baud;
    std::int32_t result;
    const char *step;  // how the reason goes on after the port's name; null: not checked
  };
  const OpenCase cases[] = {
      {"ENOENT", ENOENT, 0, 0, 0, nullptr, "", "", "", API_COM_ERROR_OPEN, nullptr},
      {"EACCES", EACCES, 0, 0, 0, nullptr, "", "", "", API_COM_ERROR_OPEN, nullptr},
      {"EISDIR", EISDIR, 0, 0, 0, nullptr, "", "", "", API_COM_ERROR_OPEN, nullptr},
      {"EBUSY (another's exclusive mode)", EBUSY, 0, 0, 0, nullptr, "", "", "", API_COM_ERROR_IN_USE, nullptr},
      {"locked by another process", 0, EWOULDBLOCK, 0, 0, nullptr, "", "", "", API_COM_ERROR_IN_USE, nullptr},
      {"in exclusive mode, opened by root", 0, 0, 1, 0, nullptr, "", "", "", API_COM_ERROR_IN_USE, nullptr},
      {"tcsetattr refuses", 0, 0, 0, EINVAL, nullptr, "", "", "", API_COM_ERROR_SETTINGS, "refuses the line settings: "},
      {"7E1 read back as 8N1", 0, 0, 0, 0, keeps_as_a_pty, "7E1", "", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"8O1 read back as 8N1", 0, 0, 0, 0, keeps_as_a_pty, "8O1", "", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"7N1 read back as 8N1", 0, 0, 0, 0, keeps_as_a_pty, "7N1", "", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"8N2 kept by a pty", 0, 0, 0, 0, keeps_as_a_pty, "8N2", "", "", 0, nullptr},
      {"8N2 read back as 8N1", 0, 0, 0, 0, keeps_one_stop_bit, "8N2", "", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"rtscts read back without", 0, 0, 0, 0, keeps_no_rtscts, "", "rtscts", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"xonxoff kept", 0, 0, 0, 0, keeps_no_rtscts, "", "xonxoff", "", 0, nullptr},
      {"19200 read back as 9600", 0, 0, 0, 0, keeps_9600, "", "", "19200", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"9600 kept", 0, 0, 0, 0, keeps_9600, "", "", "9600", 0, nullptr},
  };
  const std::string line = expected_line("the line");
  for (const OpenCase &c : cases) {
    start_script();
    scripted.flock_error = c.flock_error;
    scripted.exclusive = c.exclusive;
    scripted.tcsetattr_error = c.tcsetattr_error;
    scripted.keeps = c.keeps;
    setenv("API_COM_FRAME", c.frame, 1);
    setenv("API_COM_FLOW", c.flow, 1);
    setenv("API_COM_BAUD", c.baud, 1);
    const std::int32_t result = c.result != 0 ? c.result : static_cast<std::int32_t>(line.size());
    // The first open and the tenth alike.
    for (int open = 1; open <= 10; ++open) {
      scripted.open_errors = {c.open_error};
      EXPECT_EQ(send_line(line), result) << c.name << ", open " << open;
      if (c.result == 0) let_the_port_go();
    }
    if (c.result != 0) {
      EXPECT_EQ(scripted.wire, "") << c.name << ": bytes sent";
    } else {
      EXPECT_EQ(scripted.wire.size(), 10 * line.size()) << c.name;
    }
    if (c.step != nullptr) {
      const std::string begins = std::string("/dev/ttyS0 ") + c.step;
      EXPECT_EQ(last_reason().compare(0, begins.size(), begins), 0) << c.name << ": the reason is " << last_reason();
    }
    EXPECT_TRUE(scripted.open_fds.empty()) << c.name << ": a refused port left open";
  }
}

// The reason of a port that did not keep the settings says what it kept; that of a device that
// went says what the write met and what opening it again met.
TEST_F(ScriptedPortTest, TheReasonSaysWhatThePortKeptAndWhatTheReconnectMet) {
  struct ReasonCase {
    const char *name;
    const char *frame, *flow, *baud;
    void (*keeps)(termios &);
    std::deque<long> writes;  // of the second line
    std::deque<int> reopen;
    const char *reason;
  };
  const ReasonCase cases[] = {
      {"7E1 read back as 8N1", "7E1", "", "", keeps_as_a_pty, {}, {},
       "/dev/ttyS0 did not keep the line settings: asked for 7E1, the port kept 8N1"},
      {"8N2 read back as 8N1", "8N2", "", "", keeps_one_stop_bit, {}, {},
       "/dev/ttyS0 did not keep the line settings: asked for 8N2, the port kept 8N1"},
      {"19200 read back as 9600", "", "", "19200", keeps_9600, {}, {},
       "/dev/ttyS0 did not keep the line settings: asked for 8N1 at 19200 baud, the port kept "
       "8N1 at 9600 baud"},
      {"9600 read back as 50", "", "", "", keeps_50, {}, {},
       "/dev/ttyS0 did not keep the line settings: asked for 8N1 at 9600 baud, the port kept "
       "8N1 at a rate the library does not set"},
      {"rtscts read back without", "", "rtscts", "", keeps_no_rtscts, {}, {},
       "/dev/ttyS0 did not keep the line settings: asked for 8N1 with flow control rtscts, the "
       "port kept 8N1 with flow control none"},
      {"EIO, then the port opened again took the line", "", "", "", nullptr, {-EIO}, {}, ""},
      {"EIO, and the port gone", "", "", "", nullptr, {-EIO}, {ENOENT},
       "cannot open /dev/ttyS0: No such file or directory (opened again after a write to it "
       "failed: Input/output error)"},
      {"EIO, twice", "", "", "", nullptr, {-EIO, -ENXIO}, {},
       "cannot write to /dev/ttyS0: No such device or address (opened again after a write to "
       "it failed: Input/output error)"},
  };
  const std::string line = expected_line("the line");
  for (const ReasonCase &c : cases) {
    start_script();
    setenv("API_COM_FRAME", c.frame, 1);
    setenv("API_COM_FLOW", c.flow, 1);
    setenv("API_COM_BAUD", c.baud, 1);
    scripted.keeps = c.keeps;
    if (c.keeps == nullptr) {
      ASSERT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << c.name;
    }
    scripted.writes = c.writes;
    scripted.open_errors = c.reopen;
    send_line(line);
    EXPECT_EQ(last_reason(), c.reason) << c.name;
    let_the_port_go();
  }
  // A tty that refuses the settings it already has: the refusal is the reason.
  setenv("API_COM_FRAME", "", 1);
  setenv("API_COM_FLOW", "", 1);
  setenv("API_COM_BAUD", "", 1);
  start_script();
  ASSERT_EQ(send_line(line), static_cast<std::int32_t>(line.size()));
  let_the_port_go();
  scripted.tcsetattr_error = EINVAL;
  EXPECT_EQ(send_line(line), API_COM_ERROR_SETTINGS);
  EXPECT_EQ(last_reason(), "/dev/ttyS0 refuses the line settings: Invalid argument");
}

// A real serial tty is put in exclusive mode once its settings are made, and let out of it when
// it is closed; a pseudo-terminal neither, also when named by another name (/dev/tty), whose
// file has a number of its own.
TEST_F(ScriptedPortTest, ARealTtyIsInExclusiveModeWhileOpenAndAPtyNever) {
  struct TtyCase {
    const char *name;
    dev_t device, own_device;  // the file's number, and the tty's own where it differs
    std::vector<unsigned long> at_open, at_close;
  };
  const TtyCase cases[] = {
      {"/dev/ttyS0", makedev(4, 64), 0, {TIOCEXCL}, {TIOCEXCL, TIOCNXCL}},
      {"/dev/ttyUSB0", makedev(188, 0), 0, {TIOCEXCL}, {TIOCEXCL, TIOCNXCL}},
      {"/dev/pts/3", makedev(136, 3), 0, {}, {}},
      {"/dev/tty, a pseudo-terminal", makedev(5, 0), makedev(136, 300), {}, {}},
      {"/dev/console, a 16550", makedev(5, 1), makedev(4, 64), {TIOCEXCL}, {TIOCEXCL, TIOCNXCL}},
  };
  for (const TtyCase &c : cases) {
    start_script();
    scripted.device = c.device;
    scripted.own_device = c.own_device;
    ASSERT_EQ(send_line(expected_line("")), 162) << c.name;
    EXPECT_EQ(scripted.requests, c.at_open) << c.name << ": after the open";
    let_the_port_go();
    EXPECT_EQ(scripted.requests, c.at_close) << c.name << ": after the close";
  }
}

// A child made by fork lets its copy of the parent's port go without ending the parent's
// exclusive mode, which its parent still holds; the parent ends it when it closes the port.
TEST_F(ScriptedPortTest, AForkedChildLeavesItsParentsExclusiveMode) {
  ASSERT_EQ(send_line(expected_line("")), 162);
  ASSERT_EQ(scripted.requests, std::vector<unsigned long>{TIOCEXCL});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0: its copy let go at the fork and the mode left; 1: TIOCNXCL; 2: its copy still open.
    const bool still_open = !scripted.open_fds.empty();
    scripted.requests.clear();
    let_the_port_go();
    _exit(still_open ? 2 : scripted.requests.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's status " << status
      << " (1: it ended its parent's exclusive mode; 2: it kept its copy open)";
  let_the_port_go();
  EXPECT_EQ(scripted.requests, (std::vector<unsigned long>{TIOCEXCL, TIOCNXCL})) << "the parent's close";
}

// A fork while another thread opens the port, the open slowed on a real pseudo-terminal to
// widen the window: the fork comes once the open is recorded, so the child lets its copy go
// and its lock with it; a child that lives on does not keep the parent's reopen out (-6).
std::atomic<bool> opening{false};
TEST_F(ScriptedPortTest, AForkWhileThePortOpensLeavesTheChildNoCopyOfIt) {
  Pty device;
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  api_com::system_calls = api_com::real_system_calls();
  api_com::system_calls.open = [](const char *path, int flags) {
    const int fd = ::open(path, flags);
    opening = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fd;
  };
  std::atomic<std::int32_t> first{0};
  std::thread sender([&] { first = com_send("a", 1); });
  while (!opening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int lives[2];
  ASSERT_EQ(pipe(lives), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // lives until the parent has opened the port again
    close(lives[1]);
    char byte;
    _exit(read(lives[0], &byte, 1) >= 0 ? 0 : 1);
  }
  close(lives[0]);
  sender.join();
  setenv("API_COM_BAUD", "19200", 1);  // opened again while the child lives
  const std::int32_t again = com_send("b", 1);
  const std::string reason = last_reason();
  close(lives[1]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(again, 1) << reason;
  let_the_port_go();
  api_com::system_calls = scripted_calls();
}

// A host that cancels a thread whose call is opening the port (open is a cancellation point):
// the call ends first, so neither a later call nor a fork waits for a lock it left held. In a
// process of its own, which a held lock would keep from ending.
std::atomic<bool> cancel_opening{false};
TEST_F(ScriptedPortTest, AThreadCancelledWhileThePortOpensLeavesNoLockHeld) {
  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    Pty device;
    setenv("API_COM_PORT", device.slave_name().c_str(), 1);
    api_com::system_calls = api_com::real_system_calls();
    api_com::system_calls.open = [](const char *path, int flags) {
      cancel_opening = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a cancellation point
      return ::open(path, flags);
    };
    pthread_t sender;
    if (pthread_create(&sender, nullptr, [](void *) -> void * {
          com_send("a", 1);
          return nullptr;
        }, nullptr) != 0)
      _exit(2);
    while (!cancel_opening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pthread_cancel(sender);
    pthread_join(sender, nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    _exit(com_send("b", 1) == 1 ? 0 : 1);
  }
  int status = -1;
  for (int i = 0; i < 1000 && waitpid(tester, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (kill(tester, 0) == 0 && waitpid(tester, &status, WNOHANG) == 0) {
    kill(tester, SIGKILL);
    waitpid(tester, &status, 0);
    FAIL() << "a fork or the next call waited ten seconds for a lock the cancelled call held";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "1: the next call failed, 2: no thread; status " << status;
}

// A rate termios has no speed for is refused with no call failing: no system error, whatever
// errno a call before left (here a lock refused with ENOLCK, which does not stop the open).
TEST_F(ScriptedPortTest, ARateWithNoSpeedIsRefusedWithNoSystemError) {
  scripted.flock_error = ENOLCK;
  api_com::LineSettings line;
  line.baud = 12345;
  api_com::Port port;
  api_com::Failure failure;
  EXPECT_EQ(api_com::open_port(port, "/dev/ttyS0", line, failure), API_COM_ERROR_SETTINGS);
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(failure.step, api_com::Step::settings);
  EXPECT_EQ(failure.system_error, 0u) << "the errno an earlier call left";
}

// One setting changed alone between two lines reaches the tty, with the frames a
// pseudo-terminal would not keep: the second line goes on a port set with exactly that change,
// every other field as the first line had it.
TEST_F(ScriptedPortTest, OneSettingChangedAloneReachesThePort) {
  struct ChangeCase {
    const char *setting, *value;
    void (*change)(api_com::LineSettings &);
  };
  const ChangeCase cases[] = {
      {"API_COM_BAUD", "19200", [](api_com::LineSettings &w) { w.baud = 19200; }},
      {"API_COM_FRAME", "7N1", [](api_com::LineSettings &w) { w.data_bits = 7; }},
      {"API_COM_FRAME", "8E1", [](api_com::LineSettings &w) { w.parity = api_com::Parity::even; }},
      {"API_COM_FRAME", "8O1", [](api_com::LineSettings &w) { w.parity = api_com::Parity::odd; }},
      {"API_COM_FRAME", "8N2", [](api_com::LineSettings &w) { w.stop_bits = 2; }},
      {"API_COM_FLOW", "xonxoff", [](api_com::LineSettings &w) { w.flow = api_com::Flow::xonxoff; }},
      {"API_COM_FLOW", "rtscts", [](api_com::LineSettings &w) { w.flow = api_com::Flow::rtscts; }},
  };
  const std::string line = expected_line("the line");
  for (const ChangeCase &c : cases) {
    const std::string name = std::string(c.setting) + "=" + c.value;
    scripted = ScriptedPort{};
    cfmakeraw(&scripted.settings);
    ASSERT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << name << ": the first line";
    api_com::LineSettings wanted = api_com::wire_of(scripted.settings);
    ASSERT_EQ(wanted.baud, 9600u) << name << ": the first line";
    c.change(wanted);
    setenv(c.setting, c.value, 1);
    EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << name;
    const api_com::LineSettings port = api_com::wire_of(scripted.settings);
    EXPECT_EQ(port.baud, wanted.baud) << name << ": the rate";
    EXPECT_EQ(port.data_bits, wanted.data_bits) << name << ": the data bits";
    EXPECT_EQ(static_cast<int>(port.parity), static_cast<int>(wanted.parity)) << name << ": the parity";
    EXPECT_EQ(port.stop_bits, wanted.stop_bits) << name << ": the stop bits";
    EXPECT_EQ(static_cast<int>(port.flow), static_cast<int>(wanted.flow)) << name << ": the flow control";
    EXPECT_EQ(scripted.wire, line + line) << name;
    unsetenv(c.setting);
    let_the_port_go();
  }
}

}  // namespace

// The kernel's close waits up to the port's closing_wait (30 s by default) while output is
// queued, and a device that holds the port (XOFF, CTS down) holds it that long. A close (here
// the switch to standard output; unload and a reopen close alike) waits while bytes keep
// leaving, gives up one write time-out after the last left, and discards what is left first.
TEST_F(ScriptedPortTest, ACloseWaitsWhileBytesLeaveAndAtMostATimeOutAfterTheLast) {
  constexpr long kTimeoutMs = 300;
  struct CloseCase {
    const char *name;
    int queue_after;     // TIOCOUTQ's answer, for good
    int queue_from;      // or this many bytes, one fewer every drop_every_ms
    long drop_every_ms;
    short poll_events;   // POLLHUP: the device went
    bool flushed;
    long at_least_ms, at_most_ms;
  };
  const CloseCase cases[] = {
      {"nothing queued", 0, 0, 0, 0, false, 0, 150},
      {"the device holds the port", 200, 0, 0, 0, true, kTimeoutMs - 20, kTimeoutMs + 400},
      // Each byte leaves within the time-out: waited for, however long they take together.
      {"bytes keep leaving", 0, 6, 100, 0, false, 500, 1500},
      {"the device went", 200, 0, 0, POLLHUP, true, 0, 150},
  };
  setenv("API_COM_WRITE_TIMEOUT", std::to_string(kTimeoutMs).c_str(), 1);
  for (const CloseCase &c : cases) {
    start_script();
    ASSERT_EQ(send_line(expected_line("queued")), 168) << c.name;
    scripted.queue_after = c.queue_after;
    scripted.queue_from = c.queue_from;
    scripted.drop_every_ms = c.drop_every_ms;
    scripted.poll_events = c.poll_events;
    scripted.requests.clear();
    const unsigned long long start = api_com::now_ms();
    let_the_port_go();
    const long waited = static_cast<long>(api_com::now_ms() - start);  // the port code's clock
    EXPECT_TRUE(scripted.open_fds.empty()) << c.name << ": not closed";
    EXPECT_GE(waited, c.at_least_ms) << c.name << ": closed before the bytes could leave";
    EXPECT_LE(waited, c.at_most_ms) << c.name << ": the close waited too long";
    const bool flushed =
        std::find(scripted.requests.begin(), scripted.requests.end(), kFlushed) != scripted.requests.end();
    EXPECT_EQ(flushed, c.flushed) << c.name << ": what was left " << (flushed ? "was" : "was not")
                                  << " discarded before the close";
  }
}
