/* An api_com of a device whose reason for a failure holds raw control bytes: the device's own
 * words, which nobody escaped, as the reference api_com escapes what it quotes. Its com_send
 * fails every line with API_COM_ERROR_WRITE, and api_com_last_error (as api_com_reference.h
 * declares it) gives ESC [31m, CR, LF, TAB, 0x01, 0x1f, DEL, a space, an e-acute (on Windows
 * in the ANSI code page, as a reason is there) and plain words: so what halvedo-send shows of
 * them is its own escaping alone. */
#define API_COM_BUILDING
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "api_com_reference.h"

int32_t API_COM_CALL com_send(const char *buf, int32_t count) {
  (void)buf;
  (void)count;
  return API_COM_ERROR_WRITE;
}

int32_t API_COM_CALL api_com_last_error(char *text, int32_t size) {
  char reason[64] = "\x1b[31mjam\r\n\t\x01\x1f\x7f ";
  size_t length = strlen(reason);
#ifdef _WIN32
  length += (size_t)WideCharToMultiByte(CP_ACP, 0, L"\u00e9", 1, reason + length, 8, NULL, NULL);
#else
  memcpy(reason + length, "\xc3\xa9", 2);
  length += 2;
#endif
  memcpy(reason + length, " at tray 2", sizeof " at tray 2");
  length += sizeof " at tray 2" - 1;
  if (size < 0 || (text == NULL && size > 0)) return API_COM_ERROR_ARGUMENT;
  if (size > 0) {
    const size_t copied = length < (size_t)size - 1 ? length : (size_t)size - 1;
    memcpy(text, reason, copied);
    text[copied] = '\0';
  }
  return (int32_t)length;
}
