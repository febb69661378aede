// Which peers an allow list takes, and how a list is refused.
#include "relay/allow_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Uses EXPECT because ASSERT cannot stand in a function that returns a value: a peer that does not
// parse fails the test, which still goes on.
platform::IpAddress Peer(const char* text) {
  platform::IpAddress address;
  EXPECT_TRUE(platform::ParseIpAddress(text, &address)) << text;
  return address;
}

// The name becomes part of the test's name, so it takes only letters, digits and underscores and
// must differ from the others in its table.
struct MatchCase {
  const char* name;
  const char* list;
  const char* peer;
  bool allowed;
};

class AllowListMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(AllowListMatchTest, TakesOnlyPeersInItsNetworks) {
  const MatchCase& c = GetParam();
  relay::AllowList list;
  platform::Status parsed = list.Parse(c.list);
  // A Status is true on success. Without a parsed list the answer of Allows would prove nothing,
  // so the test stops here.
  ASSERT_TRUE(parsed) << parsed.text();
  EXPECT_EQ(list.Allows(Peer(c.peer)), c.allowed) << c.list << " / " << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, AllowListMatchTest,
    testing::Values(MatchCase{"network_in", "10.0.0.0/8", "10.255.1.2", true},
                    MatchCase{"network_out", "10.0.0.0/8", "11.0.0.1", false},
                    MatchCase{"single_address", "127.0.0.1", "127.0.0.1", true},
                    MatchCase{"single_address_neighbour", "127.0.0.1", "127.0.0.2", false},
                    MatchCase{"prefix_mid_byte_in", "192.168.4.0/22", "192.168.7.255", true},
                    MatchCase{"prefix_mid_byte_out", "192.168.4.0/22", "192.168.8.0", false},
                    MatchCase{"host_bits_ignored", "10.1.2.3/8", "10.9.9.9", true},
                    MatchCase{"everyone_ipv4", "0.0.0.0/0", "203.0.113.7", true},
                    MatchCase{"ipv4_everyone_not_ipv6", "0.0.0.0/0", "::1", false},
                    MatchCase{"second_entry", "10.0.0.0/8,192.168.0.0/16", "192.168.1.1", true},
                    MatchCase{"no_entry", "10.0.0.0/8,192.168.0.0/16", "172.16.0.1", false},
                    MatchCase{"ipv6_loopback", "::1/128", "::1", true},
                    MatchCase{"ipv6_loopback_not_ipv4", "::1", "127.0.0.1", false},
                    MatchCase{"ipv6_network_in", "2001:db8::/32", "2001:db8:ffff::1", true},
                    MatchCase{"ipv6_network_out", "2001:db8::/32", "2001:db9::1", false},
                    MatchCase{"ipv6_odd_prefix_in", "fe80::/10", "febf::1", true},
                    MatchCase{"ipv6_odd_prefix_out", "fe80::/10", "fec0::1", false},
                    MatchCase{"ipv4_takes_its_mapped_form", "10.0.0.0/8", "::ffff:10.1.2.3", true},
                    MatchCase{"mapped_form_takes_ipv4", "::ffff:10.0.0.0/104", "10.1.2.3", true},
                    MatchCase{"mapped_form_out", "::ffff:10.0.0.0/104", "11.1.2.3", false},
                    MatchCase{"everyone_ipv6_takes_ipv4_too", "::/0", "10.1.2.3", true}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  const char* list;
  const char* why;
};

class AllowListBadTest : public testing::TestWithParam<BadCase> {};

TEST_P(AllowListBadTest, IsRefusedNamingTheEntryAndKeepsTheOldList) {
  const BadCase& c = GetParam();
  relay::AllowList list;
  ASSERT_TRUE(list.Parse("127.0.0.1"));
  platform::Status parsed = list.Parse(c.list);
  EXPECT_FALSE(parsed) << c.list;
  // Only a part of the failure is compared, so its other words may change without touching the
  // rows.
  EXPECT_NE(parsed.text().find(c.why), std::string::npos) << parsed.text();
  EXPECT_TRUE(list.Allows(Peer("127.0.0.1")));
}

// The prefix limit follows the entry's family: 33 is too long for IPv4, 129 for IPv6. Parse does
// not trim around commas, so " ::1" is refused with its space inside the quotes, whereas Load
// takes a space there, as the "entries" row below shows.
INSTANTIATE_TEST_SUITE_P(
    Lists, AllowListBadTest,
    testing::Values(BadCase{"empty", "", "empty"}, BadCase{"empty_entry", "10.0.0.0/8,", "empty"},
                    BadCase{"name", "localhost", "'localhost' is not"},
                    BadCase{"short_ipv4", "10.0.0/8", "'10.0.0/8' is not"},
                    BadCase{"brackets", "[::1]", "'[::1]' is not"},
                    BadCase{"with_port", "127.0.0.1:1958", "is not"},
                    BadCase{"ipv4_prefix_too_long", "10.0.0.0/33", "0 to 32"},
                    BadCase{"ipv6_prefix_too_long", "::1/129", "0 to 128"},
                    BadCase{"prefix_empty", "10.0.0.0/", "0 to 32"},
                    BadCase{"prefix_signed", "10.0.0.0/+8", "0 to 32"},
                    BadCase{"prefix_not_a_number", "10.0.0.0/eight", "0 to 32"},
                    BadCase{"space", "10.0.0.0/8, ::1", "' ::1' is not"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

struct LoadCase {
  const char* name;
  // Null: there is no such file.
  const char* contents;
  // Null: it loads; else the whole failure, FILE standing for the path.
  const char* why;
};

class AllowListLoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(AllowListLoadTest, TakesTheFileOrNamesItAndWhatIsWrong) {
  const LoadCase& c = GetParam();
  // Each row has a file of its own, so rows run side by side do not disturb each other.
  const std::string path = testing::TempDir() + "allow_list_" + c.name;
  // A file left by a run that was broken off would otherwise be found by the "missing" row.
  std::remove(path.c_str());
  // The unnamed stream is destroyed at the end of this statement, which closes the file before
  // Load reads it.
  if (c.contents != nullptr) std::ofstream(path) << c.contents;
  relay::AllowList list;
  ASSERT_TRUE(list.Parse("127.0.0.1"));
  platform::Status loaded = list.Load(path);
  // Removed before the checks, so that a failing ASSERT leaves no file behind.
  std::remove(path.c_str());
  if (c.why == nullptr) {
    ASSERT_TRUE(loaded) << loaded.text();
    EXPECT_TRUE(list.Allows(Peer("192.168.3.4")));
    EXPECT_TRUE(list.Allows(Peer("::1")));
    // A load replaces the list and does not add to it: the address parsed above is gone.
    EXPECT_FALSE(list.Allows(Peer("127.0.0.1")));
    return;
  }
  std::string why = c.why;
  // Every row with a why must contain FILE; without it find gives npos and replace throws.
  why.replace(why.find("FILE"), 4, path);
  EXPECT_EQ(loaded.text(), why);
  // The code is 0 for the missing file as well, so only the text tells these failures apart.
  EXPECT_EQ(loaded.code(), 0);
  EXPECT_TRUE(list.Allows(Peer("127.0.0.1")));
}

// The "entries" row mixes a comment behind an entry, a line break and a comma as separators. A
// file with nothing but comments is refused, not loaded as an empty list.
INSTANTIATE_TEST_SUITE_P(
    Files, AllowListLoadTest,
    testing::Values(LoadCase{"entries", "10.0.0.0/8 # office\n::1, 192.168.0.0/16\n", nullptr},
                    LoadCase{"missing", nullptr, "cannot read FILE"},
                    LoadCase{"comments_only", "# nobody yet\n\n", "FILE holds no address"},
                    LoadCase{"bad_entry", "10.0.0.0/8\nlocalhost # home\n",
                             "FILE: 'localhost' is not an IPv4 or IPv6 address or network"}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

}  // namespace
