#include "tools/client/connection.h"

#include <cstdio>
#include <utility>

#include "platform/error_text.h"

namespace client {

void Complain(const std::string& message) {
  std::fprintf(stderr, "vantrel-client: %s\n", message.c_str());
}

RelayConnection::RelayConnection(std::string host, uint16_t port)
    : host_(std::move(host)), port_(port) {}

RelayConnection::~RelayConnection() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
}

std::string RelayConnection::Name() const {
  // Brackets keep an IPv6 address apart from the port.
  const bool ipv6 = host_.find(':') != std::string::npos;
  return (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

bool RelayConnection::Connect(std::string* error) {
  socket_ = platform::ConnectTcp(host_, port_, error);
  if (socket_ == platform::kInvalidSocket) return false;
  // Chat lines are small and should leave at once.
  platform::SetNoDelay(socket_);
  return true;
}

void RelayConnection::Queue(OutgoingFrame frame) {
  Queued& entry = queued_.emplace_back();
  entry.frame = std::move(frame);
  relay::FrameHeader fields;
  fields.kind = entry.frame.kind;
  fields.payloadLength = static_cast<uint32_t>(entry.frame.payload.size());
  fields.userWord = entry.frame.user;
  relay::EncodeHeader(fields, entry.header);
  unsentBytes_ += relay::kHeaderSize + entry.frame.payload.size();
}

bool RelayConnection::Flush(bool* progressed, std::string* error) {
  *progressed = false;
  while (whollySent_ < queued_.size()) {
    Queued& entry = queued_[whollySent_];
    const size_t total = relay::kHeaderSize + entry.frame.payload.size();
    platform::Slice slices[2];
    size_t count = 0;
    if (entry.sent < relay::kHeaderSize) {
      slices[count++] = {entry.header + entry.sent, relay::kHeaderSize - entry.sent};
      slices[count++] = {entry.frame.payload.data(), entry.frame.payload.size()};
    } else {
      const size_t done = entry.sent - relay::kHeaderSize;
      slices[count++] = {entry.frame.payload.data() + done, entry.frame.payload.size() - done};
    }
    long sent = platform::SendAvailable(socket_, slices, count);
    if (sent < 0) {
      *error = "cannot send to " + Name() + ": " +
               platform::SystemErrorText(platform::LastSocketError());
      return false;
    }
    if (sent == 0) return true;
    *progressed = true;
    entry.sent += static_cast<size_t>(sent);
    unsentBytes_ -= static_cast<size_t>(sent);
    if (entry.sent == total) ++whollySent_;
  }
  return true;
}

RelayConnection::ReadResult RelayConnection::Read(std::vector<relay::Frame>* frames,
                                                  std::string* error) {
  uint8_t buffer[64 * 1024];
  long got = platform::Receive(socket_, buffer, sizeof buffer);
  if (got < 0) {
    *error = "connection to " + Name() +
             " failed: " + platform::SystemErrorText(platform::LastSocketError());
    return ReadResult::kFailed;
  }
  if (got == 0) {
    *error = "the relay at " + Name() + " closed the connection";
    if (parser_.HasPartialFrame()) *error += " in the middle of a frame";
    return ReadResult::kEnded;
  }
  const size_t before = frames->size();
  bool whole = parser_.Feed(buffer, static_cast<size_t>(got), frames);
  for (size_t i = before; i < frames->size(); ++i) {
    // Only a frame sent whole can have been relayed.
    if (whollySent_ == 0) break;
    const relay::Frame& received = (*frames)[i];
    const OutgoingFrame& own = queued_.front().frame;
    if (received.header.kind == own.kind && received.header.userWord == own.user &&
        received.header.lengthLow == 0 && received.payload == own.payload) {
      queued_.pop_front();
      --whollySent_;
    }
  }
  if (!whole) {
    *error = Name() +
             " sent a frame without the outbound signature A5 A5 A5 (or with no payload); "
             "stopping";
    return ReadResult::kCorrupt;
  }
  return ReadResult::kData;
}

}  // namespace client
