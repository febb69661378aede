#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The relay frame: a 12-byte little-endian header, then the payload.
//   0      kind        any value, passed through
//   1..3   signature   5A 5A 5A from clients, A5 A5 A5 from the relay
//   4      any value, passed through; no part of the length
//   5..7   payload length, 24-bit, 1 to 16,777,215
//   8..11  user word   passed through
// This is the one place that spells the header's bytes.
namespace protocol {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInboundSignature = 0x5A5A5A;
inline constexpr uint32_t kOutboundSignature = 0xA5A5A5;
inline constexpr uint32_t kMaxPayloadLength = 0xFFFFFF;

struct FrameHeader {
  uint8_t kind = 0;
  uint32_t signature = kInboundSignature;
  uint8_t lengthLow = 0;
  uint32_t payloadLength = 0;
  uint32_t userWord = 0;
};

inline uint32_t LoadWord(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

inline void StoreWord(uint8_t* bytes, uint32_t word) {
  bytes[0] = static_cast<uint8_t>(word);
  bytes[1] = static_cast<uint8_t>(word >> 8);
  bytes[2] = static_cast<uint8_t>(word >> 16);
  bytes[3] = static_cast<uint8_t>(word >> 24);
}

inline uint32_t HeaderSignature(const uint8_t* header) {
  return (LoadWord(header) >> 8) & 0xFFFFFF;
}

inline uint32_t HeaderPayloadLength(const uint8_t* header) {
  return (LoadWord(header + 4) >> 8) & 0xFFFFFF;
}

// Whether a header may start a frame of a stream whose frames carry
// `signature`: it must, and announce a payload of 1 to `most` bytes. The one
// rule every reader of frames goes by.
enum class HeaderCheck { kAccepted, kWrongSignature, kEmpty, kTooLong };
inline HeaderCheck CheckHeader(const uint8_t* header, uint32_t signature,
                               uint32_t most = kMaxPayloadLength) {
  if (HeaderSignature(header) != signature) return HeaderCheck::kWrongSignature;
  uint32_t length = HeaderPayloadLength(header);
  if (length == 0) return HeaderCheck::kEmpty;
  return length > most ? HeaderCheck::kTooLong : HeaderCheck::kAccepted;
}

// Turns an inbound header into its outbound form: only bytes 1 to 3 change.
inline void RewriteToOutbound(uint8_t* header) {
  StoreWord(header, (LoadWord(header) & 0xFF) | (kOutboundSignature << 8));
}

// The whole frames a run of them holds, by their headers alone.
inline size_t CountFrames(const uint8_t* run, size_t size) {
  size_t count = 0;
  for (size_t at = 0; size - at >= kHeaderSize; ++count) {
    size_t length = kHeaderSize + HeaderPayloadLength(run + at);
    if (size - at < length) break;
    at += length;
  }
  return count;
}

// Inline: readers of many small frames decode every header.
inline FrameHeader DecodeHeader(const uint8_t* header) {
  FrameHeader fields;
  fields.kind = header[0];
  fields.signature = HeaderSignature(header);
  fields.lengthLow = header[4];
  fields.payloadLength = HeaderPayloadLength(header);
  fields.userWord = LoadWord(header + 8);
  return fields;
}

inline void EncodeHeader(const FrameHeader& fields, uint8_t* header) {
  StoreWord(header, fields.kind | (fields.signature & 0xFFFFFF) << 8);
  StoreWord(header + 4, fields.lengthLow | (fields.payloadLength & 0xFFFFFF) << 8);
  StoreWord(header + 8, fields.userWord);
}

struct Frame {
  FrameHeader header;
  std::vector<uint8_t> payload;
};

// Header and payload bytes of one frame.
std::vector<uint8_t> EncodeFrame(const FrameHeader& fields, const void* payload, size_t size);

// Splits a byte stream into frames, strictly: every header must carry the
// expected signature and a length of at least 1, or the stream is corrupt.
class FrameParser {
 public:
  explicit FrameParser(uint32_t signature) : signature_(signature) {}

  // Appends every frame completed by these bytes to `frames`. False once the
  // stream is corrupt; later calls keep returning false.
  bool Feed(const void* data, size_t size, std::vector<Frame>* frames);
  // True while part of a frame is buffered.
  bool HasPartialFrame() const { return !pending_.empty(); }
  bool IsCorrupt() const { return corrupt_; }

 private:
  uint32_t signature_;
  bool corrupt_ = false;
  std::vector<uint8_t> pending_;
};

}  // namespace protocol
