#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace bench {

// --target direct: no relay. The bench listens on loopback itself and its one
// sender writes to the far end of every receiver's connection.
class DirectHub {
 public:
  DirectHub() = default;
  DirectHub(const DirectHub&) = delete;
  DirectHub& operator=(const DirectHub&) = delete;
  ~DirectHub();

  bool Listen(size_t receivers, std::string* error);
  uint16_t port() const { return port_; }
  // The far end of the receiver that connected last; kInvalidSocket with the reason.
  platform::Socket Accept(std::string* error);

 private:
  platform::Socket listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
};

}  // namespace bench
