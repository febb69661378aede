#include "tools/bench/reader.h"

#include <algorithm>

#include "platform/error_text.h"
#include "platform/time.h"
#include "tools/bench/frames.h"
#include "tools/bench/nats.h"
#include "tools/bench/payload.h"

namespace bench {

namespace {

constexpr size_t kReceiveBuffer = 1 << 20;
constexpr uint32_t kReadTurnMilliseconds = 100;
// The most a slow reader reads at once, and how often it reads.
constexpr size_t kSlowChunk = 4096;
constexpr uint32_t kSlowTickMilliseconds = 10;
// After the hold a slow reader reads what is left; this long without a byte,
// its connection is taken to be still open.
constexpr uint64_t kSlowQuiet = 300 * kMillisecond;

}  // namespace

Reader::Reader(Shared* shared, platform::Socket socket, int ownSender, std::string leftover)
    : shared_(shared),
      socket_(socket),
      ownSender_(ownSender),
      parser_(shared->target->parser, shared->target->receiveSignature,
              shared->options->payloadSize),
      framed_(shared->target->parser == StreamParser::Kind::kFrames),
      checks_(shared->options->senders),
      next_(new std::atomic<uint64_t>[shared->options->senders]),
      leftover_(std::move(leftover)) {
  for (size_t k = 0; k < shared->options->senders; ++k) next_[k].store(0);
}

void Reader::OnMessage(const Message& message) {
  Stamp stamp;
  if (!ReadStamp(message.head, &stamp)) return Corrupt("a payload carries no bench stamp");
  if (stamp.sender >= checks_.size()) return Corrupt("a payload names an unknown sender");
  if (HasTail(shared_->options->payloadSize) && LoadQuad(message.tail) != TailWord(stamp)) {
    return Corrupt("a payload's last bytes do not belong to its stamp");
  }
  if (framed_ && !HeaderPassedThrough(message, stamp)) {
    return Corrupt("a frame header's passed-through bytes changed");
  }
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
  bool measured = shared_->byFrameCount
                      ? stamp.sentAt >= shared_->measureFrom
                      : now_ >= shared_->measureFrom &&
                            now_ < shared_->measureUntil.load(std::memory_order_relaxed);
  if (measured) {
    ++measured_;
    lastMeasuredAt_ = now_;
    latency_.Record(now_ > stamp.sentAt ? now_ - stamp.sentAt : 0);
  }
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

void Reader::Publish() {
  dataFrames_.fetch_add(chunkFrames_, std::memory_order_relaxed);
  chunkFrames_ = 0;
  for (size_t k = 0; k < checks_.size(); ++k) {
    if (checks_[k].Started()) next_[k].store(checks_[k].Next(), std::memory_order_release);
  }
}

bool Reader::Consume(const uint8_t* data, size_t size) {
  now_ = platform::NowNanoseconds();
  bool good = parser_.Feed(data, size, this);
  Publish();
  if (!good) {
    if (slow_ && parser_.TargetSaidError()) {
      // A target may say why before it cuts a slow reader off.
      SlowEnd(parser_.Error());
      return false;
    }
    ++corrupt_;
    if (firstCorruption_.empty()) firstCorruption_ = parser_.Error();
    ended_ = "stream corrupt: " + parser_.Error();
    return false;
  }
  if (int pings = parser_.TakePings(); pings > 0) {
    if (IsReceiver()) {
      // Nothing else writes to a receiver's connection.
      AnswerPings(socket_, pings);
    } else {
      pongsOwed_.fetch_add(pings);
    }
  }
  return true;
}

bool Reader::ConsumeLeftover() {
  return leftover_.empty() ||
         Consume(reinterpret_cast<const uint8_t*>(leftover_.data()), leftover_.size());
}

void Reader::Loop() {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  platform::SetReceiveTimeout(socket_, kReadTurnMilliseconds);
  if (!ConsumeLeftover()) return;
  while (!shared_->stop.load(std::memory_order_relaxed)) {
    long received = platform::Receive(socket_, buffer.data(), buffer.size());
    if (received > 0) {
      if (!Consume(buffer.data(), static_cast<size_t>(received))) return;
      continue;
    }
    if (shared_->stop.load()) return;
    if (received == 0) {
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

// One receive of up to `size` bytes; false once the connection has ended.
bool Reader::SlowRead(uint8_t* buffer, size_t size) {
  long received = platform::Receive(socket_, buffer, size);
  if (received > 0) {
    slowBytes_ += static_cast<uint64_t>(received);
    return Consume(buffer, static_cast<size_t>(received));
  }
  if (received < 0 && platform::LastErrorWasTimeout()) return true;
  SlowEnd(received == 0 ? "closed" : platform::SystemErrorText(platform::LastSocketError()));
  return false;
}

void Reader::SlowLoop() {
  std::vector<uint8_t> buffer(kSlowChunk);
  platform::SetReceiveTimeout(socket_, kReadTurnMilliseconds);
  if (!ConsumeLeftover()) return;
  // At full speed until the run starts, so that registration sees its probes.
  while (!shared_->go.load(std::memory_order_acquire)) {
    if (shared_->abort.load() || !SlowRead(buffer.data(), buffer.size())) return;
  }
  platform::SetReceiveTimeout(socket_, kSlowTickMilliseconds);
  // Reading can fall behind its rate only by a short burst's worth.
  const double burst = std::max(1.0, slowRate_ / 20);
  double credit = 0;
  uint64_t last = platform::NowNanoseconds();
  while (!SlowOver()) {
    if (slowRate_ > 0) {
      uint64_t now = platform::NowNanoseconds();
      credit = std::min(burst, credit + slowRate_ * NanosToSeconds(now - last));
      last = now;
      if (credit >= 1) {
        uint64_t before = slowBytes_;
        if (!SlowRead(buffer.data(), std::min(buffer.size(), static_cast<size_t>(credit)))) {
          return;
        }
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
    if (!SlowRead(buffer.data(), buffer.size())) return;
    uint64_t now = platform::NowNanoseconds();
    if (slowBytes_ != before) quietSince = now;
    if (now - quietSince > kSlowQuiet || now > until || shared_->abort.load()) return;
  }
}

}  // namespace bench
