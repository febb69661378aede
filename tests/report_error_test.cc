// The console error reporter, watched on the real standard output.
#include "relay/report_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

// Runs one report inside its own capture. gtest allows a single stdout capture at a time, so each
// call must end the one it began before the next starts.
std::string Printed(int32_t code) {
  testing::internal::CaptureStdout();
  ReportError(code);
  return testing::internal::GetCapturedStdout();
}

TEST(ReportErrorTest, CodeZeroPrintsNothing) { EXPECT_EQ(Printed(0), ""); }

TEST(ReportErrorTest, CodeWithoutTextPrintsUnknownError) {
  // A negative code, a mid-range one and the largest int32_t.
  for (int32_t code : {-1, 4000, 0x7FFFFFFF}) {
    EXPECT_EQ(Printed(code), "Unknown error.\n") << "code " << code;
  }
}

TEST(ReportErrorTest, RealCodePrintsTheSystemsTextOnceAsOneLine) {
  for (std::errc error :
       {std::errc::address_in_use, std::errc::permission_denied, std::errc::too_many_files_open}) {
    int code = static_cast<int>(error);
    // Looked up at run time, so the expectation holds whatever the system's wording.
    std::string text = std::system_category().message(code);
    // With an empty text, a bare newline would pass below.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(Printed(code), text + "\n") << "code " << code;
  }
}

}  // namespace
