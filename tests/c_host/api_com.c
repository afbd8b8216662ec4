/* The C host's own communications library. */
#define API_COM_BUILDING
#include <string.h>

#include "api_com.h"

#ifdef _WIN32
#  define C_HOST_EXPORT __declspec(dllexport)
#else
#  define C_HOST_EXPORT __attribute__((visibility("default")))
#endif

static int32_t last_count;
static char last_line[512];

int32_t API_COM_CALL com_send(const char *buf, int32_t count) {
  last_count = count;
  /* Count 165 copies 166 bytes, so the terminator can be compared too; from 511 up, 511 are copied
     and the last byte stays zero. */
  memcpy(last_line, buf, count < 511 ? (size_t)count + 1 : 511);
  /* The host's check expects this same value back through ComSend_Str. */
  return -7;
}

C_HOST_EXPORT const char *c_host_last_line(int32_t *count) {
  *count = last_count;
  return last_line;
}
