/* A host built as Visual C++ builds one: Microsoft's ABI, compiler-made structured exception
 * frames (__try/__except/__finally, through msvcrt.dll's _except_handler3 on 32-bit and
 * __C_specific_handler on 64-bit), linked against Halvedo.lib, and no C run time. It runs beside
 * Halvedo.dll and the recording api_com.dll, and says what it expected and what it got for each
 * check that fails; its last line counts the checks and the failures.
 *
 * Without the SDK's headers: the few declarations it needs are below, as they are there. */
#include <stddef.h>
#include <stdint.h>

#include "halvedo.h"
#include "recorder/recorder.h"

typedef unsigned long DWORD;
typedef int BOOL;
typedef void *HANDLE;
typedef int(__stdcall *FARPROC)(void);

typedef struct {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  void *ExceptionRecord;
  void *ExceptionAddress;
  DWORD NumberParameters;
  uintptr_t ExceptionInformation[15];
} EXCEPTION_RECORD;
typedef struct {
  EXCEPTION_RECORD *ExceptionRecord;
  void *ContextRecord;
} EXCEPTION_POINTERS;
typedef struct {
  DWORD cb, PageFaultCount;
  size_t PeakWorkingSetSize, WorkingSetSize, QuotaPeakPagedPoolUsage, QuotaPagedPoolUsage,
      QuotaPeakNonPagedPoolUsage, QuotaNonPagedPoolUsage, PagefileUsage, PeakPagefileUsage;
} PROCESS_MEMORY_COUNTERS;

__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE file, const void *bytes, DWORD size,
                                               DWORD *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) HANDLE __stdcall LoadLibraryA(const char *name);
__declspec(dllimport) FARPROC __stdcall GetProcAddress(HANDLE module, const char *name);
__declspec(dllimport) BOOL __stdcall FreeLibrary(HANDLE module);
__declspec(dllimport) void *__stdcall VirtualAlloc(void *address, size_t size, DWORD type,
                                                   DWORD protection);
__declspec(dllimport) BOOL __stdcall VirtualFree(void *address, size_t size, DWORD type);
__declspec(dllimport) HANDLE __stdcall GetCurrentProcess(void);
__declspec(dllimport) BOOL __stdcall K32GetProcessMemoryInfo(HANDLE process,
                                                             PROCESS_MEMORY_COUNTERS *counters,
                                                             DWORD size);

#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define MEM_COMMIT 0x1000u
#define MEM_RESERVE 0x2000u
#define MEM_RELEASE 0x8000u
#define PAGE_NOACCESS 0x01u
#define PAGE_READWRITE 0x04u
#define EXCEPTION_NONCONTINUABLE 0x1u
#define STATUS_NO_MEMORY 0xC0000017u
/* As <excpt.h> spells the compiler's intrinsics. */
#define GetExceptionCode _exception_code
#define GetExceptionInformation (EXCEPTION_POINTERS *)_exception_info
#define AbnormalTermination _abnormal_termination
#define EXCEPTION_EXECUTE_HANDLER 1

/* --- What the host says ------------------------------------------------------------------ */

static char said[512];
static size_t said_size;

static void say(const char *text) {
  for (; *text != '\0'; ++text) {
    if (said_size < sizeof said) said[said_size++] = *text;
    if (*text == '\n' || said_size == sizeof said) {
      DWORD written;
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), said, (DWORD)said_size, &written, 0);
      said_size = 0;
    }
  }
}

/* Numbers of the pointer's width: a 64-bit division on 32-bit would be a C run time call. */
static void say_number(intptr_t value) {
  char digits[24];
  char *at = digits + sizeof digits;
  uintptr_t magnitude = value < 0 ? 0 - (uintptr_t)value : (uintptr_t)value;
  *--at = '\0';
  do *--at = (char)('0' + magnitude % 10); while ((magnitude /= 10) != 0);
  if (value < 0) *--at = '-';
  say(at);
}

static void say_hex(uintptr_t value) {
  char digits[19];
  char *at = digits + sizeof digits;
  *--at = '\0';
  do *--at = "0123456789ABCDEF"[value % 16]; while ((value /= 16) != 0);
  *--at = 'x';
  *--at = '0';
  say(at);
}

static int checks, failures;

static int fail(const char *what) {
  ++failures;
  say("FAIL ");
  say(what);
  return 0;
}

/* ok(...) as a Wine test says it: each returns whether the check held. */
static int check_number(const char *what, intptr_t expected, intptr_t got) {
  ++checks;
  if (got == expected) return 1;
  fail(what);
  say(": expected ");
  say_number(expected);
  say(", got ");
  say_number(got);
  say("\n");
  return 0;
}

static int check_hex(const char *what, uintptr_t expected, uintptr_t got) {
  ++checks;
  if (got == expected) return 1;
  fail(what);
  say(": expected ");
  say_hex(expected);
  say(", got ");
  say_hex(got);
  say("\n");
  return 0;
}

static size_t grown(size_t before, size_t after) { return after > before ? after - before : 0; }

static int check_below(const char *what, uintptr_t bound, uintptr_t got) {
  ++checks;
  if (got < bound) return 1;
  fail(what);
  say(": expected below ");
  say_number((intptr_t)bound);
  say(", got ");
  say_number((intptr_t)got);
  say("\n");
  return 0;
}

static __declspec(noreturn) void finish(void) {
  say("msvc host: ");
  say_number(checks);
  say(" checks, ");
  say_number(failures);
  say(" failed\n");
  ExitProcess(failures == 0 ? 0 : 1);
}

/* --- What the host looks at -------------------------------------------------------------- */

static size_t memory_in_use(void) {
  /* The commit charge; Wine leaves PrivateUsage 0 but counts this one. */
  PROCESS_MEMORY_COUNTERS counters;
  counters.cb = sizeof counters;
  counters.PagefileUsage = 0;
  K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PagefileUsage;
}

/* 32-bit: the head of this thread's exception registration chain (NT_TIB.ExceptionList). A
 * call must leave it as it found it, or the next exception walks a record that is gone. 64-bit
 * Windows keeps no such chain (its unwinding is by tables), so there is nothing to check. */
#if defined(_M_IX86)
unsigned long __readfsdword(unsigned long offset); /* as <intrin.h> declares it */
static uintptr_t seh_chain_head(void) { return __readfsdword(0); }
#endif

static char *pages(size_t size) {
  return (char *)VirtualAlloc(0, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

static char *text_of(size_t length, char fill) {
  char *text = pages(length + 1);
  size_t i;
  if (text == 0) return 0;
  for (i = 0; i < length; ++i) text[i] = fill;
  text[length] = '\0';
  return text;
}

static size_t length_of(const char *text) {
  size_t length = 0;
  if (text != 0)
    while (text[length] != '\0') ++length;
  return length;
}

/* Call `call` of the recorder holds CR LF, the text, 160 spaces and a NUL after the count. */
static int check_recorded_line(const char *what, size_t call, const char *text) {
  const size_t length = length_of(text);
  const char *bytes = recorder_bytes(call);
  size_t at;
  if (!check_number(what, (intptr_t)length + 162, recorder_count(call))) return 0;
  ++checks;
  for (at = 0; at <= length + 162; ++at) {
    const char expected = at < 2 ? "\r\n"[at] : at < 2 + length ? text[at - 2]
                          : at < length + 162 ? ' ' : '\0';
    if (bytes[at] != expected) {
      fail(what);
      say(": byte ");
      say_number((intptr_t)at);
      say(" expected ");
      say_hex((unsigned char)expected);
      say(", got ");
      say_hex((unsigned char)bytes[at]);
      say("\n");
      return 0;
    }
  }
  return 1;
}

/* --- The checks -------------------------------------------------------------------------- */

static const char *const texts[] = {
    "", 0, "abc", "\x01\t\x7F\x80\xE9\xFF", "CR LF inside\r\n", "line: 1234567890 ...",
};
static const int32_t results[] = {0, 165, -1, INT32_MIN, INT32_MAX};

/* Every text with every result: the bytes and count com_send was handed, and its result back
 * unchanged; on 32-bit, the exception chain as it was. */
static void texts_and_results(void) {
  size_t t, r;
  for (t = 0; t < sizeof texts / sizeof texts[0]; ++t)
    for (r = 0; r < sizeof results / sizeof results[0]; ++r) {
#if defined(_M_IX86)
      uintptr_t chain;
#endif
      int32_t result;
      int held;
      recorder_reset(results[r]);
#if defined(_M_IX86)
      chain = seh_chain_head();
#endif
      result = ComSend_Str(texts[t]);
#if defined(_M_IX86)
      if (!check_hex("the exception chain's head after a call", chain, seh_chain_head())) {
        say("     (the next exception would walk a record that is gone: stopping here)\n");
        finish();
      }
#endif
      held = check_number("the result", results[r], result);
      held &= check_number("com_send's calls", 1, (intptr_t)recorder_calls()) &&
              check_recorded_line("the line", 0, texts[t]);
      say(held ? "ok   text " : "     for text ");
      say_number((intptr_t)t);
      say(", com_send returning ");
      say_number(results[r]);
      say("\n");
    }
}

/* The export at ordinal 1 is ComSend_Str, the same entry the import binds. */
static void ordinal_one(void) {
  HANDLE library = LoadLibraryA("Halvedo.dll");
  FARPROC by_ordinal, by_name;
  ComSend_Str_fn send;
  ComSend_Str_fn imported = ComSend_Str;
  if (library == 0) {
    ++checks;
    fail("LoadLibrary(\"Halvedo.dll\") failed\n");
    return;
  }
  by_ordinal = GetProcAddress(library, (const char *)(uintptr_t)1);
  by_name = GetProcAddress(library, "ComSend_Str");
  check_hex("ordinal 1's address", (uintptr_t)by_name, (uintptr_t)by_ordinal);
  check_hex("the imported ComSend_Str's address", (uintptr_t)by_name, (uintptr_t)imported);
  if (by_ordinal != 0) {
    send = (ComSend_Str_fn)(void *)by_ordinal;
    recorder_reset(165);
    if (check_number("the result through ordinal 1", 165, send("by ordinal")) &
        check_recorded_line("the line through ordinal 1", 0, "by ordinal"))
      say("ok   ordinal 1\n");
  }
  FreeLibrary(library);
}

/* What the compiler-made frames saw of one raising call. */
typedef struct {
  int step;  /* the order of filter, __finally, __except body */
  DWORD code, flags, parameters;
  uintptr_t parameter;
  int filter_step, finally_step, body_step;
  int returned, abnormal;
  size_t memory_in_filter, memory_in_body;
#if defined(_M_IX86)
  uintptr_t chain_before, chain_in_body;
#endif
} Raised;

static int seen_by_the_filter(EXCEPTION_POINTERS *pointers, DWORD code, volatile Raised *raised) {
  /* Read here: Wine's 64-bit __C_specific_handler gives the __except body a code of 0. */
  raised->code = code;
  raised->flags = pointers->ExceptionRecord->ExceptionFlags;
  raised->parameters = pointers->ExceptionRecord->NumberParameters;
  raised->parameter = pointers->ExceptionRecord->ExceptionInformation[0];
  raised->memory_in_filter = memory_in_use();
  raised->filter_step = ++raised->step;
  return EXCEPTION_EXECUTE_HANDLER;
}

/* Not inlined: its frame, with its registration record on 32-bit, is one of its own. */
static __declspec(noinline) void send_raising(const char *text, volatile Raised *raised) {
#if defined(_M_IX86)
  raised->chain_before = seh_chain_head();
#endif
  __try {
    __try {
      ComSend_Str(text);
      raised->returned = 1;
    } __finally {
      raised->abnormal = AbnormalTermination();
      raised->finally_step = ++raised->step;
    }
  } __except (seen_by_the_filter(GetExceptionInformation(), GetExceptionCode(), raised)) {
    raised->body_step = ++raised->step;
    raised->memory_in_body = memory_in_use();
#if defined(_M_IX86)
    raised->chain_in_body = seh_chain_head();
#endif
  }
}

static void zero(volatile Raised *raised) {
  volatile char *byte = (volatile char *)raised;
  size_t i;
  for (i = 0; i < sizeof *raised; ++i) byte[i] = 0;
}

/* A com_send that raises: the filter sees its exception while the line is still held, the
 * __finally runs on the way, and by the __except body the line is released and (32-bit) the
 * chain is as it was. */
static void raising_com_send(void) {
  const size_t length = 16u << 20; /* a line of 16 MiB: its release shows in the commit charge */
  const char *text = text_of(length, 'r');
  volatile Raised raised;
  size_t before;
#if defined(_M_IX86)
  uintptr_t chain;
#endif
  int held;
  if (text == 0) {
    ++checks;
    fail("no memory for a 16 MiB text\n");
    return;
  }
  zero(&raised);
  recorder_reset(0);
  recorder_keep_bytes(0);
  recorder_raise(1);
  before = memory_in_use();
#if defined(_M_IX86)
  chain = seh_chain_head();
#endif
  send_raising(text, &raised);
  held = check_hex("the code the filter saw", RECORDER_FAILURE_CODE, raised.code) &
         check_number("the exception's parameters", 1, raised.parameters) &
         check_hex("its parameter", RECORDER_FAILURE_PARAMETER, raised.parameter) &
         check_number("ComSend_Str returned", 0, raised.returned) &
         check_number("com_send's calls", 1, (intptr_t)recorder_calls()) &
         check_number("the filter's turn", 1, raised.filter_step) &
         check_number("the __finally's turn", 2, raised.finally_step) &
         check_number("the __finally saw an abnormal termination", 1, raised.abnormal != 0) &
         check_number("the __except body's turn", 3, raised.body_step);
#if defined(_M_IX86)
  held &= check_hex("the exception chain's head in the __except body", raised.chain_before,
                    raised.chain_in_body) &
          check_hex("the exception chain's head after the __except", chain, seh_chain_head());
#endif
  /* While the filter runs the line is still there (so the figure sees it); by the body it is
   * not. */
  held &= check_number("the line held while the filter ran", 1,
                       raised.memory_in_filter >= before + length) &
          check_below("memory grown by the __except body, in bytes", length / 2,
                      grown(before, raised.memory_in_body));
  say(held ? "ok   a raising com_send through __try/__except/__finally: "
            : "     for a raising com_send: ");
  say_number((intptr_t)before);
  say(" bytes in use before the call, ");
  say_number((intptr_t)raised.memory_in_filter);
  say(" in the filter, ");
  say_number((intptr_t)raised.memory_in_body);
  say(" in the __except body\n");
  VirtualFree((void *)text, 0, MEM_RELEASE);
}

/* Memory stays flat over many raising calls through the compiler's frames. */
static void raises_without_growth(void) {
  enum { kSettle = 200, kRaises = 20000, kBatch = 1000 };
  const size_t allowed = 4u << 20; /* a 4 KiB line leaked each time would be 80 MiB */
  const char *text = text_of(4096, 'f');
  size_t before = 0, after;
  int i, wrong = 0, held;
  if (text == 0) {
    ++checks;
    fail("no memory for a 4 KiB text\n");
    return;
  }
  for (i = 0; i < kSettle + kRaises; ++i) {
    volatile Raised raised;
    if (i % kBatch == 0) { /* the recorder's list of calls kept short */
      recorder_reset(0);
      recorder_keep_bytes(0);
      recorder_raise(1);
    }
    if (i == kSettle) before = memory_in_use();
    zero(&raised);
    send_raising(text, &raised);
    if (raised.code != RECORDER_FAILURE_CODE || raised.body_step != 3) {
      if (wrong++ == 0) {
        check_hex("the code the filter saw, raise", RECORDER_FAILURE_CODE, raised.code);
        check_number("the __except body's turn", 3, raised.body_step);
      }
    }
  }
  after = memory_in_use();
  held = check_number("raises that went wrong", 0, wrong);
  held &= check_below("memory grown over the raises, in bytes", allowed, grown(before, after));
  say(held ? "ok   raises, memory flat: " : "     for the raises: ");
  say_number((intptr_t)before);
  say(" bytes in use after ");
  say_number(kSettle);
  say(", ");
  say_number((intptr_t)after);
  say(" after ");
  say_number(kRaises);
  say(" more\n");
  VirtualFree((void *)text, 0, MEM_RELEASE);
}

#if defined(_M_IX86)
/* Every free range of the address space reserved, largest first, with no heap. */
static void *reserved[1 << 16];
static size_t reserved_count;

static void fill_the_address_space(void) {
  size_t size;
  for (size = (size_t)1 << 30; size >= 64 * 1024; size /= 2) {
    void *range;
    while (reserved_count < sizeof reserved / sizeof reserved[0] &&
           (range = VirtualAlloc(0, size, MEM_RESERVE, PAGE_NOACCESS)) != 0)
      reserved[reserved_count++] = range;
  }
}

static void release_the_address_space(void) {
  while (reserved_count > 0) VirtualFree(reserved[--reserved_count], 0, MEM_RELEASE);
}

/* A text whose line does not fit in what is left of the address space: Halvedo raises
 * STATUS_NO_MEMORY, non-continuable, into the host's __except, and never calls com_send. */
static void out_of_address_space(void) {
  const char *text = text_of(1u << 20, 'o');
  volatile Raised raised;
  if (text == 0) {
    ++checks;
    fail("no memory for a 1 MiB text\n");
    return;
  }
  zero(&raised);
  recorder_reset(0);
  fill_the_address_space();
  __try {
    ComSend_Str(text);
    raised.returned = 1;
  } __except (seen_by_the_filter(GetExceptionInformation(), GetExceptionCode(), &raised)) {
    raised.body_step = ++raised.step;
  }
  release_the_address_space();
  if (check_hex("the code the filter saw, no address space left", STATUS_NO_MEMORY, raised.code) &
      check_number("non-continuable", 1, (raised.flags & EXCEPTION_NONCONTINUABLE) != 0) &
      check_number("ComSend_Str returned", 0, raised.returned) &
      check_number("the __except body ran", 2, raised.body_step) &
      check_number("com_send's calls", 0, (intptr_t)recorder_calls()))
    say("ok   STATUS_NO_MEMORY in __except, com_send not called\n");
  VirtualFree((void *)text, 0, MEM_RELEASE);
}
#endif

void __stdcall start(void) {
  texts_and_results();
  ordinal_one();
  raising_com_send();
  raises_without_growth();
#if defined(_M_IX86)
  out_of_address_space();
#endif
  finish();
}
