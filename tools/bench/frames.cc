/*
 * Builds the frame a sender transmits and, on the receiving side, takes each frame's header off
 * the byte stream and checks it. Both directions use the relay's own header code, so the layout is
 * not repeated here. The reader gathers a header over as many calls as it needs, then hands on its
 * fields and leaves the payload to the caller.
 */
#include "tools/bench/frames.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

namespace bench {

// Only the low byte of the sender travels, as the kind: sender 257 goes out as kind 1.
MessageTemplate ComposeFrame(const TargetInfo& target, size_t sender,
                             const std::vector<uint8_t>& payload) {
  relay::FrameHeader fields;
  fields.kind = static_cast<uint8_t>(sender);
  fields.signature = target.sendSignature;
  fields.lengthLow = kLengthLow;
  fields.payloadLength = static_cast<uint32_t>(payload.size());
  return {relay::EncodeFrame(fields, payload.data(), payload.size()), relay::kHeaderSize};
}

namespace {

class FramePrefixReader : public PrefixReader {
 public:
  FramePrefixReader(uint32_t signature, size_t payloadSize)
      : PrefixReader(false), signature_(signature), payloadSize_(payloadSize) {}

  Step Read(const uint8_t*& at, const uint8_t* end, Message* message, std::string* why) override {
    // A header may arrive in pieces: with 3 bytes held, this takes at most kHeaderSize - 3 more
    // and stops at the header's end, so `at` is left on the first payload byte.
    size_t take = std::min(relay::kHeaderSize - have_, static_cast<size_t>(end - at));
    std::memcpy(header_ + have_, at, take);
    at += take;
    have_ += take;
    if (have_ < relay::kHeaderSize) return Step::kMore;
    // Cleared before the checks, so the next call starts a new header; header_ still holds the
    // bytes decoded below.
    have_ = 0;
    // Every frame of a run has the same size, so a shorter one is wrong too.
    relay::HeaderCheck check =
        relay::CheckHeader(header_, signature_, static_cast<uint32_t>(payloadSize_));
    relay::FrameHeader fields = relay::DecodeHeader(header_);
    if (check == relay::HeaderCheck::kWrongSignature) {
      std::ostringstream text;
      text << "a frame header carries signature 0x" << std::hex << fields.signature
           << ", expected 0x" << signature_;
      return Fail(text.str(), why);
    }
    if (check != relay::HeaderCheck::kAccepted || fields.payloadLength != payloadSize_) {
      return Fail("a frame header gives " + std::to_string(fields.payloadLength) +
                      " payload bytes, expected " + std::to_string(payloadSize_),
                  why);
    }
    message->kind = fields.kind;
    message->lengthLow = fields.lengthLow;
    message->userWord = fields.userWord;
    return Step::kPayload;
  }

 private:
  uint32_t signature_;
  size_t payloadSize_;
  uint8_t header_[relay::kHeaderSize] = {};
  size_t have_ = 0;
};

}  // namespace

std::unique_ptr<PrefixReader> MakeFramePrefixReader(uint32_t signature, size_t payloadSize) {
  return std::make_unique<FramePrefixReader>(signature, payloadSize);
}

}  // namespace bench
