// The platform-free core on its own: the count's bounds, one allocation per line released once on
// every way out, and no memory for it failing as the platform's out of memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "line.h"
#include "line_sender.h"
#include "recorder/recorder.h"
#include "support/expected_line.h"
#include "support/platform_failure.h"

#ifdef _WIN32
#  include <windows.h>

#  include "support/platform_failure_windows.h"
#endif
#ifdef _WIN64
#  include "send_line_win64.h"

extern "C" EXCEPTION_DISPOSITION halvedo_release_line_on_unwind(EXCEPTION_RECORD *, void *,
                                                                CONTEXT *, void *);
#elif defined(_WIN32)
#  include <unwind.h>

#  include "send_line_win32.h"

extern "C" EXCEPTION_DISPOSITION NTAPI halvedo_release_line_on_seh_unwind(EXCEPTION_RECORD *,
                                                                          void *, CONTEXT *, void *);
extern "C" _Unwind_Reason_Code halvedo_release_line_on_dwarf_unwind(int, _Unwind_Action,
                                                                    _Unwind_Exception_Class,
                                                                    _Unwind_Exception *,
                                                                    _Unwind_Context *);
// support/stand_in_unwinder_win32.c: calls a personality routine from inside a DLL that
// answers _Unwind_GetCFA with *cfa, as the real unwinder answers it.
extern "C" __declspec(dllimport) int stand_in_unwinder_call(decltype(&halvedo_release_line_on_dwarf_unwind),
                                                            int version, int actions,
                                                            std::uintptr_t *cfa);
#endif

// The line's memory in place of the library's own pair (line_memory.cpp, which this program
// does not link): the C heap, counted (releasing null releases nothing), and exhausted on
// request; on Windows a release can raise a structured exception after it has released, a
// stand-in for a release that raises.
struct LineMemory {
  static inline int allocations = 0, releases = 0;
  static inline std::size_t last_size = 0;
  static inline char *last_allocated = nullptr, *last_released = nullptr;
  static inline bool exhausted = false;
  static inline unsigned long release_raises = 0;  // the code, or 0
  static void reset() {
    allocations = releases = 0;
    last_size = 0;
    last_allocated = last_released = nullptr;
    release_raises = 0;
  }
};

char *halvedo::allocate_line(std::size_t size) noexcept {
  if (LineMemory::exhausted) return nullptr;
  ++LineMemory::allocations;
  LineMemory::last_size = size;
  return LineMemory::last_allocated = static_cast<char *>(std::malloc(size));
}

extern "C" void halvedo_release_line(char *line) noexcept {
  if (line == nullptr) return;
  ++LineMemory::releases;
  LineMemory::last_released = line;
  std::free(line);
#ifdef _WIN32
  if (const unsigned long code = LineMemory::release_raises) {
    LineMemory::release_raises = 0;  // once
    RaiseException(code, 0, 0, nullptr);
  }
#endif
}

namespace {

constexpr std::size_t kMaxCount = std::numeric_limits<std::int32_t>::max();

struct CountCase {
  std::size_t text_length;
  bool fits;
  std::int32_t count;
};

TEST(LineCount, IsTheTextPlus162WhileItFitsThe32BitCount) {
  const CountCase cases[] = {
      {0, true, 162},
      {3, true, 165},
      {kMaxCount - 162, true, std::numeric_limits<std::int32_t>::max()},
      {kMaxCount - 161, false, 0},
      {kMaxCount, false, 0},
      {std::numeric_limits<std::size_t>::max(), false, 0},
      {std::numeric_limits<std::size_t>::max() - 161, false, 0},  // would wrap a size_t sum
  };
  for (const CountCase &c : cases) {
    std::int32_t count = -1;
    EXPECT_EQ(halvedo::line_count(c.text_length, count), c.fits) << "n = " << c.text_length;
    if (c.fits) {
      EXPECT_EQ(count, c.count) << "n = " << c.text_length;
    }
  }
}

TEST(SendText, AllocatesOnceForTheLineAndItsNulAndReleasesThatLine) {
  for (const char *text : {static_cast<const char *>(nullptr), "", "abc"}) {
    recorder_reset(9);
    LineMemory::reset();
    EXPECT_EQ(halvedo::send_text(text), 9);
    const std::string host_text = text ? text : "";
    EXPECT_EQ(LineMemory::allocations, 1);
    EXPECT_EQ(LineMemory::last_size, host_text.size() + 163);
    EXPECT_EQ(LineMemory::releases, 1);
    EXPECT_EQ(LineMemory::last_released, LineMemory::last_allocated);
    ASSERT_EQ(recorder_calls(), 1u);
    EXPECT_TRUE(is_framed_line(recorder_bytes(0), recorder_count(0), host_text));
  }
}

TEST(SendText, ReleasesTheLineWhenAFailureRaisedInComSendPasses) {
  recorder_reset(0);
  recorder_raise(1);
  LineMemory::reset();
  const Outcome outcome = call_catching([] { return halvedo::send_text("abc"); });
  EXPECT_FALSE(outcome.returned) << "returned " << outcome.result;
  EXPECT_EQ(outcome.failure, com_send_failure());
  EXPECT_EQ(LineMemory::allocations, 1);
  EXPECT_EQ(LineMemory::releases, 1);
  EXPECT_EQ(LineMemory::last_released, LineMemory::last_allocated);
}

TEST(SendText, NoMemoryForTheLineIsThePlatformsOutOfMemoryWithoutCallingComSend) {
  recorder_reset(0);
  LineMemory::reset();
  LineMemory::exhausted = true;
  const Outcome outcome = call_catching([] { return halvedo::send_text("abc"); });
  LineMemory::exhausted = false;
  EXPECT_FALSE(outcome.returned) << "returned " << outcome.result;
  EXPECT_EQ(outcome.failure, out_of_memory_failure());
  EXPECT_EQ(recorder_calls(), 0u);
  EXPECT_EQ(LineMemory::releases, 0);
}

#ifdef _WIN32
// The passes of an exception over halvedo_send_line's frame, as the flags its unwind handler is
// called with tell them: the line is released in the unwind, never while the search for a
// handler may still find one below (whose own unwind may read the line).
struct UnwindPass {
  const char *name;
  DWORD flags;
  bool releases;
};
constexpr UnwindPass kUnwindPasses[] = {
    {"the search for a handler", 0, false},
    {"the unwind", EXCEPTION_UNWINDING, true},
    {"the exit unwind", EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND, true},
};
constexpr DWORD kReleaseFailureCode = 0xE0DEAD01;  // what a raising release raises

#  ifdef _WIN64
// The frame as the unwind handler finds it from the establisher frame: the line in its slot.
struct SendFrame {
  void *words[HALVEDO_STACK_FRAME_SIZE / sizeof(void *)] = {};
  void *&line() { return words[HALVEDO_LINE_SLOT / sizeof(void *)]; }
};
EXCEPTION_DISPOSITION call_unwind_handler(DWORD flags, SendFrame &frame) {
  EXCEPTION_RECORD exception{};
  exception.ExceptionCode = RECORDER_FAILURE_CODE;
  exception.ExceptionFlags = flags;
  return halvedo_release_line_on_unwind(&exception, frame.words, nullptr, nullptr);
}
// An unwind that collides with one whose handler raised calls that handler again.
constexpr DWORD kUnwindAgain = EXCEPTION_UNWINDING | EXCEPTION_COLLIDED_UNWIND;
#  else
// The frame as the SEH handler finds it from its registration record (send_line_win32.h):
// record.Next, record.Handler, the line, the result.
struct SendFrame {
  void *words[HALVEDO_SEND_FRAME_SIZE / sizeof(void *)] = {};
  void *&line() { return words[2]; }
};
EXCEPTION_DISPOSITION call_unwind_handler(DWORD flags, SendFrame &frame) {
  EXCEPTION_RECORD exception{};
  exception.ExceptionCode = RECORDER_FAILURE_CODE;
  exception.ExceptionFlags = flags;
  return halvedo_release_line_on_seh_unwind(&exception, frame.words, nullptr, nullptr);
}
// A pure SEH unwind skips the frame whose handler raised (a collided unwind): the record is
// unwound again only when the DWARF personality released the line and left it on the chain.
constexpr DWORD kUnwindAgain = EXCEPTION_UNWINDING;
#  endif

// Every word of the frame but the line's as it was: null.
void expect_only_the_line_touched(SendFrame &frame, const char *pass) {
  for (void *&word : frame.words) {
    if (&word != &frame.line()) {
      EXPECT_EQ(word, nullptr) << pass << ": a word beside the line changed";
    }
  }
}

// Called directly with each pass's flags, on a frame laid out as halvedo_send_line lays out its
// own: the line released and its place cleared in the unwinds only, and the exception always
// passed on.
TEST(UnwindHandler, ReleasesTheLineInTheUnwindAndTheExitUnwindOnly) {
  for (const UnwindPass &pass : kUnwindPasses) {
    SendFrame frame;
    LineMemory::reset();
    char *const line = halvedo::allocate_line(163);
    frame.line() = line;
    EXPECT_EQ(call_unwind_handler(pass.flags, frame), ExceptionContinueSearch) << pass.name;
    EXPECT_EQ(LineMemory::releases, pass.releases ? 1 : 0) << pass.name;
    if (pass.releases) {
      EXPECT_EQ(LineMemory::last_released, line) << pass.name << ": released something else";
      EXPECT_EQ(frame.line(), nullptr) << pass.name << ": the line's place was not cleared";
    } else {
      EXPECT_EQ(frame.line(), line) << pass.name << ": the line's place changed";
      halvedo_release_line(line);
    }
    expect_only_the_line_touched(frame, pass.name);
  }
}

// A release that raises leaves the line released once: a second pass of the unwind over the
// frame finds nothing left to release.
TEST(UnwindHandler, ReleasesTheLineOnceWhenItsReleaseRaises) {
  SendFrame frame;
  LineMemory::reset();
  char *const line = halvedo::allocate_line(163);
  frame.line() = line;
  LineMemory::release_raises = kReleaseFailureCode;
  const Outcome outcome = call_catching([&] {
    return static_cast<std::int32_t>(call_unwind_handler(EXCEPTION_UNWINDING, frame));
  });
  EXPECT_FALSE(outcome.returned) << "the release's exception did not come out";
  EXPECT_EQ(outcome.failure.rfind("exception 0xE0DEAD01", 0), 0u) << outcome.failure;
  EXPECT_EQ(LineMemory::releases, 1);
  EXPECT_EQ(call_unwind_handler(kUnwindAgain, frame), ExceptionContinueSearch);
  EXPECT_EQ(LineMemory::releases, 1) << "the line was released again";
  EXPECT_EQ(LineMemory::last_released, line);
  EXPECT_EQ(frame.line(), nullptr);
}

// The same through halvedo_send_line's own frame, as a host's SEH frame unwinds it: com_send
// raises, and the line's release in the unwind raises too. On 64-bit the unwind of the
// release's exception collides with the first and calls the frame's handler again; on 32-bit
// it skips the frame.
TEST(UnwindHandler, ReleasesTheLineOnceWhenComSendAndTheReleaseRaise) {
  recorder_reset(0);
  recorder_raise(1);
  LineMemory::reset();
  LineMemory::release_raises = kReleaseFailureCode;
  const Outcome outcome = call_catching([] { return halvedo::send_text("abc"); });
  recorder_reset(0);
  EXPECT_FALSE(outcome.returned) << "returned " << outcome.result;
  EXPECT_EQ(outcome.failure.rfind("exception 0xE0DEAD01", 0), 0u) << outcome.failure;
  EXPECT_EQ(LineMemory::allocations, 1);
  EXPECT_EQ(LineMemory::releases, 1) << "the line was released again";
  EXPECT_EQ(LineMemory::last_released, LineMemory::last_allocated);
}

// com_send returns, and the line's release raises: its exception passes halvedo_send_line's
// frame, whose place for the line was cleared before the release, so that nothing is released
// again while it unwinds.
TEST(UnwindHandler, ReleasesTheLineOnceWhenItsReleaseRaisesAfterComSendReturned) {
  recorder_reset(7);
  LineMemory::reset();
  LineMemory::release_raises = kReleaseFailureCode;
  const Outcome outcome = call_catching([] { return halvedo::send_text("abc"); });
  const std::size_t calls = recorder_calls();
  recorder_reset(0);
  EXPECT_FALSE(outcome.returned) << "returned " << outcome.result;
  EXPECT_EQ(outcome.failure.rfind("exception 0xE0DEAD01", 0), 0u) << outcome.failure;
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(LineMemory::allocations, 1);
  EXPECT_EQ(LineMemory::releases, 1) << "the line was released again";
  EXPECT_EQ(LineMemory::last_released, LineMemory::last_allocated);
}

#  ifdef _WIN64
constexpr DWORD kEndedInTheExitUnwind = 0xE0E0E0E1;  // the thread's exit code, set by its frame

// A thread that sends a line from inside the frame it started with, which ends the thread when
// an exit unwind reaches it.
DWORD WINAPI send_in_a_thread(void *) {
  std::int32_t result = 0;
  EXCEPTION_RECORD caught{};
  call_with_seh_frame([](void *) { return halvedo::send_text("abc"); }, nullptr, &result, &caught);
  return 1;  // returned: no exit unwind reached the frame
}

// com_send ends in an exit unwind (RtlUnwindEx with no target frame): halvedo_send_line's frame
// is unwound with EXCEPTION_EXIT_UNWIND, and its handler releases the line, once.
TEST(UnwindHandler, ReleasesTheLineOnceInAnExitUnwind) {
  recorder_reset(0);
  recorder_raise(RECORDER_EXIT_UNWIND);
  LineMemory::reset();
  seh_frame_exit_unwind_code = kEndedInTheExitUnwind;
  const HANDLE thread = CreateThread(nullptr, 0, send_in_a_thread, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  seh_frame_exit_unwind_code = 0;
  const std::size_t calls = recorder_calls();
  recorder_reset(0);
  EXPECT_EQ(code, kEndedInTheExitUnwind) << std::hex << "the thread's exit code 0x" << code;
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(LineMemory::allocations, 1);
  EXPECT_EQ(LineMemory::releases, 1);
  EXPECT_EQ(LineMemory::last_released, LineMemory::last_allocated);
}
#  endif
#endif

#if defined(_WIN32) && !defined(_WIN64)
// The stack at the call of com_send as the personality routine finds it from the context's
// CFA: com_send's two arguments, then halvedo_send_line's frame. Its registration record is put
// at the head of the thread's SEH chain, naming the library's SEH handler, as the frame does.
struct CallStack {
  std::uintptr_t cfa;  // the context the stand-in unwinder reads
  void *arguments[HALVEDO_SEND_FRAME_ABOVE_CALL / sizeof(void *)] = {};
  SendFrame frame;
  EXCEPTION_REGISTRATION_RECORD *record() {
    return reinterpret_cast<EXCEPTION_REGISTRATION_RECORD *>(frame.words);
  }
  CallStack() : cfa(reinterpret_cast<std::uintptr_t>(arguments)) {
    frame.words[0] = seh_chain_head();
    frame.words[1] = reinterpret_cast<void *>(halvedo_release_line_on_seh_unwind);
    set_seh_chain_head(record());
  }
  int personality(int actions) {
    return stand_in_unwinder_call(halvedo_release_line_on_dwarf_unwind, 1, actions, &cfa);
  }
};

struct PersonalityPhase {
  const char *name;
  int actions;
  bool releases;
};
constexpr PersonalityPhase kPersonalityPhases[] = {
    {"the search phase", _UA_SEARCH_PHASE, false},
    {"the cleanup phase", _UA_CLEANUP_PHASE, true},
    {"a forced unwind", _UA_CLEANUP_PHASE | _UA_FORCE_UNWIND, true},
};

// Called directly in each phase, from a stand-in unwinder: the line released and its record
// taken off the chain in the cleanups only, and the unwind always continued.
TEST(DwarfPersonality, ReleasesTheLineAndTakesItsRecordOffTheChainInTheCleanupOnly) {
  for (const PersonalityPhase &phase : kPersonalityPhases) {
    EXCEPTION_REGISTRATION_RECORD *const head_before = seh_chain_head();
    CallStack stack;
    LineMemory::reset();
    char *const line = halvedo::allocate_line(163);
    stack.frame.line() = line;
    const int reason = stack.personality(phase.actions);
    EXCEPTION_REGISTRATION_RECORD *const head_after = seh_chain_head();
    set_seh_chain_head(head_before);
    EXPECT_EQ(reason, _URC_CONTINUE_UNWIND) << phase.name;
    EXPECT_EQ(LineMemory::releases, phase.releases ? 1 : 0) << phase.name;
    if (phase.releases) {
      EXPECT_EQ(LineMemory::last_released, line) << phase.name << ": released something else";
      EXPECT_EQ(stack.frame.line(), nullptr) << phase.name << ": the line's place was not cleared";
      EXPECT_EQ(head_after, head_before) << phase.name << ": the record was left on the chain";
    } else {
      EXPECT_EQ(stack.frame.line(), line) << phase.name << ": the line's place changed";
      EXPECT_EQ(head_after, stack.record()) << phase.name << ": the record left the chain";
      halvedo_release_line(line);
    }
    EXPECT_EQ(stack.frame.words[0], head_before) << phase.name;
    EXPECT_EQ(stack.frame.words[3], nullptr) << phase.name << ": the result's place changed";
  }
}

// A release that raises in the cleanup leaves the record on the chain: the unwind of that
// exception then passes it, and its SEH handler must find nothing left to release.
TEST(DwarfPersonality, ReleasesTheLineOnceWhenItsReleaseRaises) {
  LineMemory::reset();
  char *const line = halvedo::allocate_line(163);
  LineMemory::release_raises = kReleaseFailureCode;
  const Outcome outcome = call_catching([&] {
    CallStack stack;  // below the catching frame, as the chain's order wants
    stack.frame.line() = line;
    return static_cast<std::int32_t>(stack.personality(_UA_CLEANUP_PHASE));
  });
  EXPECT_FALSE(outcome.returned) << "the release's exception did not come out";
  EXPECT_EQ(outcome.failure.rfind("exception 0xE0DEAD01", 0), 0u) << outcome.failure;
  EXPECT_EQ(LineMemory::releases, 1) << "the line was released again";
  EXPECT_EQ(LineMemory::last_released, line);
}
#endif

}  // namespace
