// Windows: failures are structured exceptions, which a host of any language can catch. Out of
// memory is raised the way HeapAlloc raises it with HEAP_GENERATE_EXCEPTIONS.
#include <windows.h>

#include "platform.h"

namespace halvedo {

void raise_out_of_memory() {
  RaiseException(static_cast<DWORD>(STATUS_NO_MEMORY), EXCEPTION_NONCONTINUABLE, 0, nullptr);
  // A handler cannot resume a non-continuable exception, so RaiseException does not return.
  __builtin_unreachable();
}

}  // namespace halvedo
