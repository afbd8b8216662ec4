#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api_com.h"
#include "code_page_windows.h"
#include "send_calls.h"
#include "send_platform.h"

// The C run time's own split of the wide command line (msvcrt.dll exports it): the rules that
// made the narrow argv, without its loss of what the ANSI code page cannot hold.
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***environment, int expand_wildcards,
                              void *startup_info);

CodePageCalls code_page_calls = {::WideCharToMultiByte, ::MultiByteToWideChar};
#ifndef HALVEDO_SEND_SEAM
const
#endif
    SendCalls send_calls = {::SetConsoleCtrlHandler, ::WaitForMultipleObjects, ::ReadFile, ::WriteFile};

namespace {
// UTF-16 and UTF-8, both ways. False for text that is not valid in the one it comes from.
bool to_utf8(const wchar_t *text, int size, std::string &utf8) {
  utf8.clear();
  if (size == 0) return true;
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, size, nullptr, 0,
                                         nullptr, nullptr);
  if (length <= 0) return false;
  utf8.resize(static_cast<std::size_t>(length));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, size, &utf8[0], length, nullptr, nullptr);
  return true;
}
// `text` read in `code_page` (UTF-8 unless said).
std::wstring to_wide(const std::string &text, UINT code_page = CP_UTF8) {
  std::wstring wide;
  const int size = static_cast<int>(text.size());
  const int length = size ? MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0) : 0;
  if (length <= 0) return wide;
  wide.resize(static_cast<std::size_t>(length));
  MultiByteToWideChar(code_page, 0, text.data(), size, &wide[0], length);
  return wide;
}
std::string utf8_of(const std::wstring &wide) {
  std::string utf8;
  to_utf8(wide.data(), static_cast<int>(wide.size()), utf8);
  return utf8;
}

// The system's words for `code`, in UTF-8 as all this program writes (FormatMessageA's would
// be in the ANSI code page).
std::string system_message(DWORD code) {
  wchar_t text[512];
  DWORD size = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              code, 0, text, sizeof text / sizeof *text, nullptr);
  while (size > 0 && (text[size - 1] == L'\n' || text[size - 1] == L'\r')) --size;
  return "error " + std::to_string(code) + (size ? ": " + utf8_of(std::wstring(text, size)) : "");
}

// `wide` in `code_page`, exactly: false when a character has no byte there, or would go out as
// another one (a best fit, the default character). Code pages differ in the flags they take,
// so the bytes are also converted back and compared.
bool encode_exactly(const std::wstring &wide, UINT code_page, std::string &bytes) {
  bytes.clear();
  if (wide.empty()) return true;
  const bool unicode = code_page == CP_UTF8 || code_page == 54936;  // every character has bytes
  const bool plain = code_page == 42 || code_page == CP_UTF7 ||
                     (code_page >= 50220 && code_page <= 50229) ||
                     (code_page >= 57002 && code_page <= 57011);  // these take no flags
  const DWORD flags = unicode ? WC_ERR_INVALID_CHARS : plain ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  BOOL *used = unicode || code_page == CP_UTF7 ? nullptr : &used_default;
  const int size = static_cast<int>(wide.size());
  const int length = code_page_calls.to_bytes(code_page, flags, wide.data(), size, nullptr, 0, nullptr, used);
  if (length <= 0 || used_default) return false;
  bytes.resize(static_cast<std::size_t>(length));
  code_page_calls.to_bytes(code_page, flags, wide.data(), size, &bytes[0], length, nullptr, used);
  std::wstring back(wide.size(), L'\0');
  const int back_length = code_page_calls.to_characters(code_page, 0, bytes.data(), length, &back[0], size);
  return !used_default && back_length == size && back == wide;
}

// The first character of `wide` that has no exact byte in `code_page`, as U+XXXX.
std::string first_unconvertible(const std::wstring &wide, UINT code_page) {
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const bool pair = IS_HIGH_SURROGATE(wide[i]) && i + 1 < wide.size() && IS_LOW_SURROGATE(wide[i + 1]);
    std::string bytes;
    if (encode_exactly(wide.substr(i, pair ? 2 : 1), code_page, bytes)) {
      i += pair;
      continue;
    }
    const unsigned long code =
        pair ? 0x10000 + ((wide[i] - 0xD800ul) << 10) + (wide[i + 1] - 0xDC00ul) : wide[i];
    char name[16];
    std::snprintf(name, sizeof name, "U+%04lX", code);
    return name;
  }
  return "a character";
}

std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (size == 0) return std::wstring();
    if (size < path.size()) {
      path.resize(size);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring full_path(const std::wstring &path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
  full.resize(length < size ? length : 0);
  return full.empty() ? path : full;
}

// The machine a PE file was built for (IMAGE_FILE_MACHINE_*), 0 when it is none, and whether
// it is a DLL rather than a program: from its headers, in its first 4 KiB.
WORD pe_machine(const std::wstring &path, bool *is_dll = nullptr) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char head[4096];
  DWORD got = 0;
  if (!ReadFile(file, head, sizeof head, &got, nullptr)) got = 0;
  CloseHandle(file);
  IMAGE_DOS_HEADER dos;
  IMAGE_FILE_HEADER header;
  if (got < sizeof dos) return 0;
  std::memcpy(&dos, head, sizeof dos);
  const LONG at = dos.e_lfanew;
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || at < 0 || at + 4 + sizeof header > got ||
      std::memcmp(head + at, "PE\0\0", 4) != 0)
    return 0;
  std::memcpy(&header, head + at + 4, sizeof header);
  if (is_dll != nullptr) *is_dll = (header.Characteristics & IMAGE_FILE_DLL) != 0;
  return header.Machine;
}

const char *width_of(WORD machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "32-bit";
    case IMAGE_FILE_MACHINE_AMD64: return "64-bit";
    default: return nullptr;
  }
}

#ifdef _WIN64
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_I386;
#endif

// Where the loader takes the library's api_com.dll from: beside the library, beside this
// program, the system folders, PATH (never the current folder). Empty when none is there.
std::wstring find_api_com(const std::wstring &library) {
  wchar_t system[MAX_PATH], windows[MAX_PATH];
  std::wstring folders = library.substr(0, library.find_last_of(L"\\/") + 1) + L";" + program_folder();
  if (GetSystemDirectoryW(system, MAX_PATH)) folders += std::wstring(L";") + system;
  if (GetWindowsDirectoryW(windows, MAX_PATH)) folders += std::wstring(L";") + windows;
  if (const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0)) {
    std::wstring path(size, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", &path[0], size));
    folders += L";" + path;
  }
  std::wstring found(MAX_PATH, L'\0');
  const DWORD size = SearchPathW(folders.c_str(), L"api_com.dll", nullptr, MAX_PATH, &found[0], nullptr);
  found.resize(size < MAX_PATH ? size : 0);
  return found;
}

// Why `library` did not load with `code`. For 193 (no DLL for this process) and 126 (a module
// not found, as one of the other width may be passed over), the file at fault: the library,
// or the api_com.dll it imports, of the other width, no DLL, or missing. The system's own text
// for 193 has a "%1" in place of the file.
std::string load_failure(const std::wstring &library, DWORD code) {
  const std::string cannot = "cannot load " + utf8_of(library) + ": ";
  const bool found = GetFileAttributesW(library.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (code != ERROR_BAD_EXE_FORMAT && (code != ERROR_MOD_NOT_FOUND || !found))
    return cannot + system_message(code);
  std::string which = "it";
  bool is_dll = false;
  WORD machine = pe_machine(library, &is_dll);
  if (machine == kOwnMachine || code == ERROR_MOD_NOT_FOUND) {  // then its import is at fault
    const std::wstring import = find_api_com(library);
    if (import.empty() && code == ERROR_BAD_EXE_FORMAT)
      return cannot + "error 193, and no api_com.dll was found to say why";
    if (import.empty())
      return cannot + "it was found, but a DLL it needs was not: api_com.dll, the communications "
             "library. Put one beside " + utf8_of(library) +
             " or on the DLL search path (the zip's try folder holds a reference one).";
    machine = pe_machine(import, &is_dll);
    if (code == ERROR_MOD_NOT_FOUND && (machine == 0 || machine == kOwnMachine))
      return cannot + "it was found, but a DLL it needs was not (" + system_message(code) + ")";
    which = "the api_com.dll it imports, " + utf8_of(import) + ",";
  }
  const char *width = width_of(machine);
  if (machine == 0) return cannot + which + " is no DLL (error 193)";
  if (width == nullptr || machine == kOwnMachine)
    return cannot + which + " is no DLL this program can load (error 193)";
  if (!is_dll) return cannot + which + " is a " + width + " program, not a DLL (error 193)";
  return cannot + which + " is a " + width + " DLL, and this halvedo-send is " + width_of(kOwnMachine) +
         ": use DLLs of the " + width_of(kOwnMachine) + " build (the " +
         (kOwnMachine == IMAGE_FILE_MACHINE_I386 ? "win32" : "win64") + " zip)";
}

// Interrupts. The console's handler runs on a thread of its own; it hands the first one over
// and returns, so that the next one finds no handler of ours still running (Wine runs them one
// at a time). That one ends the program as Windows' default handler does, with
// STATUS_CONTROL_C_EXIT (Wine's default ends it with status 0).
HANDLE interrupt_event = nullptr;  // set by the first one: a wait for input ends
volatile LONG interrupt_count = 0;
volatile LONG interrupted_flag = 0;  // set by the first one
volatile LONG notice_pending = 0;    // the first one's handler is writing its notice
void (*on_first_interrupt)() = nullptr;

// Standard input is read on a thread of its own, so that an interrupt ends a wait for it at
// once whatever it is: Ctrl-C cuts a console's read short, but not a pipe's.
HANDLE input = INVALID_HANDLE_VALUE;
HANDLE read_asked = nullptr, read_done = nullptr;
HANDLE reader_thread = nullptr;
char *read_buffer = nullptr;
DWORD read_size = 0, read_got = 0, read_error = 0;

// A console is read as characters (ReadConsoleW): ReadFile would give its OEM code page's
// bytes, and a line of Ctrl-Z as the byte 0x1A or as nothing, as the console's host has it.
bool typed = false;
UINT typed_code_page = 0;
wchar_t typed_read[4096];
std::wstring typed_held;      // a high surrogate whose low one is still to come
std::string typed_bytes;      // converted, not yet handed over
std::string typed_refusal;    // why the line being typed cannot be sent
bool typed_at_line_start = true, typed_ended = false;
constexpr long kNothingYet = -4;  // a read gave no whole character yet: read again

DWORD WINAPI reader(void *) {
  for (;;) {
    WaitForSingleObject(read_asked, INFINITE);
    read_got = 0;
    const BOOL read = typed ? ReadConsoleW(input, typed_read, sizeof typed_read / sizeof *typed_read,
                                           &read_got, nullptr)
                            : send_calls.read(input, read_buffer, read_size, &read_got, nullptr);
    read_error = read ? 0 : GetLastError();
    SetEvent(read_done);
  }
}

// The characters of a console read, line by line, into typed_bytes in the code page a TEXT
// goes out in: a line with a character that has no byte there is refused, and a line of Ctrl-Z
// alone is the end.
void encode_typed(const wchar_t *text, DWORD size) {
  std::wstring wide = typed_held + std::wstring(text, size);
  typed_held.clear();
  if (!wide.empty() && IS_HIGH_SURROGATE(wide.back())) {
    typed_held = wide.back();
    wide.pop_back();
  }
  for (std::size_t begin = 0; begin < wide.size() && !typed_ended && typed_refusal.empty();) {
    const std::size_t lf = wide.find(L'\n', begin);
    const std::size_t end = lf == wide.npos ? wide.size() : lf + 1;
    std::wstring line = wide.substr(begin, end - begin);
    if (typed_at_line_start && (line == L"\x1a\r\n" || line == L"\x1a\n")) {
      typed_ended = true;
      break;
    }
    // The line's end is no text: an LF the reader knows, whatever byte the code page has for
    // it (EBCDIC's is 0x25).
    if (lf != wide.npos) {
      line.pop_back();
      if (!line.empty() && line.back() == L'\r') line.pop_back();
    }
    std::string bytes;
    if (encode_exactly(line, typed_code_page, bytes)) {
      typed_bytes += bytes + (lf != wide.npos ? "\n" : "");
    } else {
      typed_refusal = "holds " + first_unconvertible(line, typed_code_page) +
                      ", which has no byte in code page " + std::to_string(typed_code_page);
    }
    typed_at_line_start = lf != wide.npos;
    begin = end;
  }
}

// What a console read gave, at most `size` bytes of it: the number, 0 at the end, or
// kInputRefused.
long take_typed(char *buffer, std::size_t size) {
  if (!typed_bytes.empty()) {
    const std::size_t count = typed_bytes.size() < size ? typed_bytes.size() : size;
    typed_bytes.copy(buffer, count);
    typed_bytes.erase(0, count);
    return static_cast<long>(count);
  }
  if (!typed_refusal.empty()) return kInputRefused;
  return typed_ended ? 0 : kNothingYet;
}

// Failures in the library's call: the handlers below run on the failing thread, maybe on the
// last of its stack, with a lock or the heap's lock held where it failed: small, no heap.
bool (*report_failure)(const char *what) = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER earlier_filter = nullptr;

// g++'s C++ exceptions on 64-bit Windows go up as this structured exception; the MinGW run
// time's own filter lets one that no catch took return to its throw, which calls
// std::terminate. 'GCC' in its low bytes, the flags of a customer's code above them.
constexpr DWORD kGccException = 0x20474343;

// What a code means, for those that a call of a library may raise; null for the others.
const char *exception_name(DWORD code) {
  switch (code) {
    case STATUS_NO_MEMORY:
      return "no memory: too little left for the library's line, or com_send ran out";
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_IN_PAGE_ERROR: return "a page of memory could not be read in";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case 0xC0000374: return "heap corruption";
    case 0xE06D7363: return "a C++ exception of Visual C++ that no catch took";
    case kGccException: return "a C++ exception of g++ that no catch took";
    default: return nullptr;
  }
}

// `value` as 0x and `digits` hexadecimal digits (more when it needs them), at `at`.
char *add_hex(char *at, unsigned long long value, int digits) {
  char reversed[16];
  int count = 0;
  do {
    reversed[count++] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value != 0 || count < digits);
  *at++ = '0';
  *at++ = 'x';
  while (count > 0) *at++ = reversed[--count];
  return at;
}
char *add_text(char *at, const char *text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

// Called when no handler took a structured exception, before the system ends the process as
// unhandled (not when a debugger is attached: it is told instead).
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS *pointers) {
  const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
  const DWORD code = record->ExceptionCode;
  // A g++ C++ exception is left to the run time, which goes on to std::terminate, whose
  // message names it, and abort(): status 3, the results so far above it.
  const bool gcc_throw = (code & 0x20FFFFFF) == kGccException && !(record->ExceptionFlags & EXCEPTION_NONCONTINUABLE);
  if (!gcc_throw) {
    char why[160];
    char *at = add_hex(add_text(why, "the library raised exception "), code, 8);
    if (const char *meaning = exception_name(code)) {
      at = add_text(add_text(at, " ("), meaning);
      if (code == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const ULONG_PTR kind = record->ExceptionInformation[0];
        at = add_text(at, kind == 0 ? " reading address " : kind == 1 ? " writing address " : " running address ");
        at = add_hex(at, record->ExceptionInformation[1], 2 * sizeof(void *));
      }
      at = add_text(at, ")");
    }
    *at = '\0';
    // Ended at once, as the unhandled exception would end it, without the DLLs' detaching.
    if (report_failure(why)) TerminateProcess(GetCurrentProcess(), code);
  }
  return earlier_filter != nullptr ? earlier_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: case CTRL_BREAK_EVENT: case CTRL_CLOSE_EVENT: case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  // The second one ends it at once. Not ExitProcess: its DLL detaching would run with the
  // other threads stopped wherever they were, maybe holding the heap's or the loader's lock.
  if (InterlockedIncrement(&interrupt_count) > 1)
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  // Seen at once, so that no line after the one in flight is sent; the main thread waits for
  // the notice before it writes its report.
  InterlockedExchange(&notice_pending, 1);
  InterlockedExchange(&interrupted_flag, 1);
  on_first_interrupt();
  InterlockedExchange(&notice_pending, 0);
  SetEvent(interrupt_event);
  // A closed console's process is ended once its handler returns: this one waits instead, for
  // the line in flight and the report (the system waits some seconds at most).
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}
}  // namespace

bool command_line(int, char **, std::vector<std::string> &arguments, std::string &error) {
  int count = 0;
  wchar_t **wide = nullptr, **environment = nullptr;
  int new_mode = 0;  // the startup information: the heap's new mode
  if (__wgetmainargs(&count, &wide, &environment, 0, &new_mode) < 0 || wide == nullptr) {
    error = "cannot read the command line";
    return false;
  }
  for (int i = 0; i < count; ++i) {
    std::string utf8;
    if (!to_utf8(wide[i], lstrlenW(wide[i]), utf8)) {
      error = "argument " + std::to_string(i) + " is no text: it holds half a UTF-16 surrogate pair";
      return false;
    }
    arguments.push_back(std::move(utf8));
  }
  return true;
}

bool code_page_usable(unsigned code_page, std::string &error) {
  std::string bytes;
  if (code_page > 65535 || !IsValidCodePage(code_page) ||
      !encode_exactly(L"A", code_page, bytes)) {
    error = "code page " + std::to_string(code_page) + " is not one this system converts to";
    return false;
  }
  return true;
}

bool encode_text(const std::string &argument, unsigned code_page, std::string &bytes,
                std::string &error) {
  const UINT target = code_page != 0 ? code_page : GetACP();
  const std::wstring wide = to_wide(argument);
  if (encode_exactly(wide, target, bytes)) return true;
  error = first_unconvertible(wide, target) + " has no byte in code page " + std::to_string(target) +
          (code_page == 0 ? ", the ANSI code page; --code-page N names another" : "");
  return false;
}

ComSend_Str_fn load_library(const std::string &path, std::string &error) {
  // The library's imports are looked for beside it, beside this program, in the system
  // folders and on PATH, but never in the current folder, where anyone may have left a DLL of
  // that name: a folder set here takes the current one's place. (An empty one would do as much
  // on Windows; Wine takes it for none.)
  const std::wstring folder = program_folder();
  SetDllDirectoryW(folder.c_str());
  const std::wstring library = path.empty() ? folder + L"" HALVEDO_SEND_LIBRARY_NAME
                                            : full_path(to_wide(path));
  const DWORD attributes = GetFileAttributesW(library.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = "cannot load " + utf8_of(library) + ": it is a folder, not a DLL";
    return nullptr;
  }
  // LoadLibrary appends ".dll" to a file name without an extension; a trailing dot keeps it.
  const std::wstring file = library.substr(library.find_last_of(L"\\/") + 1);
  const std::wstring load = file.find(L'.') == file.npos ? library + L"." : library;
  HMODULE module = LoadLibraryExW(load.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    error = load_failure(library, GetLastError());
    return nullptr;
  }
  auto send = reinterpret_cast<ComSend_Str_fn>(
      reinterpret_cast<void *>(GetProcAddress(module, "ComSend_Str")));
  if (send == nullptr)
    error = "no ComSend_Str in " + utf8_of(library) + ": " + system_message(GetLastError());
  return send;
}

bool api_com_reason(std::string &reason) {
  // The api_com.dll the library imports, already loaded with it.
  using LastError = std::int32_t(API_COM_CALL *)(char *, std::int32_t);
  const HMODULE api_com = GetModuleHandleA("api_com.dll");
  const auto last_error = api_com != nullptr
                              ? reinterpret_cast<LastError>(reinterpret_cast<void *>(
                                    GetProcAddress(api_com, "api_com_last_error")))
                              : nullptr;
  if (last_error == nullptr) return false;
  char text[2048];
  // In the ANSI code page (FormatMessageA's words, the port's name as the narrow environment
  // holds it); this program writes UTF-8.
  reason = last_error(text, sizeof text) > 0 ? utf8_of(to_wide(text, CP_ACP)) : "";
  return true;
}

// A COM port's rights are no group's to join.
std::string group_hint(const std::string &) { return std::string(); }

bool stderr_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool stdin_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool stdout_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void set_input_code_page(unsigned code_page) {
  DWORD mode = 0;
  input = GetStdHandle(STD_INPUT_HANDLE);
  typed = GetConsoleMode(input, &mode) != 0;
  typed_code_page = code_page != 0 ? code_page : GetACP();
}

long read_input(char *buffer, std::size_t size) {
  if (typed) {
    const long got = take_typed(buffer, size);
    if (got != kNothingYet) return got;
  }
  if (read_asked == nullptr) {
    // Both events before the thread, which waits on the one and sets the other.
    HANDLE asked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = asked != nullptr ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    if (done == nullptr) {
      read_error = GetLastError();
      if (asked != nullptr) CloseHandle(asked);
      return kInputFailed;
    }
    read_asked = asked;
    read_done = done;
    HANDLE thread =
        CreateThread(nullptr, 64 * 1024, reader, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      read_error = GetLastError();
      CloseHandle(asked);
      CloseHandle(done);
      read_asked = read_done = nullptr;
      return kInputFailed;
    }
    reader_thread = thread;
  }
  for (;;) {
    if (interrupted()) return kInputInterrupted;
    read_buffer = buffer;
    read_size = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    SetEvent(read_asked);
    const HANDLE events[] = {interrupt_event, read_done};  // an interrupt first
    const DWORD woke = send_calls.wait(2, events, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0) {
      // A read that ended as the interrupt came: its bytes, or the end, are the caller's to
      // count, and its thread may not have told yet. One still waiting is cancelled, so that it
      // tells at once; one the cancel misses (not yet begun, or under Wine a Unix pipe's) is
      // given a moment and then left waiting.
      CancelSynchronousIo(reader_thread);
      if (WaitForSingleObject(read_done, 250) != WAIT_OBJECT_0) return kInputInterrupted;
      if (!typed && read_error == 0) return static_cast<long>(read_got);  // 0: the end
      if (!typed && read_error == ERROR_BROKEN_PIPE) return 0;
      if (typed && read_error == 0 && read_got > 0) {
        encode_typed(typed_read, read_got);
        if (!typed_bytes.empty()) return take_typed(buffer, size);
      }
      return kInputInterrupted;
    }
    if (woke != WAIT_OBJECT_0 + 1) {
      read_error = GetLastError();
      return kInputFailed;
    }
    if (read_error == 0 && typed && read_got > 0) {
      encode_typed(typed_read, read_got);
      const long got = take_typed(buffer, size);
      if (got != kNothingYet) return got;
      continue;
    }
    // Nothing read from a console: the end as Windows' ReadFile has it, or Ctrl-C's cut, whose
    // handler may not have run yet.
    if (read_error == 0 && typed && WaitForSingleObject(interrupt_event, 100) == WAIT_OBJECT_0)
      return kInputInterrupted;
    if (read_error == 0) return static_cast<long>(read_got);  // 0: the end
    // Ctrl-C cuts a console's read short with nothing read: its handler is on the way.
    if (read_error == ERROR_OPERATION_ABORTED && read_got == 0) continue;
    if (read_error == ERROR_BROKEN_PIPE) return 0;  // the pipe's writer is done
    return kInputFailed;
  }
}

std::string input_error() { return typed_refusal.empty() ? system_message(read_error) : typed_refusal; }

// EBADF is the C run time's own (a descriptor with no handle): no system call was made, and
// the last error may be an older one's.
std::string output_error(int error) {
  const DWORD code = GetLastError();
  return code != 0 && error != EBADF ? system_message(code) : std::strerror(error);
}

namespace {
// A piece of UTF-8 to standard error. A console reads WriteFile's bytes in its own code page
// (an OEM one by default), so it is given the piece's characters with WriteConsoleW.
void write_piece(HANDLE error, bool console, const char *piece, DWORD size) {
  DWORD written;
  if (console) {
    wchar_t wide[512];  // a UTF-8 piece has no more characters than bytes
    const int length = MultiByteToWideChar(CP_UTF8, 0, piece, static_cast<int>(size), wide,
                                           static_cast<int>(sizeof wide / sizeof *wide));
    if (length > 0 && WriteConsoleW(error, wide, static_cast<DWORD>(length), &written, nullptr))
      return;
  }
  send_calls.write(error, piece, size, &written, nullptr);
}
}  // namespace

// Straight to the handle, each LF as CR LF as the C run time's text mode writes it, in pieces
// on the stack: no lock and no heap (the run time's text mode takes both), so that a failure's
// handler may write too, on the last of a thread's stack or with the heap's lock held. A piece
// ends between characters, never inside one's UTF-8 bytes.
void write_stderr(const char *text, std::size_t size) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  const bool console = GetConsoleMode(error, &mode) != 0;
  char piece[512];
  DWORD filled = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const bool inside_a_character = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (filled + 2 > sizeof piece || (filled + 6 > sizeof piece && !inside_a_character)) {
      write_piece(error, console, piece, filled);
      filled = 0;
    }
    if (text[i] == '\n') piece[filled++] = '\r';
    piece[filled++] = text[i];
  }
  if (filled > 0) write_piece(error, console, piece, filled);
}

void reopen_closed_stderr() {}  // a handle the library opens is never taken for one of them

void watch_interrupts(void (*first)()) {
  on_first_interrupt = first;
  input = GetStdHandle(STD_INPUT_HANDLE);
  interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  send_calls.set_handler(on_console_event, TRUE);
}

bool interrupted() { return InterlockedCompareExchange(&interrupted_flag, 0, 0) != 0; }

void wait_for_notice() {  // Sleep(1) may take a timer tick, 15.6 ms
  const ULONGLONG until = GetTickCount64() + 1000;
  while (InterlockedCompareExchange(&notice_pending, 0, 0) != 0 && GetTickCount64() < until)
    Sleep(1);
}

// TerminateProcess, as for the second interrupt: every result is written already, and
// ExitProcess would first stop the reader's thread inside its ReadFile and detach every DLL,
// with the other threads stopped wherever they were.
[[noreturn]] void end_interrupted() {
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  ExitProcess(STATUS_CONTROL_C_EXIT);  // not reached: a process may always end itself
}

void watch_failures(bool (*report)(const char *)) {
  report_failure = report;
  // Room on the stack for the handlers after a stack overflow, beyond the guard page's.
  ULONG guarantee = 16 * 1024;
  SetThreadStackGuarantee(&guarantee);
  earlier_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
}
