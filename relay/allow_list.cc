/*
 * Turns text or a file into a list of 128-bit networks and tests addresses against it. Load strips
 * a file down to one comma-separated string and leaves its judging to Parse, which checks every
 * entry before it replaces the list. Allows then compares leading bits, network by network, until
 * one matches.
 */
#include "relay/allow_list.h"

#include <fstream>
#include <sstream>

namespace relay {

using platform::Status;

namespace {

// Compares whole bytes first, then the leftover bits under a mask: 108 bits are 13 bytes and 4
// bits, mask 0xF0. With no bits left over it returns early, which at 128 also keeps the index from
// reaching 16, past the array.
bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                   unsigned bits) {
  size_t whole = bits / 8;
  for (size_t i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Status AllowList::Parse(std::string_view text) {
  std::vector<Network> parsed;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    const std::string_view entry =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Also catches empty text and a leading, trailing or doubled comma.
    if (entry.empty()) {
      return Status::Error("an entry is empty");
    }
    const size_t slash = entry.find('/');
    const std::string host(entry.substr(0, slash));
    platform::IpAddress address;
    if (!platform::ParseIpAddress(host, &address)) {
      return Status::Error("'" + std::string(entry) +
                           "' is not an IPv4 or IPv6 address or network");
    }
    const unsigned most = address.four ? 32 : 128;
    unsigned bits = most;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      bool number = !digits.empty() && digits.size() <= 3;
      unsigned value = 0;
      for (char c : digits) {
        number = number && c >= '0' && c <= '9';
        // A character that is no digit makes this value meaningless, but `number` is then false
        // and the entry is refused.
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (!number || value > most) {
        return Status::Error("'" + std::string(entry) + "' needs a prefix length of 0 to " +
                             std::to_string(most));
      }
      bits = value;
    }
    parsed.push_back(Network{address.bytes, address.four ? bits + 96 : bits});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  networks = std::move(parsed);
  return {};
}

bool AllowList::Allows(const platform::IpAddress& address) const {
  for (const Network& network : networks) {
    if (PrefixMatches(network.bytes, address.bytes, network.bits)) return true;
  }
  return false;
}

Status AllowList::Load(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    return Status::Error("cannot read " + path);
  }
  std::string entries;
  std::string line;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      // Empty pieces are dropped here, so "a, b," becomes "a,b" and Parse does not refuse the
      // stray commas.
      for (size_t start = 0; start <= word.size();) {
        size_t comma = word.find(',', start);
        if (comma == std::string::npos) comma = word.size();
        if (comma > start)
          entries += (entries.empty() ? "" : ",") + word.substr(start, comma - start);
        start = comma + 1;
      }
    }
  }
  if (file.bad()) {
    return Status::Error("cannot read " + path);
  }
  // An empty file would let everyone in: never what its writer meant.
  if (entries.empty()) {
    return Status::Error(path + " holds no address");
  }
  if (Status parsed = Parse(entries); !parsed) return parsed.Within(path);
  return {};
}

}  // namespace relay
