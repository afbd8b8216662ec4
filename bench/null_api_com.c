/* A com_send that does nothing with the line, so the benchmark measures the line sender. */
#include "api_com.h"

int32_t com_send(const char *buf, int32_t count) {
  __asm__ __volatile__("" : : "r"(buf) : "memory"); /* the bytes count as used */
  return count;
}
