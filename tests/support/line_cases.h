// The behaviour table every build's host tests run: a host's text and the result com_send gives.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct LineCase {
  const char *name;
  bool null_text;    // the host passes a null pointer
  std::string text;  // otherwise its bytes, without the NUL
};

const std::vector<LineCase> &line_cases();

// Test names and failure messages show a case by its name.
void PrintTo(const LineCase &line_case, std::ostream *out);

// Results com_send may give, which must come back from ComSend_Str unchanged.
const std::vector<std::int32_t> &com_send_results();
