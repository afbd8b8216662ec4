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

// The head of the thread's handler chain: NT_TIB.ExceptionList, at fs:0.
EXCEPTION_REGISTRATION_RECORD *chain_head() {
  EXCEPTION_REGISTRATION_RECORD *head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void set_chain_head(EXCEPTION_REGISTRATION_RECORD *head) {
  asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// Calls com_send(line, count) whichever convention api_com.dll was built with: both push the
// same two arguments in the same order, but a stdcall callee removes them and a cdecl one leaves
// them to the caller. The stack pointer is saved in a register that both preserve and restored
// from it, instead of being assumed.
std::int32_t call_com_send(char *line, std::int32_t count) {
  std::int32_t result;
  asm volatile(
      "movl %%esp, %%esi\n\t"
      "pushl %[count]\n\t"
      "pushl %[line]\n\t"
      "call *%[send]\n\t"
      "movl %%esi, %%esp"
      : "=a"(result)
      : [line] "r"(line), [count] "r"(count), [send] "r"(&com_send)
      : "ecx", "edx", "esi", "memory", "cc");
  return result;
}

}  // namespace

extern "C" std::int32_t halvedo_send_line(char *line, std::int32_t count) {
  LineFrame frame{{chain_head(), release_line_on_unwind}, line};
  set_chain_head(&frame.record);
  const std::int32_t result = call_com_send(line, count);
  set_chain_head(frame.record.Next);
  halvedo_release_line(line);
  return result;
}
