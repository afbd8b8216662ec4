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
