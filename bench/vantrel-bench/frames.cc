/*
 * Encodes one frame around the payload and returns it with the header's size.
 */
#include "bench/vantrel-bench/frames.h"

namespace bench {

MessageTemplate ComposeFrame(const TargetInfo& target, size_t sender,
                             const std::vector<uint8_t>& payload) {
  protocol::FrameHeader fields;
  // Only the low eight bits survive: sender 256 becomes 0, as in HeaderPassedThrough.
  fields.kind = static_cast<uint8_t>(sender);
  fields.signature = target.sendSignature;
  fields.lengthLow = kLengthLow;
  fields.payloadLength = static_cast<uint32_t>(payload.size());
  return {protocol::EncodeFrame(fields, payload.data(), payload.size()), protocol::kHeaderSize};
}

}  // namespace bench
