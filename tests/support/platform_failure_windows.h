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
