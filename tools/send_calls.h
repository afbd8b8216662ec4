// The system calls at the points where an interrupt can come between halvedo-send's looking
// and its acting: the wait for input, the read of it, a write to standard error. A seam through
// which a test delivers an interrupt at each of those points, which no timing hits every time.
// The table is const in halvedo-send; the test build's (HALVEDO_SEND_SEAM) is a test's to fill.
#pragma once

#ifdef _WIN32
#  include <windows.h>
struct SendCalls {
  decltype(&::SetConsoleCtrlHandler) set_handler;  // where a test learns the handler
  decltype(&::WaitForMultipleObjects) wait;        // for input or an interrupt
  decltype(&::ReadFile) read;                      // standard input, on the reader's thread
  decltype(&::WriteFile) write;                    // to standard error, when no console
};
#else
#  include <poll.h>
#  include <sys/types.h>

#  include <cstddef>
struct SendCalls {
  int (*poll)(pollfd *fds, nfds_t count, int timeout_ms);  // for input or an interrupt
  ssize_t (*read)(int fd, void *buffer, std::size_t size);
  ssize_t (*write)(int fd, const void *bytes, std::size_t size);  // to standard error
};
#endif

#ifdef HALVEDO_SEND_SEAM
extern SendCalls send_calls;
#else
extern const SendCalls send_calls;
#endif
