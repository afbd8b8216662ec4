// An api_com.dll as MinGW's g++ builds a C++ library by default, with the compiler's shared run
// times (libgcc_s, libstdc++): its com_send throws a C++ exception when told to.
#pragma once

#include <cstdint>

#include "halvedo.h"

#ifdef THROWING_API_COM_BUILDING
#  define THROWING_API_COM_API __declspec(dllexport)
#else
#  define THROWING_API_COM_API __declspec(dllimport)
#endif

// What a throwing com_send throws, by value: the count it was given and a code of its own.
struct PortFailure {
  std::int32_t count;
  std::uint32_t code;
};
inline constexpr std::uint32_t kPortFailureCode = 0x0DEADC0Du;

extern "C" {
// From now on com_send throws a PortFailure, or (throws 0) returns `result`.
THROWING_API_COM_API void throwing_api_com_set(int throws, std::int32_t result);
// The exception object the last throwing call threw, and the last call's count.
THROWING_API_COM_API const PortFailure *throwing_api_com_last_thrown();
THROWING_API_COM_API std::int32_t throwing_api_com_last_count();
// Whether the last call's bytes were a line: CR LF first, a NUL after the counted bytes.
THROWING_API_COM_API bool throwing_api_com_last_was_a_line();
// What a destructor in the last throwing com_send's frame found when the exception unwound it:
// 1 the line as it was given, 0 a line released or changed, -1 not run yet.
THROWING_API_COM_API int throwing_api_com_unwind_saw_the_line();
// Calls send(text) and catches what com_send throws, for a host whose own frames this DLL's
// unwinder does not know: the count caught, or -1 when the call returned.
THROWING_API_COM_API std::int32_t throwing_api_com_call_catching(ComSend_Str_fn send, const char *text);
}
