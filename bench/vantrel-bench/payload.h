#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/frame.h"

// What the bench writes into each payload, so a receiver can check order and
// measure latency without any state shared with the sender:
//   0..7    send time, NowNanoseconds (one machine, one monotonic clock)
//   8..11   sequence number of the frame within its sender's stream
//   12..13  sender index
//   14      flags (probe)
//   15      marker
//   last 8  a mix of the above, when the payload has room for it, so a
//           payload cut short or run together with the next one shows
namespace bench {

inline constexpr size_t kStampSize = 16;
inline constexpr size_t kTailSize = 8;
inline constexpr size_t kMinPayload = kStampSize;
inline constexpr uint8_t kMarker = 0xB7;

enum StampFlags : uint8_t {
  kProbe = 1,  // sent until every reader is known to be registered; never counted
};

struct Stamp {
  uint64_t sentAt = 0;
  uint32_t sequence = 0;
  uint16_t sender = 0;
  uint8_t flags = 0;
};

inline bool HasTail(size_t payloadSize) { return payloadSize >= kStampSize + kTailSize; }

inline uint64_t TailWord(const Stamp& stamp) {
  uint64_t mixed = stamp.sentAt ^ (uint64_t{stamp.sequence} * 0x9E3779B97F4A7C15ULL);
  return mixed ^ (uint64_t{stamp.sender} << 48) ^ stamp.flags;
}

inline void StoreQuad(uint8_t* bytes, uint64_t value) {
  protocol::StoreWord(bytes, static_cast<uint32_t>(value));
  protocol::StoreWord(bytes + 4, static_cast<uint32_t>(value >> 32));
}

inline uint64_t LoadQuad(const uint8_t* bytes) {
  return uint64_t{protocol::LoadWord(bytes)} | uint64_t{protocol::LoadWord(bytes + 4)} << 32;
}

// Writes the stamp at the start of a payload of `size` bytes and, when there
// is room, the tail at its end; the bytes between are left as they are.
inline void WriteStamp(uint8_t* payload, size_t size, const Stamp& stamp) {
  StoreQuad(payload, stamp.sentAt);
  protocol::StoreWord(payload + 8, stamp.sequence);
  payload[12] = static_cast<uint8_t>(stamp.sender);
  payload[13] = static_cast<uint8_t>(stamp.sender >> 8);
  payload[14] = stamp.flags;
  payload[15] = kMarker;
  if (HasTail(size)) StoreQuad(payload + size - kTailSize, TailWord(stamp));
}

// False when the first 16 bytes are not a stamp of this bench.
inline bool ReadStamp(const uint8_t* head, Stamp* stamp) {
  if (head[15] != kMarker) return false;
  stamp->sentAt = LoadQuad(head);
  stamp->sequence = protocol::LoadWord(head + 8);
  stamp->sender = static_cast<uint16_t>(head[12] | head[13] << 8);
  stamp->flags = head[14];
  return true;
}

}  // namespace bench
