// The library's one export.
#include "halvedo.h"

#include <cstdlib>

#include "line_sender.h"

extern "C" HALVEDO_API std::int32_t HALVEDO_CALL ComSend_Str(const char *text) {
  return halvedo::send_text(text, std::malloc);
}
