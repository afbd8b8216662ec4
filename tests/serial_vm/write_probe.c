/* What WriteFile answers on a COM port, told line by line: opens PORT at 9600 8N1 with no flow
 * control and a write time-out of TIMEOUT_MS (COMMTIMEOUTS), then for each SIZE waits for a line
 * on standard input and writes one framed line (CR LF, SIZE bytes of 'p', 160 spaces), and says
 *   write N: returned R, wrote W of B bytes, error E (the system's words), T ms
 * with GetLastError read at once after a FALSE. Exits 2 when the port does not open.
 *   write_probe PORT TIMEOUT_MS SIZE...
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void words(DWORD error, char *text, DWORD size) {
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                error, 0, text, size, NULL);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == '.' || text[length - 1] == ' '))
    --length;
  text[length] = '\0';
}

int main(int argc, char **argv) {
  char path[64], text[256], go[64];
  HANDLE port;
  DCB dcb;
  COMMTIMEOUTS timeouts;
  int i;
  if (argc < 4) {
    fprintf(stderr, "usage: write_probe PORT TIMEOUT_MS SIZE...\n");
    return 2;
  }
  snprintf(path, sizeof path, "\\\\.\\%s", argv[1]);
  port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (port == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    words(error, text, sizeof text);
    printf("open %s: error %lu (%s)\n", argv[1], error, text);
    return 2;
  }
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  GetCommState(port, &dcb);
  dcb.BaudRate = 9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fOutX = dcb.fInX = dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  memset(&timeouts, 0, sizeof timeouts);
  timeouts.WriteTotalTimeoutConstant = strtoul(argv[2], NULL, 10);
  if (!SetCommState(port, &dcb) || !SetCommTimeouts(port, &timeouts)) {
    DWORD error = GetLastError();
    words(error, text, sizeof text);
    printf("settings %s: error %lu (%s)\n", argv[1], error, text);
    return 2;
  }
  printf("open %s\n", argv[1]);
  fflush(stdout);
  for (i = 3; i < argc; ++i) {
    DWORD size = strtoul(argv[i], NULL, 10), bytes = size + 162, wrote = 0, error = 0;
    char *line = malloc(bytes);
    ULONGLONG start;
    BOOL done;
    if (fgets(go, sizeof go, stdin) == NULL) break;
    memcpy(line, "\r\n", 2);
    memset(line + 2, 'p', size);
    memset(line + 2 + size, ' ', 160);
    start = GetTickCount64();
    done = WriteFile(port, line, bytes, &wrote, NULL);
    if (!done) error = GetLastError();
    words(error, text, sizeof text);
    printf("write %d: returned %d, wrote %lu of %lu bytes, error %lu (%s), %llu ms\n", i - 2,
           done ? 1 : 0, wrote, bytes, error, text, GetTickCount64() - start);
    fflush(stdout);
    free(line);
  }
  CloseHandle(port);
  return 0;
}
