#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/vantrel-bench/payload.h"
#include "bench/vantrel-bench/stream.h"
#include "bench/vantrel-bench/targets.h"
#include "protocol/frame.h"

// The relay's frames as the bench writes and reads them: to vantrel-server,
// through ncat --broker as they came, and straight to its receivers (direct);
// they are read with the client library.
// A relay passes a header's kind, spare byte and user word through, so the
// bench sets them from the stamp and each receiver checks them.
namespace bench {

// The spare byte: no part of the length, so any value must come through.
inline constexpr uint8_t kLengthLow = 0x5C;

// The kind byte is the sender's index; the user word is set per frame.
MessageTemplate ComposeFrame(const TargetInfo& target, size_t sender,
                             const std::vector<uint8_t>& payload);

// Sets the user word (header bytes 8 to 11) of the frame at `frame` to its
// sequence number.
inline void StampHeader(uint8_t* frame, uint32_t sequence) {
  protocol::StoreWord(frame + 8, sequence);
}

// Whether the bytes a relay passes through came through as the sender set them.
inline bool HeaderPassedThrough(const Message& message, const Stamp& stamp) {
  return message.kind == static_cast<uint8_t>(stamp.sender) && message.lengthLow == kLengthLow &&
         message.userWord == stamp.sequence;
}

}  // namespace bench
