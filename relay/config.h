#pragma once

#include <cstdint>

#include "platform/socket.h"

class CGateway;

// The server's configuration, created zeroed by its owner and shared by
// pointer with the gateway and every client; it outlives them all.
struct GatewayConfig {
  uint32_t reserved0;
  uint32_t reserved1;
  // The running gateway; null until the owner stores it, before its thread starts.
  CGateway* gateway;
  // Handed from the accept loop to the next client, under the gateway lock.
  platform::Socket acceptedSocket;
  // Non-zero: a frame is relayed back to its sender too.
  int32_t echoToSender;
  // TCP port; the low 16 bits are used.
  int32_t port;
};
