// What halvedo-send needs of the platform: to load the library as hosts do, and to know its
// terminal.
#pragma once

#include <string>

#include "halvedo.h"

#ifdef _WIN32
#  define HALVEDO_SEND_LIBRARY_NAME "Halvedo.dll"
#else
#  define HALVEDO_SEND_LIBRARY_NAME "libHalvedo.so.1"  // the soname, as hosts load it
#endif

// Loads `path` (empty: the library beside this program) and finds ComSend_Str. Null, with the
// loader's own message in `error`, when either fails.
ComSend_Str_fn load_com_send_str(const std::string &path, std::string &error);

// Whether standard error is a terminal a person watches (on Windows a console: the NUL device
// passes _isatty too).
bool stderr_is_console();
void set_binary_input();  // standard input's bytes as they are, CR included
