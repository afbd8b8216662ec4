// POSIX ports: a tty set raw with termios (a cooked tty would turn LF into CR LF), or any other
// writable path as it is.
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "api_com.h"
#include "port.h"

namespace api_com {
namespace {

pthread_mutex_t port_mutex = PTHREAD_MUTEX_INITIALIZER;

speed_t speed_of(unsigned long baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

bool set_line(int fd, unsigned long baud) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);  // no translation, no echo, no signals, 8 bits
  settings.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (cfsetispeed(&settings, speed_of(baud)) != 0 || cfsetospeed(&settings, speed_of(baud)) != 0)
    return false;
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace

Port open_port(const std::string &name, unsigned long baud, int &error) {
  const int fd = open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = API_COM_ERROR_OPEN;
    return kNoPort;
  }
  if (isatty(fd) && !set_line(fd, baud)) {
    close(fd);
    error = API_COM_ERROR_SETTINGS;
    return kNoPort;
  }
  return fd;
}

void close_port(Port port) { close(static_cast<int>(port)); }

Port standard_output() { return STDOUT_FILENO; }

bool write_all(Port port, const char *bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = write(static_cast<int>(port), bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool is_baud_rate(unsigned long baud) { return speed_of(baud) != B0; }

void lock_port() { pthread_mutex_lock(&port_mutex); }
void unlock_port() { pthread_mutex_unlock(&port_mutex); }

}  // namespace api_com
