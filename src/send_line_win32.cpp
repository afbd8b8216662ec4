// The two unwind handlers of halvedo_send_line's frame (send_line_win32.S). Each releases the
// line once, when a failure raised inside com_send unwinds past, and never handles the failure:
// it goes on to the host as it came.
//
// The SEH handler is judged by the image that holds it, this one: Halvedo.dll has no SafeSEH
// table and is not marked NO_SEH, so the dispatcher accepts any handler in it, whatever the
// host's own image says; and the record is on this thread's stack, in stack order, so a chain
// checked by SEHOP stays valid.
#include <windows.h>

#include <unwind.h>

#include <cstdint>
#include <type_traits>

#include "line_sender.h"
#include "send_line_win32.h"

namespace {

struct SendFrame {
  EXCEPTION_REGISTRATION_RECORD record;  // first: the dispatcher passes its address as the frame
  char *line;
  std::int32_t result;
};
static_assert(sizeof(SendFrame) == HALVEDO_SEND_FRAME_SIZE);

// The line is taken out of the frame before it is released, so that a release that raises
// leaves nothing to release again. A pure SEH unwind does not come back: the unwind of the
// release's exception collides with this one and skips the frame. But a release by the DWARF
// personality leaves the frame's SEH record on the chain, and that unwind then calls the SEH
// handler on it.
void release(SendFrame *frame) {
  char *const line = frame->line;
  frame->line = nullptr;
  halvedo_release_line(line);
}

void set_chain_head(EXCEPTION_REGISTRATION_RECORD *head) {  // NT_TIB.ExceptionList, at fs:0
  asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

}  // namespace

extern "C" EXCEPTION_DISPOSITION NTAPI halvedo_release_line_on_seh_unwind(
    EXCEPTION_RECORD *exception, void *frame, CONTEXT *, void *) {
  if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
    release(static_cast<SendFrame *>(frame));
  return ExceptionContinueSearch;
}
// The record's handler, as the dispatcher calls it (stdcall: _halvedo_release_line_on_seh_unwind@16).
static_assert(std::is_same_v<decltype(&halvedo_release_line_on_seh_unwind), PEXCEPTION_ROUTINE>);

// Called by the DWARF unwinder that is unwinding through the frame, once in its search for a
// handler and once while it unwinds. The context is that unwinder's own, so the stack pointer at
// the call of com_send (the context's CFA) is asked of the same unwinder, found as the module
// this call returns to.
extern "C" _Unwind_Reason_Code halvedo_release_line_on_dwarf_unwind(int version,
                                                                    _Unwind_Action actions,
                                                                    _Unwind_Exception_Class,
                                                                    _Unwind_Exception *,
                                                                    _Unwind_Context *context) {
  if (version != 1 || (actions & _UA_CLEANUP_PHASE) == 0) return _URC_CONTINUE_UNWIND;
  HMODULE unwinder = nullptr;
  FARPROC get_cfa = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(__builtin_return_address(0)), &unwinder))
    get_cfa = GetProcAddress(unwinder, "_Unwind_GetCFA");
  if (get_cfa == nullptr) return _URC_FATAL_PHASE2_ERROR;  // the unwinder then aborts
  const _Unwind_Word call_sp =
      reinterpret_cast<_Unwind_Word (*)(_Unwind_Context *)>(reinterpret_cast<void *>(get_cfa))(context);
  auto *frame = reinterpret_cast<SendFrame *>(call_sp + HALVEDO_SEND_FRAME_ABOVE_CALL);
  release(frame);
  set_chain_head(frame->record.Next);  // as it was before the call
  return _URC_CONTINUE_UNWIND;
}
