// Windows: this test program started once more as a child, for what must happen in a process
// of its own.
#pragma once

#include <windows.h>

#include <string>

// Runs this program with `argument`, its standard error `standard_error` (null: this one's),
// and waits up to a minute. True with the child's exit code; false with `error` saying why not.
bool run_self(const char *argument, HANDLE standard_error, DWORD &exit_code, std::string &error);
