/*
 * Takes apart hosts as typed, joins a host to a port, and turns literal addresses into bytes.
 * ParseHost goes by brackets and colons alone and does not check that a name or address is well
 * formed beyond them; ParseIpAddress leaves that check to inet_pton. The functions share no state.
 */
#include "platform/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Checks no range, so ":99999" counts as a port too. Empty text is not a number, which makes
// "relay:" malformed rather than a host with a port.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

HostCheck Malformed(const char* reason, Status* failure) {
  *failure = Status::Error(reason);
  return HostCheck::kMalformed;
}

HostCheck WithPort(Status* failure) {
  *failure = Status::Error("has a port in it");
  return HostCheck::kWithPort;
}

}  // namespace

HostCheck ParseHost(std::string_view text, std::string* host, Status* failure) {
  if (text.empty()) return Malformed("is empty", failure);
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Malformed("has no closing bracket", failure);
    // For "[::1]" `close` is 4, so this takes 3 characters from index 1, "::1", and `after` is
    // empty.
    const std::string_view inside = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (inside.empty()) return Malformed("has nothing between its brackets", failure);
    if (inside.find('[') != std::string_view::npos) {
      return Malformed("has a bracket out of place", failure);
    }
    if (!after.empty()) {
      if (after.front() == ':' && AllDigits(after.substr(1))) return WithPort(failure);
      return Malformed("has more after its closing bracket", failure);
    }
    // Names and IPv4 addresses have no colon that brackets would keep apart.
    if (inside.find(':') == std::string_view::npos) {
      return Malformed("has brackets, which only an IPv6 address takes", failure);
    }
    *host = inside;
    return HostCheck::kHost;
  }
  if (text.find_first_of("[]") != std::string_view::npos) {
    return Malformed("has a bracket out of place", failure);
  }
  const size_t colon = text.find(':');
  // Two colons or more make an IPv6 address, which may end in what looks
  // like a port ("::1:1958" is one address).
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // "relay:1958" has a port in it; ":1958" has no host before the colon and "relay:http" no
    // number after it, so both are malformed.
    if (colon > 0 && AllDigits(text.substr(colon + 1))) return WithPort(failure);
    return Malformed("has a single colon, which no host name or address has", failure);
  }
  *host = text;
  return HostCheck::kHost;
}

std::string HostAndPort(std::string_view host, uint16_t port) {
  // Any colon is taken for IPv6, so `host` must not carry a port: "a:1" with port 2 would give
  // "[a:1]:2".
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string name;
  if (bracket) name += '[';
  name += host;
  if (bracket) name += ']';
  return name + ":" + std::to_string(port);
}

bool ParseIpAddress(const std::string& text, IpAddress* address) {
  // Filled apart from `address`, which therefore keeps its value on failure.
  IpAddress parsed;
  in_addr four{};
  if (::inet_pton(AF_INET, text.c_str(), &four) == 1) {
    parsed.bytes[10] = 0xFF;
    parsed.bytes[11] = 0xFF;
    std::memcpy(parsed.bytes.data() + 12, &four, 4);
    parsed.four = true;
  } else if (::inet_pton(AF_INET6, text.c_str(), parsed.bytes.data()) != 1) {
    return false;
  }
  *address = parsed;
  return true;
}

}  // namespace platform
