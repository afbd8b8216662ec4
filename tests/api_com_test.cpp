// The reference api_com on a pseudo-terminal standing in for the port: the exact bytes arrive,
// the line is raw, concurrent lines stay whole, and bad ports come back as negative results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_com.h"
#include "api_com_reference.h"
#include "support/descriptors.h"
#include "support/expected_line.h"
#include "support/kept_settings.h"
#include "support/line_setting_values.h"
#include "support/pty.h"
#include "support/standard_rates.h"

namespace {

std::int32_t send_line(const std::string &line) {
  return com_send(line.c_str(), static_cast<std::int32_t>(line.size()));
}

// Sends text_of(t, i) for i < lines_each from `threads` threads at once, each line framed;
// returns how many results were not the line's count.
template <class TextOf>
int send_from_threads(int threads, int lines_each, TextOf text_of) {
  std::atomic<int> wrong_results{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      for (int i = 0; i < lines_each; ++i) {
        const std::string line = expected_line(text_of(t, i));
        if (send_line(line) != static_cast<std::int32_t>(line.size())) ++wrong_results;
      }
    });
  for (std::thread &thread : running) thread.join();
  return wrong_results;
}

// Reads the wire line by line, each CR LF, a text without spaces and exactly 160 spaces, and
// counts how often each text came.
testing::AssertionResult read_lines(const std::string &wire, std::map<std::string, int> &seen) {
  for (std::size_t at = 0; at < wire.size();) {
    if (wire.compare(at, 2, "\r\n") != 0)
      return testing::AssertionFailure() << "no line end at offset " << at;
    const std::size_t fill = wire.find(' ', at + 2);
    if (fill == std::string::npos) return testing::AssertionFailure() << "no fill after " << at;
    if (wire.compare(fill, 160, std::string(160, ' ')) != 0)
      return testing::AssertionFailure() << "a short fill at offset " << fill;
    ++seen[wire.substr(at + 2, fill - at - 2)];
    at = fill + 160;
  }
  return testing::AssertionSuccess();
}

class ApiComOnAPty : public testing::Test {
 protected:
  static void SetUpTestSuite() { pty = new Pty; }
  static void TearDownTestSuite() {
    delete pty;
    pty = nullptr;
  }
  void SetUp() override {
    setenv("API_COM_PORT", pty->slave_name().c_str(), 1);
    unsetenv("API_COM_BAUD");
    pty->clear();
  }

  static inline Pty *pty = nullptr;
  KeptSettings kept_settings;
};

TEST_F(ApiComOnAPty, SeveralLinesArriveExactlyOnARawLine) {
  const std::vector<std::string> texts = {"abc", "", "line\nfeed and\r return", "\x80\xff", "end  "};
  std::string wire;
  for (const std::string &text : texts) {
    const std::string line = expected_line(text);
    EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << text;
    wire += line;
  }
  EXPECT_EQ(pty->received(wire.size()), wire);

  termios line{};
  ASSERT_EQ(tcgetattr(pty->slave(), &line), 0);
  EXPECT_EQ(line.c_oflag & OPOST, 0u) << "output processing would turn LF into CR LF";
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS | CLOCAL), static_cast<tcflag_t>(CLOCAL));
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
}

// The line as a port is left when another program had it: every flag the library must set or
// clear is the other way, and the rate is one the library never asks for.
void spoil_line(int tty) {
  termios line{};
  if (tcgetattr(tty, &line) != 0) std::abort();
  line.c_cflag = (line.c_cflag & ~CLOCAL) | CSTOPB | CRTSCTS | HUPCL;
  line.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
  line.c_oflag |= OPOST | ONLCR;
  line.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cfsetospeed(&line, B50);
  cfsetispeed(&line, B50);
  if (tcsetattr(tty, TCSANOW, &line) != 0) std::abort();
}

// Every standard rate reaches the port, each time with the whole raw 8N1 line (those flags a
// pseudo-terminal keeps; port_settings_posix_test sees the rest).
TEST_F(ApiComOnAPty, TakesEachStandardRateFromApiComBaudWithTheWholeLine) {
  for (const StandardRate &rate : kStandardRates) {
    spoil_line(pty->slave());
    setenv("API_COM_BAUD", rate.setting, 1);
    EXPECT_EQ(send_line(expected_line("")), 162) << "API_COM_BAUD=" << rate.setting;
    termios line{};
    ASSERT_EQ(tcgetattr(pty->slave(), &line), 0);
    EXPECT_EQ(cfgetospeed(&line), rate.speed) << "API_COM_BAUD=" << rate.setting;
    EXPECT_EQ(cfgetispeed(&line), rate.speed) << "API_COM_BAUD=" << rate.setting;
    EXPECT_EQ(line.c_cflag & (CLOCAL | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CLOCAL))
        << "API_COM_BAUD=" << rate.setting << ": CLOCAL set, one stop bit, no RTS/CTS";
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u) << rate.setting;
    EXPECT_EQ(line.c_oflag & OPOST, 0u) << rate.setting;
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << rate.setting;
  }
  unsetenv("API_COM_BAUD");
  spoil_line(pty->slave());
  EXPECT_EQ(send_line(expected_line("")), 162);
  termios line{};
  ASSERT_EQ(tcgetattr(pty->slave(), &line), 0);
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600)) << "unset: the default";
  std::string wire;  // each line arrived, at whatever rate the port was asked for
  for (std::size_t i = 0; i <= std::size(kStandardRates); ++i) wire += expected_line("");
  EXPECT_EQ(pty->received(wire.size()), wire);
}

TEST_F(ApiComOnAPty, RefusesEveryOtherRate) {
  for (const char *baud : kRefusedRates) {
    setenv("API_COM_BAUD", baud, 1);
    EXPECT_EQ(send_line(expected_line("")), API_COM_ERROR_SETTINGS) << "API_COM_BAUD=" << baud;
  }
}

TEST(ApiCom, BadPortsAndArgumentsAreNegativeResults) {
  struct BadCase {
    const char *port;
    const char *buf;
    std::int32_t count;
    std::int32_t result;
  };
  const BadCase cases[] = {
      {"/nonexistent/ttyUSB9", "abc", 3, API_COM_ERROR_OPEN},
      {"/", "abc", 3, API_COM_ERROR_OPEN},  // a folder, not a port
      {"/dev/null", nullptr, 3, API_COM_ERROR_ARGUMENT},
      {"/dev/null", "abc", -1, API_COM_ERROR_ARGUMENT},
      {"/dev/null", "abc", 3, 3},  // not a tty: written as it is
  };
  for (const BadCase &c : cases) {
    setenv("API_COM_PORT", c.port, 1);
    EXPECT_EQ(com_send(c.buf, c.count), c.result) << c.port;
  }
  unsetenv("API_COM_PORT");
}

// A folder of the test's own, removed with what it holds.
class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/api_com_test.XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path_ = name;
  }
  ~ScratchFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string file_contents(const std::string &path) {
  std::string contents;
  if (FILE *file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t size; (size = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      contents.append(buffer, size);
    std::fclose(file);
  }
  return contents;
}

// A FIFO standing in for the port, named by API_COM_PORT, with its device end (the reader) open
// without waiting; -1 when it cannot be made.
int fifo_port(const std::string &fifo) {
  if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader >= 0) setenv("API_COM_PORT", fifo.c_str(), 1);
  return reader;
}

// Waits for `child`: success when it exited with 0; otherwise how it ended, and `meanings`, what
// its exit statuses say.
testing::AssertionResult child_succeeded(pid_t child, const char *meanings) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return testing::AssertionFailure() << "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return testing::AssertionSuccess();
  if (WIFEXITED(status))
    return testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(status) << " ("
                                       << meanings << ")";
  return testing::AssertionFailure() << "the child's wait status: " << status << " (signal "
                                     << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
}

class ApiComPorts : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("API_COM_BAUD");
    unsetenv("API_COM_WRITE_TIMEOUT");
  }
  KeptSettings kept_settings;
  ScratchFolder folder;
};

// A USB adapter unplugged while the host was idle and plugged back: the open port is the old
// device's, whose writes fail before they take a byte, and the port's name (a link, as
// /dev/serial/by-id/ names an adapter) now names the new one. Each line after it arrives once,
// on the new device.
TEST_F(ApiComPorts, LinesAfterTheDeviceCameBackArriveOnceOnTheNewDevice) {
  const std::string port = folder / "usb-adapter";
  setenv("API_COM_PORT", port.c_str(), 1);
  Pty gone;
  ASSERT_EQ(symlink(gone.slave_name().c_str(), port.c_str()), 0);
  const std::string first = expected_line("before the adapter was unplugged");
  ASSERT_EQ(send_line(first), static_cast<std::int32_t>(first.size()));
  ASSERT_EQ(gone.received(first.size()), first);
  gone.close_master();
  Pty back;
  ASSERT_EQ(unlink(port.c_str()), 0);
  ASSERT_EQ(symlink(back.slave_name().c_str(), port.c_str()), 0);
  std::string wire;
  for (int i = 1; i <= 3; ++i) {
    const std::string line = expected_line("after it came back, line " + std::to_string(i));
    EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << "line " << i;
    wire += line;
  }
  EXPECT_EQ(back.received(wire.size()), wire);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(back.bytes(), wire) << "more came than the lines, once each";
}

// A device that went and did not come back: its port's name names nothing, which is said at
// once (nothing of the line was sent), not after the write time-out; once it is back the
// next line goes.
TEST_F(ApiComPorts, APortRemovedForGoodIsNoPortAtOnce) {
  const std::string line = expected_line("again");
  const std::string port = folder / "usb-adapter";
  setenv("API_COM_PORT", port.c_str(), 1);
  setenv("API_COM_WRITE_TIMEOUT", "20000", 1);
  {
    Pty gone;
    ASSERT_EQ(symlink(gone.slave_name().c_str(), port.c_str()), 0);
    ASSERT_EQ(send_line(line), static_cast<std::int32_t>(line.size()));
    gone.close_master();
    ASSERT_EQ(unlink(port.c_str()), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_line(line), API_COM_ERROR_OPEN);
    const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
    EXPECT_LT(waited, 5000) << "ms the call waited, with a write time-out of 20000";
  }
  Pty back;
  ASSERT_EQ(symlink(back.slave_name().c_str(), port.c_str()), 0);
  EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size()));
  EXPECT_EQ(back.received(line.size()), line);
}

// A device that goes while the port waits for it to take the rest of a line (a USB adapter
// unplugged) is a failed write at once, not a wait for the time-out.
TEST_F(ApiComPorts, ADeviceThatGoesInTheMiddleOfALineFailsAtOnce) {
  Pty device(false);
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  setenv("API_COM_WRITE_TIMEOUT", "20000", 1);
  std::thread goes([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    device.close_master();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t result = send_line(expected_line(std::string(1024 * 1024, 'g')));
  const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
  goes.join();
  EXPECT_EQ(result, API_COM_ERROR_WRITE);
  EXPECT_LT(waited, 5000) << "ms the call waited, the device gone after 300 ms";
}

// Sending `line` gives -5 once the port has taken nothing for `timeout_ms`, not before and not
// long after; and it waits, using little of the processor (a call that spins while a device
// holds the port for a day-long time-out would take a processor for the day).
long long thread_cpu_ms() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<long long>(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
}

testing::AssertionResult times_out_after(long long timeout_ms, const std::string &line) {
  const auto start = std::chrono::steady_clock::now();
  const long long cpu_start = thread_cpu_ms();
  const std::int32_t result = send_line(line);
  const long long cpu = thread_cpu_ms() - cpu_start;
  const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
  if (result != API_COM_ERROR_TIMEOUT || waited < timeout_ms || waited >= timeout_ms + 700)
    return testing::AssertionFailure() << "result " << result << " after " << waited
                                       << " ms; expected -5 after " << timeout_ms << " ms";
  char reason[2048];
  api_com_last_error(reason, sizeof reason);
  // These ports are pseudo-terminals and FIFOs, whose unread bytes a time-out leaves to the
  // device: no earlier line is said to be discarded (port_calls_posix_test sees a real tty's).
  const std::string expected_reason = std::string(std::getenv("API_COM_PORT")) +
                                      " took no byte for " + std::to_string(timeout_ms) +
                                      " ms (API_COM_WRITE_TIMEOUT)";
  if (reason != expected_reason)
    return testing::AssertionFailure() << "the reason \"" << reason << "\"; expected \""
                                       << expected_reason << "\"";
  if (cpu * 4 > waited)
    return testing::AssertionFailure() << "the call used " << cpu << " ms of processor time in "
                                       << waited << " ms of waiting; expected under a quarter";
  return testing::AssertionSuccess();
}

// A device that takes nothing: the call gives up after the time-out instead of hanging, and the
// next call, once the device reads again, opens the port afresh and sends its line whole.
TEST_F(ApiComPorts, APortThatTakesNothingTimesOutAndIsReopened) {
  Pty stalled(false);
  setenv("API_COM_PORT", stalled.slave_name().c_str(), 1);
  setenv("API_COM_WRITE_TIMEOUT", "300", 1);
  const std::string big = expected_line(std::string(1024 * 1024, 's'));  // more than a pty holds
  EXPECT_TRUE(times_out_after(300, big));
  stalled.start_reading();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what was taken drains
  stalled.clear();
  const std::string line = expected_line("after the stall");
  EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size()));
  EXPECT_EQ(stalled.received(line.size()), line);
}

// A port that is not used is not kept open (nor kept from other programs).
TEST_F(ApiComPorts, SwitchingToStandardOutputClosesThePort) {
  Pty device;
  unsetenv("API_COM_PORT");
  ASSERT_EQ(com_send("", 0), 0);  // nothing, to standard output
  const int before = open_descriptors();
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  ASSERT_EQ(send_line(expected_line("")), 162);
  EXPECT_EQ(open_descriptors(), before + 1) << "the port open";
  unsetenv("API_COM_PORT");
  EXPECT_EQ(com_send("", 0), 0);
  EXPECT_EQ(open_descriptors(), before) << "after the switch to standard output";
}

// A value with spaces around it (as `set API_COM_BAUD=9600 ` in a batch file leaves it) is the
// value.
TEST_F(ApiComPorts, SettingsAreTrimmedOfSpacesAroundThem) {
  Pty device;
  struct SpacedCase {
    const char *name;
    std::string value;
  };
  const SpacedCase cases[] = {
      {"API_COM_BAUD", "19200 "},
      {"API_COM_BAUD", " 19200"},
      {"API_COM_BAUD", "\t19200 \t"},
      {"API_COM_PORT", "  " + device.slave_name() + " "},
      {"API_COM_PORT", "\t" + device.slave_name() + "\t"},
      {"API_COM_WRITE_TIMEOUT", " 300  "},
  };
  for (const SpacedCase &c : cases) {
    setenv("API_COM_BAUD", "19200", 1);
    setenv("API_COM_PORT", device.slave_name().c_str(), 1);
    setenv(c.name, c.value.c_str(), 1);
    device.clear();
    const std::string line = expected_line(c.name);
    EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << c.name << "='" << c.value << "'";
    EXPECT_EQ(device.received(line.size()), line) << c.name << "='" << c.value << "'";
    termios settings{};
    ASSERT_EQ(tcgetattr(device.slave(), &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B19200)) << c.name << "='" << c.value << "'";
  }
  unsetenv("API_COM_BAUD");
}

// Two programs writing to one port would break each other's lines: while one has it open, the
// other is refused it, with a result that says so, and every line reported sent arrives whole.
TEST_F(ApiComPorts, TwoProcessesOnOnePortNeverBreakALineReportedSent) {
  Pty device;
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  constexpr int kProcesses = 2;
  constexpr int kLines = 300;
  auto text_of = [](int process, int i) {
    return "p" + std::to_string(process) + "-" + std::to_string(i) + "-" +
           std::string(10000, static_cast<char>('a' + process));
  };
  // Made before fork: a child of this process, whose other threads may hold the allocator's
  // lock at the fork, must not allocate.
  std::vector<std::string> lines[kProcesses];
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kLines; ++i) lines[p].push_back(expected_line(text_of(p, i)));
  pid_t children[kProcesses];
  int results[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {  // sends its lines, stops at the first failure, tells each result
      close(channel[0]);
      for (int i = 0; i < kLines; ++i) {
        const std::int32_t result = send_line(lines[p][i]);
        if (write(channel[1], &result, sizeof result) != sizeof result || result < 0) break;
      }
      _exit(0);
    }
    close(channel[1]);
    results[p] = channel[0];
  }
  std::size_t sent_bytes = 0;
  std::vector<std::pair<int, int>> sent;
  for (int p = 0; p < kProcesses; ++p) {
    std::int32_t result = 0;
    for (int i = 0; read(results[p], &result, sizeof result) == sizeof result; ++i) {
      const std::size_t size = lines[p][i].size();
      if (result == static_cast<std::int32_t>(size)) {
        sent.emplace_back(p, i);
        sent_bytes += size;
      } else {
        EXPECT_EQ(result, API_COM_ERROR_IN_USE) << "process " << p << " line " << i;
      }
    }
    close(results[p]);
    int status = 0;
    waitpid(children[p], &status, 0);
  }
  EXPECT_GE(sent.size(), static_cast<std::size_t>(kLines)) << "one process at least sent all";
  device.received(sent_bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // and anything more that came
  const std::string wire = device.bytes();
  std::map<std::string, int> seen;
  ASSERT_TRUE(read_lines(wire, seen)) << "with " << sent.size() << " lines reported sent";
  for (const auto &[p, i] : sent) EXPECT_EQ(seen[text_of(p, i)], 1) << "process " << p << " line " << i;
  EXPECT_EQ(wire.size(), sent_bytes) << "bytes of lines not reported sent on the wire";
}

// While the port is open it is this process's alone: an exclusive lock that other processes
// using the library honour, which ends with the port. A pseudo-terminal is not put in exclusive
// mode (a real serial tty is): there the mode would outlive a holder that dies without closing.
TEST_F(ApiComPorts, AnOpenPseudoTerminalIsLockedButNotInExclusiveModeUntilClosed) {
  Pty device;
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  ASSERT_EQ(send_line(expected_line("")), 162);
  const int other = open(device.slave_name().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  int exclusive = 0;
  ASSERT_EQ(ioctl(device.slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "TIOCEXCL on a pseudo-terminal while the port is open";
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the port is not locked";
  unsetenv("API_COM_PORT");
  ASSERT_EQ(com_send("", 0), 0);
  ASSERT_EQ(ioctl(device.slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "TIOCEXCL after the port was closed";
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock stayed after the port was closed";
  close(other);
}

// A FIFO port that another process holds (its lock, taken by the library there) is in use, as
// a pseudo-terminal is: nothing of this process's line goes into the other's, and once the
// other lets it go the port takes lines again.
TEST_F(ApiComPorts, AFifoPortAnotherProcessHoldsIsInUse) {
  const int reader = fifo_port(folder / "held");
  ASSERT_GE(reader, 0);
  const std::string theirs = expected_line("the other process's");
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    close(held[0]), close(release[1]);
    const char sent = send_line(theirs) == static_cast<std::int32_t>(theirs.size()) ? 'y' : 'n';
    if (write(held[1], &sent, 1) != 1) _exit(1);
    char end;
    _exit(read(release[0], &end, 1) == 0 ? 0 : 1);  // holds the port until told
  }
  close(held[1]), close(release[0]);
  char sent = 0;
  ASSERT_EQ(read(held[0], &sent, 1), 1);
  ASSERT_EQ(sent, 'y') << "the other process's line";
  const std::string ours = expected_line("ours");
  EXPECT_EQ(send_line(ours), API_COM_ERROR_IN_USE) << "while the other process holds the port";
  close(release[1]);
  EXPECT_TRUE(child_succeeded(other, "1: it could not hold the port"));
  close(held[0]);
  EXPECT_EQ(send_line(ours), static_cast<std::int32_t>(ours.size())) << "once it let the port go";
  std::string wire;
  char buffer[4096];
  for (ssize_t size; (size = read(reader, buffer, sizeof buffer)) > 0;) wire.append(buffer, static_cast<std::size_t>(size));
  EXPECT_TRUE(wire == theirs + ours) << "the FIFO holds " << wire.size() << " bytes, expected "
                                     << theirs.size() + ours.size() << ": theirs, then ours";
  unsetenv("API_COM_PORT");
  com_send("", 0);
  close(reader);
}

// A program that had the port and died without closing it (Ctrl-C, SIGTERM, SIGKILL, a crash)
// leaves it free: its lock ended with it, and the next user sends through the same port.
TEST_F(ApiComPorts, APortIsFreeAgainWhenTheProgramThatHadItDiesWithoutClosingIt) {
  struct DeathCase {
    const char *how;
    void (*die)();
  };
  const DeathCase cases[] = {
      {"_exit", [] { _exit(0); }},
      {"SIGKILL", [] { raise(SIGKILL); }},
  };
  for (const DeathCase &c : cases) {
    Pty device;
    setenv("API_COM_PORT", device.slave_name().c_str(), 1);
    const std::string childs_line = expected_line(std::string("the child's, then ") + c.how);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (send_line(childs_line) != static_cast<std::int32_t>(childs_line.size())) _exit(3);
      c.die();  // the port still open
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.how << ": the child could not send";
    ASSERT_EQ(device.received(childs_line.size()), childs_line) << c.how;
    device.clear();
    const std::string line = expected_line(std::string("after the child's ") + c.how);
    const std::int32_t result = send_line(line);
    EXPECT_EQ(result, static_cast<std::int32_t>(line.size()))
        << "the next user of the port after its holder ended by " << c.how;
    if (result > 0) {
      EXPECT_EQ(device.received(line.size()), line) << c.how;
    }
    unsetenv("API_COM_PORT");
    ASSERT_EQ(com_send("", 0), 0);  // lets the port go before the device goes
  }
}

// What com_send returned in a child process made by fork that ran `call` and ended at once;
// `call` allocates nothing (another thread may have held the allocator's lock at the fork).
// kNoResultInTime when the child gave none within ten seconds (it is ended then).
constexpr std::int32_t kNoResultInTime = 1000000;

template <class Call>
std::int32_t result_in_child(Call call) {
  int channel[2];
  if (pipe(channel) != 0) std::abort();
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    close(channel[0]);
    const std::int32_t result = call();
    _exit(write(channel[1], &result, sizeof result) == sizeof result ? 0 : 1);
  }
  close(channel[1]);
  std::int32_t result = 1;
  pollfd ready{channel[0], POLLIN, 0};
  if (poll(&ready, 1, 10000) <= 0) {
    result = kNoResultInTime;
    kill(child, SIGKILL);
  } else if (read(channel[0], &result, sizeof result) != sizeof result) {
    result = 1;
  }
  close(channel[0]);
  waitpid(child, nullptr, 0);
  return result;
}

// A pseudo-terminal named by another name of it, /dev/tty (the controlling terminal), is a
// pseudo-terminal still: not put in exclusive mode, which would outlive a holder killed with the
// port open (its master keeps the tty open) and refuse the terminal to every later open. In a
// child whose controlling terminal is the device.
TEST_F(ApiComPorts, APseudoTerminalNamedDevTtyIsNotPutInExclusiveMode) {
  Pty device;
  const std::string line = expected_line("through /dev/tty");
  constexpr std::int32_t kExclusive = 100;
  const std::int32_t result = result_in_child([&] {
    if (setsid() < 0 || ioctl(device.slave(), TIOCSCTTY, 0) != 0) return 1;
    setenv("API_COM_PORT", "/dev/tty", 1);
    const std::int32_t sent = send_line(line);
    int exclusive = 0;
    if (ioctl(device.slave(), TIOCGEXCL, &exclusive) != 0) return 2;
    return exclusive != 0 ? kExclusive : sent;
  });
  EXPECT_EQ(result, static_cast<std::int32_t>(line.size()))
      << "1: no controlling terminal, 2: TIOCGEXCL failed, " << kExclusive
      << ": the terminal was in exclusive mode while the port was open";
  EXPECT_EQ(device.received(line.size()), line);
}

// A tty that another program holds in exclusive mode is in use, whoever asks: an unprivileged
// process is refused the open (EBUSY), and root, whom the mode lets in, must not write into
// that program's lines nor end its mode when it lets the port go.
TEST_F(ApiComPorts, APortAnotherProgramHoldsInExclusiveModeIsInUse) {
  Pty device;
  ASSERT_EQ(chmod(device.slave_name().c_str(), 0666), 0);
  ASSERT_EQ(ioctl(device.slave(), TIOCEXCL), 0);  // the other program's descriptor
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  const std::string line = expected_line("into another program's port");
  EXPECT_EQ(result_in_child([&] {
              if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 1;
              return send_line(line);
            }),
            API_COM_ERROR_IN_USE)
      << "as an unprivileged user";
  if (geteuid() == 0) {
    EXPECT_EQ(send_line(line), API_COM_ERROR_IN_USE) << "as root";
    unsetenv("API_COM_PORT");
    ASSERT_EQ(com_send("", 0), 0);  // lets the port go, if it had it
    int exclusive = 0;
    ASSERT_EQ(ioctl(device.slave(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the other program's exclusive mode after root let the port go";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(device.bytes(), "") << "bytes written into the other program's port";
}

// A child made by fork while another thread was sending a line (and held the library's lock)
// sends its own line: it does not wait for ever for a lock that no thread of its own holds.
TEST_F(ApiComPorts, AChildForkedWhileALineIsBeingSentSendsItsOwn) {
  Pty stalled(false);
  setenv("API_COM_PORT", stalled.slave_name().c_str(), 1);
  setenv("API_COM_WRITE_TIMEOUT", "3000", 1);
  const std::string big = expected_line(std::string(1024 * 1024, 's'));  // more than a pty holds
  std::atomic<std::int32_t> parents_result{0};
  std::thread parent([&] { parents_result = send_line(big); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the parent's line is waiting
  setenv("API_COM_PORT", "/dev/null", 1);  // for the child: the parent read its settings
  const std::string line = expected_line("the child's");
  EXPECT_EQ(result_in_child([&] { return send_line(line); }), static_cast<std::int32_t>(line.size()))
      << "the child's line (" << kNoResultInTime << ": none within ten seconds)";
  parent.join();
  EXPECT_EQ(parents_result.load(), API_COM_ERROR_TIMEOUT) << "the parent's line";
}

// A child made by fork has a copy of its parent's open port: it must neither write through it
// (its lines would break the parent's) nor end the parent's hold on it (the lock) when it lets
// the copy go, on a change of settings or at its end.
TEST_F(ApiComPorts, AForkedChildNeitherWritesThroughNorEndsItsParentsPort) {
  Pty device;
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  const std::string line = expected_line("the parent's");
  ASSERT_EQ(send_line(line), static_cast<std::int32_t>(line.size()));
  ASSERT_EQ(device.received(line.size()), line);
  device.clear();
  const std::string childs_line = expected_line("the child's");
  EXPECT_EQ(result_in_child([&] { return send_line(childs_line); }),
            API_COM_ERROR_IN_USE)
      << "a line from the child through its parent's port";
  EXPECT_EQ(result_in_child([] {
              unsetenv("API_COM_PORT");
              return com_send("", 0);  // the child lets its copy go
            }),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(device.bytes(), "") << "the child's bytes on the parent's port";
  const int other = open(device.slave_name().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the parent's lock after its child let the port go";
  close(other);
  EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << "the parent's next line";
  EXPECT_EQ(device.received(line.size()), line);
}

// A child made by fork that never sends lives on with a copy of its parent's port, which shares
// the parent's lock: the parent must still open its port afresh (a setting changed, a failure)
// while the child lives, not find it in use by another program.
TEST_F(ApiComPorts, AForkedChildThatLivesOnDoesNotKeepItsParentFromOpeningThePortAgain) {
  Pty device;
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  const std::string line = expected_line("the parent's");
  const auto size = static_cast<std::int32_t>(line.size());
  ASSERT_EQ(send_line(line), size);
  ASSERT_EQ(device.received(line.size()), line);
  device.clear();
  int lives[2], started[2];
  ASSERT_EQ(pipe(lives), 0);
  ASSERT_EQ(pipe(started), 0);
  const pid_t child = fork();
  if (child == 0) {  // says it has started, waits until the parent has sent, then ends
    char byte = 's';
    close(lives[1]);
    close(started[0]);
    const bool said = write(started[1], &byte, 1) == 1;
    _exit(said && read(lives[0], &byte, 1) >= 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  close(lives[0]);
  close(started[1]);
  char byte;
  ASSERT_EQ(read(started[0], &byte, 1), 1) << "the child did not start";
  close(started[0]);
  setenv("API_COM_BAUD", "19200", 1);  // the port is opened again
  const std::int32_t result = send_line(line);
  char reason[2048] = "";
  api_com_last_error(reason, sizeof reason);
  close(lives[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(result, size) << reason;
  EXPECT_EQ(device.received(line.size()), line);
}

// A device that takes its bytes slowly and steadily: a FIFO of one page whose reader takes
// `chunk` bytes every `interval`. The writer is woken only when a whole page has been read,
// long after the time-out; but bytes leave the port all the while, and the port says so.
class SlowDevice {
 public:
  SlowDevice(const std::string &fifo, std::size_t chunk, std::chrono::milliseconds interval)
      : chunk_(chunk), interval_(interval) {
    if (mkfifo(fifo.c_str(), 0600) != 0) std::abort();
    reader_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0 || fcntl(reader_, F_SETPIPE_SZ, 4096) < 0) std::abort();
  }
  ~SlowDevice() {
    stop();
    close(reader_);
  }
  void start() {
    draining_ = std::thread([this] {
      std::vector<char> buffer(chunk_);
      for (auto next = std::chrono::steady_clock::now(); !stop_; next += interval_) {
        std::this_thread::sleep_until(next);
        const ssize_t size = read(reader_, buffer.data(), buffer.size());
        if (size > 0) {
          std::lock_guard<std::mutex> guard(mutex_);
          wire_.append(buffer.data(), static_cast<std::size_t>(size));
          last_taken_ = std::chrono::steady_clock::now();
        }
      }
    });
  }
  std::string stop() {
    stop_ = true;
    if (draining_.joinable()) draining_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    return wire_;
  }
  // When it last took bytes.
  std::chrono::steady_clock::time_point last_taken() {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_taken_;
  }
  // What it took before stop(), and then what is left in the FIFO.
  std::string all_of_it() {
    std::string wire = stop();
    char buffer[4096];
    for (ssize_t size; (size = read(reader_, buffer, sizeof buffer)) > 0;)
      wire.append(buffer, static_cast<std::size_t>(size));
    return wire;
  }

 private:
  std::size_t chunk_;
  std::chrono::milliseconds interval_;
  int reader_ = -1;
  std::thread draining_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string wire_;
  std::chrono::steady_clock::time_point last_taken_;
};

// A line the port is still taking is not given up, however slowly it goes, while bytes keep
// leaving it within the time-out: the time-out is for a port that takes nothing.
TEST_F(ApiComPorts, ASlowDevicesLongLineIsNotGivenUpWhileItsBytesKeepLeaving) {
  struct SlowCase {
    const char *name;
    std::size_t chunk;  // bytes each interval
    int interval_ms;
    std::size_t text_size;
    const char *timeout;
  };
  // At either rate the writer waits for room twice the time-out (0.2 s, 2 s) or more.
  const SlowCase cases[] = {
      {"20 KB a second", 200, 10, 40000, "100"},
      {"2 KB a second", 100, 50, 4300, "1000"},
  };
  for (const SlowCase &c : cases) {
    const std::string fifo = folder / (std::string("slow ") + c.name);
    SlowDevice device(fifo, c.chunk, std::chrono::milliseconds(c.interval_ms));
    setenv("API_COM_PORT", fifo.c_str(), 1);
    setenv("API_COM_WRITE_TIMEOUT", c.timeout, 1);
    device.start();
    const std::string line = expected_line(std::string(c.text_size, 'w'));
    EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size()))
        << c.name << " with API_COM_WRITE_TIMEOUT=" << c.timeout;
    const std::string wire = device.all_of_it();
    EXPECT_EQ(wire.size(), line.size()) << c.name << ": bytes on the wire";
    EXPECT_TRUE(wire == line) << c.name << ": other bytes on the wire";
  }
}

// A FIFO whose reader takes nothing: given up after the time-out with part of the line in it.
TEST_F(ApiComPorts, AFifoThatTakesNothingTimesOutAfterPartOfTheLine) {
  const std::string fifo = folder / "stalled";
  SlowDevice device(fifo, 0, std::chrono::milliseconds(10));
  setenv("API_COM_PORT", fifo.c_str(), 1);
  setenv("API_COM_WRITE_TIMEOUT", "300", 1);
  const std::string line = expected_line(std::string(10000, 'n'));
  EXPECT_TRUE(times_out_after(300, line));
  const std::string wire = device.all_of_it();
  EXPECT_EQ(wire.size(), 4096u) << "bytes on the wire: as much as the FIFO holds";
  EXPECT_TRUE(wire == line.substr(0, wire.size())) << "other bytes on the wire";
}

// A device that takes part of a line and then stops: given up once the time-out has passed since
// it last took bytes, which the writer sees leave the FIFO long before it has room to write again
// (a wait for room alone would see it a whole time-out late). The reader stops just after the
// writer's first time-out would have passed, and a look at the queue comes every 50 ms: 1.6
// times the time-out leaves a loaded machine half a second; a wait for room would take twice.
TEST_F(ApiComPorts, ADeviceThatStopsTakingIsGivenUpATimeOutAfterItsLastBytes) {
  constexpr long long kTimeoutMs = 1000;
  const std::string fifo = folder / "stops";
  SlowDevice device(fifo, 100, std::chrono::milliseconds(50));  // 2 KB a second: never a page
  setenv("API_COM_PORT", fifo.c_str(), 1);
  setenv("API_COM_WRITE_TIMEOUT", std::to_string(kTimeoutMs).c_str(), 1);
  device.start();
  std::thread stops([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 50));
    device.stop();
  });
  const std::string line = expected_line(std::string(20000, 's'));
  const std::int32_t result = send_line(line);
  const auto end = std::chrono::steady_clock::now();
  stops.join();
  const long long after_last = std::chrono::duration_cast<std::chrono::milliseconds>(end - device.last_taken()).count();
  EXPECT_EQ(result, API_COM_ERROR_TIMEOUT);
  EXPECT_GE(after_last, kTimeoutMs - 10) << "ms from the device's last bytes to the time-out";
  EXPECT_LT(after_last, kTimeoutMs * 16 / 10) << "ms from the device's last bytes to the time-out";
}

// A string given to putenv is part of the environment: rewritten in place, value or name, into a
// setting or out of one, it is what the next call reads.
TEST_F(ApiComPorts, ASettingRewrittenInPlaceIsReadAtTheNextCall) {
  setenv("API_COM_PORT", "/dev/null", 1);
  static char setting[32] = "HALVEDO_TEST_NONE=1";
  ASSERT_EQ(putenv(setting), 0);
  const struct {
    const char *entry;
    std::int32_t result;
  } cases[] = {
      {"HALVEDO_TEST_NONE=1", 162},
      {"API_COM_BAUD=12345", API_COM_ERROR_SETTINGS},  // a setting where there was none
      {"API_COM_BAUD=19200", 162},
      {"API_COM_BAUD=1", API_COM_ERROR_SETTINGS},
      {"API_COM_BAUX=1", 162},  // no longer API_COM_BAUD
      {"API_COM_BAUD=2", API_COM_ERROR_SETTINGS},
  };
  for (const auto &c : cases) {
    std::strcpy(setting, c.entry);
    EXPECT_EQ(send_line(expected_line("")), c.result) << c.entry;
  }
  unsetenv("API_COM_BAUD");
}

// A host may empty its environment (clearenv leaves it none at all): no settings, so standard
// output, not the port of the settings before. In a child, which has its own environment to lose.
TEST_F(ApiComPorts, AnEmptiedEnvironmentIsNoSettings) {
  setenv("API_COM_PORT", "/nonexistent/halvedo-port", 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
    if (com_send("abc", 3) != API_COM_ERROR_OPEN) _exit(2);
    clearenv();
    _exit(com_send("abc", 3) == 3 ? 0 : 1);
  }
  EXPECT_TRUE(child_succeeded(child, "2: no -2 before clearenv; 1: no 3 after"));
}

TEST_F(ApiComPorts, BadTimeOutsAreRefused) {
  setenv("API_COM_PORT", "/dev/null", 1);
  for (const char *timeout : {"0", "soon", "-5", "86400001"}) {
    setenv("API_COM_WRITE_TIMEOUT", timeout, 1);
    EXPECT_EQ(send_line(expected_line("")), API_COM_ERROR_SETTINGS) << timeout;
  }
  setenv("API_COM_WRITE_TIMEOUT", "86400000", 1);
  EXPECT_EQ(send_line(expected_line("")), 162);
}

// A value or a port name with control characters in it (the CR at the end of a line of a file
// edited on Windows, a terminal's escape sequence): the reason writes each as \r, \n, \t or \xHH,
// so that it shows what the setting holds and a terminal that prints it does not act on it.
// Other bytes, UTF-8 among them, are as they are.
TEST_F(ApiComPorts, AReasonShowsControlCharactersInASettingLegibly) {
  struct LegibleCase {
    const char *name;
    std::string value;
    std::int32_t result;
    std::string reason;
  };
  const std::string missing = folder / "port";
  const LegibleCase cases[] = {
      {"API_COM_BAUD", "9600\r", API_COM_ERROR_SETTINGS,
       "API_COM_BAUD=9600\\r is not a value the library takes"},
      {"API_COM_FLOW", "none\r\n", API_COM_ERROR_SETTINGS,
       "API_COM_FLOW=none\\r\\n is not a value the library takes"},
      {"API_COM_WRITE_TIMEOUT", "1\x7f", API_COM_ERROR_SETTINGS,
       "API_COM_WRITE_TIMEOUT=1\\x7f is not a value the library takes"},
      {"API_COM_PORT", missing + "\r", API_COM_ERROR_OPEN,
       "cannot open " + missing + "\\r: No such file or directory"},
      {"API_COM_PORT", missing + "\x1b[2J\x01", API_COM_ERROR_OPEN,
       "cannot open " + missing + "\\x1b[2J\\x01: No such file or directory"},
      // The edges of the control range: 0x1f is one, a space and '~' are not.
      {"API_COM_PORT", missing + "\x1f ~", API_COM_ERROR_OPEN,
       "cannot open " + missing + "\\x1f ~: No such file or directory"},
      {"API_COM_PORT", missing + "-p\xc3\xb6rt\\", API_COM_ERROR_OPEN,
       "cannot open " + missing + "-p\xc3\xb6rt\\: No such file or directory"},
  };
  for (const LegibleCase &c : cases) {
    setenv("API_COM_PORT", "/dev/null", 1);
    setenv(c.name, c.value.c_str(), 1);
    EXPECT_EQ(send_line(expected_line("")), c.result) << c.reason;
    char reason[8192] = "";
    api_com_last_error(reason, sizeof reason);
    EXPECT_EQ(std::string(reason), c.reason);
    unsetenv(c.name);
  }
}

// The longest value each setting holds is taken whole; one byte more is refused.
TEST_F(ApiComPorts, ASettingOfTheLongestLengthIsTakenAndOneLongerIsNot) {
  // A file whose path is exactly 1023 bytes long, in folders of the test's own.
  std::string path = folder / "";
  while (path.size() < 1023 - 101) {
    path += std::string(100, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path.size();
    path += "/";
  }
  path += std::string(1023 - path.size(), 'f');
  ASSERT_EQ(path.size(), 1023u);
  { std::FILE *port = std::fopen(path.c_str(), "wb"); ASSERT_NE(port, nullptr); std::fclose(port); }
  const std::string line = expected_line("longest");
  struct LengthCase {
    const char *name;
    std::string value;
    std::int32_t result;
  };
  const LengthCase cases[] = {
      {"API_COM_PORT", path, static_cast<std::int32_t>(line.size())},
      {"API_COM_PORT", path + "x", API_COM_ERROR_OPEN},
      // The spaces around it are no part of its length.
      {"API_COM_PORT", " " + path + "\t", static_cast<std::int32_t>(line.size())},
      {"API_COM_BAUD", "000000000009600", static_cast<std::int32_t>(line.size())},
      {"API_COM_BAUD", "0000000000009600", API_COM_ERROR_SETTINGS},
      {"API_COM_WRITE_TIMEOUT", "000000000010000", static_cast<std::int32_t>(line.size())},
      {"API_COM_WRITE_TIMEOUT", "0000000000010000", API_COM_ERROR_SETTINGS},
  };
  for (const LengthCase &c : cases) {
    setenv("API_COM_PORT", path.c_str(), 1);
    unsetenv("API_COM_BAUD");
    unsetenv("API_COM_WRITE_TIMEOUT");
    setenv(c.name, c.value.c_str(), 1);
    EXPECT_EQ(send_line(line), c.result) << c.name << " of " << c.value.size() << " bytes";
  }
  unsetenv("API_COM_PORT");
  EXPECT_EQ(file_contents(path), line + line + line + line) << "the file the longest name names";
}

TEST_F(ApiComPorts, AFifoWithNoReaderIsNoPortAndTheCallDoesNotWait) {
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("API_COM_PORT", fifo.c_str(), 1);
  EXPECT_EQ(send_line(expected_line("nobody listens")), API_COM_ERROR_OPEN);
}

TEST_F(ApiComPorts, ARegularFileIsAppendedToAndAMissingOneIsNotCreated) {
  const std::string file = folder / "printer.log";
  { std::FILE *existing = std::fopen(file.c_str(), "wb"); std::fputs("earlier lines, a long tail", existing); std::fclose(existing); }
  setenv("API_COM_PORT", file.c_str(), 1);
  const std::string line = expected_line("appended");
  EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size()));
  EXPECT_EQ(file_contents(file), "earlier lines, a long tail" + line);

  const std::string missing = folder / "no-such-port";
  setenv("API_COM_PORT", missing.c_str(), 1);
  EXPECT_EQ(send_line(line), API_COM_ERROR_OPEN);
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the missing port was created";
}

// A file port removed or replaced (a log rotated, an editor's save) while it is open: a line
// written to the old file would be reported sent and never seen. The name is what counts.
TEST_F(ApiComPorts, AFileRemovedOrReplacedWhileOpenIsNotWrittenUnseen) {
  struct GoneCase {
    const char *what;
    bool replaced;  // a new file under the name, or none
  };
  const GoneCase cases[] = {{"removed", false}, {"replaced", true}};
  for (const GoneCase &c : cases) {
    const std::string file = folder / c.what;
    std::fclose(std::fopen(file.c_str(), "wb"));
    setenv("API_COM_PORT", file.c_str(), 1);
    const std::string first = expected_line("before");
    ASSERT_EQ(send_line(first), static_cast<std::int32_t>(first.size())) << c.what;
    ASSERT_EQ(unlink(file.c_str()), 0);
    if (c.replaced) std::fclose(std::fopen(file.c_str(), "wb"));
    const std::string line = expected_line(std::string("after the file was ") + c.what);
    const std::int32_t result = send_line(line);
    if (c.replaced) {
      EXPECT_EQ(result, static_cast<std::int32_t>(line.size())) << c.what;
      EXPECT_EQ(file_contents(file), line) << c.what;
    } else {
      EXPECT_EQ(result, API_COM_ERROR_OPEN) << c.what << ": the line went to no file";
      EXPECT_NE(access(file.c_str(), F_OK), 0) << c.what << ": the file was made again";
    }
  }
}

// Lines longer than a FIFO holds, from several threads at once, to a reader that takes a little
// at a time: every write is short, so each line must be finished by its own caller, under the
// lock, before another line starts.
TEST_F(ApiComPorts, LongLinesThroughShortWritesArriveWholeAndApart) {
  const std::string fifo = folder / "fifo";
  const int reader = fifo_port(fifo);
  ASSERT_GE(reader, 0);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 6;
  auto text_of = [](int thread, int i) {
    return std::string(200 * 1024, static_cast<char>('a' + thread)) + std::to_string(i);
  };
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLinesEach; ++i) total += expected_line(text_of(t, i)).size();

  std::string wire;
  std::thread drain([&] {
    char buffer[4096];
    while (wire.size() < total) {
      pollfd ready{reader, POLLIN, 0};
      if (poll(&ready, 1, 10000) <= 0) break;
      const ssize_t size = read(reader, buffer, sizeof buffer);
      if (size > 0) wire.append(buffer, static_cast<std::size_t>(size));
    }
  });
  const int wrong_results = send_from_threads(kThreads, kLinesEach, text_of);
  drain.join();
  close(reader);
  EXPECT_EQ(wrong_results, 0);
  ASSERT_EQ(wire.size(), total);
  std::map<std::string, int> seen;
  ASSERT_TRUE(read_lines(wire, seen));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLinesEach; ++i)
      EXPECT_EQ(seen[text_of(t, i)], 1) << "thread " << t << " line " << i;
}

// Flow control, the frame and draining, on a device of each test's own.
class ApiComLineSettings : public testing::Test {
 protected:
  void SetUp() override {
    setenv("API_COM_PORT", device.slave_name().c_str(), 1);
    for (const char *name : kSettings) unsetenv(name);
  }

  // Waits up to five seconds for the port to take bytes (or to take none, held by the
  // device's XOFF); true once it does as wanted.
  bool wait_until_port_takes_bytes(bool takes) {
    for (int i = 0; i < 500; ++i) {
      pollfd ready{device.slave(), POLLOUT, 0};
      if ((poll(&ready, 1, 0) > 0) == takes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Sends a first line, which sets the port up, and sees it arrive.
  void set_up_the_port() {
    const std::string first = expected_line("the port is set up");
    ASSERT_EQ(send_line(first), static_cast<std::int32_t>(first.size()));
    ASSERT_EQ(device.received(first.size()), first);
    device.clear();
  }

  static constexpr const char *kSettings[] = {"API_COM_BAUD", "API_COM_WRITE_TIMEOUT",
                                              "API_COM_FLOW", "API_COM_FRAME", "API_COM_DRAIN"};
  KeptSettings kept_settings;
  Pty device{true, true};
  ScratchFolder folder;
};

TEST_F(ApiComLineSettings, AnXoffHoldsTheLineUntilXonAndThenItArrivesWhole) {
  setenv("API_COM_FLOW", "xonxoff", 1);
  set_up_the_port();
  device.send("\x13");
  ASSERT_TRUE(wait_until_port_takes_bytes(false)) << "the port went on taking bytes after an XOFF";

  const std::string line = expected_line(std::string(3000, 'h'));
  std::atomic<bool> returned{false};
  std::int32_t result = 0;
  std::thread sender([&] {
    result = send_line(line);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  device.send("s");  // a status byte: only XON restarts the output (IXANY is off)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned) << "the call returned while the device held the port";
  EXPECT_EQ(device.bytes().size(), 0u) << "bytes left the port while it was held";
  device.send("\x11");
  sender.join();
  EXPECT_EQ(result, static_cast<std::int32_t>(line.size()));
  EXPECT_EQ(device.received(line.size()), line);
}

TEST_F(ApiComLineSettings, WithoutXonXoffAnXoffIsDataAndStopsNothing) {
  for (const char *flow : {"", "none", "rtscts"}) {
    setenv("API_COM_FLOW", flow, 1);
    set_up_the_port();
    device.send("\x13");
    pollfd ready{device.slave(), POLLIN, 0};
    ASSERT_GT(poll(&ready, 1, 5000), 0) << "API_COM_FLOW=" << flow << ": the XOFF never came in";
    char byte = 0;
    ASSERT_EQ(read(device.slave(), &byte, 1), 1);
    EXPECT_EQ(byte, '\x13') << "API_COM_FLOW=" << flow << ": the XOFF came in as data";
    const std::string line = expected_line(std::string("after the XOFF, ") + flow);
    EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << "API_COM_FLOW=" << flow;
    EXPECT_EQ(device.received(line.size()), line) << "API_COM_FLOW=" << flow;
    device.clear();
  }
}

// The bytes the device held never go out after the time-out: what follows is the next line.
TEST_F(ApiComLineSettings, APortHeldLongerThanTheTimeOutGivesUpAndTheNextLineArrivesAlone) {
  setenv("API_COM_FLOW", "xonxoff", 1);
  setenv("API_COM_WRITE_TIMEOUT", "300", 1);
  set_up_the_port();
  device.send("\x13");
  ASSERT_TRUE(wait_until_port_takes_bytes(false));
  EXPECT_EQ(device.port_news() & TIOCPKT_FLUSHWRITE, 0);
  EXPECT_TRUE(times_out_after(300, expected_line("held too long")));
  // A real port's driver would still hold the start of the line (a pseudo-terminal takes
  // nothing while held): it is told to drop it.
  for (int i = 0; i < 500 && !(device.port_news() & TIOCPKT_FLUSHWRITE); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(device.port_news() & TIOCPKT_FLUSHWRITE, 0) << "the port's output was not flushed";
  device.send("\x11");
  ASSERT_TRUE(wait_until_port_takes_bytes(true));
  const std::string next = expected_line("the next line");
  EXPECT_EQ(send_line(next), static_cast<std::int32_t>(next.size()));
  EXPECT_EQ(device.received(next.size()), next);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(device.bytes(), next) << "more came after the next line";
}

// A line the device has not read yet, then a line held by XOFF past the time-out, with or
// without a change of settings that opens the port afresh in between: a pseudo-terminal's flush
// drops nothing the device has not read, so the earlier line reaches it once it reads, and the
// reason does not say it was discarded.
TEST_F(ApiComLineSettings, ATimeOutOnAPseudoTerminalClaimsNoEarlierLineWasDiscarded) {
  struct Change {
    const char *name;  // null: none
    const char *value;
  };
  for (const Change change : {Change{nullptr, nullptr}, Change{"API_COM_WRITE_TIMEOUT", "300"},
                              Change{"API_COM_DRAIN", "1"}}) {
    SCOPED_TRACE(change.name != nullptr ? std::string(change.name) + "=" + change.value : "none");
    Pty unread(false, false);
    setenv("API_COM_PORT", unread.slave_name().c_str(), 1);
    setenv("API_COM_FLOW", "xonxoff", 1);
    setenv("API_COM_WRITE_TIMEOUT", "400", 1);
    unsetenv("API_COM_DRAIN");
    const std::string earlier = expected_line("earlier");
    ASSERT_EQ(send_line(earlier), static_cast<std::int32_t>(earlier.size()));
    if (change.name != nullptr) setenv(change.name, change.value, 1);
    unread.send("\x13");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(send_line(expected_line("held")), API_COM_ERROR_TIMEOUT);
    char reason[2048] = "";
    api_com_last_error(reason, sizeof reason);
    unread.send("\x11");
    unread.start_reading();
    EXPECT_EQ(unread.received(earlier.size()), earlier);
    EXPECT_EQ(std::strstr(reason, "discarded"), nullptr) << reason;
  }
}

// Each change of a setting sets the port again, in the frames a pseudo-terminal keeps
// (port_settings_posix_test sees the data bits and parity too).
TEST_F(ApiComLineSettings, EachFlowAndFrameReachesThePortAndAChangeSetsItAgain) {
  struct LineCase {
    const char *flow;
    const char *frame;
    tcflag_t iflag;  // of IXON, IXOFF, IXANY, INPCK
    tcflag_t cflag;  // of CRTSCTS, CSTOPB, PARODD
  };
  const LineCase cases[] = {
      {"", "", 0, 0},
      {"xonxoff", "", IXON | IXOFF, 0},
      {"rtscts", "8N2", 0, CRTSCTS | CSTOPB},
      {"rtscts", "8n1", 0, CRTSCTS},
      {"xonxoff", "8n2", IXON | IXOFF, CSTOPB},
      {"none", "8N1", 0, 0},
  };
  for (const LineCase &c : cases) {
    setenv("API_COM_FLOW", c.flow, 1);
    setenv("API_COM_FRAME", c.frame, 1);
    EXPECT_EQ(send_line(expected_line("")), 162) << c.flow << " " << c.frame;
    termios line{};
    ASSERT_EQ(tcgetattr(device.slave(), &line), 0);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | INPCK), c.iflag)
        << "API_COM_FLOW=" << c.flow << " API_COM_FRAME=" << c.frame;
    EXPECT_EQ(line.c_cflag & (CRTSCTS | CSTOPB | PARODD), c.cflag)
        << "API_COM_FLOW=" << c.flow << " API_COM_FRAME=" << c.frame;
  }
}

// A pseudo-terminal keeps CS8 and no parity whatever it is asked, and tcsetattr succeeds when
// any one change was made: a frame it does not keep is refused at the first open as at the
// tenth, and nothing reaches the device. A frame it keeps works after each.
TEST_F(ApiComLineSettings, AFrameThePortDoesNotKeepIsRefusedAtEveryOpenAndNothingIsSent) {
  set_up_the_port();
  for (const char *frame : {"7E1", "8O1", "7N1"}) {
    setenv("API_COM_FRAME", frame, 1);
    for (int open = 1; open <= 10; ++open)
      EXPECT_EQ(send_line(expected_line(frame)), API_COM_ERROR_SETTINGS)
          << "API_COM_FRAME=" << frame << ", open " << open;
    char reason[2048];
    api_com_last_error(reason, sizeof reason);
    EXPECT_EQ(std::string(reason), device.slave_name() +
                                       " did not keep the line settings: asked for " + frame +
                                       ", the port kept 8N1");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(device.bytes(), "") << "API_COM_FRAME=" << frame << ": bytes reached the device";
    setenv("API_COM_FRAME", "8N1", 1);
    set_up_the_port();
  }
}

// A pseudo-terminal tells its writer nothing of what its device has not read (its output queue
// is always empty, and tcdrain returns at once), a FIFO does: the device is a FIFO's reader
// that reads only after a pause.
TEST_F(ApiComLineSettings, DrainReturnsOnlyOnceTheDeviceHasReadTheLine) {
  const std::string fifo = folder / "fifo";
  const int reader = fifo_port(fifo);
  ASSERT_GE(reader, 0);
  struct DrainCase {
    const char *drain;
    bool returns_before_the_read;
  };
  for (const DrainCase &c : {DrainCase{"1", false}, DrainCase{"0", true}, DrainCase{"", true}}) {
    setenv("API_COM_DRAIN", c.drain, 1);
    const std::string line = expected_line(std::string("drain ") + c.drain);
    std::atomic<bool> returned{false};
    std::int32_t result = 0;
    std::thread sender([&] {
      result = send_line(line);
      returned = true;
    });
    for (int i = 0; i < 50 && !returned; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(returned.load(), c.returns_before_the_read)
        << "API_COM_DRAIN=" << c.drain << ": returned before the device read the line";
    std::string read_back;
    char buffer[4096];
    while (read_back.size() < line.size()) {
      pollfd ready{reader, POLLIN, 0};
      if (poll(&ready, 1, 5000) <= 0) break;
      const ssize_t size = read(reader, buffer, sizeof buffer);
      if (size > 0) read_back.append(buffer, static_cast<std::size_t>(size));
    }
    sender.join();
    EXPECT_EQ(result, static_cast<std::int32_t>(line.size())) << "API_COM_DRAIN=" << c.drain;
    EXPECT_EQ(read_back, line) << "API_COM_DRAIN=" << c.drain;
  }
  close(reader);
}

TEST_F(ApiComLineSettings, DrainGivesUpAfterTheTimeOutWhenTheDeviceReadsNothing) {
  const std::string fifo = folder / "fifo";
  const int reader = fifo_port(fifo);
  ASSERT_GE(reader, 0);
  setenv("API_COM_DRAIN", "1", 1);
  setenv("API_COM_WRITE_TIMEOUT", "300", 1);
  EXPECT_TRUE(times_out_after(300, expected_line("never read")));
  close(reader);
}

// A FIFO of one page whose reader goes with the line unread while the drain waits: -4 at once,
// not -5 after the time-out.
TEST_F(ApiComLineSettings, DrainGivesUpAtOnceWhenTheReaderGoes) {
  const std::string fifo = folder / "fifo";
  const int reader = fifo_port(fifo);
  ASSERT_GE(reader, 0);
  ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  setenv("API_COM_DRAIN", "1", 1);
  setenv("API_COM_WRITE_TIMEOUT", "3000", 1);
  const std::string line = expected_line(std::string(3000 - 162, 'd'));
  std::thread goes([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(reader);
  });
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t result = send_line(line);
  const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
  goes.join();
  EXPECT_EQ(result, API_COM_ERROR_WRITE);
  EXPECT_LT(waited, 1500) << "ms the call waited, the reader gone after 200 ms";
  char reason[2048];
  api_com_last_error(reason, sizeof reason);
  EXPECT_EQ(std::string(reason), "cannot drain " + fifo + ": " + std::strerror(EPIPE));
}

TEST_F(ApiComLineSettings, EachValueTakenSendsTheLineAndEachRefusedOneSendsNothing) {
  const std::string file = folder / "printer.log";
  { std::FILE *created = std::fopen(file.c_str(), "wb"); std::fclose(created); }
  setenv("API_COM_PORT", file.c_str(), 1);
  std::string wire;
  for (const LineSettingValue &setting : kTakenLineSettings) {
    setenv(setting.name, setting.value, 1);
    const std::string line = expected_line(std::string(setting.name) + "=" + setting.value);
    EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size()))
        << setting.name << "=" << setting.value;
    wire += line;
    unsetenv(setting.name);
  }
  for (const LineSettingValue &setting : kRefusedLineSettings) {
    setenv(setting.name, setting.value, 1);
    EXPECT_EQ(send_line(expected_line("refused")), API_COM_ERROR_SETTINGS)
        << setting.name << "=" << setting.value;
    unsetenv(setting.name);
  }
  EXPECT_EQ(file_contents(file), wire);
}

// The reason while another thread's line waits on a FIFO that nobody reads: given at once, and
// it is the last finished call's, not the waiting one's.
TEST_F(ApiComPorts, TheReasonIsGivenAtOnceWhileAnotherThreadsLineWaits) {
  const int reader = fifo_port(folder / "unread");
  ASSERT_GE(reader, 0);
  setenv("API_COM_WRITE_TIMEOUT", "3000", 1);
  setenv("API_COM_BAUD", "12345", 1);
  ASSERT_EQ(send_line(expected_line("")), API_COM_ERROR_SETTINGS);
  unsetenv("API_COM_BAUD");
  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    send_line(expected_line(std::string(256 * 1024, 'w')));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its line fills the FIFO
  char reason[2048] = "";
  const auto start = std::chrono::steady_clock::now();
  api_com_last_error(reason, sizeof reason);
  const long long waited_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
  const bool line_waiting = !returned;
  close(reader);  // the waiting line fails at once
  waiting.join();
  ASSERT_TRUE(line_waiting) << "the other thread's line did not wait";
  EXPECT_LT(waited_us, 1000) << "microseconds api_com_last_error waited";
  EXPECT_EQ(std::string(reason), "API_COM_BAUD=12345 is not a rate the library takes");
}

// One thread reads the reason while another's calls write it (ThreadSanitizer sees the two).
TEST_F(ApiComPorts, TheReasonIsReadWhileAnotherThreadWritesIt) {
  setenv("API_COM_PORT", "/dev/null", 1);
  ASSERT_EQ(send_line(expected_line("")), 162);  // no reason left by an earlier test
  std::atomic<bool> done{false};
  std::thread sending([&] {
    for (int i = 0; i < 2000; ++i) {
      setenv("API_COM_BAUD", i % 2 == 0 ? "12345" : "9600", 1);
      send_line(expected_line(""));
    }
    done = true;
  });
  const std::string refused = "API_COM_BAUD=12345 is not a rate the library takes";
  std::string other;  // a reason that was neither empty nor the refused rate's
  while (!done) {
    char reason[2048];
    if (api_com_last_error(reason, sizeof reason) != 0 && reason != refused) other = reason;
  }
  sending.join();
  unsetenv("API_COM_BAUD");
  EXPECT_EQ(other, "");
}

// A child made by fork that opens files of its own, one of which takes the number its copy of the
// parent's port had, then sends: the copy was let go at the fork, and the child's files are its
// own, open still after its calls.
TEST_F(ApiComPorts, AForkedChildsOwnFilesAreUntouchedByItsCalls) {
  Pty device;
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  const std::string line = expected_line("the parent's");
  const auto size = static_cast<std::int32_t>(line.size());
  ASSERT_EQ(send_line(line), size);
  ASSERT_EQ(device.received(line.size()), line);  // read, so that none of it is left in transit
  const std::string file = folder / "the child's";
  constexpr int kFiles = 16;  // more than the numbers below the port's that may be free
  EXPECT_EQ(result_in_child([&] {
              int own[kFiles];
              for (int &fd : own)
                if ((fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) < 0)
                  return 1;
              if (send_line(line) != API_COM_ERROR_IN_USE) return 2;  // the parent holds the port
              unsetenv("API_COM_PORT");
              if (com_send("", 0) != 0) return 3;  // lets the port go, if it had one
              for (int fd : own)
                if (write(fd, "y", 1) != 1) return 4;
              return 0;
            }),
            0)
      << "1: no file, 2: not in use, 3: standard output failed, 4: a file of the child's closed";
  EXPECT_EQ(file_contents(file), std::string(kFiles, 'y'));
  EXPECT_EQ(send_line(line), size) << "the parent's port";
  EXPECT_EQ(device.received(line.size()), line);
}

// A host whose text for the reason faults (a page it may not write), and which goes on from its
// SIGSEGV handler: the reason's lock is not left held, so its next call neither waits for ever
// nor keeps a fork waiting.
sigjmp_buf after_the_fault;
TEST_F(ApiComPorts, AReasonCopiedToTextThatFaultsLeavesNoLockHeld) {
  EXPECT_EQ(result_in_child([] {
              setenv("API_COM_PORT", "/dev/null", 1);
              setenv("API_COM_BAUD", "12345", 1);
              if (com_send("", 0) != API_COM_ERROR_SETTINGS) return 1;
              void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
              if (page == MAP_FAILED) return 2;
              struct sigaction go_on {};
              go_on.sa_handler = [](int) { siglongjmp(after_the_fault, 1); };
              sigaction(SIGSEGV, &go_on, nullptr);
              if (sigsetjmp(after_the_fault, 1) == 0) {
                api_com_last_error(static_cast<char *>(page), 4096);
                return 4;
              }
              unsetenv("API_COM_BAUD");
              return com_send("abc", 3);
            }),
            3)
      << "1: the rate taken, 2: no page, 4: the text did not fault, " << kNoResultInTime
      << ": the call after the fault waited";
}

// A fork while another thread's line is held by the device's XOFF: the fork does not wait for
// that line, and the child sends its own.
TEST_F(ApiComPorts, AForkWhileALineIsHeldByXoffDoesNotWait) {
  Pty device(true, true);
  setenv("API_COM_PORT", device.slave_name().c_str(), 1);
  setenv("API_COM_FLOW", "xonxoff", 1);
  ASSERT_EQ(send_line(expected_line("")), 162);
  device.send("\x13");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  setenv("API_COM_WRITE_TIMEOUT", "20000", 1);
  std::atomic<std::int32_t> held_result{0};
  std::thread held([&] { held_result = send_line(expected_line(std::string(8000, 'h'))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the line waits for XON
  setenv("API_COM_PORT", "/dev/null", 1);
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t childs = result_in_child([] { return com_send("abc", 3); });
  const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
  device.send("\x11");
  held.join();
  EXPECT_EQ(childs, 3);
  EXPECT_LT(waited, 5000) << "ms the fork and the child's call took, a line held for 20 s";
  EXPECT_EQ(held_result.load(), 162 + 8000);
  unsetenv("API_COM_FLOW");
}

}  // namespace
