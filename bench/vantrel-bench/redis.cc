/*
 * Speaks the Redis protocol for the bench: it confirms a new connection, builds the PUBLISH
 * command and recognises what the server sends back. The handshake returns bytes read past the
 * confirmation, because pushes may follow it at once and belong to the stream parsed later. From
 * then on RedisPrefixReader matches each push against one fixed prefix, which works because
 * channel and payload size stay the same for the whole run.
 */
#include "bench/vantrel-bench/redis.h"

#include <algorithm>
#include <cstring>

namespace bench {

using platform::Status;

namespace {

// The channel as a RESP bulk string, without its final CR LF.
std::string Channel() { return "$" + std::to_string(sizeof kSubject - 1) + "\r\n" + kSubject; }

// Reads until `pending` holds at least `size` bytes; false when the server stops first.
bool ReadAtLeast(Link* link, std::string* pending, size_t size) {
  while (pending->size() < size) {
    char buffer[4096];
    long received = link->Receive(buffer, sizeof buffer);
    // A close, an error and a timeout all end the wait; what came before stays in pending for the
    // error text.
    if (received <= 0) return false;
    pending->append(buffer, static_cast<size_t>(received));
  }
  return true;
}

}  // namespace

Status RedisHandshake(Link* link, bool subscribe, std::string* leftover) {
  link->SetReceiveTimeout(kHandshakeMilliseconds);
  const std::string channel = Channel();
  std::string request =
      subscribe ? "*2\r\n$9\r\nSUBSCRIBE\r\n" + channel + "\r\n" : "*1\r\n$4\r\nPING\r\n";
  std::string reply =
      subscribe ? "*3\r\n$9\r\nsubscribe\r\n" + channel + "\r\n:1\r\n" : "+PONG\r\n";
  if (!link->SendAll(request.data(), request.size())) {
    return Status::Error("cannot send to the Redis server");
  }
  std::string pending;
  bool complete = ReadAtLeast(link, &pending, reply.size());
  // If no CR LF has arrived, find gives npos and the error quotes all of pending.
  if (!complete || pending.compare(0, reply.size(), reply) != 0) {
    std::string said = pending.substr(0, pending.find("\r\n"));
    return Status::Error("the Redis server did not confirm " +
                         std::string(subscribe ? "SUBSCRIBE" : "PING") +
                         (said.empty() ? "" : ": " + said));
  }
  *leftover = pending.substr(reply.size());
  return Status();
}

MessageTemplate ComposeRedisPublish(const TargetInfo&, size_t,
                                    const std::vector<uint8_t>& payload) {
  std::string command =
      "*3\r\n$7\r\nPUBLISH\r\n" + Channel() + "\r\n$" + std::to_string(payload.size()) + "\r\n";
  // The second field is the payload's offset: it starts right after the command header.
  MessageTemplate message{{command.begin(), command.end()}, command.size()};
  message.bytes.insert(message.bytes.end(), payload.begin(), payload.end());
  message.bytes.push_back('\r');
  message.bytes.push_back('\n');
  return message;
}

namespace {

class RedisPrefixReader : public PrefixReader {
 public:
  explicit RedisPrefixReader(size_t payloadSize)
      : PrefixReader(true),
        payloadSize_(payloadSize),
        push_("*3\r\n$7\r\nmessage\r\n" + Channel() + "\r\n$" + std::to_string(payloadSize) +
              "\r\n") {}

  Step Read(const uint8_t*& at, const uint8_t* end, Message*, Status* failure) override {
    // An asterisk opens a push only at the start of a line. A nonzero have_ means that a prefix
    // was split between chunks and matching resumes where it stopped.
    if (have_ != 0 || (line_.empty() && *at == '*')) return Push(at, end, failure);
    bool whole = TakeLine(at, end, &line_);
    // Tested before whole, so a line that never ends fails instead of growing with every chunk.
    if (line_.size() > kMaxLine) return Fail("a Redis server line runs past 4096 bytes", failure);
    if (!whole) return Step::kMore;
    Step step = Line(failure);
    line_.clear();
    return step;
  }

 private:
  // A message push: its fixed prefix, then the payload.
  Step Push(const uint8_t*& at, const uint8_t* end, Status* failure) {
    // Compares only what this chunk holds. The payload length is part of push_, so a message of
    // another size fails within the prefix, before any payload is taken.
    size_t take = std::min(push_.size() - have_, static_cast<size_t>(end - at));
    if (std::memcmp(at, push_.data() + have_, take) != 0) {
      return Fail("a Redis push is not a message of channel " + std::string(kSubject) + " with " +
                      std::to_string(payloadSize_) + " payload bytes",
                  failure);
    }
    at += take;
    have_ += take;
    if (have_ < push_.size()) return Step::kMore;
    have_ = 0;
    return Step::kPayload;
  }

  Step Line(Status* failure) {
    // Three bytes are one character plus CR LF, so line[0] below exists.
    if (line_.size() < 3 || line_[line_.size() - 2] != '\r') {
      return Fail("a Redis server line does not end in CR LF", failure);
    }
    std::string line = line_.substr(0, line_.size() - 2);
    // An integer such as :5 answers a PUBLISH; its value is ignored and only the reply is counted.
    if (line[0] == ':' && line.find_first_not_of("0123456789", 1) == std::string::npos) {
      ++replies_;
      return Step::kMore;
    }
    if (line == "+PONG") return Step::kMore;
    // A leading minus marks an error in the server's own words, which Reader treats as a slow
    // reader's end rather than as corruption.
    targetSaid_ = line[0] == '-';
    return Fail("Redis server says: " + line, failure);
  }

  size_t payloadSize_;
  // What precedes each payload of a message push.
  std::string push_;
  size_t have_ = 0;  // bytes of push_ matched so far
  std::string line_;
};

}  // namespace

std::unique_ptr<PrefixReader> MakeRedisPrefixReader(size_t payloadSize) {
  return std::make_unique<RedisPrefixReader>(payloadSize);
}

}  // namespace bench
