// 32-bit Windows: SEH is frame-based. A registration record on this stack, linked at the head of
// the thread's chain (NT_TIB.ExceptionList) for the length of the com_send call, releases the
// line when an exception raised inside com_send unwinds past it. The record is stack-resident and
// in stack order, and the handler lives in this image, so SafeSEH-less and SEHOP hosts accept it.
#include <windows.h>

#include "api_com.h"
#include "line_sender.h"
#include "platform.h"

namespace {

struct LineFrame {
  EXCEPTION_REGISTRATION_RECORD record;  // first: the dispatcher passes its address as the frame
  char *line;
};

EXCEPTION_DISPOSITION NTAPI release_line_on_unwind(EXCEPTION_RECORD *exception, void *frame,
                                                   CONTEXT *, void *) {
  if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
    auto *line_frame = static_cast<LineFrame *>(frame);
    halvedo_release_line(line_frame->line);
    line_frame->line = nullptr;
  }
  return ExceptionContinueSearch;  // never handles: the failure goes on to the host
}

}  // namespace

extern "C" std::int32_t halvedo_send_line(char *line, std::int32_t count) {
  volatile NT_TIB *tib = reinterpret_cast<NT_TIB *>(NtCurrentTeb());
  LineFrame frame{{tib->ExceptionList, release_line_on_unwind}, line};
  tib->ExceptionList = &frame.record;
  const std::int32_t result = com_send(line, count);
  tib->ExceptionList = frame.record.Next;
  halvedo_release_line(line);
  return result;
}
