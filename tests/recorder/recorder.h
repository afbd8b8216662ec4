// A recording stand-in for api_com, for tests: its com_send keeps every call's bytes (with the
// byte after the counted ones) and count, and returns the result the test chose, or raises.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(RECORDER_BUILDING)
#    define RECORDER_API __declspec(dllexport)
#  else
#    define RECORDER_API __declspec(dllimport)
#  endif
#else
#  define RECORDER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Forgets every call; from now on com_send records, keeps the bytes and returns `result`.
RECORDER_API void recorder_reset(int32_t result);
// From now on com_send records the call, then fails by raising (see below) instead of returning;
// with RECORDER_EXIT_UNWIND on 64-bit Windows it ends in an exit unwind instead (RtlUnwindEx
// with no target frame, STATUS_UNWIND): every frame above is unwound, and none can stop it but
// by ending the thread.
RECORDER_API void recorder_raise(int raise);
#define RECORDER_EXIT_UNWIND 2
// Whether to keep each call's bytes (on by default); off, only the counts are kept.
RECORDER_API void recorder_keep_bytes(int keep);
// From now on com_send keeps nothing but the number of calls and takes no lock: it checks the
// line it is given itself and returns recorder_text_checksum of the text it framed, or -1 when
// the line is not CR LF, a text without NUL, 160 spaces and a NUL after the count.
RECORDER_API void recorder_check_lines(int check);
// How many calls com_send had since the last reset, recorded or checked.
RECORDER_API size_t recorder_calls(void);
RECORDER_API int32_t recorder_count(size_t call);
// The call's count + 1 bytes, the NUL after the counted ones included; null when not kept.
RECORDER_API const char *recorder_bytes(size_t call);
// POSIX: the address of the exception object the last raising call threw.
RECORDER_API const void *recorder_thrown_object(void);

#ifdef __cplusplus
}
#endif

// FNV-1a of a text, kept non-negative: what a checking com_send returns for its line.
static inline int32_t recorder_text_checksum(const char *text, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ (unsigned char)text[i]) * 16777619u;
  return (int32_t)(hash & 0x7FFFFFFFu);
}

// How a raising com_send fails: on Windows a continuable structured exception with this code
// and the one parameter below (when a handler resumes it, com_send returns its result);
// elsewhere a std::runtime_error with this message.
#define RECORDER_FAILURE_CODE 0xE0C0FFEEu
#define RECORDER_FAILURE_PARAMETER 0x0DDBA11u
#define RECORDER_FAILURE_MESSAGE "com_send: the port went away"
