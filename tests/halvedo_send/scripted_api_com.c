/* An api_com whose com_send returns the result a line asks for: the text "result N" gets N,
 * any other line its count, as the reference one does. So halvedo-send can be shown every
 * result, those the reference library cannot be made to give (-1, 0) included. The text
 * "exit N" ends the program with exit(N), as a library may on a fault of its own. */
#define API_COM_BUILDING
#include <stdlib.h>
#include <string.h>

#include "api_com.h"

int32_t API_COM_CALL com_send(const char *buf, int32_t count) {
  static const char ask[] = "\r\nresult ";
  static const char end[] = "\r\nexit ";
  if (buf != NULL && count > (int32_t)sizeof ask && memcmp(buf, ask, sizeof ask - 1) == 0)
    return (int32_t)strtol(buf + sizeof ask - 1, NULL, 10);
  if (buf != NULL && count > (int32_t)sizeof end && memcmp(buf, end, sizeof end - 1) == 0)
    exit((int)strtol(buf + sizeof end - 1, NULL, 10));
  return count;
}
