#include "relay/client.h"

#include <cstdlib>
#include <cstring>

#include "platform/time.h"
#include "relay/gateway.h"

CClient::CClient(GatewayConfig* config)
    : config(config), payloadLength(0), payload(nullptr), socket(config->acceptedSocket) {}

CClient::~CClient() {
  std::free(payload);
  payload = nullptr;
  std::free(readAhead);
}

int CClient::Run() {
  for (;;) {
    if (IsStopRequested(0)) break;
    if (config->gateway == nullptr) {
      platform::Sleep(10);
      continue;
    }
    if (!ReadFrame()) break;
    CGateway* gateway = config->gateway;
    if (runLength > 0) {
      gateway->Relay(socket, readAhead + begin, static_cast<int32_t>(runLength), nullptr, 0);
      begin += runLength;
      runLength = 0;
    } else {
      gateway->Relay(socket, header, relay::kHeaderSize, payload, payloadLength);
      if (payloadCapacity > kKeptPayload) {
        std::free(payload);
        payload = nullptr;
        payloadCapacity = 0;
      }
    }
  }
  ReleaseSocketShare();
  return 0;
}

bool CClient::CheckFrames() {
  while (end - checked >= relay::kHeaderSize) {
    uint8_t* frame = readAhead + checked;
    uint32_t length = relay::HeaderPayloadLength(frame);
    if (!relay::IsInboundHeader(frame) || length == 0) return false;
    if (end - checked - relay::kHeaderSize < length) break;
    relay::RewriteToOutbound(frame);
    checked += relay::kHeaderSize + length;
  }
  return true;
}

int CClient::ReadFrame() {
  for (;;) {
    if (!refused && !CheckFrames()) refused = true;
    if (checked > begin) {
      runLength = checked - begin;
      return 1;
    }
    if (refused) return 0;
    if (begin == end) begin = checked = end = 0;
    size_t pending = end - begin;
    size_t frameSize = 0;
    if (pending >= relay::kHeaderSize) {
      frameSize = relay::kHeaderSize + relay::HeaderPayloadLength(readAhead + begin);
      if (frameSize > kLargestReadAhead) return ReadLargeFrame();
    }
    // Room for the rest of the frame at hand, moving its start to the front
    // only when the space behind it runs short.
    size_t wanted = frameSize > pending ? frameSize : pending + relay::kHeaderSize;
    if (begin > 0 && capacity - begin < wanted) {
      std::memmove(readAhead, readAhead + begin, pending);
      begin = 0;
      checked = 0;
      end = pending;
    }
    if (capacity == end || capacity < wanted || filledLast) {
      size_t grown = capacity == 0 ? kFirstReadAhead : capacity * 2;
      while (grown < wanted) grown *= 2;
      if (grown > kLargestReadAhead) grown = kLargestReadAhead;
      if (grown > capacity) {
        auto* larger = static_cast<uint8_t*>(std::realloc(readAhead, grown));
        if (larger == nullptr) return 0;
        readAhead = larger;
        capacity = grown;
      }
    }
    long received = platform::Receive(socket, readAhead + end, capacity - end);
    if (received <= 0) return 0;
    // A receive that filled all the room offered says the peer has more.
    filledLast = static_cast<size_t>(received) == capacity - end;
    end += static_cast<size_t>(received);
  }
}

int CClient::ReadLargeFrame() {
  std::memcpy(header, readAhead + begin, relay::kHeaderSize);
  relay::RewriteToOutbound(header);
  payloadLength = static_cast<int32_t>(relay::HeaderPayloadLength(header));
  auto length = static_cast<size_t>(payloadLength);
  if (payloadCapacity < length) {
    std::free(payload);
    payload = static_cast<uint8_t*>(std::malloc(length));
    payloadCapacity = payload == nullptr ? 0 : length;
    if (payload == nullptr) return 0;
  }
  // What already came in with the header; the rest goes straight to the buffer.
  size_t have = end - begin - relay::kHeaderSize;
  std::memcpy(payload, readAhead + begin + relay::kHeaderSize, have);
  begin = checked = end = 0;
  runLength = 0;
  int32_t rest = payloadLength - static_cast<int32_t>(have);
  return ReceiveAll(payload + have, rest) == rest ? 1 : 0;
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
