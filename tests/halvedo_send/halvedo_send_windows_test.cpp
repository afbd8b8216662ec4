// halvedo-send.exe as Windows runs it: its command line taken wide and each TEXT converted to
// a code page exactly, the DLLs it loads (never one planted in the current folder), what it
// says of a DLL of the other width, and the end of standard input from a pipe. Each case starts halvedo-send.exe in folders this
// program lays out, as a user would, and reads what it wrote.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::wstring folder_of(const std::wstring &path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

std::wstring self_folder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return folder_of(self);
}

// The build tree: halvedo-send.exe, Halvedo.dll and the reference api_com.dll one folder up.
const std::wstring kTests = self_folder();
const std::wstring kBuild = kTests + L"..\\";
const std::wstring kWork = kTests + L"halvedo_send_windows\\";

std::string read_file(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A folder of this run, emptied, holding copies of `files` (paths in the build tree).
std::wstring layout(const std::wstring &name, const std::vector<std::wstring> &files) {
  CreateDirectoryW(kWork.c_str(), nullptr);
  const std::wstring folder = kWork + name + L"\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do DeleteFileW((folder + found.cFileName).c_str());
    while (FindNextFileW(search, &found));
    FindClose(search);
  }
  for (const std::wstring &file : files)
    EXPECT_TRUE(CopyFileW(file.c_str(), (folder + file.substr(file.find_last_of(L"\\/") + 1)).c_str(), FALSE))
        << "cannot copy a file of the build tree into " << std::string(name.begin(), name.end());
  return folder;
}

struct Result {
  DWORD code = 0;
  std::string out, err;
};

HANDLE inheritable(const std::wstring &path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                     0, nullptr);
}

// The environment with PATH set to `path` first (null: as it is), API_COM_PORT unset.
std::wstring environment(const wchar_t *path) {
  std::wstring block;
  wchar_t *strings = GetEnvironmentStringsW();
  for (const wchar_t *entry = strings; *entry; entry += lstrlenW(entry) + 1) {
    const std::wstring variable(entry);
    if (_wcsnicmp(entry, L"API_COM_", 8) == 0) continue;
    if (path && _wcsnicmp(entry, L"PATH=", 5) == 0) {
      block += L"PATH=" + std::wstring(path) + L";" + variable.substr(5);
      block += L'\0';
      continue;
    }
    block += variable;
    block += L'\0';
  }
  FreeEnvironmentStringsW(strings);
  block += L'\0';
  return block;
}

// Runs `program` `arguments` in `folder`; standard input holds nothing, or is a pipe that is
// given `input` and then closed by its writer; the outputs go to files there.
Result run(const std::wstring &program, const std::wstring &arguments, const std::wstring &folder,
           const wchar_t *path = nullptr, const std::string *input = nullptr) {
  Result result;
  const std::wstring out = folder + L"out.bin", err = folder + L"err.txt";
  HANDLE in = INVALID_HANDLE_VALUE, writer = nullptr;
  if (input != nullptr) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&in, &writer, &inherit, 0)) ADD_FAILURE() << "CreatePipe: error " << GetLastError();
    SetHandleInformation(writer, HANDLE_FLAG_INHERIT, 0);  // or the program would hold it open
  } else {
    in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  }
  HANDLE out_file = inheritable(out, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err_file = inheritable(err, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out_file;
  startup.hStdError = err_file;
  std::wstring command = L"\"" + program + L"\" " + arguments;
  std::wstring env = environment(path);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT, &env[0], folder.c_str(), &startup, &process);
  CloseHandle(in);
  CloseHandle(out_file);
  CloseHandle(err_file);
  if (!started) {
    ADD_FAILURE() << "CreateProcess: error " << GetLastError();
    if (writer != nullptr) CloseHandle(writer);
    return result;
  }
  if (writer != nullptr) {
    DWORD written = 0;
    if (!WriteFile(writer, input->data(), static_cast<DWORD>(input->size()), &written, nullptr))
      ADD_FAILURE() << "writing standard input: error " << GetLastError();
    Sleep(200);  // the program waits for more, then its writer closes the pipe
    CloseHandle(writer);
  }
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "halvedo-send did not end within a minute";
    TerminateProcess(process.hProcess, 99);
  }
  GetExitCodeProcess(process.hProcess, &result.code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

std::string framed(const std::string &text) { return "\r\n" + text + std::string(160, ' '); }

std::string hex(const std::string &bytes) {
  std::string text;
  char byte[4];
  for (unsigned char c : bytes) {
    std::snprintf(byte, sizeof byte, "%02x ", c);
    text += byte;
  }
  return text;
}

// --- The command line, taken wide, and each TEXT in a code page ---------------------------

struct TextCase {
  const wchar_t *arguments;
  DWORD code;
  const char *bytes;  // the framed text's bytes, for code 0
  const char *error;  // what standard error says, for code 2
};

const TextCase kTextCases[] = {
    {L"--code-page 1252 \"\u00e9\u20ac\"", 0, "\xe9\x80", nullptr},
    {L"--code-page=1252 \"caf\u00e9\"", 0, "caf\xe9", nullptr},
    {L"--code-page 850 \"\u00e9\"", 0, "\x82", nullptr},
    {L"--code-page 932 \"\u65e5\u672c\"", 0, "\x93\xfa\x96\x7b", nullptr},
    {L"--code-page 65001 \"\u00e9\u20ac\u65e5\u672c\"", 0, "\xc3\xa9\xe2\x82\xac\xe6\x97\xa5\xe6\x9c\xac", nullptr},
    {L"--code-page 65001 \"\U0001F600\"", 0, "\xf0\x9f\x98\x80", nullptr},
    // UTF-7 takes no conversion flags (WC_NO_BEST_FIT_CHARS is refused there).
    {L"--code-page 65000 \"\u00e9\"", 0, "+AOk-", nullptr},
    // No byte for it: refused, naming the argument and the character, never sent as "?".
    {L"--code-page 1252 \"\u00e9\u20ac\u65e5\u672c\"", 2, nullptr, "TEXT 1 \\(argument 3\\): U\\+65E5 has no byte in code page 1252"},
    {L"--code-page 1252 ok \"\u0141\"", 2, nullptr, "TEXT 2 \\(argument 4\\): U\\+0141 has no byte in code page 1252"},
    // A best fit would send another character ("e" for U+0113): refused too.
    {L"--code-page 1252 \"\u0113\"", 2, nullptr, "U\\+0113 has no byte in code page 1252"},
    {L"--code-page 437 \"\u20ac\"", 2, nullptr, "U\\+20AC has no byte in code page 437"},
    // Half a surrogate pair is no character in any code page.
    {L"--code-page 65001 ok \xD800", 2, nullptr, "argument 4 is no text: it holds half a UTF-16 surrogate pair"},
    {L"--code-page 12345 x", 2, nullptr, "--code-page: code page 12345 is not one this system converts to"},
    {L"--code-page abc x", 2, nullptr, "--code-page needs a code page number, such as 1252 or 65001, not abc"},
    {L"--code-page", 2, nullptr, "--code-page needs a code page number"},
    {L"--code-page 0 x", 2, nullptr, "--code-page needs a code page number"},
};

TEST(CommandLine, EachTextGoesOutInItsCodePageExactlyOrIsRefused) {
  const std::wstring folder = layout(L"texts", {});
  for (const TextCase &c : kTextCases) {
    const std::string name(c.arguments, c.arguments + lstrlenW(c.arguments));  // for messages only
    const Result got = run(kBuild + L"halvedo-send.exe", c.arguments, folder);
    EXPECT_EQ(got.code, c.code) << "arguments " << name << ": standard error was " << got.err;
    if (c.bytes) {
      EXPECT_EQ(hex(got.out), hex(framed(c.bytes))) << "arguments " << name;
    } else {
      EXPECT_EQ(got.out, "") << "arguments " << name << ": a refused TEXT sent something";
      EXPECT_TRUE(testing::internal::RE::PartialMatch(got.err, c.error))
          << "arguments " << name << ": standard error lacks \"" << c.error << "\": " << got.err;
    }
  }
}

// Without --code-page a TEXT goes out in the ANSI code page, whichever it is here.
TEST(CommandLine, WithoutACodePageATextGoesOutInTheAnsiOne) {
  const std::wstring folder = layout(L"ansi", {});
  const std::wstring text = L"\u00e9\u00fc\u00df x";
  const Result plain = run(kBuild + L"halvedo-send.exe", L"\"" + text + L"\"", folder);
  const Result named = run(kBuild + L"halvedo-send.exe",
                           L"--code-page " + std::to_wstring(GetACP()) + L" \"" + text + L"\"", folder);
  EXPECT_EQ(plain.code, named.code) << "code page " << GetACP() << ": " << plain.err << " / " << named.err;
  EXPECT_EQ(hex(plain.out), hex(named.out)) << "code page " << GetACP();
}

// --library by a path the ANSI code page cannot spell.
TEST(CommandLine, TheLibraryIsOpenedByItsWidePath) {
  const std::wstring folder = layout(L"lib \u00e9\u65e5\u672c\u0141", {kBuild + L"Halvedo.dll", kBuild + L"api_com.dll"});
  const Result got = run(kBuild + L"halvedo-send.exe", L"\"--library=" + folder + L"Halvedo.dll\" wide", folder);
  EXPECT_EQ(got.code, 0u) << got.err;
  EXPECT_EQ(got.out, framed("wide"));
}

// --- The DLLs it loads ---------------------------------------------------------------------

struct LoadCase {
  const wchar_t *name;
  std::vector<std::wstring> beside;  // copied beside halvedo-send.exe
  const wchar_t *path;               // a folder put first on PATH, or null
  DWORD code;
  const char *error;  // what standard error says, for code 2
};

TEST(Loading, NoDllPlantedInTheCurrentFolderIsLoaded) {
  // The current folder of every case holds a Halvedo.dll and an api_com.dll that leave a mark.
  const std::wstring planted = layout(L"planted", {kTests + L"planted_halvedo\\Halvedo.dll"});
  CopyFileW((kTests + L"planted_api_com\\api_com.dll").c_str(), (planted + L"api_com.dll").c_str(), FALSE);
  const std::wstring on_path = layout(L"on_path", {kBuild + L"api_com.dll"});
  const std::wstring exe = kBuild + L"halvedo-send.exe";
  const LoadCase cases[] = {
      {L"alone", {exe}, nullptr, 2, "cannot load .*alone\\\\Halvedo.dll: error 126"},
      {L"without_api_com", {exe, kBuild + L"Halvedo.dll"}, nullptr, 2,
       "it was found, but a DLL it needs was not: api_com.dll"},
      {L"beside", {exe, kBuild + L"Halvedo.dll", kBuild + L"api_com.dll"}, nullptr, 0, nullptr},
      {L"api_com_on_path", {exe, kBuild + L"Halvedo.dll"}, on_path.c_str(), 0, nullptr},
  };
  for (const LoadCase &c : cases) {
    const std::string name(c.name, c.name + lstrlenW(c.name));
    const std::wstring folder = layout(c.name, c.beside);
    DeleteFileW((planted + L"planted-dll-ran").c_str());
    const Result got = run(folder + L"halvedo-send.exe", L"line", planted, c.path);
    EXPECT_FALSE(exists(planted + L"planted-dll-ran")) << name << ": a DLL in the current folder was loaded";
    EXPECT_EQ(got.code, c.code) << name << ": standard error was " << got.err;
    if (c.code == 0) {
      EXPECT_EQ(got.out, framed("line")) << name << ": " << got.err;
    } else {
      EXPECT_TRUE(testing::internal::RE::PartialMatch(got.err, c.error))
          << name << ": standard error lacks \"" << c.error << "\": " << got.err;
    }
  }
}

// --library names a file: one without an extension is that file, not the same name with ".dll"
// (which LoadLibrary would append), and a folder is said to be one.
TEST(Loading, TheLibraryIsTheFileNamed) {
  const std::wstring folder = layout(L"named", {kBuild + L"api_com.dll"});
  CopyFileW((kBuild + L"Halvedo.dll").c_str(), (folder + L"Halvedo").c_str(), FALSE);
  CopyFileW((kTests + L"planted_halvedo\\Halvedo.dll").c_str(), (folder + L"Halvedo.dll").c_str(), FALSE);
  CreateDirectoryW((folder + L"folder").c_str(), nullptr);
  const struct {
    const wchar_t *arguments;
    DWORD code;
    const char *error;  // what standard error says, for code 2
  } cases[] = {
      {L"--library Halvedo x", 0, nullptr},
      {L"--library=Halvedo x", 0, nullptr},
      {L"--library folder x", 2, "cannot load .*named\\\\folder: it is a folder, not a DLL"},
  };
  for (const auto &c : cases) {
    const std::string name(c.arguments, c.arguments + lstrlenW(c.arguments));
    DeleteFileW((folder + L"planted-dll-ran").c_str());
    const Result got = run(kBuild + L"halvedo-send.exe", c.arguments, folder);
    EXPECT_FALSE(exists(folder + L"planted-dll-ran")) << name << ": Halvedo.dll was loaded in its place";
    EXPECT_EQ(got.code, c.code) << name << ": standard error was " << got.err;
    if (c.code == 0) {
      EXPECT_EQ(got.out, framed("x")) << name << ": " << got.err;
    } else {
      EXPECT_EQ(got.out, "") << name;
      EXPECT_TRUE(testing::internal::RE::PartialMatch(got.err, c.error))
          << name << ": standard error lacks \"" << c.error << "\": " << got.err;
    }
  }
}

#ifdef _WIN64
constexpr const char *kOtherWidth = "32-bit";
constexpr const char *kOwnZip = "the win64 zip", *kOtherZip = "win32";
#else
constexpr const char *kOtherWidth = "64-bit";
constexpr const char *kOwnZip = "the win32 zip", *kOtherZip = "win64";
#endif

// A DLL of the other width is named, and said to be one, with the zip of this width's DLLs; a
// program of the other width too; no "%1" of the system's text.
TEST(Loading, ADllOfTheOtherWidthIsNamedAsOne) {
  const std::wstring exe = kBuild + L"halvedo-send.exe";
  const std::wstring library =
      layout(L"other_width_library", {kTests + L"other_width\\Halvedo.dll", kTests + L"other_width\\program.exe"});
  // Alone with the library and the other width's api_com.dll: no other one to fall back on.
  const std::wstring import = layout(L"other_width_api_com", {exe, kBuild + L"Halvedo.dll", kTests + L"other_width\\api_com.dll"});
  const struct {
    const wchar_t *arguments;
    std::string error;
    bool names_the_zip;
  } cases[] = {
      {L"--library other_width_library\\Halvedo.dll x",
       "cannot load .*other_width_library\\\\Halvedo.dll: it is a " + std::string(kOtherWidth) + " DLL", true},
      {L"--library other_width_api_com\\Halvedo.dll x",
       "the api_com.dll it imports, .*other_width_api_com\\\\api_com.dll, is a " + std::string(kOtherWidth) + " DLL", true},
      {L"--library other_width_library\\program.exe x",
       "cannot load .*other_width_library\\\\program.exe: it is a " + std::string(kOtherWidth) + " program, not a DLL", false},
  };
  for (const auto &c : cases) {
    const Result got = run(import + L"halvedo-send.exe", c.arguments, kWork);
    EXPECT_EQ(got.code, 2u) << got.err;
    EXPECT_TRUE(testing::internal::RE::PartialMatch(got.err, c.error))
        << "standard error lacks \"" << c.error << "\": " << got.err;
    EXPECT_EQ(got.err.find("%1"), std::string::npos) << got.err;
    if (c.names_the_zip) {
      EXPECT_NE(got.err.find(kOwnZip), std::string::npos) << "standard error lacks \"" << kOwnZip << "\": " << got.err;
      EXPECT_EQ(got.err.find(kOtherZip), std::string::npos) << "standard error names the other zip: " << got.err;
    }
  }
}

// --- Standard input ------------------------------------------------------------------------

// A pipe whose writer has closed it fails ReadFile with ERROR_BROKEN_PIPE: that is the end of
// the input, not a read error; each line was sent, the last one without its line end too.
TEST(StandardInput, APipeWhoseWriterClosedItIsTheEndOfTheInput) {
  const std::wstring folder = layout(L"pipe", {});
  const std::string input = "first\nsecond\nlast";
  const Result got = run(kBuild + L"halvedo-send.exe", L"", folder, nullptr, &input);
  EXPECT_EQ(got.code, 0u) << "standard error was " << got.err;
  EXPECT_EQ(got.out, framed("first") + framed("second") + framed("last"));
  EXPECT_EQ(got.err, "line 1: result 167\r\nline 2: result 168\r\nline 3: result 166\r\n");
}

// --- A failure inside the library's call that no catch takes -------------------------------

// Beside an api_com.dll whose com_send raises a structured exception or throws a C++ one at
// line 101: the results of the 100 before it (each written as its call returned) are on
// standard error, then which line it was and why, and halvedo-send ends with the exception's
// code as its status; a C++ exception, after the run time's words for it, with
// std::terminate's abort, 3. (A stack overflow is not among them: Wine 8 ends such a process
// without calling any handler.)
TEST(FailureInTheCall, TheResultsSoFarThenTheLineAndTheExceptionAreWritten) {
  const std::wstring library = kTests + L"raising_api_com\\Halvedo.dll";
  const struct {
    const wchar_t *line;
    DWORD code;
    const char *said;  // what follows the results
  } cases[] = {
      {L"\"raise 0xC0000017\"", 0xC0000017,
       "halvedo-send: line 101: not sent: the library raised exception 0xC0000017 \\(no memory"},
      {L"\"raise 0xE0C0FFEE\"", 0xE0C0FFEE, "halvedo-send: line 101: not sent: the library raised exception 0xE0C0FFEE"},
      {L"\"access violation\"", 0xC0000005,
       "halvedo-send: line 101: not sent: the library raised exception 0xC0000005 \\(access violation writing address 0x0*10\\)"},
      {L"throw", 3, "terminate called after throwing an instance of"},
  };
  std::wstring before;
  std::string results;
  for (int line = 1; line <= 100; ++line) {
    before += L"text ";
    results += "line " + std::to_string(line) + ": result 166\r\n";  // 4 bytes and the line's 162
  }
  for (const auto &c : cases) {
    const std::string name(c.line, c.line + lstrlenW(c.line));
    const Result got =
        run(kBuild + L"halvedo-send.exe", L"--library \"" + library + L"\" " + before + c.line + L" after", kWork);
    EXPECT_EQ(got.code, c.code) << name << ": exit status 0x" << std::hex << got.code << ", expected 0x"
                                << c.code << std::dec << "; standard error was " << got.err;
    const std::size_t at = got.err.find(results);
    EXPECT_NE(at, std::string::npos) << name << ": the results of lines 1 to 100 are not in " << got.err;
    const std::string said = c.said;
    EXPECT_TRUE(testing::internal::RE::PartialMatch(at == std::string::npos ? "" : got.err.substr(at + results.size()), said))
        << name << ": after the results standard error lacks \"" << said << "\": " << got.err;
    EXPECT_EQ(got.err.find("line 102"), std::string::npos) << name << ": went on after line 101: " << got.err;
  }
}

}  // namespace
