#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/vantrel-bench/link.h"
#include "bench/vantrel-bench/stream.h"
#include "platform/socket.h"
#include "platform/status.h"

namespace bench {

enum class Target { kVantrel, kNcat, kNats, kRedis, kDirect };

// The NATS subject and the Redis channel every sender publishes to.
inline constexpr char kSubject[] = "bench";

struct TargetInfo;

// The bytes of one message as a target wants them, and where its payload starts.
struct MessageTemplate {
  std::vector<uint8_t> bytes;
  size_t payloadAt = 0;
};
using ComposeMessage = MessageTemplate (*)(const TargetInfo& target, size_t sender,
                                           const std::vector<uint8_t>& payload);
// What a connection says before it reads or writes messages; what the target
// sent after its answer goes to `leftover`. A target that greets in the clear
// starts the link's TLS itself.
using Handshake = platform::Status (*)(Link* link, bool subscribe, std::string* leftover);

// How long a handshake waits for each answer of the target.
inline constexpr uint32_t kHandshakeMilliseconds = 5000;

// Everything that differs between targets.
struct TargetInfo {
  Target target;
  const char* name;
  uint16_t defaultPort = 0;  // 0: none, the bench listens itself
  Wire wire = Wire::kFrames;
  // Frame targets: the signature the senders write, the one their readers expect.
  uint32_t sendSignature = 0;
  uint32_t receiveSignature = 0;
  bool echo = false;            // a sender's own frames come back on its connection
  bool crossToSenders = false;  // other senders' frames reach a sender's connection
  ComposeMessage compose = nullptr;
  Handshake handshake = nullptr;  // nullptr: none
  bool benchIsRelay = false;      // no relay: the bench writes to its receivers itself
  bool severalSenders = true;     // takes --senders above 1
  bool slowReaders = true;        // takes --slow-readers
  bool tls = true;                // takes --tls
  bool greetsInClear = false;     // says its first words before TLS starts
  bool websocket = false;         // takes --websocket
};

const TargetInfo& TargetOf(Target target);
// nullptr when no target has this name.
const TargetInfo* FindTarget(std::string_view name);

}  // namespace bench
