/* A stand-in for the DWARF unwinder (libgcc_s_dw2-1.dll) as the library's personality routine
 * meets it: the routine is called from inside this DLL, asks the module it returns to for
 * _Unwind_GetCFA, and is answered with what the context points at. */
#include <stdint.h>

struct _Unwind_Context;
typedef int (*Personality)(int version, int actions, uint64_t exception_class, void *exception,
                           struct _Unwind_Context *context);

__declspec(dllexport) uintptr_t _Unwind_GetCFA(struct _Unwind_Context *context) {
  return *(const uintptr_t *)context;
}

static volatile int calls;

__declspec(dllexport) int stand_in_unwinder_call(Personality personality, int version, int actions,
                                                 uintptr_t *cfa) {
  const int reason = personality(version, actions, 0, 0, (struct _Unwind_Context *)cfa);
  ++calls; /* after the call: no tail call, so the routine returns into this DLL */
  return reason;
}
