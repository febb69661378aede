#include "relay/client.h"

#include <cstdlib>

#include "platform/time.h"
#include "relay/gateway.h"

CClient::CClient(GatewayConfig* config)
    : config(config), payloadLength(0), payload(nullptr), socket(config->acceptedSocket) {}

CClient::~CClient() {
  std::free(payload);
  payload = nullptr;
}

int CClient::Run() {
  for (;;) {
    if (IsStopRequested(0)) break;
    if (config->gateway == nullptr) {
      platform::Sleep(10);
      continue;
    }
    if (!ReadFrame()) break;
    config->gateway->Relay(socket, header, relay::kHeaderSize, payload, payloadLength);
  }
  ReleaseSocketShare();
  return 0;
}

int CClient::ReadFrame() {
  if (ReceiveAll(header, relay::kHeaderSize) != relay::kHeaderSize) return 0;
  if (!relay::IsInboundHeader(header)) return 0;
  relay::RewriteToOutbound(header);
  payloadLength = static_cast<int32_t>(relay::HeaderPayloadLength(header));
  std::free(payload);
  payload = nullptr;
  if (payloadLength == 0) return 0;
  payload = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(payloadLength)));
  if (payload == nullptr) return 0;
  return ReceiveAll(payload, payloadLength) == payloadLength ? 1 : 0;
}

int CClient::ReceiveAll(void* buffer, int32_t count) {
  auto* position = static_cast<uint8_t*>(buffer);
  int32_t remaining = count;
  while (remaining > 0) {
    long received = platform::Receive(socket, position, static_cast<size_t>(remaining));
    if (received <= 0) return 0;
    position += received;
    remaining -= static_cast<int32_t>(received);
  }
  return count;
}

void CClient::CloseSocket() {
  if (socket == platform::kInvalidSocket) return;
  platform::ShutdownBoth(socket);
  ReleaseSocketShare();
}

void CClient::ReleaseSocketShare() {
  if (socketShares.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      socket != platform::kInvalidSocket) {
    platform::CloseSocket(socket);
  }
}
