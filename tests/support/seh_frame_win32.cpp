// i686: the classic frame-based handler. The record goes at the head of NT_TIB.ExceptionList;
// when an exception reaches it, RtlUnwind runs the unwind handlers of the frames below (the
// library's among them) and a longjmp resumes here, as a C compiler's __except does.
#include "platform_failure_windows.h"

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
  auto *catch_frame = static_cast<CatchFrame *>(frame);
  *catch_frame->caught = *exception;
  RtlUnwind(frame, nullptr, exception, nullptr);
  __builtin_longjmp(catch_frame->resume, 1);
}

}  // namespace

extern "C" __attribute__((noinline)) bool call_with_seh_frame(HostCall call, void *context,
                                                   std::int32_t *result, EXCEPTION_RECORD *caught) {
  volatile NT_TIB *tib = reinterpret_cast<NT_TIB *>(NtCurrentTeb());
  CatchFrame frame{};
  frame.caught = caught;
  frame.record.Handler = catch_exception;
  frame.record.Next = tib->ExceptionList;
  if (__builtin_setjmp(frame.resume) != 0) {
    tib->ExceptionList = frame.record.Next;  // RtlUnwind left this frame at the head
    return false;
  }
  tib->ExceptionList = &frame.record;
  *result = call(context);
  tib->ExceptionList = frame.record.Next;
  return true;
}
