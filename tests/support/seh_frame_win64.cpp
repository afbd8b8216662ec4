#include "platform_failure_windows.h"

extern "C" void seh_frame_caught();

extern "C" EXCEPTION_DISPOSITION seh_catch_exception(EXCEPTION_RECORD *exception,
                                                     void *establisher_frame, CONTEXT *context,
                                                     DISPATCHER_CONTEXT *dispatcher) {
  if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
    return ExceptionContinueSearch;
  auto **caught = reinterpret_cast<EXCEPTION_RECORD **>(static_cast<char *>(establisher_frame) + 40);
  **caught = *exception;
  RtlUnwindEx(establisher_frame, reinterpret_cast<void *>(seh_frame_caught), exception, nullptr,
              context, dispatcher->HistoryTable);
  return ExceptionContinueSearch;  // not reached: RtlUnwindEx resumes at seh_frame_caught
}
