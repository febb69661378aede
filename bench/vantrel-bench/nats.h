#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bench/vantrel-bench/stream.h"
#include "bench/vantrel-bench/targets.h"
#include "platform/socket.h"
#include "platform/status.h"

// The NATS text protocol, as much of it as the bench needs: subscribers on
// one subject, publishers with PUB, and a PONG for every PING.
namespace bench {

// INFO, CONNECT, (SUB), PING, then PONG: once the PONG is back the server has
// taken the subscription.
platform::Status NatsHandshake(Link* link, bool subscribe, std::string* leftover);

MessageTemplate ComposeNatsPublish(const TargetInfo& target, size_t sender,
                                   const std::vector<uint8_t>& payload);

// Stops at the first PONG the connection does not take.
void AnswerPings(Link* link, int pings);

// Reads MSG lines, each followed by a payload of `payloadSize` bytes, and
// counts the PINGs between them.
std::unique_ptr<PrefixReader> MakeNatsPrefixReader(size_t payloadSize);

}  // namespace bench
