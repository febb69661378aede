// How a host written by a user is taken, the one way every program and the
// client library take it, and how an address is written back.
#include "platform/address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The check decides how expected is read, so a row whose verdict changes needs a new expected too.
struct HostCase {
  const char* text;
  platform::HostCheck check;
  // The host for kHost; else what the failure must say.
  const char* expected;
};

class ParseHostTest : public testing::TestWithParam<HostCase> {};

TEST_P(ParseHostTest, TakesTheHostOrSaysWhatIsWrong) {
  const HostCase& c = GetParam();
  // No row expects this word, so a ParseHost that wrote to host before refusing the text is caught
  // in the else branch.
  std::string host = "untouched";
  platform::Status failure;
  EXPECT_EQ(platform::ParseHost(c.text, &host, &failure), c.check) << failure.text();
  if (c.check == platform::HostCheck::kHost) {
    // The host comes back without its brackets: "[::1]" must give "::1", and a bare "::1" stays as
    // it is.
    EXPECT_EQ(host, c.expected);
    EXPECT_TRUE(failure.ok()) << failure.text();
  } else {
    EXPECT_EQ(host, "untouched");
    EXPECT_FALSE(failure.ok());
    // The whole text is compared, so rewording a failure in ParseHost means changing its rows
    // here.
    EXPECT_EQ(failure.text(), c.expected);
  }
}

using platform::HostCheck;
INSTANTIATE_TEST_SUITE_P(
    Hosts, ParseHostTest,
    testing::Values(
        HostCase{"127.0.0.1", HostCheck::kHost, "127.0.0.1"},
        HostCase{"relay.example", HostCheck::kHost, "relay.example"},
        HostCase{"localhost", HostCheck::kHost, "localhost"},
        HostCase{"::1", HostCheck::kHost, "::1"}, HostCase{"::", HostCheck::kHost, "::"},
        HostCase{"[::1]", HostCheck::kHost, "::1"}, HostCase{"[::]", HostCheck::kHost, "::"},
        HostCase{"[fe80::1%lo]", HostCheck::kHost, "fe80::1%lo"},
        HostCase{"fe80::1%lo", HostCheck::kHost, "fe80::1%lo"},
        // Eight groups: one address, not an address and a port.
        HostCase{"::1:1958", HostCheck::kHost, "::1:1958"},
        HostCase{"127.0.0.1:1958", HostCheck::kWithPort, "has a port in it"},
        HostCase{"relay.example:80", HostCheck::kWithPort, "has a port in it"},
        HostCase{"[::1]:1958", HostCheck::kWithPort, "has a port in it"},
        HostCase{"[::1]:0", HostCheck::kWithPort, "has a port in it"},
        HostCase{"", HostCheck::kMalformed, "is empty"},
        HostCase{"[::1", HostCheck::kMalformed, "has no closing bracket"},
        HostCase{"[", HostCheck::kMalformed, "has no closing bracket"},
        HostCase{"[]", HostCheck::kMalformed, "has nothing between its brackets"},
        HostCase{"[]:1958", HostCheck::kMalformed, "has nothing between its brackets"},
        HostCase{"[[::1]]", HostCheck::kMalformed, "has a bracket out of place"},
        HostCase{"::1]", HostCheck::kMalformed, "has a bracket out of place"},
        HostCase{"relay[1]", HostCheck::kMalformed, "has a bracket out of place"},
        HostCase{"[::1]]", HostCheck::kMalformed, "has more after its closing bracket"},
        HostCase{"[::1]:", HostCheck::kMalformed, "has more after its closing bracket"},
        HostCase{"[::1]:http", HostCheck::kMalformed, "has more after its closing bracket"},
        HostCase{"[::1]1958", HostCheck::kMalformed, "has more after its closing bracket"},
        HostCase{"[127.0.0.1]", HostCheck::kMalformed,
                 "has brackets, which only an IPv6 address takes"},
        HostCase{"[localhost]", HostCheck::kMalformed,
                 "has brackets, which only an IPv6 address takes"},
        HostCase{"127.0.0.1:", HostCheck::kMalformed,
                 "has a single colon, which no host name or address has"},
        HostCase{":1958", HostCheck::kMalformed,
                 "has a single colon, which no host name or address has"},
        HostCase{"relay.example:http", HostCheck::kMalformed,
                 "has a single colon, which no host name or address has"}));

// Without brackets "::1" and port 1958 would run together as "::1:1958", which the table above
// takes as one address. A host that comes in as "[::1]" must not gain a second pair.
TEST(HostAndPort, BracketsAnIPv6AddressOnceAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1:1958"}, {"relay.example", "relay.example:1958"},
      {"::1", "[::1]:1958"},           {"fe80::1%lo", "[fe80::1%lo]:1958"},
      {"[::1]", "[::1]:1958"},
  };
  for (const auto& [host, written] : cases) {
    EXPECT_EQ(platform::HostAndPort(host, 1958), written) << host;
  }
  // Both ends of the port range: 0 is written out like any other port, not left off.
  EXPECT_EQ(platform::HostAndPort("::", 0), "[::]:0");
  EXPECT_EQ(platform::HostAndPort("0.0.0.0", 65535), "0.0.0.0:65535");
}

// A host as a user writes it comes back in one written form, which, with its
// port, ParseHost in turn refuses as a host.
TEST(HostAndPort, WritesBackWhatParseHostTookApart) {
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]", "[::1]:1958"},
      {"::1", "[::1]:1958"},
      {"127.0.0.1", "127.0.0.1:1958"},
      {"[fe80::1%lo]", "[fe80::1%lo]:1958"},
  };
  for (const auto& [text, written] : cases) {
    std::string host;
    platform::Status failure;
    // Ends the test at the first text not taken, since host would then hold nothing worth writing
    // back.
    ASSERT_EQ(platform::ParseHost(text, &host, &failure), HostCheck::kHost) << text;
    // For "[::1]" host is now "::1", so the brackets in written are put there by HostAndPort and
    // not carried over from the text.
    EXPECT_EQ(platform::HostAndPort(host, 1958), written) << text;
    // The verdict must be kWithPort, not kMalformed: what HostAndPort writes is well formed, and
    // only its port keeps it from being a host.
    EXPECT_EQ(platform::ParseHost(written, &host, &failure), HostCheck::kWithPort) << written;
  }
}

}  // namespace
