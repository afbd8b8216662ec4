// The reference api_com (its com_send and the Windows port code, linked in) against a scripted
// COM port behind the system-call seam: answers Wine's ports never give (a USB serial driver's
// failures, a port that does not keep its settings, each way CreateFile fails), and what
// com_send makes of each.
#define API_COM_BUILDING
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "api_com.h"
#include "api_com_reference.h"
#include "port_windows.h"
#include "support/expected_line.h"

namespace {

// One WriteFile's answer: what it returns, the bytes it says it wrote, its error, and how long
// it takes.
struct WriteAnswer {
  BOOL done;
  DWORD written;  // kAll: every byte asked for
  DWORD error;
  DWORD takes_ms = 0;  // kItsTimeOut: the WriteTotalTimeoutConstant it had, as a time-out runs
};
constexpr DWORD kAll = 0xffffffffu;
constexpr DWORD kItsTimeOut = 0xffffffffu;

// What the scripted port answers, and what was asked of it.
struct ScriptedPort {
  std::deque<DWORD> create_errors;  // CreateFileA's error for each open in turn; 0 or none: it opens
  bool folder = false;              // the name is a folder's
  DWORD attributes = INVALID_FILE_ATTRIBUTES;  // GetFileAttributesA's answer for another name
  BOOL get_state = TRUE, set_state = TRUE, set_timeouts = TRUE;
  void (*keeps)(DCB &) = nullptr;   // what the driver does to a DCB it is given
  std::deque<WriteAnswer> writes;   // none left: all of it
  std::deque<DWORD> output_queue;   // COMSTAT's cbOutQue in turn; none left: queue_after
  DWORD queue_after = 0;
  // Set: cbOutQue is this many bytes at the first look, one fewer every drop_every_ms.
  DWORD queue_from = 0;
  DWORD drop_every_ms = 0;
  ULONGLONG queue_since_ms = 0;
  BOOL clear_error = TRUE, flush = TRUE;
  int clear_error_calls = 0;  // a drain that never gives up is failed after kMostClearCommErrors
  int flushes = 0;
  bool flushed_with_a_queue = false;  // FlushFileBuffers asked before the queue was empty
  int opens = 0;
  std::vector<HANDLE> open_handles;
  // Each open handle's access and share mode: the port refuses an opener that either forbids
  // to the other, as Windows does for a file or device (Wine does not for a COM port).
  std::vector<std::pair<HANDLE, std::pair<DWORD, DWORD>>> opened_as;
  std::map<HANDLE, std::string> opened_path;  // each open handle's port
  std::map<std::string, std::string> devices;  // the device a path opens, as Wine names it
  int purges = 0;
  DWORD write_timeout = 0;            // WriteTotalTimeoutConstant as last set
  HANDLE gone = nullptr;  // a port whose device went: SetCommTimeouts and WriteFile fail there
  std::vector<DWORD> write_timeouts;  // the one each WriteFile had
  DCB dcb{};
  COMMTIMEOUTS timeouts{};  // the last ones set
  std::string wire;
  ULONGLONG now_ms = 1000000;  // the port code's clock: moved by its sleeps and the writes' time
  bool no_output = false;      // GetStdHandle gives `output` instead of the real handle
  HANDLE output = nullptr;
};
ScriptedPort scripted;
// About ten seconds of a drain's looks at the queue, far beyond any time-out of these tests.
constexpr int kMostClearCommErrors = 2000;

HANDLE next_handle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x1000 + 4 * scripted.opens)); }

// The share mode that lets others ask for `access`.
DWORD sharing_of(DWORD access) {
  return ((access & GENERIC_READ) ? FILE_SHARE_READ : 0) | ((access & GENERIC_WRITE) ? FILE_SHARE_WRITE : 0);
}
HANDLE WINAPI scripted_create(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  DWORD error = scripted.create_errors.empty() ? 0 : scripted.create_errors.front();
  if (!scripted.create_errors.empty()) scripted.create_errors.pop_front();
  for (const auto &held : scripted.opened_as) {
    if (scripted.opened_path[held.first] != path) continue;  // another port
    const DWORD held_access = held.second.first, held_share = held.second.second;
    if ((sharing_of(access) & ~held_share) != 0 || (sharing_of(held_access) & ~share) != 0)
      error = ERROR_ACCESS_DENIED;  // what a COM port's driver answers a second opener
  }
  if (error != 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  ++scripted.opens;
  scripted.open_handles.push_back(next_handle());
  scripted.opened_as.push_back({scripted.open_handles.back(), {access, share}});
  scripted.opened_path[scripted.open_handles.back()] = path;
  return scripted.open_handles.back();
}
DWORD WINAPI scripted_attributes(LPCSTR) {
  return scripted.folder ? FILE_ATTRIBUTE_DIRECTORY : scripted.attributes;
}
BOOL WINAPI scripted_close(HANDLE handle) {
  for (auto it = scripted.opened_as.begin(); it != scripted.opened_as.end(); ++it)
    if (it->first == handle) {
      scripted.opened_as.erase(it);
      break;
    }
  for (auto it = scripted.open_handles.begin(); it != scripted.open_handles.end(); ++it)
    if (*it == handle) {
      scripted.open_handles.erase(it);
      return TRUE;
    }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL WINAPI scripted_get_state(HANDLE, LPDCB dcb) {
  if (!scripted.get_state) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  *dcb = scripted.dcb;
  return TRUE;
}
BOOL WINAPI scripted_set_state(HANDLE, LPDCB dcb) {
  if (!scripted.set_state) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  scripted.dcb = *dcb;
  if (scripted.keeps != nullptr) scripted.keeps(scripted.dcb);
  return TRUE;
}
BOOL WINAPI scripted_properties(HANDLE, LPCOMMPROP properties) {
  *properties = {};
  properties->dwCurrentRxQueue = 4096;
  return TRUE;
}
BOOL WINAPI scripted_set_timeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
  if (handle == scripted.gone) {
    SetLastError(ERROR_DEVICE_REMOVED);
    return FALSE;
  }
  if (!scripted.set_timeouts) SetLastError(ERROR_INVALID_PARAMETER);
  else {
    scripted.timeouts = *timeouts;
    scripted.write_timeout = timeouts->WriteTotalTimeoutConstant;
  }
  return scripted.set_timeouts;
}
BOOL WINAPI scripted_write(HANDLE handle, LPCVOID bytes, DWORD count, LPDWORD written,
                           LPOVERLAPPED) {
  WriteAnswer answer{TRUE, kAll, 0};
  if (handle == scripted.gone) {
    answer = {FALSE, 0, ERROR_DEVICE_REMOVED};
  } else if (!scripted.writes.empty()) {
    answer = scripted.writes.front();
    scripted.writes.pop_front();
  }
  scripted.write_timeouts.push_back(scripted.write_timeout);
  scripted.now_ms += answer.takes_ms == kItsTimeOut ? scripted.write_timeout : answer.takes_ms;
  *written = answer.written == kAll || answer.written > count ? count : answer.written;
  scripted.wire.append(static_cast<const char *>(bytes), *written);
  if (!answer.done) SetLastError(answer.error);
  return answer.done;
}
BOOL WINAPI scripted_clear_error(HANDLE, LPDWORD errors, LPCOMSTAT status) {
  *errors = 0;
  *status = {};
  if (!scripted.clear_error || ++scripted.clear_error_calls > kMostClearCommErrors) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  status->cbOutQue = scripted.queue_after;
  if (scripted.drop_every_ms > 0) {
    const ULONGLONG now = api_com::now_ms();
    if (scripted.queue_since_ms == 0) scripted.queue_since_ms = now;
    const ULONGLONG gone = (now - scripted.queue_since_ms) / scripted.drop_every_ms;
    status->cbOutQue = gone < scripted.queue_from ? scripted.queue_from - static_cast<DWORD>(gone) : 0;
  } else if (!scripted.output_queue.empty()) {
    status->cbOutQue = scripted.output_queue.front();
    scripted.output_queue.pop_front();
  }
  return TRUE;
}
BOOL WINAPI scripted_flush(HANDLE) {
  ++scripted.flushes;
  if (!scripted.output_queue.empty() || scripted.queue_after != 0) scripted.flushed_with_a_queue = true;
  if (!scripted.flush) SetLastError(ERROR_GEN_FAILURE);
  return scripted.flush;
}
BOOL WINAPI scripted_purge(HANDLE, DWORD) {
  ++scripted.purges;
  return TRUE;
}
ULONGLONG WINAPI scripted_clock() { return scripted.now_ms; }
VOID WINAPI scripted_sleep(DWORD ms) { scripted.now_ms += ms; }
HANDLE WINAPI scripted_standard_handle(DWORD which) {
  return scripted.no_output ? scripted.output : GetStdHandle(which);
}

// serial.sys gives a COM port's handle no path; under Wine it is the tty's, its links followed.
DWORD WINAPI scripted_final_path(HANDLE handle, LPSTR path, DWORD size, DWORD) {
  const auto named = scripted.opened_path.find(handle);
  const auto device = named == scripted.opened_path.end() ? scripted.devices.end()
                                                          : scripted.devices.find(named->second);
  if (device == scripted.devices.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (device->second.size() >= size) return static_cast<DWORD>(device->second.size() + 1);
  std::strcpy(path, device->second.c_str());
  return static_cast<DWORD>(device->second.size());
}

const api_com::SystemCalls kScriptedCalls = {
    scripted_create,     scripted_attributes, scripted_close,        scripted_get_state,
    scripted_set_state,  scripted_properties, scripted_set_timeouts, scripted_write,
    scripted_clear_error, scripted_flush,     scripted_purge,        scripted_clock,
    scripted_sleep,       scripted_standard_handle, scripted_final_path};

// A pseudo-terminal behind a Wine COM port: 8 data bits and no parity whatever it is asked.
void keeps_as_a_pty(DCB &dcb) {
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
}
// A driver that keeps one stop bit, and every other field asked.
void keeps_one_stop_bit(DCB &dcb) { dcb.StopBits = ONESTOPBIT; }
void keeps_no_cts(DCB &dcb) { dcb.fOutxCtsFlow = FALSE; }
void keeps_9600(DCB &dcb) { dcb.BaudRate = 9600; }

std::int32_t send_line(const std::string &line) {
  return com_send(line.data(), static_cast<std::int32_t>(line.size()));
}

void set_setting(const char *name, const char *value) { SetEnvironmentVariableA(name, value); }

std::string last_reason() {
  char text[2048];
  api_com_last_error(text, sizeof text);
  return text;
}

// The system's own words for `error`, as FormatMessageA gives them without the line end and
// full stop.
std::string system_text(DWORD error) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.'))
    --length;
  return length > 0 ? std::string(text, length) : "error " + std::to_string(error);
}

// A fresh port at 9600 8N1: the settings asked by default are what it has.
void start_script() {
  scripted = ScriptedPort{};
  scripted.dcb.DCBlength = sizeof scripted.dcb;
  scripted.dcb.BaudRate = CBR_9600;
  scripted.dcb.ByteSize = 8;
  scripted.dcb.Parity = NOPARITY;
  scripted.dcb.StopBits = ONESTOPBIT;
}

class ScriptedComPortTest : public testing::Test {
 protected:
  void SetUp() override {
    start_script();
    api_com::system_calls = kScriptedCalls;
    for (const char *name : {"API_COM_BAUD", "API_COM_FRAME", "API_COM_FLOW", "API_COM_DRAIN",
                             "API_COM_WRITE_TIMEOUT"})
      set_setting(name, nullptr);
    set_setting("API_COM_PORT", "COM5");
  }
  void TearDown() override {
    let_the_port_go();
    EXPECT_TRUE(scripted.open_handles.empty()) << scripted.open_handles.size() << " ports left open";
    api_com::system_calls = api_com::real_system_calls();
    set_setting("API_COM_PORT", nullptr);
  }
  // Standard output for a call of no bytes: the port is closed.
  static void let_the_port_go() {
    set_setting("API_COM_PORT", nullptr);
    com_send("", 0);
    set_setting("API_COM_PORT", "COM5");
  }
};

TEST_F(ScriptedComPortTest, EachWriteFileOutcomeIsItsResult) {
  const std::string line = expected_line("the line");
  const auto size = static_cast<std::int32_t>(line.size());
  struct WriteCase {
    std::string name;
    bool open_before;  // the port had been open (a line sent on it before)
    std::deque<WriteAnswer> writes;
    std::deque<DWORD> reopen;  // CreateFileA's errors after the first open; none: it opens
    std::int32_t result;
    int opens;  // of the port, the line before counted
    bool whole_on_the_wire;
    bool purged;
  };
  std::vector<WriteCase> cases = {
      {"TRUE with all", true, {{TRUE, kAll, 0}}, {}, size, 1, true, false},
      {"TRUE with some, then the rest", true, {{TRUE, 20, 0}, {TRUE, kAll, 0}}, {}, size, 1, true, false},
      // serial.sys: the time-out ends a write with TRUE and fewer bytes.
      {"TRUE with none", true, {{TRUE, 0, 0}}, {}, API_COM_ERROR_TIMEOUT, 1, false, true},
      {"TRUE with some, then none", true, {{TRUE, 20, 0}, {TRUE, 0, 0}}, {}, API_COM_ERROR_TIMEOUT, 1, false, true},
      // A write that took part and came back later than the time-out leaves none for the rest.
      {"TRUE with some, after twice its time-out", true, {{TRUE, 20, 0, 20000}}, {}, API_COM_ERROR_TIMEOUT, 1, false, true},
      // usbser.sys: FALSE and ERROR_SEM_TIMEOUT.
      {"FALSE with 121 and no bytes", true, {{FALSE, 0, ERROR_SEM_TIMEOUT}}, {}, API_COM_ERROR_TIMEOUT, 1, false, true},
      {"FALSE with 121 and some bytes", true, {{FALSE, 20, ERROR_SEM_TIMEOUT}}, {}, API_COM_ERROR_TIMEOUT, 1, false, true},
      {"FALSE with 87", true, {{FALSE, 0, ERROR_INVALID_PARAMETER}}, {}, API_COM_ERROR_WRITE, 1, false, false},
  };
  // A device unplugged and plugged back: with no byte written the line goes once on the port
  // opened again; with some, never again.
  for (DWORD error : {ERROR_OPERATION_ABORTED, ERROR_BAD_COMMAND, ERROR_ACCESS_DENIED,
                      ERROR_GEN_FAILURE, ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_REMOVED,
                      ERROR_NOT_READY}) {
    const std::string e = std::to_string(error);
    cases.push_back({"FALSE with " + e + " and no bytes", true, {{FALSE, 0, error}, {TRUE, kAll, 0}}, {}, size, 2, true, false});
    cases.push_back({"FALSE with " + e + " and some bytes", true, {{FALSE, 20, error}}, {}, API_COM_ERROR_WRITE, 1, false, false});
    cases.push_back({"FALSE with " + e + " after some bytes", true, {{TRUE, 20, 0}, {FALSE, 0, error}}, {}, API_COM_ERROR_WRITE, 1, false, false});
    cases.push_back({"FALSE with " + e + " and no bytes, twice", true, {{FALSE, 0, error}, {FALSE, 0, error}}, {}, API_COM_ERROR_WRITE, 2, false, false});
    cases.push_back({"FALSE with " + e + " and no bytes, the port gone for good", true, {{FALSE, 0, error}}, {ERROR_FILE_NOT_FOUND}, API_COM_ERROR_OPEN, 1, false, false});
    cases.push_back({"FALSE with " + e + " and no bytes, the port now another's", true, {{FALSE, 0, error}}, {ERROR_SHARING_VIOLATION}, API_COM_ERROR_IN_USE, 1, false, false});
    cases.push_back({"FALSE with " + e + " and no bytes, on a port just opened", false, {{FALSE, 0, error}}, {}, API_COM_ERROR_WRITE, 1, false, false});
  }
  for (const WriteCase &c : cases) {
    start_script();
    if (c.open_before) {
      ASSERT_EQ(send_line(line), size) << c.name;
    }
    scripted.wire.clear();
    scripted.writes = c.writes;
    scripted.create_errors = c.reopen;
    if (!c.open_before) scripted.create_errors.push_front(0);
    EXPECT_EQ(send_line(line), c.result) << c.name;
    EXPECT_EQ(scripted.opens, c.opens) << c.name << ": opens of the port";
    if (c.whole_on_the_wire) {
      EXPECT_EQ(scripted.wire, line) << c.name;
    } else {
      EXPECT_LT(scripted.wire.size(), line.size()) << c.name << ": the line went whole";
    }
    EXPECT_EQ(scripted.purges, c.purged ? 1 : 0) << c.name << ": PurgeComm";
    EXPECT_EQ(scripted.writes.size(), 0u) << c.name << ": answers not asked for";
    let_the_port_go();
    EXPECT_TRUE(scripted.open_handles.empty()) << c.name << ": a port left open";
  }
}

// A device that went and came back: the line sent again on the port opened again has what is
// left of the write time-out, so the call gives up within the one time-out; the next line has
// the whole time-out again.
TEST_F(ScriptedComPortTest, TheLineSentAgainHasWhatIsLeftOfTheTimeOut) {
  set_setting("API_COM_WRITE_TIMEOUT", "3000");
  const std::string line = expected_line("the line");
  const auto size = static_cast<std::int32_t>(line.size());
  ASSERT_EQ(send_line(line), size);
  scripted.writes = {{FALSE, 0, ERROR_DEVICE_REMOVED, 1000}, {TRUE, kAll, 0}};
  scripted.write_timeouts.clear();
  EXPECT_EQ(send_line(line), size);
  ASSERT_EQ(scripted.write_timeouts.size(), 2u);
  EXPECT_EQ(scripted.write_timeouts[0], 3000u) << "ms the first write had";
  EXPECT_GT(scripted.write_timeouts[1], 0u) << "ms the line sent again had";
  EXPECT_EQ(scripted.write_timeouts[1], 2000u)
      << "ms the line sent again had, 1000 ms after the first write began";
  EXPECT_EQ(send_line(line), size);
  EXPECT_EQ(scripted.write_timeouts.back(), 3000u) << "ms the next line had";
  // Once part of the line sent again has gone, the rest has the whole time-out from there.
  scripted.writes = {{FALSE, 0, ERROR_DEVICE_REMOVED, 1000}, {TRUE, 20, 0}, {TRUE, kAll, 0}};
  scripted.write_timeouts.clear();
  EXPECT_EQ(send_line(line), size);
  ASSERT_EQ(scripted.write_timeouts.size(), 3u);
  EXPECT_LE(scripted.write_timeouts[1], 2100u) << "ms the line sent again had";
  EXPECT_GE(scripted.write_timeouts[2], 2900u) << "ms the rest had after the first 20 bytes went";
}

// A device unplugged while the port was idle, after a line whose WriteFiles had less than the
// whole time-out (it was written in parts): the next line's write time-out is set again first,
// which the gone device refuses as it refuses WriteFile. That is the device gone too: the port
// is opened again and the line sent there whole, once.
TEST_F(ScriptedComPortTest, ADeviceGoneAfterALineWrittenInPartsIsOpenedAgain) {
  set_setting("API_COM_WRITE_TIMEOUT", "1000");
  const std::string line = expected_line("the line");
  const auto size = static_cast<std::int32_t>(line.size());
  scripted.writes = {{TRUE, 20, 0, kItsTimeOut}, {TRUE, kAll, 0}};
  ASSERT_EQ(send_line(line), size);
  ASSERT_EQ(scripted.write_timeouts.size(), 2u);
  ASSERT_LT(scripted.write_timeouts[1], 1000u) << "the rest of the line had the whole time-out";
  scripted.gone = scripted.open_handles.back();
  scripted.wire.clear();
  EXPECT_EQ(send_line(line), size) << last_reason();
  EXPECT_EQ(scripted.opens, 2) << "opens";
  EXPECT_EQ(scripted.wire, line);
}

// A WriteFile that took part of the line ran out its time-out: the next one has only what is
// left since those bytes went, so a port that then stands still gives up about one time-out
// after its last progress, not two.
TEST_F(ScriptedComPortTest, AWriteAfterOneThatTookPartHasWhatIsLeftSinceThatProgress) {
  constexpr DWORD kTimeoutMs = 1000;
  set_setting("API_COM_WRITE_TIMEOUT", std::to_string(kTimeoutMs).c_str());
  const std::string line = expected_line("the line");
  scripted.writes = {{TRUE, 20, 0, kItsTimeOut}, {TRUE, 0, 0, kItsTimeOut}};
  const ULONGLONG start = api_com::now_ms();
  EXPECT_EQ(send_line(line), API_COM_ERROR_TIMEOUT);
  const ULONGLONG waited = api_com::now_ms() - start;
  ASSERT_EQ(scripted.write_timeouts.size(), 2u);
  EXPECT_EQ(scripted.write_timeouts[0], kTimeoutMs) << "ms the first write had";
  // 20 bytes at 9600 baud 8N1 leave in 20 ms (a character's 1041 us, in whole ms).
  EXPECT_EQ(scripted.write_timeouts[1], 20u) << "ms the second write had";
  EXPECT_EQ(waited, kTimeoutMs + 20) << "ms before it gave up";
}

// After a reconnect the line's first progress must come within what is left of the time-out;
// once it moves, each progress has the whole time-out again, as on a port that never went: a
// drain slower than the time-out but moving all along succeeds on both.
TEST_F(ScriptedComPortTest, AMovingDrainAfterAReconnectHasTheWholeTimeOutFromEachProgress) {
  set_setting("API_COM_DRAIN", "1");
  set_setting("API_COM_WRITE_TIMEOUT", "100");
  const std::string line = expected_line("drained");
  const auto size = static_cast<std::int32_t>(line.size());
  struct ReconnectCase {
    const char *name;
    std::deque<WriteAnswer> writes;  // of the line, on the port open since the call before
    int opens;
  };
  const ReconnectCase cases[] = {
      {"on a port that never went", {}, 1},
      {"after a reconnect", {{FALSE, 0, ERROR_DEVICE_REMOVED, 100}}, 2},
  };
  for (const ReconnectCase &c : cases) {
    start_script();
    ASSERT_EQ(send_line(line), size) << c.name << ": the line before";
    scripted.writes = c.writes;
    // Ten bytes, one every 20 ms: 200 ms in all, twice the time-out.
    scripted.queue_from = 10;
    scripted.drop_every_ms = 20;
    EXPECT_EQ(send_line(line), size) << c.name << ": " << last_reason();
    EXPECT_EQ(scripted.opens, c.opens) << c.name;
    EXPECT_EQ(scripted.purges, 0) << c.name << ": PurgeComm";
    let_the_port_go();
  }
}

// A time-out purges the port's output queue, with what earlier lines left there: the reason
// says so, unless each line was drained.
TEST_F(ScriptedComPortTest, TheTimeOutsReasonSaysWhenEarlierLinesWereDiscarded) {
  constexpr const char *kDiscarded = "what the port still held of earlier lines was discarded too";
  struct DiscardCase {
    const char *name;
    const char *drain;
    bool line_before;               // a line sent on the port in the call before
    std::deque<WriteAnswer> writes;  // of the line that is held
    bool says;
  };
  const DiscardCase cases[] = {
      {"after a line", "0", true, {{TRUE, 0, 0}}, true},
      {"its first line", "0", false, {{TRUE, 0, 0}}, false},
      {"after a line and the port opened again", "0", true,
       {{FALSE, 0, ERROR_DEVICE_REMOVED}, {TRUE, 0, 0}}, false},
      {"after a line, each line drained", "1", true, {{TRUE, 0, 0}}, false},
  };
  set_setting("API_COM_WRITE_TIMEOUT", "100");
  for (const DiscardCase &c : cases) {
    start_script();
    set_setting("API_COM_DRAIN", c.drain);
    if (c.line_before) {
      ASSERT_GT(send_line(expected_line("before")), 0) << c.name;
    }
    scripted.writes = c.writes;
    EXPECT_EQ(send_line(expected_line("held")), API_COM_ERROR_TIMEOUT) << c.name;
    const std::string reason = last_reason();
    EXPECT_EQ(reason.find("COM5 took no byte for 100 ms (API_COM_WRITE_TIMEOUT)"), 0u)
        << c.name << ": " << reason;
    EXPECT_EQ(reason.find(kDiscarded) != std::string::npos, c.says) << c.name << ": " << reason;
    let_the_port_go();
  }
}

// API_COM_DRAIN=1 waits for the COMSTAT output queue to empty, then for FlushFileBuffers; a
// queue that does not shrink for the time-out gives up.
TEST_F(ScriptedComPortTest, DrainWaitsForTheOutputQueueAndThenFlushFileBuffers) {
  struct DrainCase {
    const char *name;
    std::deque<DWORD> output_queue;
    DWORD queue_after;
    BOOL clear_error, flush;
    std::int32_t result;  // 0: the line's count
    int flushes;
  };
  const DrainCase cases[] = {
      {"the queue empties", {300, 200, 100}, 0, TRUE, TRUE, 0, 1},
      {"the queue stays", {}, 300, TRUE, TRUE, API_COM_ERROR_TIMEOUT, 0},
      {"no COMSTAT", {}, 0, FALSE, TRUE, API_COM_ERROR_WRITE, 0},
      {"FlushFileBuffers fails", {}, 0, TRUE, FALSE, API_COM_ERROR_WRITE, 1},
  };
  set_setting("API_COM_DRAIN", "1");
  set_setting("API_COM_WRITE_TIMEOUT", "100");
  const std::string line = expected_line("drained");
  for (const DrainCase &c : cases) {
    start_script();
    scripted.output_queue = c.output_queue;
    scripted.queue_after = c.queue_after;
    scripted.clear_error = c.clear_error;
    scripted.flush = c.flush;
    const std::int32_t result = c.result != 0 ? c.result : static_cast<std::int32_t>(line.size());
    EXPECT_EQ(send_line(line), result) << c.name;
    EXPECT_TRUE(scripted.output_queue.empty()) << c.name << ": returned before the queue emptied";
    EXPECT_EQ(scripted.flushes, c.flushes) << c.name << ": FlushFileBuffers";
    EXPECT_FALSE(scripted.flushed_with_a_queue) << c.name << ": FlushFileBuffers before the queue emptied";
    let_the_port_go();
  }
}

// The reason of a port that did not keep the settings says what it kept; that of a device that
// went says what the write met and what opening it again met.
TEST_F(ScriptedComPortTest, TheReasonSaysWhatThePortKeptAndWhatTheReconnectMet) {
  struct ReasonCase {
    const char *name;
    const char *frame, *flow, *baud;
    void (*keeps)(DCB &);
    std::deque<WriteAnswer> writes;  // of the second line
    std::deque<DWORD> reopen;
    std::string reason;
  };
  const ReasonCase cases[] = {
      {"7E1 read back as 8N1", "7E1", "", "", keeps_as_a_pty, {}, {},
       "COM5 did not keep the line settings: asked for 7E1, the port kept 8N1"},
      {"8N2 read back as 8N1", "8N2", "", "", keeps_one_stop_bit, {}, {},
       "COM5 did not keep the line settings: asked for 8N2, the port kept 8N1"},
      {"19200 read back as 9600", "", "", "19200", keeps_9600, {}, {},
       "COM5 did not keep the line settings: asked for 8N1 at 19200 baud, the port kept 8N1 at "
       "9600 baud"},
      {"rtscts read back without", "", "rtscts", "", keeps_no_cts, {}, {},
       "COM5 did not keep the line settings: asked for 8N1 with flow control rtscts, the port "
       "kept 8N1 with flow control none"},
      {"1617, then the port opened again took the line", "", "", "", nullptr,
       {{FALSE, 0, ERROR_DEVICE_REMOVED}}, {}, ""},
      {"1617, and the port gone", "", "", "", nullptr, {{FALSE, 0, ERROR_DEVICE_REMOVED}},
       {ERROR_FILE_NOT_FOUND},
       "cannot open COM5: " + system_text(ERROR_FILE_NOT_FOUND) +
           " (opened again after a write to it failed: " + system_text(ERROR_DEVICE_REMOVED) + ")"},
      {"1617, twice", "", "", "", nullptr,
       {{FALSE, 0, ERROR_DEVICE_REMOVED}, {FALSE, 0, ERROR_GEN_FAILURE}}, {},
       "cannot write to COM5: " + system_text(ERROR_GEN_FAILURE) +
           " (opened again after a write to it failed: " + system_text(ERROR_DEVICE_REMOVED) + ")"},
  };
  const std::string line = expected_line("the line");
  for (const ReasonCase &c : cases) {
    start_script();
    set_setting("API_COM_FRAME", c.frame);
    set_setting("API_COM_FLOW", c.flow);
    set_setting("API_COM_BAUD", c.baud);
    scripted.keeps = c.keeps;
    if (c.keeps == nullptr) {
      ASSERT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << c.name;
    }
    scripted.writes = c.writes;
    scripted.create_errors = c.reopen;
    send_line(line);
    EXPECT_EQ(last_reason(), c.reason) << c.name;
    let_the_port_go();
  }
  // A port that refuses the settings it already has: the refusal is the reason.
  set_setting("API_COM_FRAME", "");
  set_setting("API_COM_FLOW", "");
  set_setting("API_COM_BAUD", "");
  start_script();
  ASSERT_EQ(send_line(line), static_cast<std::int32_t>(line.size()));
  let_the_port_go();
  scripted.set_state = FALSE;
  EXPECT_EQ(send_line(line), API_COM_ERROR_SETTINGS);
  EXPECT_EQ(last_reason(), "COM5 refuses the line settings: " + system_text(ERROR_INVALID_PARAMETER));
}

TEST_F(ScriptedComPortTest, EachOpenFailureIsItsResultAndNothingIsSent) {
  struct OpenCase {
    const char *name;
    DWORD create_error;
    bool folder;
    BOOL get_state, set_state, set_timeouts;
    void (*keeps)(DCB &);
    const char *frame, *flow, *baud;
    std::int32_t result;  // 0: the line's count
    const char *step;  // how the reason goes on after the port's name; null: not checked
  };
  const OpenCase cases[] = {
      {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, false, TRUE, TRUE, TRUE, nullptr, "", "", "", API_COM_ERROR_OPEN, nullptr},
      {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, false, TRUE, TRUE, TRUE, nullptr, "", "", "", API_COM_ERROR_OPEN, nullptr},
      {"ERROR_INVALID_NAME", ERROR_INVALID_NAME, false, TRUE, TRUE, TRUE, nullptr, "", "", "", API_COM_ERROR_OPEN, nullptr},
      {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, false, TRUE, TRUE, TRUE, nullptr, "", "", "", API_COM_ERROR_IN_USE, nullptr},
      {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION, false, TRUE, TRUE, TRUE, nullptr, "", "", "", API_COM_ERROR_IN_USE, nullptr},
      {"ERROR_ACCESS_DENIED on a folder", ERROR_ACCESS_DENIED, true, TRUE, TRUE, TRUE, nullptr, "", "", "", API_COM_ERROR_OPEN, nullptr},
      {"no DCB to give (no serial port)", 0, false, FALSE, TRUE, TRUE, nullptr, "", "", "", API_COM_ERROR_OPEN, nullptr},
      {"SetCommState refuses", 0, false, TRUE, FALSE, TRUE, nullptr, "", "", "", API_COM_ERROR_SETTINGS, "refuses the line settings: "},
      {"SetCommTimeouts refuses", 0, false, TRUE, TRUE, FALSE, nullptr, "", "", "", API_COM_ERROR_SETTINGS, nullptr},
      {"7E1 read back as 8N1", 0, false, TRUE, TRUE, TRUE, keeps_as_a_pty, "7E1", "", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"8O1 read back as 8N1", 0, false, TRUE, TRUE, TRUE, keeps_as_a_pty, "8O1", "", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"7N1 read back as 8N1", 0, false, TRUE, TRUE, TRUE, keeps_as_a_pty, "7N1", "", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"8N2 kept", 0, false, TRUE, TRUE, TRUE, keeps_as_a_pty, "8N2", "", "", 0, nullptr},
      {"8N2 read back as 8N1", 0, false, TRUE, TRUE, TRUE, keeps_one_stop_bit, "8N2", "", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"5N2 kept (1.5 stop bits)", 0, false, TRUE, TRUE, TRUE, nullptr, "5N2", "", "", 0, nullptr},
      {"rtscts read back without", 0, false, TRUE, TRUE, TRUE, keeps_no_cts, "", "rtscts", "", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"xonxoff kept", 0, false, TRUE, TRUE, TRUE, keeps_no_cts, "", "xonxoff", "", 0, nullptr},
      {"19200 read back as 9600", 0, false, TRUE, TRUE, TRUE, keeps_9600, "", "", "19200", API_COM_ERROR_SETTINGS, "did not keep the line settings: "},
      {"9600 kept", 0, false, TRUE, TRUE, TRUE, keeps_9600, "", "", "9600", 0, nullptr},
  };
  const std::string line = expected_line("the line");
  for (const OpenCase &c : cases) {
    start_script();
    scripted.folder = c.folder;
    scripted.get_state = c.get_state;
    scripted.set_state = c.set_state;
    scripted.set_timeouts = c.set_timeouts;
    scripted.keeps = c.keeps;
    set_setting("API_COM_FRAME", c.frame);
    set_setting("API_COM_FLOW", c.flow);
    set_setting("API_COM_BAUD", c.baud);
    const std::int32_t result = c.result != 0 ? c.result : static_cast<std::int32_t>(line.size());
    // The first open and the tenth alike.
    for (int open = 1; open <= 10; ++open) {
      scripted.create_errors = {c.create_error};
      EXPECT_EQ(send_line(line), result) << c.name << ", open " << open;
      if (c.result == 0) let_the_port_go();
    }
    if (c.result != 0) {
      EXPECT_EQ(scripted.wire, "") << c.name << ": bytes sent";
    } else {
      EXPECT_EQ(scripted.wire.size(), 10 * line.size()) << c.name;
    }
    if (c.step != nullptr) {
      const std::string begins = std::string("COM5 ") + c.step;
      EXPECT_EQ(last_reason().compare(0, begins.size(), begins), 0) << c.name << ": the reason is " << last_reason();
    }
    EXPECT_TRUE(scripted.open_handles.empty()) << c.name << ": a refused port left open";
  }
}

// An open that CreateFileA refused keeps the system's words and says no more than is known:
// access denied on a COM port may be another program's hold or this user's rights (under
// Wine, a tty the user may not open); on a file or folder it is no port in use. A name with no
// folder in it is a port's, whatever attributes its driver gives.
TEST_F(ScriptedComPortTest, ARefusedOpenKeepsTheSystemsWords) {
  struct RefusedCase {
    const char *port;
    DWORD create_error;
    DWORD attributes;  // GetFileAttributesA's answer
    std::int32_t result;
    const char *note;  // after the system's words, in parentheses; null: none
  };
  const char *const may_be_in_use = "another program may have it open, or this user may not open it";
  const char *const in_use = "another program has it open";
  const RefusedCase cases[] = {
      {"COM5", ERROR_ACCESS_DENIED, INVALID_FILE_ATTRIBUTES, API_COM_ERROR_IN_USE, may_be_in_use},
      {"COM5", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_DEVICE, API_COM_ERROR_IN_USE, may_be_in_use},
      {"COM5", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_NORMAL, API_COM_ERROR_IN_USE, may_be_in_use},
      {"\\\\.\\COM5", ERROR_ACCESS_DENIED, 0, API_COM_ERROR_IN_USE, may_be_in_use},
      {"C:\\ports\\read-only", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY, API_COM_ERROR_OPEN, nullptr},
      {"C:/ports/file", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_NORMAL, API_COM_ERROR_OPEN, nullptr},
      {"C:\\ports", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_DIRECTORY, API_COM_ERROR_OPEN, nullptr},
      {"COM5", ERROR_SHARING_VIOLATION, INVALID_FILE_ATTRIBUTES, API_COM_ERROR_IN_USE, in_use},
      // Wine's answer for a tty another program holds in exclusive mode.
      {"COM5", ERROR_LOCK_VIOLATION, INVALID_FILE_ATTRIBUTES, API_COM_ERROR_IN_USE, in_use},
      {"COM5", ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES, API_COM_ERROR_OPEN, nullptr},
  };
  const std::string line = expected_line("the line");
  for (const RefusedCase &c : cases) {
    const std::string name = std::string(c.port) + ", error " + std::to_string(c.create_error) +
                             ", attributes " + std::to_string(c.attributes);
    start_script();
    set_setting("API_COM_PORT", c.port);
    scripted.attributes = c.attributes;
    scripted.create_errors = {c.create_error};
    EXPECT_EQ(send_line(line), c.result) << name;
    EXPECT_EQ(last_reason(), "cannot open " + std::string(c.port) + ": " +
                                 system_text(c.create_error) +
                                 (c.note != nullptr ? std::string(" (") + c.note + ")" : ""))
        << name;
    EXPECT_EQ(scripted.wire, "") << name << ": bytes sent";
    let_the_port_go();
  }
}

// Each way CreateFileA fails is its result and its step (the open, whose words say when the port
// may be in use), with the system's error kept: a port that another program has open is in use,
// and anything else (a folder too) cannot be opened.
TEST_F(ScriptedComPortTest, EachCreateFileErrorIsItsResultAndItsStep) {
  struct CreateCase {
    const char *name;
    DWORD error;
    bool folder;
    int result;
    api_com::Step step;
  };
  const CreateCase cases[] = {
      {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, false, API_COM_ERROR_OPEN, api_com::Step::open},
      {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, false, API_COM_ERROR_OPEN, api_com::Step::open},
      {"ERROR_INVALID_NAME", ERROR_INVALID_NAME, false, API_COM_ERROR_OPEN, api_com::Step::open},
      {"ERROR_GEN_FAILURE", ERROR_GEN_FAILURE, false, API_COM_ERROR_OPEN, api_com::Step::open},
      {"ERROR_NOT_READY", ERROR_NOT_READY, false, API_COM_ERROR_OPEN, api_com::Step::open},
      {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, false, API_COM_ERROR_IN_USE, api_com::Step::open},
      {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION, false, API_COM_ERROR_IN_USE, api_com::Step::open},
      {"ERROR_ACCESS_DENIED on a folder", ERROR_ACCESS_DENIED, true, API_COM_ERROR_OPEN, api_com::Step::open},
      {"ERROR_SHARING_VIOLATION on a folder", ERROR_SHARING_VIOLATION, true, API_COM_ERROR_OPEN, api_com::Step::open},
  };
  for (const CreateCase &c : cases) {
    start_script();
    scripted.create_errors = {c.error};
    scripted.folder = c.folder;
    api_com::Port port;
    api_com::Failure failure;
    EXPECT_EQ(api_com::open_port(port, "COM5", api_com::LineSettings{}, failure), c.result) << c.name;
    EXPECT_FALSE(port.is_open()) << c.name;
    EXPECT_EQ(static_cast<int>(failure.step), static_cast<int>(c.step)) << c.name << ": the step";
    EXPECT_EQ(failure.system_error, c.error) << c.name << ": the system's error";
    EXPECT_EQ(scripted.opens, 0) << c.name;
  }
}

// While api_com holds the port between calls, it is its alone: another program's open is
// refused, even one that would share it, however it asks; once let go, the port opens for it.
// A GUI program started without handles (GetStdHandle gives null), or one whose standard output
// is no handle: with no port set, no line, and a reason that says what to set.
TEST_F(ScriptedComPortTest, NoStandardOutputIsNoPortToOpen) {
  for (const HANDLE output : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    scripted.no_output = true;
    scripted.output = output;
    set_setting("API_COM_PORT", nullptr);
    EXPECT_EQ(send_line(expected_line("the line")), API_COM_ERROR_OPEN) << output;
    EXPECT_EQ(last_reason(), "there is no standard output: set API_COM_PORT to the port") << output;
    EXPECT_EQ(scripted.wire, "") << output;
    scripted.no_output = false;
  }
}

TEST_F(ScriptedComPortTest, ASecondOpenerOfTheHeldPortIsRefused) {
  const std::string line = expected_line("held");
  ASSERT_EQ(send_line(line), static_cast<std::int32_t>(line.size()));
  struct Opener {
    const char *name;
    DWORD access, share;
  };
  const Opener openers[] = {
      {"a writer that shares", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"a reader that shares", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"a reader and writer that shares", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  for (const Opener &o : openers) {
    SetLastError(0);
    const HANDLE other = scripted_create("\\\\.\\COM5", o.access, o.share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE) << o.name << ": opened the port api_com holds";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << o.name;
    if (other != INVALID_HANDLE_VALUE) scripted_close(other);
  }
  let_the_port_go();
  const HANDLE other = scripted_create("\\\\.\\COM5", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << "the port let go does not open for another program";
  if (other != INVALID_HANDLE_VALUE) scripted_close(other);
}

// The drain's time-out counts from the output queue's last shrink: a queue that keeps shrinking
// for longer than the time-out is waited for to the end; one that stands still is given up
// once it has stood still for the time-out, and not before.
TEST_F(ScriptedComPortTest, DrainGivesUpOnlyOnceTheQueueHasStoodStillForTheTimeOut) {
  constexpr ULONGLONG kTimeoutMs = 300;
  // In steps, standing still for two looks between them: at 5 ms a look, 900 ms or more.
  std::deque<DWORD> shrinking;
  for (DWORD left = 60; left > 0; --left) shrinking.insert(shrinking.end(), 3, left);
  struct StallCase {
    const char *name;
    std::deque<DWORD> output_queue;
    DWORD queue_after;
    std::int32_t result;  // 0: the line's count
  };
  const StallCase cases[] = {
      {"shrinking for longer than the time-out", shrinking, 0, 0},
      {"standing still from the start", {}, 300, API_COM_ERROR_TIMEOUT},
      {"standing still after it shrank", {300, 200, 100}, 100, API_COM_ERROR_TIMEOUT},
  };
  set_setting("API_COM_DRAIN", "1");
  set_setting("API_COM_WRITE_TIMEOUT", std::to_string(kTimeoutMs).c_str());
  const std::string line = expected_line("drained");
  for (const StallCase &c : cases) {
    start_script();
    scripted.output_queue = c.output_queue;
    scripted.queue_after = c.queue_after;
    const std::int32_t result = c.result != 0 ? c.result : static_cast<std::int32_t>(line.size());
    const ULONGLONG start = api_com::now_ms();
    EXPECT_EQ(send_line(line), result) << c.name;
    const ULONGLONG waited = api_com::now_ms() - start;
    EXPECT_TRUE(scripted.output_queue.empty()) << c.name << ": returned before the queue stood still";
    if (c.result == API_COM_ERROR_TIMEOUT) {
      EXPECT_GE(waited, kTimeoutMs) << c.name << ": ms before it gave up";
      EXPECT_LT(waited, kTimeoutMs + 2000) << c.name << ": ms before it gave up";
    }
    let_the_port_go();
  }
}

// One setting changed alone between two lines reaches the port: the second line goes on a port
// set with exactly that change, every other field as the first line had it.
TEST_F(ScriptedComPortTest, OneSettingChangedAloneReachesThePort) {
  struct ChangeCase {
    const char *setting, *value;
    api_com::LineSettings wire;  // what the port must then have
    DWORD timeout_ms;
  };
  api_com::LineSettings first;  // the defaults: 8N1 at 9600 baud, no flow control
  first.baud = 9600;
  auto with = [&](void (*change)(api_com::LineSettings &)) {
    api_com::LineSettings wire = first;
    change(wire);
    return wire;
  };
  const ChangeCase cases[] = {
      {"API_COM_BAUD", "19200", with([](api_com::LineSettings &w) { w.baud = 19200; }), 10000},
      {"API_COM_FRAME", "7N1", with([](api_com::LineSettings &w) { w.data_bits = 7; }), 10000},
      {"API_COM_FRAME", "8E1", with([](api_com::LineSettings &w) { w.parity = api_com::Parity::even; }), 10000},
      {"API_COM_FRAME", "8O1", with([](api_com::LineSettings &w) { w.parity = api_com::Parity::odd; }), 10000},
      {"API_COM_FRAME", "8N2", with([](api_com::LineSettings &w) { w.stop_bits = 2; }), 10000},
      {"API_COM_FLOW", "xonxoff", with([](api_com::LineSettings &w) { w.flow = api_com::Flow::xonxoff; }), 10000},
      {"API_COM_FLOW", "rtscts", with([](api_com::LineSettings &w) { w.flow = api_com::Flow::rtscts; }), 10000},
      {"API_COM_WRITE_TIMEOUT", "500", with([](api_com::LineSettings &) {}), 500},
  };
  const std::string line = expected_line("the line");
  for (const ChangeCase &c : cases) {
    const std::string name = std::string(c.setting) + "=" + c.value;
    start_script();
    ASSERT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << name << ": the first line";
    ASSERT_EQ(scripted.timeouts.WriteTotalTimeoutConstant, 10000u) << name << ": the first line";
    set_setting(c.setting, c.value);
    EXPECT_EQ(send_line(line), static_cast<std::int32_t>(line.size())) << name;
    const api_com::LineSettings port = api_com::wire_of(scripted.dcb);
    EXPECT_EQ(port.baud, c.wire.baud) << name << ": the rate";
    EXPECT_EQ(port.data_bits, c.wire.data_bits) << name << ": the data bits";
    EXPECT_EQ(static_cast<int>(port.parity), static_cast<int>(c.wire.parity)) << name << ": the parity";
    EXPECT_EQ(port.stop_bits, c.wire.stop_bits) << name << ": the stop bits";
    EXPECT_EQ(static_cast<int>(port.flow), static_cast<int>(c.wire.flow)) << name << ": the flow control";
    EXPECT_EQ(scripted.timeouts.WriteTotalTimeoutConstant, c.timeout_ms) << name << ": the write time-out";
    EXPECT_EQ(scripted.wire, line + line) << name;
    set_setting(c.setting, nullptr);
    let_the_port_go();
  }
}

}  // namespace

// Wine does not enforce share mode 0 on a COM port, on a real driver either: while this library
// has a port open, another opener of the same port (another program, or a second copy of the
// library) is refused -6 before it reaches the device, whatever spelling it names it by, until
// the first lets the port go.
TEST_F(ScriptedComPortTest, ASecondOpenerOfThePortIsRefusedUntilTheFirstLetsItGo) {
  start_script();
  api_com::Failure failure;
  api_com::Port first;
  ASSERT_EQ(api_com::open_port(first, "COM5", api_com::LineSettings{}, failure), 0);
  for (const char *name : {"COM5", "com5:", "\\\\.\\COM5"}) {
    api_com::Port second;
    EXPECT_EQ(api_com::open_port(second, name, api_com::LineSettings{}, failure), API_COM_ERROR_IN_USE)
        << name;
    EXPECT_FALSE(second.is_open()) << name;
    api_com::close_port(second);
    EXPECT_EQ(static_cast<int>(failure.step), static_cast<int>(api_com::Step::lock)) << name;
  }
  EXPECT_EQ(scripted.opens, 1) << "a refused opener reached CreateFile";
  api_com::Port other;
  EXPECT_EQ(api_com::open_port(other, "COM6", api_com::LineSettings{}, failure), 0)
      << "another port is not in use";
  api_com::close_port(other);
  api_com::close_port(first);
  api_com::Port again;
  EXPECT_EQ(api_com::open_port(again, "COM5", api_com::LineSettings{}, failure), 0)
      << "refused after the first let it go";
  api_com::close_port(again);
}

// Under Wine two COM ports can name one tty (COM5 its /dev/ttyUSB0, COM7 the adapter's
// /dev/serial/by-id/ link): the second is refused -6 by the device its handle opened, the
// handle it opened closed, until the first lets the device go.
TEST_F(ScriptedComPortTest, AnotherNameForAnOpenDeviceIsRefused) {
  start_script();
  scripted.devices = {{"\\\\.\\COM5", "\\\\?\\Z:\\dev\\ttyUSB0"},
                      {"\\\\.\\COM7", "\\\\?\\Z:\\dev\\ttyUSB0"},
                      {"\\\\.\\COM6", "\\\\?\\Z:\\dev\\ttyS1"}};
  api_com::Failure failure;
  api_com::Port first;
  ASSERT_EQ(api_com::open_port(first, "COM5", api_com::LineSettings{}, failure), 0);
  api_com::Port second;
  EXPECT_EQ(api_com::open_port(second, "COM7", api_com::LineSettings{}, failure), API_COM_ERROR_IN_USE);
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(static_cast<int>(failure.step), static_cast<int>(api_com::Step::lock));
  EXPECT_EQ(scripted.open_handles.size(), 1u) << "the refused opener's handle left open";
  api_com::Port other;
  EXPECT_EQ(api_com::open_port(other, "COM6", api_com::LineSettings{}, failure), 0)
      << "another device is not in use";
  api_com::close_port(other);
  api_com::close_port(first);
  api_com::Port again;
  EXPECT_EQ(api_com::open_port(again, "COM7", api_com::LineSettings{}, failure), 0)
      << "refused after the first let it go";
  api_com::close_port(again);
  EXPECT_TRUE(scripted.open_handles.empty());
}
