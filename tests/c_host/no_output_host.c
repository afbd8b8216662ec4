/* A Windows host started with its standard output closed, sending with API_COM_PORT unset
 * through the reference api_com.dll (its path the one argument): exit 0 when com_send gives
 * API_COM_ERROR_OPEN with the reason that says to set API_COM_PORT, 1 when not, 2 when the
 * standard output was open after all. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "api_com_reference.h"

typedef int32_t(API_COM_CALL *SendFn)(const char *, int32_t);
typedef int32_t(API_COM_CALL *LastErrorFn)(char *, int32_t);

int main(int argc, char **argv) {
  const char *expected = "there is no standard output: set API_COM_PORT to the port";
  DWORD written = 0;
  if (argc != 2) return 1;
  if (WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 1, &written, NULL)) {
    fprintf(stderr, "no_output_host: standard output is open; run it with standard output closed\n");
    return 2;
  }
  HMODULE library = LoadLibraryA(argv[1]);
  if (library == NULL) {
    fprintf(stderr, "no_output_host: LoadLibrary(%s): error %lu\n", argv[1], GetLastError());
    return 1;
  }
  SendFn send = (SendFn)(void (*)(void))GetProcAddress(library, "com_send");
  LastErrorFn last_error = (LastErrorFn)(void (*)(void))GetProcAddress(library, "api_com_last_error");
  if (send == NULL || last_error == NULL) {
    fprintf(stderr, "no_output_host: no com_send or api_com_last_error in %s\n", argv[1]);
    return 1;
  }
  SetEnvironmentVariableA("API_COM_PORT", NULL);
  int32_t result = send("abc", 3);
  char reason[512] = "";
  last_error(reason, sizeof reason);
  if (result != API_COM_ERROR_OPEN || strcmp(reason, expected) != 0) {
    fprintf(stderr, "no_output_host: got %ld \"%s\", expected %d \"%s\"\n", (long)result, reason,
            API_COM_ERROR_OPEN, expected);
    return 1;
  }
  return 0;
}
