// The library as a host ships it with the reference api_com beside it (as the build tree, the
// zip and the install lay them out): settings a host changes at run time are obeyed, the rates
// are one list on every platform, and loading and unloading many times leaves the process as it
// was. Loaded by path, never linked, so nothing else named api_com is in the process.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api_com_reference.h"
#include "halvedo.h"
#include "support/memory_use.h"
#include "support/line_setting_values.h"
#include "support/standard_rates.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <sys/file.h>
#  include <sys/resource.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstdlib>

#  include "support/descriptors.h"
#  include "support/pty.h"
#endif

namespace {

using LastError_fn = std::int32_t(API_COM_CALL *)(char *, std::int32_t);

#ifdef _WIN32
// Halvedo.dll in the build tree's top, beside the reference api_com.dll: this program's folder's
// parent. Loaded with that folder searched first for what it imports, as a plug-in host does.
std::string library_path() {
  char self[MAX_PATH];
  const DWORD size = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self, size);
  path.erase(path.rfind('\\'));
  path.erase(path.rfind('\\') + 1);
  return path + "Halvedo.dll";
}
void *load(const std::string &path) {
  return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
void unload(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }
ComSend_Str_fn find(void *library) {
  return reinterpret_cast<ComSend_Str_fn>(
      reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), "ComSend_Str")));
}
std::string load_error() { return "error " + std::to_string(GetLastError()); }
// The export in the api_com.dll that the library loaded, as a host finds it.
LastError_fn find_last_error(void *) {
  return reinterpret_cast<LastError_fn>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleA("api_com.dll"), "api_com_last_error")));
}
// The system's own words for `error`, in the ANSI code page, without the line end and full stop.
std::string system_text(unsigned long error) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, text, sizeof text, nullptr);
  while (length > 0 && std::strchr("\r\n .", text[length - 1]) != nullptr) --length;
  return std::string(text, length);
}
// The process's environment itself, as a host changes it at run time.
void set_setting(const char *name, const char *value) { SetEnvironmentVariableA(name, value); }
// The lines go to the null device: the default sink, standard output, is pointed there (the C
// run time keeps the handle it found at start-up for this program's own output).
void discard_lines() {
  set_setting("API_COM_PORT", nullptr);
  SetStdHandle(STD_OUTPUT_HANDLE, CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
}
#else
std::string library_path() { return HALVEDO_LIBRARY; }  // libapi_com.so is beside it
void *load(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void unload(void *library) { dlclose(library); }
ComSend_Str_fn find(void *library) {
  return reinterpret_cast<ComSend_Str_fn>(dlsym(library, "ComSend_Str"));
}
std::string load_error() { return dlerror(); }
// The export in the libapi_com.so that the library loaded: among the library's dependencies.
LastError_fn find_last_error(void *library) {
  return reinterpret_cast<LastError_fn>(dlsym(library, "api_com_last_error"));
}
std::string system_text(unsigned long error) { return std::strerror(static_cast<int>(error)); }
void set_setting(const char *name, const char *value) {
  if (value != nullptr) setenv(name, value, 1);
  else unsetenv(name);
}
// The lines go to the null device, which is no tty and is written as it is.
void discard_lines() { set_setting("API_COM_PORT", "/dev/null"); }
#endif

class BesideReference : public testing::Test {
 protected:
  void SetUp() override {
    library = load(library_path());
    ASSERT_NE(library, nullptr) << library_path() << ": " << load_error();
    send = find(library);
    ASSERT_NE(send, nullptr);
    set_setting("API_COM_PORT", nullptr);
    set_setting("API_COM_BAUD", nullptr);
  }
  void TearDown() override {
    set_setting("API_COM_PORT", nullptr);
    set_setting("API_COM_BAUD", nullptr);
    if (library != nullptr) unload(library);
  }
  void *library = nullptr;
  ComSend_Str_fn send = nullptr;
};

TEST_F(BesideReference, APortSetAtRunTimeIsObeyed) {
#ifdef _WIN32
  set_setting("API_COM_PORT", "COM251");
#else
  set_setting("API_COM_PORT", "/nonexistent/ttyS251");
#endif
  EXPECT_EQ(send("to a port that is not there"), API_COM_ERROR_OPEN);
}

// A folder is no port, and nobody has it open: the open fails, it is not "in use" (Windows
// refuses a folder's open with the access denied that a COM port another program has gives).
TEST_F(BesideReference, AFolderIsNoPort) {
#ifdef _WIN32
  char folder[MAX_PATH];
  const UINT size = GetWindowsDirectoryA(folder, MAX_PATH);
  ASSERT_TRUE(size > 0 && size < MAX_PATH);
#else
  const char *folder = "/";
#endif
  set_setting("API_COM_PORT", folder);
  EXPECT_EQ(send("to a folder"), API_COM_ERROR_OPEN) << "API_COM_PORT=" << folder;
}

#ifdef _WIN32
// A name that opens but is no serial port (the null device) has no DCB to give: it cannot be
// opened as a port, which is not a port refusing the settings.
TEST_F(BesideReference, ADeviceThatIsNoSerialPortIsNoPort) {
  for (const char *port : {"NUL", "NUL:", "\\\\.\\NUL"}) {
    set_setting("API_COM_PORT", port);
    EXPECT_EQ(send("to the null device"), API_COM_ERROR_OPEN) << "API_COM_PORT=" << port;
  }
}

// A host without standard output (a GUI program started without handles: GetStdHandle gives
// null) and no port set: nothing to write to, and the reason says what to do.
TEST_F(BesideReference, NoStandardOutputAndNoPortIsNoPort) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  const LastError_fn last_error_of = find_last_error(library);
  ASSERT_NE(last_error_of, nullptr);
  for (const HANDLE none : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    SetStdHandle(STD_OUTPUT_HANDLE, none);
    const std::int32_t result = send("nowhere");
    char reason[512] = "";
    last_error_of(reason, sizeof reason);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    EXPECT_EQ(result, API_COM_ERROR_OPEN) << "standard output " << none;
    EXPECT_STREQ(reason, "there is no standard output: set API_COM_PORT to the port")
        << "standard output " << none;
  }
}
#endif

TEST_F(BesideReference, TheStandardRatesAndNoOthers) {
  discard_lines();
  for (const StandardRate &rate : kStandardRates) {
    set_setting("API_COM_BAUD", rate.setting);
    EXPECT_EQ(send(""), 162) << "API_COM_BAUD=" << rate.setting;
  }
  for (const char *baud : kRefusedRates) {
    set_setting("API_COM_BAUD", baud);
    EXPECT_EQ(send(""), API_COM_ERROR_SETTINGS) << "API_COM_BAUD=" << baud;
  }
}

// Spaces around a value, as a batch file's `set API_COM_BAUD=9600 ` leaves them, on every build.
TEST_F(BesideReference, SettingsAreTrimmedOfSpacesAroundThem) {
  discard_lines();
  for (const char *baud : {"9600 ", " 19200", "\t115200\t", "  300  "}) {
    set_setting("API_COM_BAUD", baud);
    EXPECT_EQ(send(""), 162) << "API_COM_BAUD='" << baud << "'";
  }
  set_setting("API_COM_BAUD", "96 00");
  EXPECT_EQ(send(""), API_COM_ERROR_SETTINGS) << "a space inside is no number";
}

// A number setting holds 15 bytes, on every build: the longest is taken, one more is not.
TEST_F(BesideReference, ANumberSettingOfTheLongestLengthIsTaken) {
  discard_lines();
  struct LengthCase {
    const char *name;
    const char *value;
    std::int32_t result;
  };
  const LengthCase cases[] = {
      {"API_COM_BAUD", "000000000009600", 162},
      {"API_COM_BAUD", "0000000000009600", API_COM_ERROR_SETTINGS},
      {"API_COM_WRITE_TIMEOUT", "000000000010000", 162},
      {"API_COM_WRITE_TIMEOUT", "0000000000010000", API_COM_ERROR_SETTINGS},
  };
  for (const LengthCase &c : cases) {
    set_setting(c.name, c.value);
    EXPECT_EQ(send(""), c.result) << c.name << "=" << c.value;
    set_setting(c.name, nullptr);
  }
}

// Spaces around a value are not part of its length: a value padded past what the setting holds
// is taken (the batch file's `set API_COM_BAUD=            9600` too).
TEST_F(BesideReference, AValuePaddedPastTheLongestLengthIsTaken) {
  discard_lines();
  const std::string pad(40, ' ');
  struct PaddedCase {
    const char *name;
    std::string value;
  };
  const PaddedCase cases[] = {
      {"API_COM_BAUD", std::string(12, ' ') + "9600"},
      {"API_COM_BAUD", "9600" + pad},
      {"API_COM_WRITE_TIMEOUT", pad + "10000\t"},
      {"API_COM_FLOW", pad + "xonxoff"},
      {"API_COM_FRAME", "7E1" + pad},
      {"API_COM_DRAIN", pad + "0" + pad},
  };
  for (const PaddedCase &c : cases) {
    set_setting(c.name, c.value.c_str());
    EXPECT_EQ(send(""), 162) << c.name << "='" << c.value << "'";
    set_setting(c.name, nullptr);
  }
}

TEST_F(BesideReference, TheFlowFrameAndDrainValuesAndNoOthers) {
  discard_lines();
  for (const LineSettingValue &setting : kTakenLineSettings) {
    set_setting(setting.name, setting.value);
    EXPECT_EQ(send(""), 162) << setting.name << "=" << setting.value;
    set_setting(setting.name, nullptr);
  }
  for (const LineSettingValue &setting : kRefusedLineSettings) {
    set_setting(setting.name, setting.value);
    EXPECT_EQ(send(""), API_COM_ERROR_SETTINGS) << setting.name << "=" << setting.value;
    set_setting(setting.name, nullptr);
  }
}

// What the export says now: the reason of the last failure, or "" when there is none.
std::string last_error(LastError_fn last_error_of) {
  char text[2048];
  const std::int32_t length = last_error_of(text, sizeof text);
  if (length < 0 || length >= static_cast<std::int32_t>(sizeof text))
    return "length " + std::to_string(length);
  return text;
}

// A port for a case of a failure: sets API_COM_PORT (or unsets it) and makes what the case
// needs, which `held` keeps until the case ends; returns the port as the reason names it.
struct Held {
  std::vector<int> descriptors;
  std::vector<std::string> files;
#ifdef _WIN32
  HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE pipe = nullptr;
  ~Held() {
    SetStdHandle(STD_OUTPUT_HANDLE, standard_output);
    if (pipe != nullptr) CloseHandle(pipe);
  }
#else
  std::unique_ptr<Pty> device;
  ~Held() {
    for (int descriptor : descriptors) close(descriptor);
    for (const std::string &file : files) unlink(file.c_str());
  }
#endif
};
using MakePort = std::string (*)(Held &held, ComSend_Str_fn send);

std::string port_named(const char *name) {
  set_setting("API_COM_PORT", name);
  return name;
}

#ifdef _WIN32
std::string missing_com_port(Held &, ComSend_Str_fn) { return port_named("COM251"); }
std::string null_device(Held &, ComSend_Str_fn) { return port_named("NUL"); }
// Standard output (API_COM_PORT unset) to a pipe whose reader has gone.
std::string pipe_without_reader(Held &held, ComSend_Str_fn) {
  HANDLE reader = nullptr;
  if (!CreatePipe(&reader, &held.pipe, nullptr, 0)) return "(no pipe)";
  CloseHandle(reader);
  SetStdHandle(STD_OUTPUT_HANDLE, held.pipe);
  set_setting("API_COM_PORT", nullptr);
  return "standard output";
}
#else
std::string missing_device(Held &, ComSend_Str_fn) { return port_named("/nonexistent/ttyS251"); }
std::string folder(Held &, ComSend_Str_fn) { return port_named("/"); }
// A pseudo-terminal that another holder has locked, as another program using this library does
// (a lock of another open of it: flock's locks belong to the open, not the process).
std::string locked_device(Held &held, ComSend_Str_fn) {
  held.device = std::make_unique<Pty>();
  const int other = open(held.device->slave_name().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  held.descriptors.push_back(other);
  if (other < 0 || flock(other, LOCK_EX | LOCK_NB) != 0) return "(no lock)";
  return port_named(held.device->slave_name().c_str());
}
// A FIFO whose reader goes after a first line, so that the next one finds the port open and
// its write fails.
std::string fifo_whose_reader_left(Held &held, ComSend_Str_fn send) {
  char name[] = "/tmp/beside_reference_fifo.XXXXXX";
  const int made = mkstemp(name);
  if (made < 0) return "(no name)";
  close(made);
  unlink(name);
  if (mkfifo(name, 0600) != 0) return "(no FIFO)";
  held.files.push_back(name);
  const int reader = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  port_named(name);
  if (reader < 0 || send("to the reader") != 175) return "(no first line)";
  close(reader);
  return name;
}
#endif

// Each failure's reason names the step, the port and the system's own words for its error, as
// the export gives it to a host; a success after it leaves none.
TEST_F(BesideReference, AFailureKeepsItsReasonAndTheNextSuccessClearsIt) {
  const LastError_fn last_error_of = find_last_error(library);
  ASSERT_NE(last_error_of, nullptr) << "no api_com_last_error in the api_com the library loaded";
  struct ReasonCase {
    const char *what;
    MakePort port;
    std::int32_t result;
    const char *before;  // the reason: this, the port, what follows, and the system's text
    const char *after;
    unsigned long system_error;  // 0: none
    unsigned long or_system_error;  // where systems differ: Wine's, and another's
  };
  const ReasonCase cases[] = {
#ifdef _WIN32
      {"a missing COM port", missing_com_port, API_COM_ERROR_OPEN, "cannot open ", "",
       ERROR_FILE_NOT_FOUND, 0},
      {"the null device", null_device, API_COM_ERROR_OPEN, "", " is no serial port, or its device is gone",
       ERROR_INVALID_HANDLE, ERROR_INVALID_FUNCTION},
      {"a pipe whose reader left", pipe_without_reader, API_COM_ERROR_WRITE, "cannot write to ", "",
       ERROR_NO_DATA, 0},
#else
      {"a missing device", missing_device, API_COM_ERROR_OPEN, "cannot open ", "", ENOENT, 0},
      {"a folder", folder, API_COM_ERROR_OPEN, "cannot open ", "", EISDIR, 0},
      {"a locked device", locked_device, API_COM_ERROR_IN_USE, "",
       " is in use by another program", 0, 0},
      {"a FIFO whose reader left", fifo_whose_reader_left, API_COM_ERROR_WRITE,
       "cannot write to ", "", EPIPE, 0},
#endif
  };
  for (const ReasonCase &c : cases) {
    SCOPED_TRACE(c.what);
    {
      Held held;
      const std::string port = c.port(held, send);
      EXPECT_EQ(send("not sent"), c.result);
      const std::string reason = last_error(last_error_of);
      const std::string expected = c.before + port + c.after;
      if (c.system_error == 0) {
        EXPECT_EQ(reason, expected);
      } else if (c.or_system_error == 0 ||
                 reason != expected + ": " + system_text(c.or_system_error)) {
        EXPECT_EQ(reason, expected + ": " + system_text(c.system_error));
      }
    }
    discard_lines();
    EXPECT_EQ(send(""), 162);
    EXPECT_EQ(last_error(last_error_of), "") << "after a success";
  }
}

// The export's contract: the whole length comes back, the text is cut to the buffer and ends
// in a NUL, and a buffer of no bytes is asked for the length alone.
TEST_F(BesideReference, TheReasonIsCutToTheBufferAndItsLengthComesBack) {
  const LastError_fn last_error_of = find_last_error(library);
  ASSERT_NE(last_error_of, nullptr);
  set_setting("API_COM_BAUD", "12345");
  ASSERT_EQ(send(""), API_COM_ERROR_SETTINGS);
  const std::string reason = "API_COM_BAUD=12345 is not a rate the library takes";
  const auto length = static_cast<std::int32_t>(reason.size());
  EXPECT_EQ(last_error_of(nullptr, 0), length);
  char text[8];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(last_error_of(text, 5), length);
  EXPECT_EQ(std::string(text, 6), reason.substr(0, 4) + std::string(1, '\0') + "x");
  char whole[64];
  EXPECT_EQ(last_error_of(whole, length + 1), length);
  EXPECT_EQ(std::string(whole), reason);
  EXPECT_EQ(last_error_of(whole, -1), API_COM_ERROR_ARGUMENT);
  EXPECT_EQ(last_error_of(nullptr, 4), API_COM_ERROR_ARGUMENT);
}

// A number setting the library does not take is named as it was given, spaces around it aside,
// on every build: not as strtoul read it (on Windows a number past 32 bits saturates).
TEST_F(BesideReference, ARefusedNumberSettingIsNamedAsItWasGiven) {
  const LastError_fn last_error_of = find_last_error(library);
  ASSERT_NE(last_error_of, nullptr);
  discard_lines();
  struct RefusedNumber {
    const char *name;
    const char *value;
    const char *reason;
  };
  const RefusedNumber cases[] = {
      {"API_COM_BAUD", "99999999999", "API_COM_BAUD=99999999999 is not a rate the library takes"},
      {"API_COM_BAUD", "999999999999999",
       "API_COM_BAUD=999999999999999 is not a rate the library takes"},
      {"API_COM_BAUD", " 0009601 ", "API_COM_BAUD=0009601 is not a rate the library takes"},
      {"API_COM_BAUD", "96 00", "API_COM_BAUD=96 00 is not a value the library takes"},
      {"API_COM_WRITE_TIMEOUT", "99999999999",
       "API_COM_WRITE_TIMEOUT=99999999999 is not 1 to 86400000 milliseconds"},
      {"API_COM_WRITE_TIMEOUT", "000", "API_COM_WRITE_TIMEOUT=000 is not 1 to 86400000 milliseconds"},
  };
  for (const RefusedNumber &c : cases) {
    set_setting(c.name, c.value);
    EXPECT_EQ(send(""), API_COM_ERROR_SETTINGS) << c.name << "='" << c.value << "'";
    EXPECT_EQ(last_error(last_error_of), c.reason) << c.name << "='" << c.value << "'";
    set_setting(c.name, nullptr);
  }
}

// One load of the library, one line sent through it, one unload.
void load_send_unload(int i) {
  void *library = load(library_path());
  ASSERT_NE(library, nullptr) << "load " << i << " failed: " << load_error();
  const ComSend_Str_fn send = find(library);
  const std::int32_t result = send != nullptr ? send("one line a load") : 0;
  unload(library);
  ASSERT_NE(send, nullptr) << "load " << i << ": no ComSend_Str";
  ASSERT_EQ(result, 177) << "load " << i;
}

TEST(LoadCycles, LoadingAndUnloadingManyTimesKeepsMemoryFlat) {
#ifdef _WIN32
  constexpr int kCycles = 3000;
#else
  constexpr int kCycles = 10000;
#endif
  set_setting("API_COM_BAUD", nullptr);
  discard_lines();
  EXPECT_TRUE(memory_stays_flat("loads", 100, kCycles, 256 * 1024, load_send_unload));
}

#ifndef _WIN32
// The port a load opened is closed when the library is unloaded: 1,000 loads with at most 256
// descriptors open, and as many open after them as before.
TEST(LoadCycles, UnloadingClosesThePort) {
  Pty device;
  set_setting("API_COM_BAUD", nullptr);
  set_setting("API_COM_PORT", device.slave_name().c_str());
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit low{256, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int before = open_descriptors();
  int loads = 0;  // those whose line was sent whole: the device waits for their bytes alone
  for (; loads < 1000 && !testing::Test::HasFatalFailure(); ++loads) load_send_unload(loads);
  if (testing::Test::HasFatalFailure()) --loads;
  const int after = open_descriptors();
  setrlimit(RLIMIT_NOFILE, &limit);
  set_setting("API_COM_PORT", nullptr);
  EXPECT_EQ(after, before) << "descriptors open before the loads and after them";
  EXPECT_EQ(device.received(static_cast<std::size_t>(loads) * 177).size(), 1000u * 177)
      << "bytes on the device";
}
#else
// The handles the process has open, counted by asking after each of the first values (handles
// are small multiples of 4). GetProcessHandleCount would say, but Wine's says 0.
unsigned long open_handles() {
  unsigned long count = 0;
  DWORD flags = 0;
  for (std::uintptr_t handle = 4; handle < 65536; handle += 4)
    if (GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags)) ++count;
  return count;
}

// The same with a COM port, whose handle is counted: the process holds as many handles after
// the loads as before. The port is one the test command maps to a device of its own and names
// in HALVEDO_TEST_COM_PORT (never an unmapped one: it may be a real port).
TEST(LoadCycles, UnloadingClosesThePortHandle) {
  char port[64];
  const DWORD size = GetEnvironmentVariableA("HALVEDO_TEST_COM_PORT", port, sizeof port);
  if (size == 0 || size >= sizeof port) GTEST_SKIP() << "no COM port named in HALVEDO_TEST_COM_PORT";
  set_setting("API_COM_BAUD", nullptr);
  set_setting("API_COM_PORT", port);
  for (int i = 0; i < 10 && !testing::Test::HasFatalFailure(); ++i) load_send_unload(i);
  const unsigned long before = open_handles();
  for (int i = 0; i < 200 && !testing::Test::HasFatalFailure(); ++i) load_send_unload(i);
  const unsigned long after = open_handles();
  set_setting("API_COM_PORT", nullptr);
  std::fprintf(stderr, "handles open: %lu before 200 loads with %s, %lu after them\n", before,
               port, after);
  EXPECT_EQ(after, before) << "handles open before 200 loads with " << port << " and after them";
}
#endif

}  // namespace
