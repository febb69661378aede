/*
 * Cuts a byte stream, arriving in pieces of any size, into benchmark messages in one of three wire
 * formats, keeping just the stamp and the tail of each payload. Feed runs a state machine in which
 * a prefix parser, picked by kind, checks what precedes the payload and the payload states are
 * shared. Progress through a partly received item sits in have_, which the states share, so it has
 * to be back at zero whenever the state changes. The first error sticks and ends parsing for good.
 */
#include "tools/bench/stream.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

namespace bench {

namespace {
// Counts the CR LF too. The error texts spell the number out, so change them together.
constexpr size_t kMaxLine = 4096;
}

// The payload must hold at least the stamp, plus the tail if HasTail says there is one: the
// subtraction is unsigned and would wrap to a huge skip.
StreamParser::StreamParser(Kind kind, uint32_t signature, size_t payloadSize)
    : kind_(kind),
      signature_(signature),
      payloadSize_(payloadSize),
      skipSize_(payloadSize - kStampSize - (HasTail(payloadSize) ? kTailSize : 0)),
      redisPush_("*3\r\n$7\r\nmessage\r\n$" + std::to_string(sizeof kSubject - 1) + "\r\n" +
                 kSubject + "\r\n$" + std::to_string(payloadSize) + "\r\n") {}

int StreamParser::TakePings() {
  int pings = pings_;
  pings_ = 0;
  return pings;
}

// Keeps the first reason only, and returns false so that a parser can fail with a single return
// statement.
bool StreamParser::Fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

// Returns true once the item is whole. If a read ends between the CR and LF of a suffix, have_
// stays 1 and the next call takes just the one missing byte.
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

bool StreamParser::Feed(const uint8_t* data, size_t size, MessageSink* sink) {
  if (!error_.empty()) return false;
  const uint8_t* at = data;
  const uint8_t* end = data + size;
  while (at < end) {
    switch (state_) {
      // The prefix parsers also return true when they merely need more bytes; false means the
      // stream is broken.
      case State::kPrefix:
        if (!(kind_ == Kind::kFrames ? FramePrefix(at, end)
              : kind_ == Kind::kNats ? NatsPrefix(at, end)
                                     : RedisPrefix(at, end))) {
          return false;
        }
        break;
      case State::kHead:
        if (Collect(at, end, message_.head, kStampSize)) {
          state_ = skipSize_ > 0 ? State::kSkip : State::kTail;
          // With no middle and no tail the message is already complete. It is delivered here
          // because the loop stops when the bytes run out, and another state would hold it until
          // the next Feed.
          if (state_ == State::kTail && !HasTail(payloadSize_)) {
            sink->OnMessage(message_);
            state_ = AfterPayload();
          }
        }
        break;
      // The middle is counted, not copied or checked.
      case State::kSkip: {
        size_t take = skipSize_ - have_;
        if (static_cast<size_t>(end - at) < take) take = static_cast<size_t>(end - at);
        at += take;
        have_ += take;
        if (have_ == skipSize_) {
          have_ = 0;
          state_ = State::kTail;
          if (!HasTail(payloadSize_)) {
            sink->OnMessage(message_);
            state_ = AfterPayload();
          }
        }
        break;
      }
      case State::kTail:
        if (Collect(at, end, message_.tail, kTailSize)) {
          sink->OnMessage(message_);
          state_ = AfterPayload();
        }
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
  return true;
}

bool StreamParser::FramePrefix(const uint8_t*& at, const uint8_t* end) {
  if (!Collect(at, end, header_, relay::kHeaderSize)) return true;
  relay::FrameHeader fields = relay::DecodeHeader(header_);
  if (fields.signature != signature_) {
    std::ostringstream why;
    why << "a frame header carries signature 0x" << std::hex << fields.signature << ", expected 0x"
        << signature_;
    return Fail(why.str());
  }
  if (fields.payloadLength != payloadSize_) {
    return Fail("a frame header gives " + std::to_string(fields.payloadLength) +
                " payload bytes, expected " + std::to_string(payloadSize_));
  }
  message_.kind = fields.kind;
  message_.lengthLow = fields.lengthLow;
  message_.userWord = fields.userWord;
  state_ = State::kHead;
  return true;
}

// Gathers a line in line_ across calls and stops just past the newline, so payload bytes after a
// MSG line are left for the payload states.
bool StreamParser::NatsPrefix(const uint8_t*& at, const uint8_t* end) {
  const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at));
  const uint8_t* stop = found == nullptr ? end : static_cast<const uint8_t*>(found) + 1;
  line_.append(reinterpret_cast<const char*>(at), static_cast<size_t>(stop - at));
  at = stop;
  if (line_.size() > kMaxLine) return Fail("a NATS server line runs past 4096 bytes");
  if (found == nullptr) return true;
  bool good = NatsLine();
  line_.clear();
  return good;
}

bool StreamParser::NatsLine() {
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
    return Fail("a NATS server line does not end in CR LF");
  }
  std::string line = line_.substr(0, line_.size() - 2);
  if (line.rfind("MSG ", 0) == 0) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    // MSG <subject> <sid> [reply-to] <size>
    if (fields.size() != 4 && fields.size() != 5) return Fail("malformed NATS line: " + line);
    // The size is the last field with or without a reply-to. It is compared as text, so 0128 does
    // not match 128.
    if (fields.back() != std::to_string(payloadSize_)) {
      return Fail("a NATS message has " + fields.back() + " payload bytes, expected " +
                  std::to_string(payloadSize_));
    }
    state_ = State::kHead;
    return true;
  }
  if (line == "PING") {
    ++pings_;
    return true;
  }
  if (line == "PONG" || line == "+OK" || line.rfind("INFO ", 0) == 0) return true;
  // Tells an error reported by the server from a line this parser merely does not know; both end
  // the stream.
  targetSaid_ = line.rfind("-ERR", 0) == 0;
  return Fail("NATS server says: " + line);
}

bool StreamParser::RedisPrefix(const uint8_t*& at, const uint8_t* end) {
  // A nonzero have_ means a push prefix is half matched. The test for an empty line_ keeps a '*'
  // that opens a new read in the middle of a text line from being taken for a push.
  if (have_ != 0 || (line_.empty() && *at == '*')) {
    // A message push: its fixed prefix, then the payload.
    size_t take = std::min(redisPush_.size() - have_, static_cast<size_t>(end - at));
    // Compares whatever has arrived, so a wrong channel or size fails without waiting for the full
    // prefix.
    if (std::memcmp(at, redisPush_.data() + have_, take) != 0) {
      return Fail("a Redis push is not a message of channel " + std::string(kSubject) + " with " +
                  std::to_string(payloadSize_) + " payload bytes");
    }
    at += take;
    have_ += take;
    if (have_ == redisPush_.size()) {
      have_ = 0;
      state_ = State::kHead;
    }
    return true;
  }
  const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at));
  const uint8_t* stop = found == nullptr ? end : static_cast<const uint8_t*>(found) + 1;
  line_.append(reinterpret_cast<const char*>(at), static_cast<size_t>(stop - at));
  at = stop;
  if (line_.size() > kMaxLine) return Fail("a Redis server line runs past 4096 bytes");
  if (found == nullptr) return true;
  bool good = RedisLine();
  line_.clear();
  return good;
}

bool StreamParser::RedisLine() {
  // Three bytes at least, so line[0] exists once CR LF is removed.
  if (line_.size() < 3 || line_[line_.size() - 2] != '\r') {
    return Fail("a Redis server line does not end in CR LF");
  }
  std::string line = line_.substr(0, line_.size() - 2);
  // Integer replies such as :1 are counted; a negative one like :-1 falls through to the failure
  // below.
  if (line[0] == ':' && line.find_first_not_of("0123456789", 1) == std::string::npos) {
    ++replies_;
    return true;
  }
  if (line == "+PONG") return true;
  targetSaid_ = line[0] == '-';
  return Fail("Redis server says: " + line);
}

}  // namespace bench
