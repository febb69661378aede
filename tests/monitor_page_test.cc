// The page built into the program is the source file, byte for byte, and whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "monitor/page.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MonitorPage, IsTheSourceFileByteForByte) {
  const std::string source = ReadFile(std::string(VANTREL_SOURCE_DIR) + "/monitor/page/index.html");
  ASSERT_FALSE(source.empty());
  // The first difference, not two whole pages, tells where the embedding went wrong.
  const std::string_view built = monitor::kPage;
  const auto [at, unused] = std::mismatch(built.begin(), built.end(), source.begin(), source.end());
  EXPECT_EQ(built.size(), source.size());
  EXPECT_TRUE(at == built.end()) << "first difference at byte " << (at - built.begin());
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
