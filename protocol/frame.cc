/*
 * Builds single frames and cuts a byte stream back into them, holding bytes between calls until
 * the frame they belong to is complete.
 */
#include "protocol/frame.h"

#include <cstring>

namespace protocol {

std::vector<uint8_t> EncodeFrame(const FrameHeader& fields, const void* payload, size_t size) {
  std::vector<uint8_t> bytes(kHeaderSize + size);
  EncodeHeader(fields, bytes.data());
  if (size > 0) std::memcpy(bytes.data() + kHeaderSize, payload, size);
  return bytes;
}

// Whole frames are copied out and their bytes dropped in one erase at the end. A header announcing
// 5 bytes waits until 17 are there. On a bad header, frames found before it in the same call stay
// in `frames`.
bool FrameParser::Feed(const void* data, size_t size, std::vector<Frame>* frames) {
  if (corrupt_) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  pending_.insert(pending_.end(), bytes, bytes + size);
  size_t offset = 0;
  while (pending_.size() - offset >= kHeaderSize) {
    const uint8_t* header = pending_.data() + offset;
    if (CheckHeader(header, signature_) != HeaderCheck::kAccepted) {
      corrupt_ = true;
      return false;
    }
    uint32_t length = HeaderPayloadLength(header);
    if (pending_.size() - offset - kHeaderSize < length) break;
    Frame frame;
    frame.header = DecodeHeader(header);
    frame.payload.assign(header + kHeaderSize, header + kHeaderSize + length);
    frames->push_back(std::move(frame));
    offset += kHeaderSize + length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  return true;
}

}  // namespace protocol
