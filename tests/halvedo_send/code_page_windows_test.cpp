// halvedo-send's conversion of a TEXT to a code page, through the seam of its conversions, for a
// code page this system does not convert to (Wine converts to none of ISO 2022's): ISO-2022-JP
// (50220) takes no conversion flags, so nothing asks it not to put a best fit in a character's
// place (as it does the fullwidth katakana for the halfwidth one); only the bytes converted back
// show it, and the TEXT is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "code_page_windows.h"
#include "send_platform.h"

namespace {

constexpr UINT kIso2022Jp = 50220;
// The fullwidth katakana A (U+30A2) in ISO-2022-JP: JIS X 0208's 0x2522 between the escapes
// into and out of it.
const char kKatakanaA[] = "\x1b$B%\"\x1b(B";
constexpr int kKatakanaASize = sizeof kKatakanaA - 1;

int WINAPI stand_in_to_bytes(UINT code_page, DWORD flags, LPCWCH wide, int size, LPSTR bytes,
                             int room, LPCCH default_char, LPBOOL used_default) {
  if (code_page != kIso2022Jp)
    return WideCharToMultiByte(code_page, flags, wide, size, bytes, room, default_char, used_default);
  if (flags != 0) {  // as Windows refuses any flag for this code page
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::string out;
  for (int i = 0; i < size; ++i) {
    if (wide[i] < 0x80) {
      out += static_cast<char>(wide[i]);
    } else if (wide[i] == 0x30A2 || wide[i] == 0xFF71) {  // the halfwidth A: its best fit
      out.append(kKatakanaA, kKatakanaASize);
    } else {
      out += '?';
      if (used_default != nullptr) *used_default = TRUE;
    }
  }
  if (bytes == nullptr || room == 0) return static_cast<int>(out.size());
  if (room < static_cast<int>(out.size())) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(bytes, out.data(), out.size());
  return static_cast<int>(out.size());
}

int WINAPI stand_in_to_characters(UINT code_page, DWORD flags, LPCCH bytes, int size, LPWSTR wide,
                                  int room) {
  if (code_page != kIso2022Jp) return MultiByteToWideChar(code_page, flags, bytes, size, wide, room);
  std::wstring out;
  for (int i = 0; i < size;) {
    if (size - i >= kKatakanaASize && std::memcmp(bytes + i, kKatakanaA, kKatakanaASize) == 0) {
      out += L'\u30A2';
      i += kKatakanaASize;
    } else {
      out += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i++]));
    }
  }
  if (wide == nullptr || room == 0) return static_cast<int>(out.size());
  if (room < static_cast<int>(out.size())) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(wchar_t));
  return static_cast<int>(out.size());
}

class CodePageSeamTest : public testing::Test {
 protected:
  void SetUp() override { code_page_calls = {stand_in_to_bytes, stand_in_to_characters}; }
  void TearDown() override { code_page_calls = {::WideCharToMultiByte, ::MultiByteToWideChar}; }
};

TEST_F(CodePageSeamTest, ATextThatWouldGoOutAsABestFitIsRefused) {
  struct TextCase {
    const char *name;
    const char *text;   // UTF-8, as the command line's arguments are taken
    const char *bytes;  // what goes out; null: refused
    const char *error;
  };
  const TextCase cases[] = {
      {"ASCII", "abc", "abc", nullptr},
      {"the fullwidth katakana A", "\xe3\x82\xa2", kKatakanaA, nullptr},
      {"the halfwidth katakana A, which would go out as the fullwidth one", "a\xef\xbd\xb1", nullptr,
       "U+FF71 has no byte in code page 50220"},
      {"a character with no byte, which would go out as the default one", "\xe2\x98\x83", nullptr,
       "U+2603 has no byte in code page 50220"},
  };
  for (const TextCase &c : cases) {
    std::string bytes, error;
    const bool converted = encode_text(c.text, kIso2022Jp, bytes, error);
    if (c.bytes != nullptr) {
      EXPECT_TRUE(converted) << c.name << ": refused: " << error;
      EXPECT_EQ(bytes, c.bytes) << c.name;
    } else {
      EXPECT_FALSE(converted) << c.name << ": went out as " << testing::PrintToString(bytes);
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

}  // namespace
