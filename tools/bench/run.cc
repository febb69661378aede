#include "tools/bench/run.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

#include "platform/error_text.h"
#include "platform/poll.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "relay/frame.h"
#include "tools/bench/payload.h"
#include "tools/bench/stream.h"

namespace bench {

namespace {

constexpr uint64_t kSecond = 1000000000ULL;
constexpr uint64_t kMillisecond = 1000000ULL;
constexpr size_t kReceiveBuffer = 1 << 20;
constexpr size_t kBatchBytes = 256 << 10;
// Passed through by the relay untouched, so a receiver can check it.
constexpr uint8_t kLengthLow = 0x5C;
constexpr uint64_t kProbeInterval = 10 * kMillisecond;
// A relay that takes nothing for this long has stalled; the run ends.
constexpr uint64_t kStallLimit = 15 * kSecond;
constexpr uint32_t kReadTurnMilliseconds = 100;
// A slow reader's receive buffer, and the most it reads at once.
constexpr int kSlowReceiveBuffer = 4096;
constexpr size_t kSlowChunk = 4096;
constexpr uint32_t kSlowTickMilliseconds = 10;
// After the hold a slow reader reads what is left; this long without a byte,
// its connection is taken to be still open.
constexpr uint64_t kSlowQuiet = 300 * kMillisecond;
constexpr uint64_t kSlowDrainLimit = 3 * kSecond;

uint64_t SecondsToNanos(double seconds) {
  if (seconds <= 0) return 0;
  if (seconds > 1e9) return std::numeric_limits<uint64_t>::max() / 4;
  return static_cast<uint64_t>(seconds * 1e9);
}

double NanosToSeconds(uint64_t nanos) { return static_cast<double>(nanos) / 1e9; }

struct Shared {
  const Options* options = nullptr;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> abort{false};
  uint64_t goAt = 0;  // written before `go` is set
  // The measured interval, by receive time at the readers and send time at
  // the senders: from the end of the warm-up until the senders stop. With a
  // bound by frame count alone, the measured frames are those sent after the
  // warm-up, and the interval ends when the last of them has arrived: they
  // may all arrive after the senders stop.
  uint64_t measureFrom = 0;   // written before `go` is set
  bool byFrameCount = false;  // written before `go` is set
  std::atomic<uint64_t> measureUntil{std::numeric_limits<uint64_t>::max()};
  std::atomic<size_t> sendersRunning{0};
  // With slow readers: the senders give up a send the target still holds up,
  // and then the slow readers read what is left.
  std::atomic<bool> quitSending{false};
  std::atomic<bool> slowDrain{false};
};

// One connection the bench reads: a receiver, or a sender's own connection
// (which gets the sender's echo and, from a fan-out to all, other senders' frames).
class Reader : public MessageSink {
 public:
  Reader(Shared* shared, platform::Socket socket, StreamParser::Kind kind, uint32_t signature,
         int ownSender)
      : shared_(shared),
        socket_(socket),
        ownSender_(ownSender),
        parser_(kind, signature, shared->options->payloadSize),
        checks_(shared->options->senders),
        next_(new std::atomic<uint64_t>[shared->options->senders]) {
    for (size_t k = 0; k < shared->options->senders; ++k) next_[k].store(0);
  }

  // Before Start: reads at full speed until the run starts, then `rate` bytes/s.
  void MakeSlow(double rate) {
    slow_ = true;
    slowRate_ = rate;
  }
  void Start(std::string leftover) {
    leftover_ = std::move(leftover);
    thread_ = std::thread([this] { slow_ ? SlowLoop() : Loop(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  platform::Socket socket() const { return socket_; }
  bool IsReceiver() const { return ownSender_ < 0; }
  int ownSender() const { return ownSender_; }
  // The next sequence number expected from sender k; 0 until one was seen.
  uint64_t Next(size_t k) const { return next_[k].load(std::memory_order_acquire); }
  uint64_t DataFrames() const { return dataFrames_.load(std::memory_order_relaxed); }
  int TakePongsOwed() { return pongsOwed_.exchange(0); }

  // Only once the thread has been joined.
  const SequenceCheck& Check(size_t k) const { return checks_[k]; }
  const Histogram& latency() const { return latency_; }
  uint64_t measured() const { return measured_; }
  uint64_t lastMeasuredAt() const { return lastMeasuredAt_; }
  uint64_t longestGap() const { return longestGap_; }
  uint64_t replies() const { return parser_.Replies(); }
  double slowRate() const { return slowRate_; }
  uint64_t slowFrames() const { return slowFrames_; }
  uint64_t slowBytes() const { return slowBytes_; }
  uint64_t lastFrameSentAt() const { return lastFrameSentAt_; }
  // Set when a slow reader saw its connection end: when, and how.
  uint64_t endSeenAt() const { return endSeenAt_; }
  const std::string& end() const { return end_; }
  uint64_t echo() const { return echo_; }
  uint64_t cross() const { return cross_; }
  uint64_t corrupt() const { return corrupt_; }
  const std::string& ended() const { return ended_; }
  const std::string& firstCorruption() const { return firstCorruption_; }

  void OnMessage(const Message& message) override {
    Stamp stamp;
    if (!ReadStamp(message.head, &stamp)) return Corrupt("a payload carries no bench stamp");
    if (stamp.sender >= checks_.size()) return Corrupt("a payload names an unknown sender");
    if (HasTail(shared_->options->payloadSize) && LoadQuad(message.tail) != TailWord(stamp)) {
      return Corrupt("a payload's last bytes do not belong to its stamp");
    }
    if (parserKind_ == StreamParser::Kind::kFrames &&
        (message.kind != static_cast<uint8_t>(stamp.sender) || message.lengthLow != kLengthLow ||
         message.userWord != stamp.sequence)) {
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

  void SetParserKind(StreamParser::Kind kind) { parserKind_ = kind; }

 private:
  void Corrupt(const char* why) {
    ++corrupt_;
    if (firstCorruption_.empty()) firstCorruption_ = why;
  }

  void Publish() {
    dataFrames_.fetch_add(chunkFrames_, std::memory_order_relaxed);
    chunkFrames_ = 0;
    for (size_t k = 0; k < checks_.size(); ++k) {
      if (checks_[k].Started()) next_[k].store(checks_[k].Next(), std::memory_order_release);
    }
  }

  bool Consume(const uint8_t* data, size_t size) {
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
        for (int i = 0; i < pings; ++i) platform::SendAll(socket_, "PONG\r\n", 6);
      } else {
        pongsOwed_.fetch_add(pings);
      }
    }
    return true;
  }

  void Loop() {
    std::vector<uint8_t> buffer(kReceiveBuffer);
    platform::SetReceiveTimeout(socket_, kReadTurnMilliseconds);
    if (!leftover_.empty() &&
        !Consume(reinterpret_cast<const uint8_t*>(leftover_.data()), leftover_.size())) {
      return;
    }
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

  void SlowEnd(std::string how) {
    endSeenAt_ = platform::NowNanoseconds();
    end_ = std::move(how);
  }

  // One receive of up to `size` bytes; false once the connection has ended.
  bool SlowRead(uint8_t* buffer, size_t size) {
    long received = platform::Receive(socket_, buffer, size);
    if (received > 0) {
      slowBytes_ += static_cast<uint64_t>(received);
      return Consume(buffer, static_cast<size_t>(received));
    }
    if (received < 0 && platform::LastErrorWasTimeout()) return true;
    SlowEnd(received == 0 ? "closed" : platform::SystemErrorText(platform::LastSocketError()));
    return false;
  }

  bool SlowOver() const { return shared_->slowDrain.load() || shared_->abort.load(); }

  void SlowLoop() {
    std::vector<uint8_t> buffer(kSlowChunk);
    platform::SetReceiveTimeout(socket_, kReadTurnMilliseconds);
    if (!leftover_.empty() &&
        !Consume(reinterpret_cast<const uint8_t*>(leftover_.data()), leftover_.size())) {
      return;
    }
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

  Shared* shared_;
  platform::Socket socket_;
  int ownSender_;
  StreamParser parser_;
  StreamParser::Kind parserKind_ = StreamParser::Kind::kFrames;
  std::vector<SequenceCheck> checks_;
  std::unique_ptr<std::atomic<uint64_t>[]> next_;
  std::atomic<uint64_t> dataFrames_{0};
  std::atomic<int> pongsOwed_{0};
  uint64_t chunkFrames_ = 0;
  uint64_t now_ = 0;
  Histogram latency_;
  uint64_t measured_ = 0;
  uint64_t lastMeasuredAt_ = 0;
  uint64_t lastArrival_ = 0;
  uint64_t longestGap_ = 0;
  bool slow_ = false;
  double slowRate_ = 0;
  uint64_t slowFrames_ = 0;
  uint64_t slowBytes_ = 0;
  uint64_t lastFrameSentAt_ = 0;
  uint64_t endSeenAt_ = 0;
  std::string end_;
  uint64_t echo_ = 0;
  uint64_t cross_ = 0;
  uint64_t corrupt_ = 0;
  std::string ended_;
  std::string firstCorruption_;
  std::string leftover_;
  std::thread thread_;
};

// One sending stream: to the target's connection, or (direct) to every receiver.
class Sender {
 public:
  Sender(Shared* shared, size_t index, std::vector<platform::Socket> outputs)
      : shared_(shared), index_(index), outputs_(std::move(outputs)) {}

  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Readers that must see this sender's frames; its window follows the slowest.
  void Watch(Reader* reader) { watchers_.push_back(reader); }
  const std::vector<Reader*>& watchers() const { return watchers_; }
  void SetEchoReader(Reader* reader) { echoReader_ = reader; }

  uint64_t Sent() const { return sent_.load(std::memory_order_acquire); }
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Only once done.
  uint64_t dataStart() const { return dataStart_; }
  uint64_t measuredSent() const { return measuredSent_; }
  uint64_t probes() const { return probes_; }
  const std::string& error() const { return error_; }
  // The run ended while the target still held up one of this sender's sends.
  bool heldAtEnd() const { return heldAtEnd_; }

 private:
  // The bytes of one message as this target wants them, payload bytes patterned.
  std::vector<uint8_t> Template() {
    const Options& options = *shared_->options;
    size_t size = options.payloadSize;
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
    if (options.target == Target::kNats || options.target == Target::kRedis) {
      std::string line = options.target == Target::kNats
                             ? "PUB " + std::string(kSubject) + " " + std::to_string(size) + "\r\n"
                             : "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(sizeof kSubject - 1) +
                                   "\r\n" + kSubject + "\r\n$" + std::to_string(size) + "\r\n";
      std::vector<uint8_t> bytes(line.begin(), line.end());
      payloadOffset_ = bytes.size();
      bytes.insert(bytes.end(), payload.begin(), payload.end());
      bytes.push_back('\r');
      bytes.push_back('\n');
      return bytes;
    }
    relay::FrameHeader fields;
    fields.kind = static_cast<uint8_t>(index_);
    fields.signature =
        options.target == Target::kDirect ? relay::kOutboundSignature : relay::kInboundSignature;
    fields.lengthLow = kLengthLow;
    fields.payloadLength = static_cast<uint32_t>(size);
    payloadOffset_ = relay::kHeaderSize;
    return relay::EncodeFrame(fields, payload.data(), size);
  }

  void Fill(uint8_t* message, uint64_t sequence, uint64_t sentAt, uint8_t flags) {
    Stamp stamp;
    stamp.sentAt = sentAt;
    stamp.sequence = static_cast<uint32_t>(sequence);
    stamp.sender = static_cast<uint16_t>(index_);
    stamp.flags = flags;
    WriteStamp(message + payloadOffset_, shared_->options->payloadSize, stamp);
    if (shared_->options->target != Target::kNats && shared_->options->target != Target::kRedis) {
      relay::StoreWord(message + 8, stamp.sequence);  // the header's user word
    }
  }

  // A send that a target holding a slow reader may stall for long: it gives up
  // once the run is over, `taken` telling how many bytes went.
  bool WriteUntilQuit(const uint8_t* bytes, size_t size, size_t* taken) {
    uint64_t progressAt = platform::NowNanoseconds();
    while (*taken < size) {
      platform::Slice rest{bytes + *taken, size - *taken};
      long sent = platform::SendAvailable(outputs_[0], &rest, 1);
      if (sent < 0) {
        error_ = "send failed: " + platform::SystemErrorText(platform::LastSocketError());
        return false;
      }
      uint64_t now = platform::NowNanoseconds();
      if (sent > 0) {
        *taken += static_cast<size_t>(sent);
        progressAt = now;
        continue;
      }
      if (shared_->quitSending.load() || shared_->abort.load()) {
        heldAtEnd_ = *taken < size;
        return false;
      }
      if (now - progressAt > kStallLimit) {
        error_ = "a send made no progress for 15 s";
        return false;
      }
      platform::WaitItem item{outputs_[0], false, true};
      platform::WaitReady(&item, 1, 10);
    }
    return true;
  }

  bool Write(const uint8_t* bytes, size_t size, size_t* taken) {
    *taken = 0;
    if (echoReader_ != nullptr) {
      for (int pongs = echoReader_->TakePongsOwed(); pongs > 0; --pongs) {
        if (!platform::SendAll(outputs_[0], "PONG\r\n", 6)) break;
      }
    }
    if (shared_->options->slowReaders > 0) return WriteUntilQuit(bytes, size, taken);
    for (platform::Socket output : outputs_) {
      if (!platform::SendAll(output, bytes, size)) {
        error_ = platform::LastErrorWasTimeout()
                     ? "a send made no progress for 15 s"
                     : "send failed: " + platform::SystemErrorText(platform::LastSocketError());
        return false;
      }
    }
    return true;
  }

  // Frames sent but not yet seen by the slowest watcher.
  uint64_t InFlight(uint64_t sent) const {
    uint64_t slowest = sent;
    for (const Reader* reader : watchers_) slowest = std::min(slowest, reader->Next(index_));
    return sent - slowest;
  }

  // Waits until at least `wanted` frames fit in the window; the room, or 0
  // when the run is over (aborted, or `until` passed) or the watchers stopped
  // taking frames.
  uint64_t WaitForRoom(uint64_t sent, uint64_t window, uint64_t wanted, uint64_t until) {
    uint64_t waitedSince = 0;
    uint64_t lastInFlight = 0;
    for (unsigned spins = 0;; ++spins) {
      uint64_t inFlight = InFlight(sent);
      if (inFlight + wanted <= window) return window - inFlight;
      if (shared_->abort.load(std::memory_order_relaxed)) return 0;
      uint64_t now = platform::NowNanoseconds();
      if (now >= until) return 0;
      if (waitedSince == 0 || inFlight != lastInFlight) {
        waitedSince = now;
        lastInFlight = inFlight;
      } else if (now - waitedSince > kStallLimit) {
        error_ = "receivers took no frame for 15 s";
        return 0;
      }
      if (spins < 2000) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }

  void Finish() {
    if (!error_.empty()) shared_->abort.store(true);
    if (shared_->sendersRunning.fetch_sub(1) == 1) {
      uint64_t now = platform::NowNanoseconds();
      if (now < shared_->measureUntil.load()) shared_->measureUntil.store(now);
    }
    done_.store(true, std::memory_order_release);
  }

  void Loop() {
    const Options& options = *shared_->options;
    std::vector<uint8_t> one = Template();
    const size_t messageSize = one.size();
    const uint64_t window = std::max<uint64_t>(1, options.windowBytes / messageSize);
    const uint64_t batchFrames =
        std::max<uint64_t>(1, std::min<uint64_t>(kBatchBytes / messageSize, window));
    std::vector<uint8_t> batch(messageSize * batchFrames);
    for (uint64_t i = 0; i < batchFrames; ++i) {
      std::copy(one.begin(), one.end(),
                batch.begin() + static_cast<std::ptrdiff_t>(i * messageSize));
    }
    for (platform::Socket output : outputs_) platform::SetSendTimeout(output, 15000);

    uint64_t sequence = 0;
    // Probes until every reader is known to be registered with the target.
    while (!shared_->go.load(std::memory_order_acquire)) {
      if (shared_->abort.load()) return Finish();
      Fill(batch.data(), sequence, platform::NowNanoseconds(), kProbe);
      size_t taken = 0;
      if (!Write(batch.data(), messageSize, &taken)) return Finish();
      ++sequence;
      ++probes_;
      sent_.store(sequence, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::nanoseconds(kProbeInterval));
    }
    dataStart_ = sequence;

    const uint64_t warmEnd = shared_->measureFrom;
    const uint64_t measureEnd = shared_->measureUntil.load();
    const uint64_t measureLimit =
        options.frames > 0 ? options.frames : std::numeric_limits<uint64_t>::max();
    const double interval = options.rate > 0 ? 1e9 / options.rate : 0;

    for (uint64_t dataIndex = 0;;) {
      if (shared_->abort.load(std::memory_order_relaxed)) break;
      uint64_t when;
      if (interval > 0) {
        // Each frame has its time; a late frame keeps its scheduled stamp, so a
        // target that holds the sender up shows in the latency.
        when = shared_->goAt + static_cast<uint64_t>(static_cast<double>(dataIndex) * interval);
      } else {
        when = platform::NowNanoseconds();
      }
      bool measured = when >= warmEnd;
      if (measured && (when >= measureEnd || measuredSent_ >= measureLimit)) break;
      uint64_t count = 1;
      if (interval == 0) {
        uint64_t room =
            WaitForRoom(sequence, window, std::min(batchFrames, (window + 3) / 4), measureEnd);
        if (room == 0) break;
        count = std::min(batchFrames, room);
        when = platform::NowNanoseconds();
        measured = when >= warmEnd;
        if (measured && when >= measureEnd) break;
        if (measured) count = std::min(count, measureLimit - measuredSent_);
      } else {
        if (WaitForRoom(sequence, window, 1, measureEnd) == 0) break;
        for (;;) {
          uint64_t now = platform::NowNanoseconds();
          if (now >= when) break;
          if (when - now > 200000) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(when - now - 150000));
          }
        }
      }
      for (uint64_t i = 0; i < count; ++i) Fill(&batch[i * messageSize], sequence + i, when, 0);
      size_t taken = 0;
      if (!Write(batch.data(), count * messageSize, &taken)) {
        // Frames that went out whole are sent; what a reader sees of them counts.
        uint64_t whole = taken / messageSize;
        if (measured) measuredSent_ += whole;
        sequence += whole;
        sent_.store(sequence, std::memory_order_release);
        break;
      }
      if (measured) measuredSent_ += count;
      sequence += count;
      dataIndex += count;
      sent_.store(sequence, std::memory_order_release);
    }
    Finish();
  }

  Shared* shared_;
  size_t index_;
  std::vector<platform::Socket> outputs_;
  std::vector<Reader*> watchers_;
  Reader* echoReader_ = nullptr;
  size_t payloadOffset_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> done_{false};
  uint64_t dataStart_ = 0;
  uint64_t measuredSent_ = 0;
  uint64_t probes_ = 0;
  bool heldAtEnd_ = false;
  std::string error_;
  std::thread thread_;
};

platform::Socket ConnectWithRetry(const Options& options, uint16_t port, uint64_t until,
                                  std::string* error, int receiveBuffer = 0) {
  for (;;) {
    platform::Socket socket = platform::ConnectTcp(options.host, port, error, receiveBuffer);
    if (socket != platform::kInvalidSocket) {
      error->clear();  // an earlier refusal only meant the target was still starting
      platform::SetNoDelay(socket);
      return socket;
    }
    if (platform::NowNanoseconds() >= until) return platform::kInvalidSocket;
    platform::Sleep(50);
  }
}

// Reads one CR LF line from a NATS server, keeping what follows it in `pending`.
bool ReadNatsLine(platform::Socket socket, std::string* pending, std::string* line) {
  for (;;) {
    size_t end = pending->find("\r\n");
    if (end != std::string::npos) {
      *line = pending->substr(0, end);
      pending->erase(0, end + 2);
      return true;
    }
    if (pending->size() > 1 << 16) return false;
    char buffer[4096];
    long received = platform::Receive(socket, buffer, sizeof buffer);
    if (received <= 0) return false;
    pending->append(buffer, static_cast<size_t>(received));
  }
}

// INFO, CONNECT, (SUB), PING, then PONG: once the PONG is back the server has
// taken the subscription. What followed the PONG goes to `leftover`.
bool NatsHandshake(platform::Socket socket, bool subscribe, std::string* leftover,
                   std::string* error) {
  platform::SetReceiveTimeout(socket, 5000);
  std::string pending;
  std::string line;
  if (!ReadNatsLine(socket, &pending, &line) || line.rfind("INFO ", 0) != 0) {
    *error = "the NATS server sent no INFO line";
    return false;
  }
  std::string hello = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";
  if (subscribe) hello += "SUB " + std::string(kSubject) + " 1\r\n";
  hello += "PING\r\n";
  if (!platform::SendAll(socket, hello.data(), hello.size())) {
    *error = "cannot greet the NATS server";
    return false;
  }
  for (;;) {
    if (!ReadNatsLine(socket, &pending, &line)) {
      *error = "the NATS server sent no PONG";
      return false;
    }
    if (line == "PONG") break;
    if (line.rfind("-ERR", 0) == 0) {
      *error = "the NATS server says: " + line;
      return false;
    }
  }
  *leftover = pending;
  return true;
}

// Reads until `pending` holds at least `size` bytes; false when the server stops first.
bool ReadAtLeast(platform::Socket socket, std::string* pending, size_t size) {
  while (pending->size() < size) {
    char buffer[4096];
    long received = platform::Receive(socket, buffer, sizeof buffer);
    if (received <= 0) return false;
    pending->append(buffer, static_cast<size_t>(received));
  }
  return true;
}

// A subscriber sends SUBSCRIBE and waits for its confirmation, after which
// the server passes it every message; a publisher checks with a PING that the
// server answers. What followed the reply goes to `leftover`.
bool RedisHandshake(platform::Socket socket, bool subscribe, std::string* leftover,
                    std::string* error) {
  platform::SetReceiveTimeout(socket, 5000);
  const std::string channel = "$" + std::to_string(sizeof kSubject - 1) + "\r\n" + kSubject;
  std::string request =
      subscribe ? "*2\r\n$9\r\nSUBSCRIBE\r\n" + channel + "\r\n" : "*1\r\n$4\r\nPING\r\n";
  std::string reply =
      subscribe ? "*3\r\n$9\r\nsubscribe\r\n" + channel + "\r\n:1\r\n" : "+PONG\r\n";
  if (!platform::SendAll(socket, request.data(), request.size())) {
    *error = "cannot send to the Redis server";
    return false;
  }
  std::string pending;
  bool complete = ReadAtLeast(socket, &pending, reply.size());
  if (!complete || pending.compare(0, reply.size(), reply) != 0) {
    std::string said = pending.substr(0, pending.find("\r\n"));
    *error = "the Redis server did not confirm " + std::string(subscribe ? "SUBSCRIBE" : "PING") +
             (said.empty() ? "" : ": " + said);
    return false;
  }
  *leftover = pending.substr(reply.size());
  return true;
}

class Run {
 public:
  explicit Run(const Options& options) : options_(options) { shared_.options = &options_; }
  ~Run() {
    shared_.stop.store(true);
    shared_.abort.store(true);
    for (platform::Socket socket : sockets_) platform::ShutdownBoth(socket);
    for (auto& sender : senders_) sender->Join();
    for (auto& reader : readers_) reader->Join();
    for (auto& reader : slowReaders_) reader->Join();
    for (platform::Socket socket : sockets_) platform::CloseSocket(socket);
    if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
  }

  Results Go();

 private:
  bool Connect(std::string* error);
  bool Handshake(platform::Socket socket, bool subscribe, std::string* leftover,
                 std::string* error);
  bool AwaitRegistration(std::string* error);
  void Measure();
  void Drain(uint64_t limit);
  void FinishSlowRun();
  void Collect(Results* results);
  void Progress(const char* phase);
  bool ShowProgress() const;
  bool PastDeadline() const { return platform::NowNanoseconds() > deadline_; }
  uint64_t ReceiverFrames() const;

  Options options_;
  Shared shared_;
  uint64_t startedAt_ = 0;
  uint64_t deadline_ = 0;
  uint64_t registeredAt_ = 0;
  uint64_t slowHoldUntil_ = 0;  // 0 without slow readers
  uint64_t lastProgressAt_ = 0;
  uint64_t lastProgressFrames_ = 0;
  platform::Socket listener_ = platform::kInvalidSocket;
  std::vector<platform::Socket> sockets_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<std::string> leftovers_;
  std::vector<std::unique_ptr<Reader>> slowReaders_;
  std::vector<std::string> slowLeftovers_;
  std::vector<std::unique_ptr<Sender>> senders_;
};

bool Run::Handshake(platform::Socket socket, bool subscribe, std::string* leftover,
                    std::string* error) {
  switch (options_.target) {
    case Target::kNats:
      return NatsHandshake(socket, subscribe, leftover, error);
    case Target::kRedis:
      return RedisHandshake(socket, subscribe, leftover, error);
    default:
      return true;
  }
}

bool Run::Connect(std::string* error) {
  const Target target = options_.target;
  const uint64_t connectUntil =
      platform::NowNanoseconds() + SecondsToNanos(options_.connectWaitSeconds);
  uint16_t port = options_.port;
  if (target == Target::kDirect) {
    listener_ = platform::CreateTcpSocket();
    if (listener_ == platform::kInvalidSocket ||
        platform::BindIPv4(listener_, 0x7F000001, 0) != 0 ||
        platform::Listen(listener_, static_cast<int>(options_.receivers)) != 0) {
      *error =
          "cannot listen on loopback: " + platform::SystemErrorText(platform::LastSocketError());
      return false;
    }
    port = platform::LocalPort(listener_);
  }
  const auto kind = target == Target::kNats    ? StreamParser::Kind::kNats
                    : target == Target::kRedis ? StreamParser::Kind::kRedis
                                               : StreamParser::Kind::kFrames;
  // A relay passes frames on with the outbound signature; a byte hub as they came.
  const uint32_t signature =
      target == Target::kNcat ? relay::kInboundSignature : relay::kOutboundSignature;

  // Slow readers first: a relay that serves its clients in the order it took
  // them in then meets the slow ones before the others.
  for (size_t r = 0; r < options_.slowReaders; ++r) {
    // Asked before connecting: a buffer made smaller afterwards wedges
    // loopback TCP, the peer keeping its segments as large as the window first offered.
    platform::Socket socket =
        ConnectWithRetry(options_, port, connectUntil, error, kSlowReceiveBuffer);
    if (socket == platform::kInvalidSocket) return false;
    sockets_.push_back(socket);
    std::string leftover;
    if (!Handshake(socket, true, &leftover, error)) return false;
    slowReaders_.push_back(std::make_unique<Reader>(&shared_, socket, kind, signature, -1));
    slowReaders_.back()->SetParserKind(kind);
    slowReaders_.back()->MakeSlow(options_.slowRate);
    slowLeftovers_.push_back(leftover);
  }
  std::vector<platform::Socket> directOutputs;
  for (size_t r = 0; r < options_.receivers; ++r) {
    platform::Socket socket = ConnectWithRetry(options_, port, connectUntil, error);
    if (socket == platform::kInvalidSocket) return false;
    sockets_.push_back(socket);
    std::string leftover;
    if (!Handshake(socket, true, &leftover, error)) return false;
    if (target == Target::kDirect) {
      platform::Socket accepted = platform::Accept(listener_);
      if (accepted == platform::kInvalidSocket) {
        *error = "accept failed: " + platform::SystemErrorText(platform::LastSocketError());
        return false;
      }
      // The machine's best case: no frame waits for the ACK of the one before.
      platform::SetNoDelay(accepted);
      sockets_.push_back(accepted);
      directOutputs.push_back(accepted);
    }
    readers_.push_back(std::make_unique<Reader>(&shared_, socket, kind, signature, -1));
    readers_.back()->SetParserKind(kind);
    leftovers_.push_back(leftover);
  }
  if (target == Target::kDirect) {
    senders_.push_back(std::make_unique<Sender>(&shared_, 0, directOutputs));
  } else {
    for (size_t k = 0; k < options_.senders; ++k) {
      platform::Socket socket = ConnectWithRetry(options_, port, connectUntil, error);
      if (socket == platform::kInvalidSocket) return false;
      sockets_.push_back(socket);
      std::string leftover;
      if (!Handshake(socket, false, &leftover, error)) return false;
      senders_.push_back(
          std::make_unique<Sender>(&shared_, k, std::vector<platform::Socket>{socket}));
      readers_.push_back(
          std::make_unique<Reader>(&shared_, socket, kind, signature, static_cast<int>(k)));
      readers_.back()->SetParserKind(kind);
      leftovers_.push_back(leftover);
      senders_.back()->SetEchoReader(readers_.back().get());
    }
  }
  // Who must see each sender's frames: every receiver; with the relay every
  // sender too (its echo included); with a byte hub every other sender.
  for (size_t k = 0; k < senders_.size(); ++k) {
    for (auto& reader : readers_) {
      if (reader->IsReceiver() || target == Target::kVantrel ||
          (target == Target::kNcat && static_cast<size_t>(reader->ownSender()) != k)) {
        senders_[k]->Watch(reader.get());
      }
    }
  }
  return true;
}

bool Run::AwaitRegistration(std::string* error) {
  // The relay takes one connection per 100 ms turn; give it several turns each.
  const uint64_t limit =
      platform::NowNanoseconds() + 5 * kSecond +
      (readers_.size() + slowReaders_.size() + senders_.size()) * 300 * kMillisecond;
  for (;;) {
    size_t pending = 0;
    size_t total = 0;
    for (size_t k = 0; k < senders_.size(); ++k) {
      for (const Reader* reader : senders_[k]->watchers()) {
        ++total;
        if (reader->Next(k) == 0) ++pending;
      }
      for (const auto& reader : slowReaders_) {
        ++total;
        if (reader->Next(k) == 0) ++pending;
      }
    }
    if (pending == 0) return true;
    for (auto& sender : senders_) {
      if (!sender->error().empty() && sender->Done()) {
        *error = sender->error();
        return false;
      }
    }
    if (platform::NowNanoseconds() > limit || PastDeadline()) {
      *error = std::to_string(pending) + " of " + std::to_string(total) +
               " readers never saw a probe frame: the target did not register them";
      return false;
    }
    if (ShowProgress() && platform::NowNanoseconds() - lastProgressAt_ >= kSecond) {
      lastProgressAt_ = platform::NowNanoseconds();
      std::fprintf(stderr, "[%5.1fs] registering: %zu of %zu readers see the probes\n",
                   NanosToSeconds(lastProgressAt_ - startedAt_), total - pending, total);
    }
    platform::Sleep(5);
  }
}

bool Run::ShowProgress() const {
  if (options_.quiet) return false;
  if (options_.progress) return true;
  double planned = options_.warmupSeconds + options_.durationSeconds;
  if (options_.durationSeconds == 0 && options_.rate > 0) {
    planned = options_.warmupSeconds + static_cast<double>(options_.frames) / options_.rate;
  }
  return planned >= 5 || (options_.durationSeconds == 0 && options_.rate == 0) ||
         options_.receivers >= 20;
}

uint64_t Run::ReceiverFrames() const {
  uint64_t frames = 0;
  for (const auto& reader : readers_) {
    if (reader->IsReceiver()) frames += reader->DataFrames();
  }
  return frames;
}

void Run::Progress(const char* phase) {
  uint64_t now = platform::NowNanoseconds();
  if (!ShowProgress() || now - lastProgressAt_ < kSecond) return;
  uint64_t frames = ReceiverFrames();
  uint64_t sent = 0;
  for (const auto& sender : senders_) sent += sender->Sent();
  double rate = lastProgressAt_ == 0 ? 0
                                     : static_cast<double>(frames - lastProgressFrames_) /
                                           NanosToSeconds(now - lastProgressAt_);
  std::fprintf(stderr, "[%5.1fs] %s: sent %" PRIu64 ", delivered %" PRIu64 " (%.0f frames/s)\n",
               NanosToSeconds(now - startedAt_), phase, sent, frames, rate);
  lastProgressAt_ = now;
  lastProgressFrames_ = frames;
}

void Run::Measure() {
  for (;;) {
    bool done = true;
    for (const auto& sender : senders_) done = done && sender->Done();
    if (done || shared_.abort.load()) return;
    // A target held up by a slow reader may keep a sender in its send.
    if (slowHoldUntil_ != 0 && platform::NowNanoseconds() >= slowHoldUntil_) return;
    if (PastDeadline()) {
      shared_.abort.store(true);
      return;
    }
    uint64_t now = platform::NowNanoseconds();
    Progress(now < shared_.measureFrom ? "warm-up" : "measuring");
    platform::Sleep(20);
  }
}

void Run::Drain(uint64_t limit) {
  // Every watcher of every sender gets until it has seen the sender's last
  // frame, or until nothing has arrived anywhere for the drain time; with a
  // limit, a trickle stops it too.
  const uint64_t until =
      limit == 0 ? std::numeric_limits<uint64_t>::max() : platform::NowNanoseconds() + limit;
  uint64_t quietSince = platform::NowNanoseconds();
  uint64_t lastSeen = 0;
  const uint64_t quietLimit = SecondsToNanos(options_.drainSeconds);
  for (;;) {
    bool complete = true;
    uint64_t seen = 0;
    for (size_t k = 0; k < senders_.size(); ++k) {
      uint64_t sent = senders_[k]->Sent();
      for (const Reader* reader : senders_[k]->watchers()) {
        uint64_t next = reader->Next(k);
        seen += next;
        if (next < sent) complete = false;
      }
    }
    if (complete) return;
    uint64_t now = platform::NowNanoseconds();
    if (seen != lastSeen) {
      lastSeen = seen;
      quietSince = now;
    } else if (now - quietSince > quietLimit || PastDeadline()) {
      return;
    }
    if (now > until) return;
    Progress("draining");
    platform::Sleep(2);
  }
}

void Run::Collect(Results* results) {
  for (size_t k = 0; k < senders_.size(); ++k) {
    const Sender& sender = *senders_[k];
    if (!sender.error().empty()) {
      results->notes.push_back("sender " + std::to_string(k) + ": " + sender.error());
    }
    results->probes += sender.probes();
    results->senderHeldAtEnd = results->senderHeldAtEnd || sender.heldAtEnd();
    uint64_t sent = sender.Sent();
    results->framesSentTotal += sent - sender.dataStart();
    results->framesSent += sender.measuredSent();
    for (const Reader* reader : sender.watchers()) {
      const SequenceCheck& check = reader->Check(k);
      if (!check.Started()) {
        results->lost += sent - sender.dataStart();
        continue;
      }
      results->lost += check.Lost();
      results->duplicated += check.Duplicated();
      results->outOfOrder += check.OutOfOrder();
      // The first frame seen must be a probe, so data frames before it are lost.
      if (check.First() > sender.dataStart()) results->lost += check.First() - sender.dataStart();
      if (check.Next() < sent) results->lost += sent - check.Next();
      if (check.Next() > sent) ++results->corrupt;  // numbers never sent
    }
  }
  uint64_t lastArrival = 0;
  for (size_t i = 0; i < readers_.size(); ++i) {
    const Reader& reader = *readers_[i];
    std::string name = reader.IsReceiver() ? "receiver " + std::to_string(i)
                                           : "sender " + std::to_string(reader.ownSender());
    results->corrupt += reader.corrupt();
    if (!reader.firstCorruption().empty()) {
      results->notes.push_back(name + ": " + reader.firstCorruption());
    }
    if (!reader.ended().empty() && reader.firstCorruption().empty()) {
      results->notes.push_back(name + ": " + reader.ended());
    }
    // Frames from a sender this reader should never get (an echo where there is none).
    for (size_t k = 0; k < senders_.size(); ++k) {
      const auto& watchers = senders_[k]->watchers();
      if (reader.Check(k).Started() &&
          std::find(watchers.begin(), watchers.end(), &reader) == watchers.end()) {
        ++results->corrupt;
        results->notes.push_back(name + ": got frames of sender " + std::to_string(k) +
                                 " that this target must not send it");
      }
    }
    if (!reader.IsReceiver()) {
      results->echoFrames += reader.echo();
      results->crossFrames += reader.cross();
      results->replies += reader.replies();
      continue;
    }
    results->deliveredTotal += reader.DataFrames();
    results->delivered += reader.measured();
    results->latency.Merge(reader.latency());
    lastArrival = std::max(lastArrival, reader.lastMeasuredAt());
    results->longestGap = std::max(results->longestGap, reader.longestGap());
    if (!shared_.byFrameCount) {
      // A receiver that got nothing more until the end: that gap counts too.
      uint64_t last = std::max(reader.lastMeasuredAt(), shared_.measureFrom);
      uint64_t end = shared_.measureUntil.load();
      if (end > last) results->longestGap = std::max(results->longestGap, end - last);
    }
  }
  for (size_t i = 0; i < slowReaders_.size(); ++i) {
    const Reader& reader = *slowReaders_[i];
    std::string name = "slow reader " + std::to_string(i);
    // Damage is damage even on a slow reader's stream; what it misses is not.
    results->corrupt += reader.corrupt();
    if (!reader.firstCorruption().empty()) {
      results->notes.push_back(name + ": " + reader.firstCorruption());
    }
    Results::SlowReader slow;
    slow.rate = reader.slowRate();
    slow.frames = reader.slowFrames();
    slow.bytes = reader.slowBytes();
    for (size_t k = 0; k < senders_.size(); ++k) {
      slow.skipped += reader.Check(k).Lost();
      results->duplicated += reader.Check(k).Duplicated();
      results->outOfOrder += reader.Check(k).OutOfOrder();
    }
    slow.cutOff = !reader.end().empty();
    slow.end = reader.end();
    auto since = [&](uint64_t at) {
      return at >= shared_.measureFrom ? NanosToSeconds(at - shared_.measureFrom)
                                       : -NanosToSeconds(shared_.measureFrom - at);
    };
    slow.lastFrameSeconds = since(reader.lastFrameSentAt());
    if (slow.cutOff) slow.endSeenSeconds = since(reader.endSeenAt());
    results->slowReaders.push_back(slow);
  }
  uint64_t until = shared_.byFrameCount ? lastArrival : shared_.measureUntil.load();
  if (until > shared_.measureFrom && until != std::numeric_limits<uint64_t>::max()) {
    results->measuredSeconds = NanosToSeconds(until - shared_.measureFrom);
  }
  if (results->measuredSeconds > 0) {
    results->deliveredRate = static_cast<double>(results->delivered) / results->measuredSeconds;
    results->deliveredMegabytes =
        results->deliveredRate * static_cast<double>(options_.payloadSize) / 1e6;
  }
  if (results->measuredSeconds > 0) {
    results->sentRate = static_cast<double>(results->framesSent) / results->measuredSeconds;
  }
}

Results Run::Go() {
  Results results;
  startedAt_ = platform::NowNanoseconds();
  double bound = options_.timeoutSeconds;
  if (bound <= 0) {
    double sending = options_.durationSeconds > 0 ? options_.durationSeconds
                     : options_.rate > 0 ? static_cast<double>(options_.frames) / options_.rate
                                         : 600;
    bound = options_.connectWaitSeconds + 5 +
            0.3 * static_cast<double>(options_.receivers + options_.senders) +
            options_.warmupSeconds + sending + options_.drainSeconds + 30;
    if (options_.slowReaders > 0) {
      bound += 0.3 * static_cast<double>(options_.slowReaders) + options_.slowHoldSeconds +
               options_.drainSeconds + NanosToSeconds(kSlowDrainLimit);
    }
  }
  deadline_ = startedAt_ + SecondsToNanos(bound);

  if (!Connect(&results.error)) return results;
  for (size_t i = 0; i < readers_.size(); ++i) readers_[i]->Start(leftovers_[i]);
  for (size_t i = 0; i < slowReaders_.size(); ++i) slowReaders_[i]->Start(slowLeftovers_[i]);
  for (auto& sender : senders_) sender->Start();
  if (!AwaitRegistration(&results.error)) return results;
  registeredAt_ = platform::NowNanoseconds();
  results.registrationSeconds = NanosToSeconds(registeredAt_ - startedAt_);
  shared_.goAt = registeredAt_;
  shared_.measureFrom = registeredAt_ + SecondsToNanos(options_.warmupSeconds);
  if (options_.durationSeconds > 0) {
    shared_.measureUntil.store(shared_.measureFrom + SecondsToNanos(options_.durationSeconds));
  } else {
    shared_.byFrameCount = true;
  }
  if (!slowReaders_.empty()) {
    slowHoldUntil_ = registeredAt_ + SecondsToNanos(options_.slowHoldSeconds);
    if (!shared_.byFrameCount)
      slowHoldUntil_ = std::max(slowHoldUntil_, shared_.measureUntil.load());
  }
  shared_.sendersRunning.store(senders_.size());
  shared_.go.store(true, std::memory_order_release);

  Measure();
  if (slowReaders_.empty()) {
    for (auto& sender : senders_) sender->Join();
    Drain(0);
    if (PastDeadline()) results.notes.push_back("the run hit its time bound");
    shared_.stop.store(true);
    for (platform::Socket socket : sockets_) platform::ShutdownBoth(socket);
    for (auto& reader : readers_) reader->Join();
  } else {
    FinishSlowRun();
    if (PastDeadline()) results.notes.push_back("the run hit its time bound");
  }
  Collect(&results);
  return results;
}

void Run::FinishSlowRun() {
  // The slow readers stay slow until the hold ends, so that the target may
  // cut them off; meanwhile it may hold a sender up in a send.
  while (platform::NowNanoseconds() < slowHoldUntil_ && !shared_.abort.load() && !PastDeadline()) {
    Progress("holding");
    platform::Sleep(20);
  }
  shared_.quitSending.store(true);
  for (auto& sender : senders_) sender->Join();
  // A target that trickles frames out would keep a quiet-based drain going.
  Drain(SecondsToNanos(options_.drainSeconds));
  shared_.stop.store(true);
  for (auto& reader : readers_) platform::ShutdownBoth(reader->socket());
  for (auto& reader : readers_) reader->Join();
  shared_.slowDrain.store(true);
  for (auto& reader : slowReaders_) reader->Join();
}

}  // namespace

Results RunBench(const Options& options) {
  Run run(options);
  return run.Go();
}

}  // namespace bench
