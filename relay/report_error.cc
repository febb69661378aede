/*
 * Formats a socket error code into one static buffer shared by all callers, then prints it;
 * overlapping calls would mix texts.
 */
#include "relay/report_error.h"

#include <cstring>
#include <iostream>

#include "platform/error_text.h"

namespace {
// Holds the last message printed.
char errorText[160];
}  // namespace

void ReportError(int32_t code) {
  if (code == 0) return;
  if (platform::FormatSystemMessage(code, errorText, sizeof errorText) == 0) {
    std::strcpy(errorText, "Unknown error.");
  }
  std::cout << errorText << std::endl;
}
