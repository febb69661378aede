#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address.h"
#include "platform/status.h"

namespace relay {

// Who may connect: addresses and networks of either family. IPv4 ones are
// kept in their IPv4-mapped IPv6 form, as peers are, so that 10.0.0.0/8
// also takes ::ffff:10.1.2.3 from a listener on "::", and
// ::ffff:10.0.0.0/104 also takes 10.1.2.3.
class AllowList {
 public:
  // "10.0.0.0/8,::1": networks or single addresses, separated by commas. On
  // failure the list is left as it was and the failure names the entry at fault.
  platform::Status Parse(std::string_view text);
  // The same from a file: entries separated by commas, spaces or lines,
  // `#` to the end of a line a comment; a failure names the file and what is wrong.
  platform::Status Load(const std::string& path);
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

// The allow list in force, which a reload may replace while listeners read
// it; those already holding the old one finish with it. Thread-safe.
class AllowListHolder {
 public:
  // Null: connections are taken from anywhere.
  std::shared_ptr<const AllowList> Get() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void Set(std::shared_ptr<const AllowList> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const AllowList> list_;
};

}  // namespace relay
