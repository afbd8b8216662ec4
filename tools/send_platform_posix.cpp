#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "api_com.h"
#include "send_calls.h"
#include "send_platform.h"

namespace {
// This program's folder, with its slash; empty when it cannot be told.
std::string program_folder() {
  char self[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) return std::string();
  std::string folder(self, static_cast<std::size_t>(size));
  return folder.erase(folder.rfind('/') + 1);
}

// Beside this program in the build tree; in the library folder of an installed prefix.
std::string default_library() {
  const std::string folder = program_folder();
  if (folder.empty()) return HALVEDO_SEND_LIBRARY_NAME;
  const std::string beside = folder + HALVEDO_SEND_LIBRARY_NAME;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return folder + HALVEDO_SEND_INSTALLED_LIBRARY_DIR "/" HALVEDO_SEND_LIBRARY_NAME;
}

// The loader's message for its last failure; `otherwise` when it has none (dlerror() may
// return null, as dlsym does for a symbol whose value is 0).
std::string loader_error(const std::string &otherwise) {
  const char *message = dlerror();
  return message != nullptr ? message : otherwise;
}

// Atomics, not volatile: the handler may run on a library's thread, and the main thread must
// see the notice pending whenever it sees the interrupt. Lock-free, so safe in a handler.
std::atomic<int> interrupting_signal{0};  // the first interrupt's
std::atomic<int> notice_pending{0};       // its handler is writing its notice
static_assert(std::atomic<int>::is_always_lock_free);
int wake[2] = {-1, -1};  // a byte is written at the interrupt, so a wait for input ends
int read_errno = 0;
void *loaded_library = nullptr;  // the library load_library loaded
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
bool handled[3] = {};  // those of kInterrupts that were not ignored at the start
void (*on_first_interrupt)() = nullptr;

// The first interrupt, on whichever thread it comes to: noticed by the main thread after the
// line in flight, or at once in a wait for input. The next one takes the default action.
void on_interrupt(int signal_number) {
  for (int i = 0; i < 3; ++i)
    if (handled[i]) signal(kInterrupts[i], SIG_DFL);
  notice_pending = 1;
  interrupting_signal = signal_number;
  const int saved = errno;
  on_first_interrupt();
  notice_pending = 0;
  const char byte = 0;
  const ssize_t written = write(wake[1], &byte, 1);  // full or absent: the flag is set anyway
  static_cast<void>(written);
  errno = saved;
}
}  // namespace

#ifndef HALVEDO_SEND_SEAM
const
#endif
    SendCalls send_calls = {::poll, ::read, ::write};

bool command_line(int argc, char **argv, std::vector<std::string> &arguments, std::string &) {
  arguments.assign(argv, argv + argc);
  return true;
}

bool code_page_usable(unsigned, std::string &error) {
  error = "code pages are for Windows; here a TEXT goes out as its bytes are given (convert it "
          "first, e.g. with iconv -t CP850)";
  return false;
}

bool encode_text(const std::string &argument, unsigned, std::string &bytes, std::string &) {
  bytes = argument;
  return true;
}

ComSend_Str_fn load_library(const std::string &path, std::string &error) {
  // A path, as on the command line: dlopen would look a bare name up on the library path.
  const std::string file = path.empty() ? default_library()
                           : path.find('/') == std::string::npos ? "./" + path : path;
  void *library = dlopen(file.c_str(), RTLD_NOW);
  if (library == nullptr) {
    error = loader_error("cannot load " + file);
    // The loader names a library it did not find by the name asked for, and one it found but
    // could not load by its path. Installed, the library takes the device's libapi_com.so from
    // the loader's path; the halvedo-try installed beside this program lends it the reference one.
    const std::string folder = program_folder();
    if (error.compare(0, 14, "libapi_com.so:") == 0) {
      if (!folder.empty() && access((folder + "halvedo-try").c_str(), X_OK) == 0)
        error += "\n  the device's libapi_com.so is not on the loader's path (add its folder to "
                 "LD_LIBRARY_PATH); to try halvedo-send without a device, run halvedo-try";
    } else if (error.find("/libapi_com.so:") != std::string::npos) {
      error += "\n  that libapi_com.so, the first the loader found, is no library it can load: put "
               "the device's own first on the loader's path (LD_LIBRARY_PATH)";
    } else if (error.find("com_send") != std::string::npos) {
      error += "\n  the libapi_com.so the loader found has no com_send: put the device's own "
               "communications library first on the loader's path (LD_LIBRARY_PATH)";
    }
    return nullptr;
  }
  dlerror();  // a null from dlsym is a failure only when dlerror then has one
  auto send = reinterpret_cast<ComSend_Str_fn>(dlsym(library, "ComSend_Str"));
  if (send == nullptr) error = loader_error("ComSend_Str in " + file + " is at address 0");
  loaded_library = library;
  return send;
}

bool api_com_reason(std::string &reason) {
  // Looked up among the library's dependencies: the libapi_com.so it loaded, whichever that is.
  using LastError = std::int32_t(API_COM_CALL *)(char *, std::int32_t);
  const auto last_error = loaded_library != nullptr ? reinterpret_cast<LastError>(dlsym(
                                                          loaded_library, "api_com_last_error"))
                                                    : nullptr;
  if (last_error == nullptr) return false;
  char text[2048];
  reason = last_error(text, sizeof text) > 0 ? text : "";
  return true;
}

// Asked of the port itself, not read from the reason's words; api_com opens it for writing.
// No group helps root, a port whose group may not read and write it, or a name that is no
// device's (a file; in a folder this user may not search, stat fails). A link, as
// /dev/serial/by-id/ names a port, is followed to its device.
std::string group_hint(const std::string &port) {
  struct stat device {};
  if (port.empty() || geteuid() == 0 || access(port.c_str(), W_OK) == 0 || errno != EACCES ||
      stat(port.c_str(), &device) != 0 || !S_ISCHR(device.st_mode) ||
      (device.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
    return std::string();
  const group *owner = getgrgid(device.st_gid);
  const std::string name = owner != nullptr ? owner->gr_name : std::to_string(device.st_gid);
  return " (its group is " + name + ": add this user to it, then log in again)";
}

bool stderr_is_console() { return isatty(STDERR_FILENO) != 0; }

bool stdin_is_console() { return isatty(STDIN_FILENO) != 0; }

bool stdout_is_console() { return isatty(STDOUT_FILENO) != 0; }

void set_input_code_page(unsigned) {}

long read_input(char *buffer, std::size_t size) {
  for (;;) {
    if (interrupting_signal != 0) return kInputInterrupted;
    // Waits for input or the interrupt's byte: a read alone would be restarted after the
    // handler and go on waiting.
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (send_calls.poll(ready, wake[0] >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) continue;
    if (interrupting_signal != 0) return kInputInterrupted;
    const ssize_t got = send_calls.read(STDIN_FILENO, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    read_errno = errno;
    return kInputFailed;
  }
}

std::string input_error() { return std::strerror(read_errno); }

std::string output_error(int error) { return std::strerror(error); }

void write_stderr(const char *text, std::size_t size) {
  while (size > 0) {
    const ssize_t written = send_calls.write(STDERR_FILENO, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // what cannot be written is lost, as a stream's error loses it
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

void reopen_closed_stderr() {
  if (fcntl(STDERR_FILENO, F_GETFD) >= 0 || errno != EBADF) return;
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0 && null != STDERR_FILENO) {  // a standard stream before it closed too: stays so
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

void watch_interrupts(void (*first)()) {
  on_first_interrupt = first;
  // A write of results to a pipe whose reader has gone fails with EPIPE, and the results are
  // lost as on a full disk, instead of SIGPIPE ending the run before the lines after them or
  // before an interrupt's own end. One ignored at the start is ignored already. The reference
  // api_com holds back the SIGPIPE of its own writes and fails them with EPIPE either way.
  signal(SIGPIPE, SIG_IGN);
  if (pipe(wake) == 0) {
    for (int &end : wake) {
      // Above the standard streams: one that was closed at the start stays closed (a read of
      // it fails), not this pipe's end, which would be read as input.
      if (end <= STDERR_FILENO) {
        const int moved = fcntl(end, F_DUPFD, STDERR_FILENO + 1);
        close(end);
        end = moved;
      }
      fcntl(end, F_SETFD, FD_CLOEXEC);
      fcntl(end, F_SETFL, O_NONBLOCK);
    }
  }
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kInterrupts) sigaddset(&action.sa_mask, signal_number);  // one at a time
  action.sa_flags = SA_RESTART;  // the library's writes and ours to standard error go on
  for (int i = 0; i < 3; ++i) {
    // One ignored when the program started stays ignored (nohup, a background job).
    struct sigaction before {};
    if (sigaction(kInterrupts[i], nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    handled[i] = sigaction(kInterrupts[i], &action, nullptr) == 0;
  }
}

bool interrupted() { return interrupting_signal != 0; }

void wait_for_notice() {
  timespec now{}, until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 1;
  const timespec millisecond{0, 1000000};
  while (notice_pending != 0 && clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
         (now.tv_sec < until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec < until.tv_nsec)))
    nanosleep(&millisecond, nullptr);
}

void end_interrupted() {
  const int signal_number = interrupting_signal;
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

void watch_failures(bool (*)(const char *)) {}
