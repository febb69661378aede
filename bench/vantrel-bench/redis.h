#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bench/vantrel-bench/stream.h"
#include "bench/vantrel-bench/targets.h"
#include "platform/socket.h"
#include "platform/status.h"

// RESP as the bench speaks it to a Redis server: subscribers on one channel,
// publishers with PUBLISH, whose integer replies are counted.
namespace bench {

// A subscriber sends SUBSCRIBE and waits for its confirmation, after which
// the server passes it every message; a publisher checks with a PING that the
// server answers.
platform::Status RedisHandshake(Link* link, bool subscribe, std::string* leftover);

MessageTemplate ComposeRedisPublish(const TargetInfo& target, size_t sender,
                                    const std::vector<uint8_t>& payload);

// Reads the message pushes of the channel, each with a payload of
// `payloadSize` bytes, and the replies to PUBLISH between them.
std::unique_ptr<PrefixReader> MakeRedisPrefixReader(size_t payloadSize);

}  // namespace bench
