// The unwind handler named by halvedo_send_line's unwind data (send_line_win64.S).
#include <windows.h>

#include "line_sender.h"
#include "send_line_win64.h"

extern "C" EXCEPTION_DISPOSITION halvedo_release_line_on_unwind(EXCEPTION_RECORD *exception,
                                                                void *establisher_frame,
                                                                CONTEXT *, void *) {
  if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
    auto **slot = reinterpret_cast<char **>(static_cast<char *>(establisher_frame) + HALVEDO_LINE_SLOT);
    // Taken out before it is released (null once com_send has returned): an unwind that
    // collides with a release that raised calls this handler again.
    char *const line = *slot;
    *slot = nullptr;
    halvedo_release_line(line);
  }
  return ExceptionContinueSearch;
}
