// halvedo-send's idea of a console on Windows: the NUL device is no console, though the C run
// time's _isatty says it is a character device. A child is started with NUL as its standard
// error and reports both.
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "send_platform.h"
#include "support/child_process_windows.h"

namespace {

// The child: bit 0 when halvedo-send would show progress, bit 1 when _isatty says a terminal.
int probe() {
  return (stderr_is_console() ? 1 : 0) | (_isatty(_fileno(stderr)) ? 2 : 0);
}

TEST(Console, TheNulDeviceAsStandardErrorIsNoConsole) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(null, INVALID_HANDLE_VALUE);
  DWORD code = 0;
  std::string error;
  const bool ran = run_self("--probe", null, code, error);
  CloseHandle(null);
  ASSERT_TRUE(ran) << error;
  EXPECT_EQ(code & 1, 0u) << "progress would be shown on the NUL device";
  std::printf("with NUL as standard error, _isatty says %s\n", code & 2 ? "a terminal" : "no terminal");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) return probe();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
