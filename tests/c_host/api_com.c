/* The C host's own communications library. */
#include <string.h>

#include "api_com.h"

int32_t c_host_count;
char c_host_bytes[512];

int32_t com_send(const char *buf, int32_t count) {
  c_host_count = count;
  memcpy(c_host_bytes, buf, count < 511 ? (size_t)count + 1 : 511);
  return -7;
}
