// A test program that fails the way the harness must catch: a crash after another thread has
// run (which Wine's automatic debugger would turn into exit status 0), and an end with status 0
// before GoogleTest's summary.
#include <gtest/gtest.h>
#include <windows.h>

namespace {

DWORD WINAPI do_nothing(void *) { return 0; }

TEST(Crash, AfterStartingAThread) {
  HANDLE thread = CreateThread(nullptr, 0, do_nothing, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  SetErrorMode(SEM_NOGPFAULTERRORBOX);
  *static_cast<volatile int *>(nullptr) = 1;
}

TEST(End, WithStatusZeroBeforeTheSummary) { ExitProcess(0); }

}  // namespace
