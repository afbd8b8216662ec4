/*
 * Halvedo: print one line of text through the communications port.
 *
 *   int32_t result = ComSend_Str("abc");
 *
 * ComSend_Str frames the text as one line (CR LF, the text, 160 spaces) and
 * hands those 162 + n bytes to com_send of api_com, once per call; its result
 * comes back unchanged.  The text is the NUL-terminated run of 8-bit bytes
 * at `text`, taken as it is (no code-page conversion); NULL sends the empty
 * text.  The library keeps no state: calls are independent, from any thread.
 *
 * Calling convention: WINAPI (stdcall) on 32-bit Windows, exported
 * undecorated as "ComSend_Str" at ordinal 1; __cdecl on 64-bit Windows; the
 * platform's only convention elsewhere.  Named on both Windows widths, so
 * that a compiler's default-convention switch (/Gd /Gz /Gr /Gv) changes
 * neither the call nor the import.
 *
 * Failures come back as the platform raises them; the library's temporaries
 * are released first and com_send's own failures pass through as they came.
 *   Windows: out of memory (or a text so long that the line's count would not
 *            fit 32 bits) is the structured exception STATUS_NO_MEMORY
 *            (0xC0000017), com_send not called; catch it with __try/__except.
 *            The DLL throws no C++ exception of its own; one thrown by a
 *            MinGW-built com_send reaches a MinGW C++ host's catch as the
 *            same object.
 *   Linux:   the same cases throw std::bad_alloc; an exception thrown by
 *            com_send reaches the caller as the same object.
 */
#ifndef HALVEDO_H
#define HALVEDO_H

#include <stdint.h>

#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#  define HALVEDO_CALL __stdcall
#elif defined(_WIN32)
#  define HALVEDO_CALL __cdecl /* the one convention, unless /Gv makes vectorcall the default */
#else
#  define HALVEDO_CALL
#endif

#if defined(HALVEDO_BUILDING)
#  if defined(_WIN32)
#    define HALVEDO_API /* exported by the module's .def list, undecorated */
#  else
#    define HALVEDO_API __attribute__((visibility("default")))
#  endif
#elif defined(_WIN32)
#  define HALVEDO_API __declspec(dllimport)
#else
#  define HALVEDO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

HALVEDO_API int32_t HALVEDO_CALL ComSend_Str(const char *text);

/* For hosts that find the entry with GetProcAddress or dlsym. */
typedef int32_t (HALVEDO_CALL *ComSend_Str_fn)(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* HALVEDO_H */
