/*
 * Cuts a received byte stream into payloads with a state machine that can stop at any byte and
 * resume on the next Feed. The protocol's PrefixReader consumes what precedes a payload; the
 * parser then collects the stamp, skips the middle, collects the tail and, where the protocol has
 * one, checks the closing CR LF. Progress within a fixed-size part lives in have_, which must be
 * back at zero before the next part starts.
 */
#include "bench/vantrel-bench/stream.h"

#include <cstring>

#include "bench/vantrel-bench/nats.h"
#include "bench/vantrel-bench/redis.h"

namespace bench {

using platform::Status;

// Without an LF it takes all the bytes and returns false; the caller keeps `line` for the next
// call and empties it between lines.
bool TakeLine(const uint8_t*& at, const uint8_t* end, std::string* line) {
  const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at));
  const uint8_t* stop = found == nullptr ? end : static_cast<const uint8_t*>(found) + 1;
  line->append(reinterpret_cast<const char*>(at), static_cast<size_t>(stop - at));
  at = stop;
  return found != nullptr;
}

namespace {

// Any wire but kNats gets the Redis reader, so kFrames must not come here.
std::unique_ptr<PrefixReader> MakePrefixReader(Wire wire, size_t payloadSize) {
  return wire == Wire::kNats ? MakeNatsPrefixReader(payloadSize)
                             : MakeRedisPrefixReader(payloadSize);
}

}  // namespace

// payloadSize must cover the stamp and any tail, or the unsigned skipSize_ wraps.
StreamParser::StreamParser(Wire wire, size_t payloadSize)
    : prefix_(MakePrefixReader(wire, payloadSize)),
      payloadSize_(payloadSize),
      skipSize_(payloadSize - kStampSize - (HasTail(payloadSize) ? kTailSize : 0)) {}

Status StreamParser::Fail(std::string why) {
  if (error_.ok()) error_ = Status::Error(std::move(why));
  return error_;
}

// If a buffer ends after the CR of a suffix, have_ stays 1 and the next call takes just the LF.
bool StreamParser::Collect(const uint8_t*& at, const uint8_t* end, uint8_t* into, size_t need) {
  size_t take = need - have_;
  if (static_cast<size_t>(end - at) < take) take = static_cast<size_t>(end - at);
  std::memcpy(into + have_, at, take);
  at += take;
  have_ += take;
  if (have_ < need) return false;
  have_ = 0;
  return true;
}

// The sink runs before any CR LF is checked, and message_ is reused for the next payload.
void StreamParser::Deliver(MessageSink* sink) {
  sink->OnMessage(message_);
  state_ = prefix_->CrLfAfterPayload() ? State::kSuffix : State::kPrefix;
}

Status StreamParser::Feed(const uint8_t* data, size_t size, MessageSink* sink) {
  if (!error_.ok()) return error_;
  const uint8_t* at = data;
  const uint8_t* end = data + size;
  while (at < end) {
    switch (state_) {
      case State::kPrefix: {
        // error_ is still ok here, so the reason goes straight into it.
        PrefixReader::Step step = prefix_->Read(at, end, &message_, &error_);
        if (step == PrefixReader::Step::kFailed) return error_;
        if (step == PrefixReader::Step::kPayload) state_ = State::kHead;
        break;
      }
      case State::kHead:
        if (Collect(at, end, message_.head, kStampSize)) {
          state_ = skipSize_ > 0 ? State::kSkip : State::kTail;
          // Delivers now, since the loop would not run again without further bytes.
          if (state_ == State::kTail && !HasTail(payloadSize_)) Deliver(sink);
        }
        break;
      case State::kSkip: {
        size_t take = skipSize_ - have_;
        if (static_cast<size_t>(end - at) < take) take = static_cast<size_t>(end - at);
        at += take;
        have_ += take;
        if (have_ == skipSize_) {
          have_ = 0;
          state_ = State::kTail;
          if (!HasTail(payloadSize_)) Deliver(sink);
        }
        break;
      }
      case State::kTail:
        if (Collect(at, end, message_.tail, kTailSize)) Deliver(sink);
        break;
      case State::kSuffix:
        if (Collect(at, end, suffix_, 2)) {
          if (suffix_[0] != '\r' || suffix_[1] != '\n') {
            return Fail("a message does not end in CR LF after its payload");
          }
          state_ = State::kPrefix;
        }
        break;
    }
  }
  return Status();
}

}  // namespace bench
