#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address.h"

namespace relay {

// Who may connect: addresses and networks of either family. IPv4 ones are
// kept in their IPv4-mapped IPv6 form, as peers are, so that 10.0.0.0/8
// also takes ::ffff:10.1.2.3 from a listener on "::", and
// ::ffff:10.0.0.0/104 also takes 10.1.2.3.
class AllowList {
 public:
  // "10.0.0.0/8,::1": networks or single addresses, separated by commas. On
  // failure the list is left as it was and `why` names the entry at fault.
  bool Parse(std::string_view text, std::string* why);
  bool Allows(const platform::IpAddress& address) const;
  bool Empty() const { return networks.empty(); }

 private:
  struct Network {
    std::array<uint8_t, 16> bytes;
    // Leading bits that must match, of 128.
    unsigned bits;
  };
  std::vector<Network> networks;
};

}  // namespace relay
