/*
 * Link-time stand-in for libapi_com.so: it gives libHalvedo.so a DT_NEEDED entry and a com_send
 * to bind against. It is built into a folder of its own, never installed, and no run path
 * leads to it; at load time the host's libapi_com.so supplies com_send.
 */
#include <stdlib.h>

#include "api_com.h"

int32_t com_send(const char *buf, int32_t count) {
  (void)buf;
  (void)count;
  abort(); /* reached only if this stand-in is loaded by mistake */
}
