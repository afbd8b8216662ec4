// A C++ host as MinGW's g++ builds one by default (the compiler's shared run times beside it),
// beside an api_com.dll built the same way whose com_send throws: the exception reaches the
// host's catch as the same object, the library's line released and (32-bit) the SEH chain's head
// as it was before the call; on several threads at once too, and through a copy of the library
// that the host loads and unloads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cxx_exceptions/throwing_api_com.h"
#include "halvedo.h"
#include "support/checked_call.h"
#include "support/memory_use.h"
#include "support/platform_failure_windows.h"
#include "support/threads.h"

namespace {

// One call whose com_send throws; true when it reached this catch as it should.
bool throwing_call(const std::string &text, int call) {
  const auto expected_count = static_cast<std::int32_t>(text.size() + 162);
  EXCEPTION_REGISTRATION_RECORD *const chain_before = seh_chain_head();
  try {
    const std::int32_t result = ComSend_Str(text.c_str());
    ADD_FAILURE() << "call " << call << " returned " << result << " instead of throwing";
    return false;
  } catch (const PortFailure &failure) {
    EXPECT_EQ(&failure, throwing_api_com_last_thrown())
        << "call " << call << ": caught a copy, not the object com_send threw";
    EXPECT_EQ(failure.count, expected_count) << "call " << call;
    EXPECT_EQ(failure.code, kPortFailureCode) << "call " << call;
  }
  EXPECT_EQ(seh_chain_head(), chain_before)
      << "call " << call << ": the SEH chain's head (fs:0) changed: a record was left on it";
  return !testing::Test::HasFailure();
}

TEST(CxxExceptionFromComSend, ReachesTheHostsCatchWithTheLineReleasedThenAPlainCallWorks) {
  const std::string text(64 * 1024, 'x');  // each line 64 KiB: a leak shows at once
  throwing_api_com_set(1, 0);
  EXPECT_TRUE(memory_stays_flat("throwing 64 KiB calls", 20, 1000, 2 * 1024 * 1024,
                                [&](int call) { ASSERT_TRUE(throwing_call(text, call)); }));

  throwing_api_com_set(0, 4321);
  EXPECT_EQ(call_and_check(ComSend_Str, "abc"), 4321);
  EXPECT_EQ(throwing_api_com_last_count(), 165);
  EXPECT_TRUE(throwing_api_com_last_was_a_line());
}

// Each thread's calls at once: the exception reaches that thread's catch, with that thread's own
// chain's head as it was, and no line is left behind.
TEST(CxxExceptionFromComSend, ReachesEachThreadsOwnCatchWhenThreadsThrowAtOnce) {
  constexpr int kThreads = 4, kCallsEach = 50;
  throwing_api_com_set(1, 0);
  const auto round = [&](int) {
    std::vector<std::string> problems(kThreads);
    run_on_threads(kThreads, [&](int thread) {
      const std::string text(64 * 1024 + thread, 't');  // each thread's own count
      const auto expected_count = static_cast<std::int32_t>(text.size() + 162);
      for (int call = 0; call < kCallsEach && problems[thread].empty(); ++call) {
        EXCEPTION_REGISTRATION_RECORD *const chain_before = seh_chain_head();
        std::int32_t caught_count = -1;
        try {
          ComSend_Str(text.c_str());
        } catch (const PortFailure &failure) {
          caught_count = failure.count;
        }
        if (caught_count != expected_count)
          problems[thread] = "call " + std::to_string(call) + ": caught count " +
                             std::to_string(caught_count) + ", expected " +
                             std::to_string(expected_count);
        else if (seh_chain_head() != chain_before)
          problems[thread] = "call " + std::to_string(call) + ": the SEH chain's head changed";
      }
    });
    for (int thread = 0; thread < kThreads; ++thread)
      ASSERT_EQ(problems[thread], "") << "thread " << thread;
  };
  EXPECT_TRUE(memory_stays_flat("rounds of 4 threads each throwing 50 64 KiB calls", 2, 10,
                                2 * 1024 * 1024, round));
}

// The line stays the library's until its own frame is unwound: a destructor in com_send's
// frame, run by the same unwind before it reaches the library's, reads the line whole. (4 MiB:
// a block that large goes back to the system when it is released, so a line released early,
// in the search for a handler, is no longer there to read.) On 64-bit the library's handler is
// registered for the unwind alone (@unwind in send_line_win64.S), so the search never calls it:
// there this guards that registration, not the handler's check of the flags (which
// line_sender_test calls it with directly).
TEST(CxxExceptionFromComSend, LeavesTheLineWholeUntilTheLibrarysFrameIsUnwound) {
  throwing_api_com_set(1, 0);
  ASSERT_TRUE(throwing_call(std::string(4 * 1024 * 1024, 'u'), 0));
  EXPECT_EQ(throwing_api_com_unwind_saw_the_line(), 1)
      << "1: the line as com_send was given it; 0: released or changed before com_send's frame "
         "was unwound; -1: com_send's frame was not unwound";
}

[[noreturn]] __attribute__((noinline)) void throw_a_port_failure_of_the_hosts_own() {
  throw PortFailure{-7, kPortFailureCode};
}

#ifndef _WIN64
struct DwarfEhBases {
  void *tbase, *dbase, *func;
};
// The unwind data that libgcc_s_dw2-1.dll has registered for `pc`, or null.
const void *registered_unwind_data(void *pc) {
  using FindFde = const void *(*)(void *, DwarfEhBases *);
  static const auto find_fde = reinterpret_cast<FindFde>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleA("libgcc_s_dw2-1.dll"), "_Unwind_Find_FDE")));
  DwarfEhBases bases{};
  return find_fde != nullptr ? find_fde(pc, &bases) : nullptr;
}
#endif

// A host that loads the library at run time and unloads it again: each time a throw passes it,
// and after it is gone a throw of the host's own still reaches its catch. On 32-bit the
// library's unwind data is registered with libgcc_s_dw2-1.dll while it is loaded and taken back
// when it unloads: a registration left behind points at the unmapped pages, where the lookup
// after the unload faults. (This host imports Halvedo.dll itself, so it cycles a copy of another
// name.)
TEST(CxxExceptionFromComSend, PassesALibraryLoadedAndUnloadedAtRunTimeWhichLeavesNoRegistration) {
  const char *const copy = "Halvedo_copy.dll";
  throwing_api_com_set(1, 0);
  for (int cycle = 0; cycle < 100; ++cycle) {
    HMODULE library = LoadLibraryA(copy);
    ASSERT_NE(library, nullptr) << copy << ": error " << GetLastError();
    const auto send = reinterpret_cast<ComSend_Str_fn>(
        reinterpret_cast<void *>(GetProcAddress(library, "ComSend_Str")));
    ASSERT_NE(send, nullptr);
#ifndef _WIN64
    void *const in_the_library = reinterpret_cast<char *>(send) + 1;
    ASSERT_NE(registered_unwind_data(in_the_library), nullptr)
        << "cycle " << cycle << ": no unwind data registered for the loaded library";
#endif
    std::int32_t caught_count = -1;
    try {
      send("abc");
    } catch (const PortFailure &failure) {
      caught_count = failure.count;
    }
    EXPECT_EQ(caught_count, 165) << "cycle " << cycle;
    ASSERT_TRUE(FreeLibrary(library));
    ASSERT_EQ(GetModuleHandleA(copy), nullptr) << "cycle " << cycle << ": still loaded";
#ifndef _WIN64
    ASSERT_EQ(registered_unwind_data(in_the_library), nullptr)
        << "cycle " << cycle << ": the unloaded library's unwind data is still registered";
#endif
  }
  std::int32_t caught_count = 0;
  try {
    throw_a_port_failure_of_the_hosts_own();
  } catch (const PortFailure &failure) {
    caught_count = failure.count;
  }
  EXPECT_EQ(caught_count, -7);
}

}  // namespace
