#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/bench/payload.h"

namespace bench {

// The NATS subject and the Redis channel every sender publishes to.
inline constexpr char kSubject[] = "bench";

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

// Splits a received byte stream into payloads of one known size without
// copying them: only the stamp and the tail are kept, the bytes in between
// are skipped. Strict: anything unexpected makes the stream corrupt, since a
// relay must pass every payload through whole.
class StreamParser {
 public:
  enum class Kind {
    kFrames,  // relay frames with the given signature
    kNats,    // NATS server lines: MSG <subject> <sid> <size>, then the payload
    kRedis,   // RESP: message pushes of one channel, and integer replies to PUBLISH
  };
  StreamParser(Kind kind, uint32_t signature, size_t payloadSize);

  // Hands every payload completed by these bytes to `sink`. False once the
  // stream is corrupt (Error says why); later calls keep returning false.
  bool Feed(const uint8_t* data, size_t size, MessageSink* sink);
  const std::string& Error() const { return error_; }
  bool InsideMessage() const { return state_ != State::kPrefix || have_ != 0 || !line_.empty(); }
  // True when the stream ended on an error the target sent, not on damage.
  bool TargetSaidError() const { return targetSaid_; }
  // PINGs from a NATS server since the last call; each wants a PONG.
  int TakePings();
  // Integer replies from a Redis server (one per PUBLISH).
  uint64_t Replies() const { return replies_; }

 private:
  enum class State { kPrefix, kHead, kSkip, kTail, kSuffix };
  bool Fail(std::string why);
  bool FramePrefix(const uint8_t*& at, const uint8_t* end);
  bool NatsPrefix(const uint8_t*& at, const uint8_t* end);
  bool NatsLine();
  bool RedisPrefix(const uint8_t*& at, const uint8_t* end);
  bool RedisLine();
  State AfterPayload() const { return kind_ == Kind::kFrames ? State::kPrefix : State::kSuffix; }
  bool Collect(const uint8_t*& at, const uint8_t* end, uint8_t* into, size_t need);

  Kind kind_;
  uint32_t signature_;
  size_t payloadSize_;
  size_t skipSize_;
  State state_ = State::kPrefix;
  size_t have_ = 0;  // bytes collected in the current state
  uint8_t header_[relay::kHeaderSize] = {};
  uint8_t suffix_[2] = {};
  std::string line_;
  // What precedes each payload of a Redis message push.
  std::string redisPush_;
  Message message_;
  int pings_ = 0;
  uint64_t replies_ = 0;
  bool targetSaid_ = false;
  std::string error_;
};

}  // namespace bench
