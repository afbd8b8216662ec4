// The reference api_com on a pseudo-terminal standing in for the port: the exact bytes arrive,
// the line is raw, concurrent lines stay whole, and bad ports come back as negative results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_com.h"
#include "support/expected_line.h"

namespace {

// A pseudo-terminal pair: the port is its slave; what is written there is read off the master.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    slave_name_ = ptsname(master_);
    slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);  // held, so the master never reads EIO
    reader_ = std::thread([this] { read_master(); });
  }
  ~Pty() {
    close_master();
    close(slave_);
  }

  const std::string &slave_name() const { return slave_name_; }
  int slave() const { return slave_; }
  // The device goes away: reading stops, and writes to the slave fail from now on.
  void close_master() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Waits until `size` bytes have come, or ten seconds; returns what came.
  std::string received(std::size_t size) {
    for (int i = 0; i < 1000 && bytes().size() < size; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return bytes();
  }
  std::string bytes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.clear();
  }

 private:
  void read_master() {
    char buffer[65536];
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const ssize_t size = read(master_, buffer, sizeof buffer);
      if (size <= 0) continue;
      std::lock_guard<std::mutex> guard(mutex_);
      received_.append(buffer, static_cast<std::size_t>(size));
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
};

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
  void TearDown() override { unsetenv("API_COM_PORT"); }

  static std::int32_t send(const std::string &bytes) {
    return com_send(bytes.c_str(), static_cast<std::int32_t>(bytes.size()));
  }
  static inline Pty *pty = nullptr;
};

TEST_F(ApiComOnAPty, SeveralLinesArriveExactlyOnARawLine) {
  const std::vector<std::string> texts = {"abc", "", "line\nfeed and\r return", "\x80\xff", "end  "};
  std::string wire;
  for (const std::string &text : texts) {
    const std::string line = expected_line(text);
    EXPECT_EQ(send(line), static_cast<std::int32_t>(line.size())) << text;
    wire += line;
  }
  EXPECT_EQ(pty->received(wire.size()), wire);

  termios line{};
  ASSERT_EQ(tcgetattr(pty->slave(), &line), 0);
  EXPECT_EQ(line.c_oflag & OPOST, 0u) << "output processing would turn LF into CR LF";
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
}

TEST_F(ApiComOnAPty, TakesItsRateFromApiComBaud) {
  struct RateCase {
    const char *baud;
    std::int32_t result;  // for a 162-byte line
    speed_t speed;
  };
  const RateCase cases[] = {
      {"115200", 162, B115200}, {"1200", 162, B1200}, {"12345", API_COM_ERROR_SETTINGS, B0},
      {"fast", API_COM_ERROR_SETTINGS, B0}, {"", 162, B9600},
  };
  for (const RateCase &c : cases) {
    setenv("API_COM_BAUD", c.baud, 1);
    EXPECT_EQ(send(expected_line("")), c.result) << "API_COM_BAUD=" << c.baud;
    termios line{};
    ASSERT_EQ(tcgetattr(pty->slave(), &line), 0);
    if (c.speed != B0) {
      EXPECT_EQ(cfgetospeed(&line), c.speed) << "API_COM_BAUD=" << c.baud;
    }
  }
}

TEST_F(ApiComOnAPty, LinesFromConcurrentCallersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 150;
  auto text_of = [](int thread, int i) {
    return "t" + std::to_string(thread) + "-" + std::to_string(i) + "-" +
           std::string(static_cast<std::size_t>((i * 37) % 1500), 'x');
  };
  std::atomic<int> wrong_results{0};
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLinesEach; ++i) total += expected_line(text_of(t, i)).size();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        const std::string line = expected_line(text_of(t, i));
        if (send(line) != static_cast<std::int32_t>(line.size())) ++wrong_results;
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong_results, 0);

  // Read the wire line by line: CR LF, a text without spaces, exactly 160 spaces.
  const std::string wire = pty->received(total);
  ASSERT_EQ(wire.size(), total);
  std::map<std::string, int> seen;
  std::size_t at = 0;
  while (at < wire.size()) {
    ASSERT_EQ(wire.compare(at, 2, "\r\n"), 0) << "no line end at offset " << at;
    const std::size_t fill = wire.find(' ', at + 2);
    ASSERT_NE(fill, std::string::npos);
    const std::string text = wire.substr(at + 2, fill - at - 2);
    ASSERT_EQ(wire.compare(fill, 160, std::string(160, ' ')), 0) << "short fill after " << text;
    ++seen[text];
    at = fill + 160;
  }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLinesEach; ++i) EXPECT_EQ(seen[text_of(t, i)], 1) << text_of(t, i);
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

TEST(ApiCom, AFailedWriteIsReportedAndThePortIsOpenedAfresh) {
  const std::string line = expected_line("again");
  const auto count = static_cast<std::int32_t>(line.size());
  {
    Pty gone;
    setenv("API_COM_PORT", gone.slave_name().c_str(), 1);
    ASSERT_EQ(com_send(line.c_str(), count), count);
    gone.close_master();
    EXPECT_EQ(com_send(line.c_str(), count), API_COM_ERROR_WRITE);
  }
  Pty back;
  setenv("API_COM_PORT", back.slave_name().c_str(), 1);
  EXPECT_EQ(com_send(line.c_str(), count), count);
  EXPECT_EQ(back.received(line.size()), line);
  unsetenv("API_COM_PORT");
}

}  // namespace
