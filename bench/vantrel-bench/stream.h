#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bench/vantrel-bench/payload.h"
#include "platform/status.h"

namespace bench {

// What a reader keeps of one received payload: its stamp, its tail and, on a
// frame stream, the header fields that the relay passes through.
struct Message {
  uint8_t head[kStampSize] = {};
  uint8_t tail[kTailSize] = {};
  uint8_t kind = 0;
  uint8_t lengthLow = 0;
  uint32_t userWord = 0;
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void OnMessage(const Message& message) = 0;
};

// The part of reading a target's stream that its protocol decides: what comes
// before each payload, and what the target says between payloads.
class PrefixReader {
 public:
  enum class Step { kMore, kPayload, kFailed };

  explicit PrefixReader(bool crLfAfterPayload) : crLfAfterPayload_(crLfAfterPayload) {}
  virtual ~PrefixReader() = default;

  // Takes bytes from `at`, never past the end of a prefix: kPayload once a
  // payload's prefix is complete, kMore otherwise, kFailed with the reason in
  // `failure` (the two others are no failures, so they stay steps).
  virtual Step Read(const uint8_t*& at, const uint8_t* end, Message* message,
                    platform::Status* failure) = 0;

  bool CrLfAfterPayload() const { return crLfAfterPayload_; }
  int TakePings() {
    int pings = pings_;
    pings_ = 0;
    return pings;
  }
  uint64_t Replies() const { return replies_; }
  bool TargetSaidError() const { return targetSaid_; }

 protected:
  static Step Fail(std::string text, platform::Status* failure) {
    *failure = platform::Status::Error(std::move(text));
    return Step::kFailed;
  }

  int pings_ = 0;
  uint64_t replies_ = 0;
  bool targetSaid_ = false;

 private:
  bool crLfAfterPayload_;
};

// A longer line from a text protocol's server counts as damage.
inline constexpr size_t kMaxLine = 4096;

// Appends the bytes up to and including the next LF to `line`; true once it
// holds a whole line.
bool TakeLine(const uint8_t*& at, const uint8_t* end, std::string* line);

// How a target's stream is read: relay frames with the client library's
// FrameReader, the other protocols with a StreamParser.
enum class Wire { kFrames, kNats, kRedis };

// Splits a NATS or Redis byte stream into payloads of one known size without
// copying them: only the stamp and the tail are kept, the bytes in between
// are skipped. Strict: anything unexpected makes the stream corrupt, since a
// relay must pass every payload through whole.
class StreamParser {
 public:
  // kNats: server lines, MSG <subject> <sid> <size>, then the payload.
  // kRedis: RESP message pushes of one channel, and integer replies to PUBLISH.
  StreamParser(Wire wire, size_t payloadSize);

  // Hands every payload completed by these bytes to `sink`. Fails once the
  // stream is corrupt; later calls keep failing alike.
  platform::Status Feed(const uint8_t* data, size_t size, MessageSink* sink);
  // True when the stream ended on an error the target sent, not on damage.
  bool TargetSaidError() const { return prefix_->TargetSaidError(); }
  // PINGs from a NATS server since the last call; each wants a PONG.
  int TakePings() { return prefix_->TakePings(); }
  // Integer replies from a Redis server (one per PUBLISH).
  uint64_t Replies() const { return prefix_->Replies(); }

 private:
  enum class State { kPrefix, kHead, kSkip, kTail, kSuffix };
  platform::Status Fail(std::string why);
  bool Collect(const uint8_t*& at, const uint8_t* end, uint8_t* into, size_t need);
  void Deliver(MessageSink* sink);

  std::unique_ptr<PrefixReader> prefix_;
  size_t payloadSize_;
  size_t skipSize_;
  State state_ = State::kPrefix;
  size_t have_ = 0;  // bytes collected in the current state
  uint8_t suffix_[2] = {};
  Message message_;
  platform::Status error_;
};

}  // namespace bench
