/*
 * api_com: the communications library that Halvedo hands each framed line to.
 *
 * com_send receives `count` bytes at `buf` (the byte after them is a NUL)
 * and returns a 32-bit result that Halvedo passes to its host unchanged.
 * The buffer is released as soon as com_send returns: it must not keep it.
 *
 * Imported by its plain name from api_com.dll (Windows) or libapi_com.so,
 * bound when Halvedo is loaded; WINAPI (stdcall) on 32-bit Windows, though
 * Halvedo calls a com_send built with the C convention (caller pops) just as well.
 *
 * The reference api_com (api_com/) writes each call's bytes, all of them and only them, to the
 * port named by API_COM_PORT (a device path such as /dev/ttyUSB0, or a port name such as COM3)
 * at API_COM_BAUD (default 9600; 300 to 921600, the standard rates), 8 data bits, no parity,
 * 1 stop bit, no flow control, raw; or to standard output when API_COM_PORT is unset or empty.
 * A write that makes no progress for API_COM_WRITE_TIMEOUT milliseconds (default 10000) is
 * given up. Settings are read at each call. Its results:
 */
#ifndef API_COM_H
#define API_COM_H

#include <stdint.h>

/* A communications library built with the C convention may define API_COM_CALL as empty. */
#ifndef API_COM_CALL
#  if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#    define API_COM_CALL __stdcall
#  else
#    define API_COM_CALL
#  endif
#endif

#if defined(API_COM_BUILDING)
#  if defined(_WIN32)
#    define API_COM_API /* exported by api_com.def, undecorated */
#  else
#    define API_COM_API __attribute__((visibility("default")))
#  endif
#elif defined(_WIN32)
#  define API_COM_API __declspec(dllimport)
#else
#  define API_COM_API
#endif

/* >= 0: the number of bytes written, which is always count. */
#define API_COM_ERROR_ARGUMENT (-1) /* buf is null with a count, or count is negative */
#define API_COM_ERROR_OPEN (-2)     /* the port cannot be opened */
#define API_COM_ERROR_SETTINGS (-3) /* the port refuses the settings, or a setting is no value */
#define API_COM_ERROR_WRITE (-4)    /* writing failed; the port is reopened on the next call */
#define API_COM_ERROR_TIMEOUT (-5)  /* the port took nothing for API_COM_WRITE_TIMEOUT ms; reopened
                                       on the next call */

#ifdef __cplusplus
extern "C" {
#endif

API_COM_API int32_t API_COM_CALL com_send(const char *buf, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* API_COM_H */
