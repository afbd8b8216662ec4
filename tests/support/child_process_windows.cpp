#include "child_process_windows.h"

bool run_self(const char *argument, HANDLE standard_error, DWORD &exit_code, std::string &error) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) {
    error = "GetModuleFileName: error " + std::to_string(GetLastError());
    return false;
  }
  std::string command = std::string("\"") + self + "\" " + argument;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  if (standard_error != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = standard_error;
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, standard_error != nullptr, 0,
                      nullptr, nullptr, &startup, &process)) {
    error = "CreateProcess: error " + std::to_string(GetLastError());
    return false;
  }
  const bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  if (ended) GetExitCodeProcess(process.hProcess, &exit_code);
  else error = "the child did not end within a minute";
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ended;
}
