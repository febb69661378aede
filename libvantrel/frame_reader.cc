// FrameReader, declared in vantrel/client.h.
#include <algorithm>
#include <cstring>

#include "protocol/frame.h"
#include "vantrel/client.h"

namespace vantrel {

static_assert(kMaxPayload == protocol::kMaxPayloadLength);

namespace {

// Big enough that one receive takes many small frames; a larger frame grows it.
constexpr size_t kInitialBuffer = 256 * 1024;
// Moving what is left to the front is worth it only once this little room is left.
constexpr size_t kLeastRoom = 64 * 1024;

}  // namespace

FrameReader::FrameReader(From from)
    : signature_(from == From::kRelay ? protocol::kOutboundSignature
                                      : protocol::kInboundSignature) {}

long FrameReader::BegunPayloadLength() const {
  if (Buffered() < protocol::kHeaderSize) return -1;
  return protocol::HeaderPayloadLength(buffer_.data() + start_);
}

namespace {

std::string SignatureText(uint32_t signature) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int shift = 0; shift < 24; shift += 8) {
    const unsigned byte = (signature >> shift) & 0xFF;
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace

std::span<uint8_t> FrameReader::Space(size_t atLeast) {
  if (start_ == end_) start_ = end_ = 0;
  // A frame begun must fit whole, since Next hands it out in place.
  size_t want = atLeast;
  if (Buffered() >= protocol::kHeaderSize) {
    const size_t frame = protocol::kHeaderSize + protocol::HeaderPayloadLength(&buffer_[start_]);
    if (frame > Buffered()) want = std::max(want, frame - Buffered());
  }
  want = std::max(want, kLeastRoom);
  if (buffer_.size() - end_ < want) {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, Buffered());
      end_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() - end_ < want) {
      size_t size = std::max(buffer_.size(), kInitialBuffer);
      while (size - end_ < want) size *= 2;
      buffer_.resize(size);
    }
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameReader::Commit(size_t count) { end_ = std::min(end_ + count, buffer_.size()); }

void FrameReader::Append(const void* data, size_t size) {
  std::span<uint8_t> room = Space(size);
  std::memcpy(room.data(), data, size);
  Commit(size);
}

// Out of line, so that Next, which every frame passes through, stays small.
// Said here, before the calls, not in the header a program's compiler reads.
[[gnu::noinline]] FrameReader::Step FrameReader::Corrupt(bool empty, std::string* why) {
  if (!corrupt_) {
    corrupt_ = true;
    const uint8_t* header = buffer_.data() + start_;
    if (empty) {
      why_ = "sent a frame with no payload";
    } else {
      why_ = std::string("sent a frame without the ") +
             (signature_ == protocol::kOutboundSignature ? "outbound" : "inbound") + " signature " +
             SignatureText(signature_) + " (it carries " +
             SignatureText(protocol::HeaderSignature(header)) + ")";
    }
  }
  if (why != nullptr) *why = why_;
  return Step::kCorrupt;
}

FrameReader::Step FrameReader::Next(FrameView* frame, std::string* why) {
  if (!corrupt_ && Buffered() >= protocol::kHeaderSize) {
    const uint8_t* header = buffer_.data() + start_;
    const protocol::HeaderCheck check = protocol::CheckHeader(header, signature_);
    if (check != protocol::HeaderCheck::kAccepted) {
      return Corrupt(check == protocol::HeaderCheck::kEmpty, why);
    }
    const protocol::FrameHeader fields = protocol::DecodeHeader(header);
    if (Buffered() - protocol::kHeaderSize < fields.payloadLength) return Step::kNeedMore;
    frame->kind = fields.kind;
    frame->user = fields.userWord;
    frame->spare = fields.lengthLow;
    frame->payload = {header + protocol::kHeaderSize, fields.payloadLength};
    start_ += protocol::kHeaderSize + fields.payloadLength;
    return Step::kFrame;
  }
  return corrupt_ ? Corrupt(false, why) : Step::kNeedMore;
}

}  // namespace vantrel
