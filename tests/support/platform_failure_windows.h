// The host's own SEH frame, one per Windows architecture.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform_failure.h"

// Calls call(context) inside an SEH frame of the caller's. True with *result when it returns;
// false with the exception's record when an exception reached the frame, after unwinding to it.
extern "C" bool call_with_seh_frame(HostCall call, void *context, std::int32_t *result,
                                    EXCEPTION_RECORD *caught);

std::string describe_exception(const EXCEPTION_RECORD &exception);

// While not 0, the frame's handler resumes a continuable exception with this code where it is
// raised (EXCEPTION_CONTINUE_EXECUTION, as a host's __except filter may), instead of catching it.
extern "C" DWORD seh_frame_resumes_code;

#ifdef _WIN64
// While not 0, the frame's handler ends the thread with this exit code when an exit unwind
// reaches it (what else could stop one), after the frames below it were unwound.
extern "C" DWORD seh_frame_exit_unwind_code;
#endif

#ifndef _WIN64
// The head of the thread's SEH chain: NT_TIB.ExceptionList, at fs:0 on 32-bit Windows.
inline EXCEPTION_REGISTRATION_RECORD *seh_chain_head() {
  EXCEPTION_REGISTRATION_RECORD *head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}
inline void set_seh_chain_head(EXCEPTION_REGISTRATION_RECORD *head) {
  asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}
#else
// Table-based: there is no chain to leave a record on.
inline EXCEPTION_REGISTRATION_RECORD *seh_chain_head() { return nullptr; }
#endif
