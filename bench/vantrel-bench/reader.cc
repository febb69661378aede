/*
 * Receives one connection's bytes, turns them into stamped messages and keeps the counts, gaps and
 * latencies of what arrived. Both loops take the leftover first, then pass each receive through
 * Room and Consume, which parses by way of TakeFrames or the StreamParser; either path ends in
 * OnMessage. Consume then calls Publish, which hands progress to other threads through atomics,
 * while the plain counters stay with the reader's thread. Loop reads at full speed until told to
 * stop, and SlowLoop meters its reads to imitate a lagging client.
 */
#include "bench/vantrel-bench/reader.h"

#include <algorithm>
#include <cstring>

#include "bench/vantrel-bench/frames.h"
#include "bench/vantrel-bench/nats.h"
#include "bench/vantrel-bench/payload.h"
#include "platform/error_text.h"
#include "platform/time.h"

namespace bench {

using platform::Status;

namespace {

constexpr size_t kReceiveBuffer = 1 << 20;
// Bounds how long a blocked receive can keep a reader from noticing the stop, go or abort flag.
constexpr uint32_t kReadTurnMilliseconds = 100;
// The most a slow reader reads at once, and how often it reads.
constexpr size_t kSlowChunk = 4096;
constexpr uint32_t kSlowTickMilliseconds = 10;
// After the hold a slow reader reads what is left; this long without a byte,
// its connection is taken to be still open.
constexpr uint64_t kSlowQuiet = 300 * kMillisecond;

}  // namespace

Reader::Reader(Shared* shared, Link* link, int ownSender, std::string leftover)
    : shared_(shared),
      link_(link),
      ownSender_(ownSender),
      checks_(shared->options->senders),
      next_(new std::atomic<uint64_t>[shared->options->senders]),
      leftover_(std::move(leftover)) {
  // The array of atomics is allocated without initial values, and Next must give 0 for a sender
  // not yet seen.
  for (size_t k = 0; k < shared->options->senders; ++k) next_[k].store(0);
  const TargetInfo& target = *shared->target;
  if (target.wire == Wire::kFrames) {
    frames_ = std::make_unique<vantrel::FrameReader>(target.receiveSignature ==
                                                             protocol::kOutboundSignature
                                                         ? vantrel::FrameReader::From::kRelay
                                                         : vantrel::FrameReader::From::kClients);
  } else {
    parser_ = std::make_unique<StreamParser>(target.wire, shared->options->payloadSize);
  }
}

// The checks run in a fixed order: the marker must match before the stamp is used, and the sender
// index must be in range before it indexes checks_. A message that fails is counted as corrupt,
// but reading goes on.
void Reader::OnMessage(const Message& message) {
  Stamp stamp;
  if (!ReadStamp(message.head, &stamp)) return Corrupt("a payload carries no bench stamp");
  if (stamp.sender >= checks_.size()) return Corrupt("a payload names an unknown sender");
  if (HasTail(shared_->options->payloadSize) && LoadQuad(message.tail) != TailWord(stamp)) {
    return Corrupt("a payload's last bytes do not belong to its stamp");
  }
  if (frames_ && !HeaderPassedThrough(message, stamp)) {
    return Corrupt("a frame header's passed-through bytes changed");
  }
  // Probes are observed too, before they are dropped below, so Next moves on during registration
  // although no probe is counted as data.
  checks_[stamp.sender].Observe(stamp.sequence);
  if (slow_) {
    lastFrameSentAt_ = stamp.sentAt;
    if (!(stamp.flags & kProbe)) ++slowFrames_;
    return;
  }
  if (stamp.flags & kProbe) return;
  ++chunkFrames_;
  if (!IsReceiver()) {
    if (stamp.sender == ownSender_) {
      ++echo_;
    } else {
      ++cross_;
    }
    return;
  }
  // When counting by frames, the send time decides, so a frame sent during warm-up is left out
  // even if it arrives later. Otherwise the arrival time decides, from measureFrom up to but not
  // including measureUntil.
  bool measured = shared_->byFrameCount
                      ? stamp.sentAt >= shared_->measureFrom
                      : now_ >= shared_->measureFrom &&
                            now_ < shared_->measureUntil.load(std::memory_order_relaxed);
  if (measured) {
    ++measured_;
    lastMeasuredAt_ = now_;
    // The difference is unsigned and would wrap to a huge latency if the stamp were later than
    // now_.
    latency_.Record(now_ > stamp.sentAt ? now_ - stamp.sentAt : 0);
  }
  // Consume sets now_ once per receive, so the messages of one chunk share an arrival time and
  // give one gap at most. With measureFrom at 100, arrivals at 90 and 130 give a gap of 30, not
  // 40.
  if (now_ != lastArrival_) {
    // Gaps between arrivals, cut to the measured interval.
    uint64_t from = std::max(lastArrival_, shared_->measureFrom);
    uint64_t to = std::min(now_, shared_->measureUntil.load(std::memory_order_relaxed));
    if (to > from) longestGap_ = std::max(longestGap_, to - from);
    lastArrival_ = now_;
  }
}

void Reader::Corrupt(const char* why) {
  ++corrupt_;
  if (firstCorruption_.empty()) firstCorruption_ = why;
}

// Runs once per chunk, so the shared atomics are not touched for every frame. The release store
// pairs with the acquire load in Next.
void Reader::Publish() {
  dataFrames_.fetch_add(chunkFrames_, std::memory_order_relaxed);
  chunkFrames_ = 0;
  for (size_t k = 0; k < checks_.size(); ++k) {
    if (checks_[k].Started()) next_[k].store(checks_[k].Next(), std::memory_order_release);
  }
}

// The pointer holds only for the next receive: a later call may move the storage. For a frame
// stream the bytes land in the FrameReader's own space and count only once TakeFrames commits
// them.
uint8_t* Reader::Room(size_t most) {
  if (frames_) return frames_->Space(most).data();
  if (buffer_.size() < most) buffer_.resize(most);
  return buffer_.data();
}

Status Reader::TakeFrames(size_t size) {
  frames_->Commit(size);
  const size_t expected = shared_->options->payloadSize;
  auto wrongSize = [&](size_t given) {
    return Status::Error("a frame header gives " + std::to_string(given) +
                         " payload bytes, expected " + std::to_string(expected));
  };
  vantrel::FrameView frame;
  std::string why;
  for (;;) {
    switch (frames_->Next(&frame, &why)) {
      case vantrel::FrameReader::Step::kCorrupt:
        return Status::Error("the target " + why);
      case vantrel::FrameReader::Step::kNeedMore: {
        // Every frame of a run has the same size: a header that says
        // otherwise is damage even before the rest of its frame comes.
        const long begun = frames_->BegunPayloadLength();
        if (begun >= 0 && static_cast<size_t>(begun) != expected) return wrongSize(begun);
        return Status();
      }
      case vantrel::FrameReader::Step::kFrame:
        break;
    }
    if (frame.payload.size() != expected) return wrongSize(frame.payload.size());
    // Foreign frames must have the run's payload size as well, but their stamp is never read, so
    // they touch no sequence check or latency.
    if (frame.kind == shared_->options->foreignKind) {
      ++foreign_;
      continue;
    }
    Message message;
    std::memcpy(message.head, frame.payload.data(), kStampSize);
    if (HasTail(expected)) {
      std::memcpy(message.tail, frame.payload.data() + expected - kTailSize, kTailSize);
    }
    message.kind = frame.kind;
    message.lengthLow = frame.spare;
    message.userWord = frame.user;
    OnMessage(message);
  }
}

// The clock is read before parsing, so that parsing time does not add to the latency. Publish
// comes before the status check, so frames parsed ahead of the damage still count.
bool Reader::Consume(size_t size) {
  now_ = platform::NowNanoseconds();
  const Status status = frames_ ? TakeFrames(size) : parser_->Feed(buffer_.data(), size, this);
  Publish();
  if (!status) {
    if (parser_ && slow_ && parser_->TargetSaidError()) {
      // A target may say why before it cuts a slow reader off.
      SlowEnd(status.text());
      return false;
    }
    ++corrupt_;
    if (firstCorruption_.empty()) firstCorruption_ = status.text();
    ended_ = "stream corrupt: " + status.text();
    return false;
  }
  if (int pings = parser_ ? parser_->TakePings() : 0; pings > 0) {
    if (IsReceiver()) {
      // Nothing else writes to a receiver's connection.
      AnswerPings(link_, pings);
    } else {
      // The sender writes to this connection as well, and a pong written from this thread could
      // land in the middle of its message. The debt is collected through TakePongsOwed instead.
      pongsOwed_.fetch_add(pings);
    }
  }
  return true;
}

// These bytes came before anything still in the socket, so they must be parsed before the first
// receive or the stream would be out of order.
bool Reader::ConsumeLeftover() {
  if (leftover_.empty()) return true;
  std::memcpy(Room(leftover_.size()), leftover_.data(), leftover_.size());
  return Consume(leftover_.size());
}

void Reader::Loop() {
  link_->SetReceiveTimeout(kReadTurnMilliseconds);
  if (!ConsumeLeftover()) return;
  while (!shared_->stop.load(std::memory_order_relaxed)) {
    long received = link_->Receive(Room(kReceiveBuffer), kReceiveBuffer);
    if (received > 0) {
      if (!Consume(static_cast<size_t>(received))) return;
      continue;
    }
    // Run sets stop before it shuts the sockets down, so an end seen after that is the bench's own
    // doing and is not reported against the target.
    if (shared_->stop.load()) return;
    if (received == 0) {
      if (!link_->Fault().empty()) {
        ++corrupt_;
        if (firstCorruption_.empty()) firstCorruption_ = link_->Fault();
        ended_ = "stream corrupt: " + link_->Fault();
        return;
      }
      ended_ = "the target closed the connection";
      return;
    }
    if (platform::LastErrorWasTimeout()) continue;
    ended_ = "receive failed: " + platform::SystemErrorText(platform::LastSocketError());
    return;
  }
}

void Reader::SlowEnd(std::string how) {
  endSeenAt_ = platform::NowNanoseconds();
  end_ = std::move(how);
}

bool Reader::SlowRead(size_t size) {
  long received = link_->Receive(Room(size), size);
  if (received > 0) {
    slowBytes_ += static_cast<uint64_t>(received);
    return Consume(static_cast<size_t>(received));
  }
  // A timeout only means that nothing came in this turn; the connection still counts as open.
  if (received < 0 && platform::LastErrorWasTimeout()) return true;
  SlowEnd(received == 0 ? "closed" : platform::SystemErrorText(platform::LastSocketError()));
  return false;
}

void Reader::SlowLoop() {
  link_->SetReceiveTimeout(kReadTurnMilliseconds);
  if (!ConsumeLeftover()) return;
  // At full speed until the run starts, so that registration sees its probes.
  while (!shared_->go.load(std::memory_order_acquire)) {
    if (shared_->abort.load() || !SlowRead(kSlowChunk)) return;
  }
  link_->SetReceiveTimeout(kSlowTickMilliseconds);
  // Reading can fall behind its rate only by a short burst's worth.
  const double burst = std::max(1.0, slowRate_ / 20);
  double credit = 0;
  uint64_t last = platform::NowNanoseconds();
  while (!SlowOver()) {
    if (slowRate_ > 0) {
      uint64_t now = platform::NowNanoseconds();
      // Credit is the number of bytes the reader may take now. At 100000 bytes/s, 10 ms earn 1000
      // bytes and the cap is 5000. The cap's floor of 1 lets rates below 20 bytes/s still reach a
      // whole byte. A rate of 0 skips this block and reads nothing during the hold.
      credit = std::min(burst, credit + slowRate_ * NanosToSeconds(now - last));
      last = now;
      if (credit >= 1) {
        uint64_t before = slowBytes_;
        if (!SlowRead(std::min(kSlowChunk, static_cast<size_t>(credit)))) {
          return;
        }
        // Only bytes that really arrived are charged, so a receive that timed out costs no credit.
        credit -= static_cast<double>(slowBytes_ - before);
      }
    }
    platform::Sleep(kSlowTickMilliseconds);
  }
  if (shared_->abort.load()) return;
  // The hold is over: whether the target cut this reader off shows only at
  // the end of what it still has to read.
  const uint64_t until = platform::NowNanoseconds() + kSlowDrainLimit;
  uint64_t quietSince = platform::NowNanoseconds();
  for (;;) {
    uint64_t before = slowBytes_;
    if (!SlowRead(kSlowChunk)) return;
    uint64_t now = platform::NowNanoseconds();
    if (slowBytes_ != before) quietSince = now;
    // Returning here leaves end_ empty, which is how a connection that outlived the hold differs
    // from one that was cut off.
    if (now - quietSince > kSlowQuiet || now > until || shared_->abort.load()) return;
  }
}

}  // namespace bench
