/*
 * Wraps the library's connection and keeps track of which queued frames the relay has passed back.
 * Queue stores a frame in awaited_ and gives the library a view of it, Flush sends, and Read drops
 * the stored frame once its copy arrives. The stored payload therefore has to stay untouched until
 * it has been sent whole.
 */
#include "tools/client/connection.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <utility>

namespace client {

using platform::Status;

void Complain(const std::string& message) {
  std::fprintf(stderr, "vantrel-client: %s\n", message.c_str());
}

RelayConnection::RelayConnection(std::string host, uint16_t port)
    : host_(std::move(host)), port_(port) {}

std::string RelayConnection::Name() const { return platform::HostAndPort(host_, port_); }

Status RelayConnection::Connect(int timeoutMilliseconds, const vantrel::TlsOptions& tls) {
  // Chat lines are small and should leave at once: the library's default.
  vantrel::ConnectOptions options;
  options.timeoutMilliseconds = timeoutMilliseconds;
  options.tls = tls;
  vantrel::Result result = connection_.Connect(host_, port_, options);
  return result ? Status() : Status::Error(result.text());
}

void RelayConnection::Queue(OutgoingFrame frame) {
  // A deque keeps every element in place as it grows, so the view stays good.
  const OutgoingFrame& kept = awaited_.emplace_back(std::move(frame));
  vantrel::FrameView view;
  view.kind = kept.kind;
  view.user = kept.user;
  view.payload = kept.payload;
  // The commands check payload sizes before they queue.
  connection_.Queue(std::span(&view, 1));
}

// Compares the unsent count before and after, so a partly sent frame counts as progress.
// `progressed` is set on failure too.
Status RelayConnection::Flush(bool* progressed) {
  const size_t before = connection_.UnsentBytes();
  vantrel::Result result = connection_.Flush();
  *progressed = connection_.UnsentBytes() != before;
  return result ? Status() : Status::Error(result.text());
}

RelayConnection::ReadResult RelayConnection::Read(std::vector<protocol::Frame>* frames,
                                                  Status* failure) {
  // Takes frames until none is ready: with a timeout of 0, kTimedOut is the normal way out, not an
  // error.
  for (;;) {
    vantrel::FrameView view;
    vantrel::Result result = connection_.ReceiveView(&view, 0);
    switch (result.status()) {
      case vantrel::Status::kOk:
        break;
      case vantrel::Status::kTimedOut:
        return ReadResult::kData;
      case vantrel::Status::kClosed:
        *failure = Status::Error(result.text());
        return ReadResult::kEnded;
      case vantrel::Status::kProtocol:
        *failure = Status::Error(result.text() + "; stopping");
        return ReadResult::kCorrupt;
      default:
        *failure = Status::Error(result.text());
        return ReadResult::kFailed;
    }
    // Only a frame sent whole can have been relayed.
    if (returned_ < connection_.FramesSent() && !awaited_.empty()) {
      // Only the oldest awaited frame is compared, as copies return in sending order. With 3
      // frames sent and 3 returned, a fourth still partly unsent is not matched, so its payload is
      // not freed while the library needs it.
      const OutgoingFrame& own = awaited_.front();
      if (view.kind == own.kind && view.user == own.user && view.spare == 0 &&
          std::equal(view.payload.begin(), view.payload.end(), own.payload.begin(),
                     own.payload.end())) {
        awaited_.pop_front();
        ++returned_;
      }
    }
    // Appended whether it matched or not, so the caller sees its own frames among the others.
    protocol::Frame& frame = frames->emplace_back();
    frame.header.kind = view.kind;
    frame.header.signature = protocol::kOutboundSignature;
    frame.header.lengthLow = view.spare;
    frame.header.payloadLength = static_cast<uint32_t>(view.payload.size());
    frame.header.userWord = view.user;
    frame.payload.assign(view.payload.begin(), view.payload.end());
  }
}

}  // namespace client
