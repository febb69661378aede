#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

// Hosts as users write them, for every program and the client library alike.

enum class HostCheck {
  kHost,
  // A host followed by a port ("127.0.0.1:1958", "[::1]:1958"): refused too,
  // as the port is always given apart.
  kWithPort,
  kMalformed,
};

// The host in `text`: a name, an IPv4 address, or an IPv6 address bare
// ("::1") or in brackets ("[::1]"), which come off. Anything but kHost leaves
// `host` alone and says in `failure` what is wrong, worded to follow the text
// ("has a port in it", "has no closing bracket").
HostCheck ParseHost(std::string_view text, std::string* host, Status* failure);

// "127.0.0.1:1958", "[::1]:1958": brackets keep an IPv6 address apart from
// the port; a host already in brackets keeps its own.
std::string HostAndPort(std::string_view host, uint16_t port);

// An IP address in the IPv6 form: an IPv4 one as its IPv4-mapped IPv6
// address (::ffff:a.b.c.d), so that either form of a peer compares alike.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  // Given in the IPv4 form.
  bool four = false;
};

// False when `text` is not a literal IPv4 or IPv6 address (no brackets, no
// port, no name).
bool ParseIpAddress(const std::string& text, IpAddress* address);

}  // namespace platform
