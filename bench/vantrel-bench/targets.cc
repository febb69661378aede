#include "bench/vantrel-bench/targets.h"

#include <iterator>

#include "bench/vantrel-bench/frames.h"
#include "bench/vantrel-bench/nats.h"
#include "bench/vantrel-bench/redis.h"
#include "protocol/frame.h"

namespace bench {

namespace {

constexpr uint32_t kIn = protocol::kInboundSignature;
constexpr uint32_t kOut = protocol::kOutboundSignature;

// In the order of Target.
constexpr TargetInfo kTargets[] = {
    // The relay rewrites the signature and sends every frame to every client,
    // so a sender gets its own frames back and the other senders' too.
    {.target = Target::kVantrel,
     .name = "vantrel",
     .defaultPort = 1958,
     .sendSignature = kIn,
     .receiveSignature = kOut,
     .echo = true,
     .crossToSenders = true,
     .compose = ComposeFrame,
     .websocket = true},
    // ncat --broker: a byte-stream hub, the same bytes to every other client.
    {.target = Target::kNcat,
     .name = "ncat",
     .defaultPort = 31337,
     .sendSignature = kIn,
     .receiveSignature = kIn,
     .crossToSenders = true,
     .compose = ComposeFrame,
     .tls = false},
    // One subject; a publisher's connection subscribes to nothing.
    {.target = Target::kNats,
     .name = "nats",
     .defaultPort = 4222,
     .wire = Wire::kNats,
     .compose = ComposeNatsPublish,
     .handshake = NatsHandshake,
     .greetsInClear = true,
     .websocket = true},
    // One channel; a publisher's connection subscribes to nothing.
    {.target = Target::kRedis,
     .name = "redis",
     .defaultPort = 6379,
     .wire = Wire::kRedis,
     .compose = ComposeRedisPublish,
     .handshake = RedisHandshake},
    // The machine's limit: one stream of outbound frames straight to R
    // sockets, and no relay to cut a slow reader off.
    {.target = Target::kDirect,
     .name = "direct",
     .sendSignature = kOut,
     .receiveSignature = kOut,
     .compose = ComposeFrame,
     .benchIsRelay = true,
     .severalSenders = false,
     .slowReaders = false,
     .tls = false},
};

constexpr bool InTargetOrder() {
  for (size_t i = 0; i < std::size(kTargets); ++i) {
    if (kTargets[i].target != static_cast<Target>(i)) return false;
  }
  return true;
}
static_assert(InTargetOrder());

}  // namespace

const TargetInfo& TargetOf(Target target) { return kTargets[static_cast<size_t>(target)]; }

const TargetInfo* FindTarget(std::string_view name) {
  for (const TargetInfo& info : kTargets) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

}  // namespace bench
