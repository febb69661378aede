// The page built into the program is the source file, byte for byte, and whole.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "monitor/page.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MonitorPage, IsTheSourceFileByteForByte) {
  const std::string source = ReadFile(std::string(VANTREL_SOURCE_DIR) + "/monitor/page/index.html");
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(monitor::kPage, source);
}

TEST(MonitorPage, IsOneDocumentThatFetchesNothingFromElsewhere) {
  const std::string page(monitor::kPage);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("</html>"), std::string::npos);
  for (const char* outside :
       {"http://", "https://", "//fonts.", "<link rel=\"stylesheet\"", "src=\""}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

}  // namespace
