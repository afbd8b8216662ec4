// i686: the classic frame-based handler. The record goes at the head of NT_TIB.ExceptionList;
// when an exception reaches it, RtlUnwind runs the unwind handlers of the frames below (the
// library's among them) and a longjmp resumes here, as a C compiler's __except does.
#include "platform_failure_windows.h"

DWORD seh_frame_resumes_code = 0;  // declared extern "C" in the header

namespace {

struct CatchFrame {
  EXCEPTION_REGISTRATION_RECORD record;  // first: the dispatcher passes its address
  void *resume[5];                       // __builtin_setjmp's buffer
  EXCEPTION_RECORD *caught;
};

EXCEPTION_DISPOSITION NTAPI catch_exception(EXCEPTION_RECORD *exception, void *frame, CONTEXT *,
                                            void *) {
  if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
    return ExceptionContinueSearch;
  if (seh_frame_resumes_code != 0 && exception->ExceptionCode == seh_frame_resumes_code &&
      !(exception->ExceptionFlags & EXCEPTION_NONCONTINUABLE))
    return ExceptionContinueExecution;
  auto *catch_frame = static_cast<CatchFrame *>(frame);
  *catch_frame->caught = *exception;
  RtlUnwind(frame, nullptr, exception, nullptr);
  __builtin_longjmp(catch_frame->resume, 1);
}

}  // namespace

extern "C" __attribute__((noinline)) bool call_with_seh_frame(HostCall call, void *context,
                                                   std::int32_t *result, EXCEPTION_RECORD *caught) {
  CatchFrame frame{};
  frame.caught = caught;
  frame.record.Handler = catch_exception;
  frame.record.Next = seh_chain_head();
  if (__builtin_setjmp(frame.resume) != 0) {
    set_seh_chain_head(frame.record.Next);  // RtlUnwind left this frame at the head
    return false;
  }
  set_seh_chain_head(&frame.record);
  *result = call(context);
  set_seh_chain_head(frame.record.Next);
  return true;
}
