// The conversions between UTF-16 and a code page that encode_text and typed input make: a
// seam through which a test stands in for code pages this system may lack (Wine converts to
// none of ISO 2022's).
#pragma once

#include <windows.h>

struct CodePageCalls {
  decltype(&::WideCharToMultiByte) to_bytes;
  decltype(&::MultiByteToWideChar) to_characters;
};
extern CodePageCalls code_page_calls;
