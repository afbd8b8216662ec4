#include "platform_failure_windows.h"

extern "C" void seh_frame_caught();

DWORD seh_frame_resumes_code = 0;  // declared extern "C" in the header
DWORD seh_frame_exit_unwind_code = 0;

extern "C" EXCEPTION_DISPOSITION seh_catch_exception(EXCEPTION_RECORD *exception,
                                                     void *establisher_frame, CONTEXT *context,
                                                     DISPATCHER_CONTEXT *dispatcher) {
  if ((exception->ExceptionFlags & EXCEPTION_EXIT_UNWIND) && seh_frame_exit_unwind_code != 0)
    ExitThread(seh_frame_exit_unwind_code);
  if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
    return ExceptionContinueSearch;
  if (seh_frame_resumes_code != 0 && exception->ExceptionCode == seh_frame_resumes_code &&
      !(exception->ExceptionFlags & EXCEPTION_NONCONTINUABLE))
    return ExceptionContinueExecution;
  auto **caught = reinterpret_cast<EXCEPTION_RECORD **>(static_cast<char *>(establisher_frame) + 40);
  **caught = *exception;
  RtlUnwindEx(establisher_frame, reinterpret_cast<void *>(seh_frame_caught), exception, nullptr,
              context, dispatcher->HistoryTable);
  return ExceptionContinueSearch;  // not reached: RtlUnwindEx resumes at seh_frame_caught
}
