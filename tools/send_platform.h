// halvedo-send's platform layer: its command line as the user typed it, the library loaded as
// hosts load it, standard input read as it comes, interrupts, and its terminal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "halvedo.h"

#ifdef _WIN32
#  define HALVEDO_SEND_LIBRARY_NAME "Halvedo.dll"
#else
#  define HALVEDO_SEND_LIBRARY_NAME "libHalvedo.so.1"  // the soname, as hosts load it
#endif

// The arguments, the program's name first: on POSIX their bytes as given; on Windows the
// characters of the wide command line, as UTF-8. False, with `error`, when one is no text.
bool command_line(int argc, char **argv, std::vector<std::string> &arguments, std::string &error);

// Whether `--code-page N` can be used here; false with `error` saying why not.
bool code_page_usable(unsigned code_page, std::string &error);
// The bytes a TEXT goes out as: on POSIX the argument's own bytes; on Windows its characters
// in `code_page` (0: the ANSI code page). False, with `error`, when a character has no byte
// there.
bool encode_text(const std::string &argument, unsigned code_page, std::string &bytes,
                std::string &error);

// Loads `path` (empty: the library beside this program) and finds ComSend_Str. Null, with the
// loader's own message in `error`, when either fails.
ComSend_Str_fn load_library(const std::string &path, std::string &error);

// What the api_com that the library loaded says of its last failure, in `reason`: the text of
// the reference api_com's api_com_last_error, on Windows converted from the ANSI code page to
// UTF-8, which this program writes; empty when it says nothing. False when it has no such
// export (a device's own api_com), whose results are its own.
bool api_com_reason(std::string &reason);

// What the user can do about a port that api_com could not open (API_COM_ERROR_OPEN), when
// the system's rights alone tell: on POSIX, for a character device this user may not write
// whose group may, " (its group is dialout: add this user to it, then log in again)". Empty
// otherwise, and always on Windows.
std::string group_hint(const std::string &port);

// Whether standard error is a terminal a person watches (on Windows a console: the NUL device
// passes _isatty too).
bool stderr_is_console();
// Whether standard input is a terminal (a console on Windows): lines typed there.
bool stdin_is_console();
// Whether standard output is a terminal (a console on Windows), where the reference api_com's
// sink shows the lines.
bool stdout_is_console();

// Lines typed at a console go out in `code_page` (0: the ANSI code page), as a TEXT does: on
// Windows, where the console gives characters. Nothing on POSIX, whose terminal gives bytes.
void set_input_code_page(unsigned code_page);
// Reads what standard input holds, at most `size` bytes, waiting only while it holds nothing:
// the number read, 0 at its end, or one of these. From a pipe or a file its bytes as they are;
// typed at a Windows console, its characters converted, and a line of Ctrl-Z alone is the
// end. A read that ends as an interrupt comes returns what it read, 0 for the end: interrupted()
// tells of it.
constexpr long kInputFailed = -1;       // input_error() says why
constexpr long kInputInterrupted = -2;  // an interrupt came
constexpr long kInputRefused = -3;      // the line being read cannot be sent: input_error() says why
long read_input(char *buffer, std::size_t size);
std::string input_error();
// Why a write to standard output failed with `error` (errno): on POSIX its strerror; on Windows
// the system's words for its last error, where the C run time's errno for a pipe whose reader
// has gone is EINVAL.
std::string output_error(int error);

// Writes all of `text`, UTF-8, to standard error at once, past any buffer (write(2) on POSIX; on
// Windows straight to the handle, each LF as CR LF, as characters to a console, without the
// heap or a lock of the C run time, so that the exception filter may write too).
void write_stderr(const char *text, std::size_t size);

// On POSIX, a standard error closed at the start is opened on /dev/null, so that no descriptor
// the library opens (a port) takes its number and gets this program's results. (A closed
// standard output stays closed: as the reference api_com's sink it is a failed write.)
void reopen_closed_stderr();

// Interrupts: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break and a closed console on
// Windows. After watch_interrupts, interrupted() tells whether one came (read_input then ends
// at once); the next one ends the program by the default action. The first one also calls
// `first`: on POSIX in the signal handler, on Windows on the console handler's thread, so it
// may only put a line together without allocation and write it with write_stderr.
// On POSIX SIGPIPE is ignored from then on: a write to standard error whose reader has gone
// fails as one to a full disk does.
void watch_interrupts(void (*first)());
// Waits, a second at most, while the first interrupt's handler is writing its notice on another
// thread, so that the report comes after it (and on Windows the end does not cut it short).
void wait_for_notice();
bool interrupted();
// Ends as an interrupted program ends: by the signal on POSIX (status 128 + its number), with
// STATUS_CONTROL_C_EXIT on Windows.
[[noreturn]] void end_interrupted();

// A failure inside a call of the library that no catch of the program can take: on Windows a
// structured exception that no handler took (STATUS_NO_MEMORY, an access violation, ...). The
// platform calls `report` on the failing thread with what happened ("the library raised
// exception 0xC0000017 (no memory...)"), as a signal handler is called; when it returns true,
// the program ends at once with the exception's code as its status. A C++ exception that
// cannot be unwound to the program's frames is the run time's: std::terminate says which, and
// abort() ends the program with 3. Nothing on POSIX, where the library's out of memory is a
// C++ exception that the program catches.
void watch_failures(bool (*report)(const char *what));
