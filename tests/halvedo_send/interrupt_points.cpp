// halvedo-send's calls at the points where an interrupt can come between its looking and its
// acting, each delivering one where HALVEDO_INTERRUPT_AT asks: a list such as "read:1" or
// "write:2,write:2" of
//   wait:N   just before the Nth wait for input
//   read:N   as the Nth read of standard input returns, what it read in the buffer (on
//            Windows on the thread that reads it, before the main thread can know)
//   write:N  in the middle of the Nth write to standard error, half of it written: on POSIX the
//            write then returns the half, as a write to a full pipe that a signal cuts short
//            does; on Windows, whose write to a full pipe goes on, the rest is written after.
// An interrupt is SIGINT, raised on the calling thread, on POSIX; on Windows Ctrl-C given to the
// console handler halvedo-send set, on a thread of its own, as the system does, waited for.
// A point named twice delivers two there: the second ends the program.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "send_calls.h"

#ifndef _WIN32
#  include <signal.h>
#  include <unistd.h>
#endif

namespace {

enum Point { kWait, kRead, kWrite };
std::vector<std::pair<Point, unsigned>> asked;  // each an interrupt to deliver
unsigned calls[3];

std::vector<std::pair<Point, unsigned>> points(const char *text) {
  std::vector<std::pair<Point, unsigned>> list;
  std::string rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    const std::string item = rest.substr(0, rest.find(','));
    rest.erase(0, item.size() + (item.size() < rest.size() ? 1 : 0));
    const std::size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    const Point point = name == "wait" ? kWait : name == "read" ? kRead : kWrite;
    if (colon == item.npos || (point == kWrite && name != "write")) std::abort();  // a test's slip
    list.emplace_back(point, static_cast<unsigned>(std::strtoul(item.c_str() + colon + 1, nullptr, 10)));
  }
  return list;
}

// How many interrupts are asked for at this call of `point`.
unsigned due(Point point) {
  const unsigned call = ++calls[point];
  unsigned count = 0;
  for (const auto &[where, at] : asked) count += where == point && at == call;
  return count;
}

#ifdef _WIN32
PHANDLER_ROUTINE handler = nullptr;

BOOL WINAPI set_handler(PHANDLER_ROUTINE routine, BOOL add) {
  if (add) handler = routine;
  return SetConsoleCtrlHandler(routine, add);
}

DWORD WINAPI run_handler(void *) {
  handler(CTRL_C_EVENT);
  return 0;
}

void deliver(unsigned count) {
  for (unsigned i = 0; i < count && handler != nullptr; ++i) {
    const HANDLE thread = CreateThread(nullptr, 0, run_handler, nullptr, 0, nullptr);
    if (thread == nullptr) std::abort();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

DWORD WINAPI on_wait(DWORD count, const HANDLE *handles, BOOL all, DWORD ms) {
  deliver(due(kWait));
  return WaitForMultipleObjects(count, handles, all, ms);
}

BOOL WINAPI on_read(HANDLE file, void *buffer, DWORD size, DWORD *got, OVERLAPPED *overlapped) {
  const BOOL read = ReadFile(file, buffer, size, got, overlapped);
  deliver(due(kRead));
  return read;
}

BOOL WINAPI on_write(HANDLE file, const void *bytes, DWORD size, DWORD *written, OVERLAPPED *overlapped) {
  const unsigned count = due(kWrite);
  if (count == 0 || size < 2) return WriteFile(file, bytes, size, written, overlapped);
  DWORD first = 0, rest = 0;
  const BOOL ok = WriteFile(file, bytes, size / 2, &first, overlapped);
  deliver(count);
  const BOOL ok_rest = WriteFile(file, static_cast<const char *>(bytes) + first, size - first, &rest, overlapped);
  *written = first + rest;
  return ok && ok_rest;
}

const bool filled = [] {
  asked = points(std::getenv("HALVEDO_INTERRUPT_AT"));
  send_calls = {set_handler, on_wait, on_read, on_write};
  return true;
}();
#else
void deliver(unsigned count) {
  for (unsigned i = 0; i < count; ++i) raise(SIGINT);
}

int on_wait(pollfd *fds, nfds_t count, int timeout_ms) {
  deliver(due(kWait));
  return ::poll(fds, count, timeout_ms);
}

ssize_t on_read(int fd, void *buffer, std::size_t size) {
  const ssize_t got = ::read(fd, buffer, size);
  deliver(due(kRead));
  return got;
}

ssize_t on_write(int fd, const void *bytes, std::size_t size) {
  const unsigned count = due(kWrite);
  if (count == 0 || size < 2) return ::write(fd, bytes, size);
  const ssize_t half = ::write(fd, bytes, size / 2);
  deliver(count);
  return half;
}

const bool filled = [] {
  asked = points(std::getenv("HALVEDO_INTERRUPT_AT"));
  send_calls = {on_wait, on_read, on_write};
  return true;
}();
#endif

}  // namespace
