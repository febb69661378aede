#include "bench/vantrel-bench/sender.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "bench/vantrel-bench/frames.h"
#include "bench/vantrel-bench/nats.h"
#include "bench/vantrel-bench/payload.h"
#include "platform/error_text.h"
#include "platform/poll.h"
#include "platform/time.h"

namespace bench {

using platform::Status;

namespace {

constexpr size_t kBatchBytes = 256 << 10;
constexpr uint64_t kProbeInterval = 10 * kMillisecond;
constexpr size_t kMostRingBytes = 256 << 20;
// A target that takes nothing for this long has stalled; the run ends.
constexpr uint64_t kStallLimit = 15 * kSecond;
std::string StallLimitText() { return std::to_string(kStallLimit / kSecond) + " s"; }

std::string FailureText(const SendFailure& failure) {
  return failure.timedOut ? "a send made no progress for " + StallLimitText()
                          : "send failed: " + platform::SystemErrorText(failure.code);
}

}  // namespace

void Sender::Prepare() {
  const size_t size = shared_->options->payloadSize;
  std::vector<uint8_t> payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
  MessageTemplate one = shared_->target->compose(*shared_->target, index_, payload);
  payloadAt_ = one.payloadAt;
  messageSize_ = one.bytes.size();
  window_ = std::max<uint64_t>(1, shared_->options->windowBytes / messageSize_);
  batchFrames_ = std::max<uint64_t>(1, std::min<uint64_t>(kBatchBytes / messageSize_, window_));
  batch_.resize(messageSize_ * batchFrames_);
  for (uint64_t i = 0; i < batchFrames_; ++i) {
    std::copy(one.bytes.begin(), one.bytes.end(),
              batch_.begin() + static_cast<std::ptrdiff_t>(i * messageSize_));
  }
}

void Sender::Fill(uint8_t* message, uint64_t sequence, uint64_t sentAt, uint8_t flags) {
  Stamp stamp;
  stamp.sentAt = sentAt;
  stamp.sequence = static_cast<uint32_t>(sequence);
  stamp.sender = static_cast<uint16_t>(index_);
  stamp.flags = flags;
  WriteStamp(message + payloadAt_, shared_->options->payloadSize, stamp);
  if (shared_->target->wire == Wire::kFrames) StampHeader(message, stamp.sequence);
}

// A send that a target holding a slow reader may stall for long: it gives up
// once the run is over, `taken` telling how many bytes went.
bool Sender::WriteUntilQuit(const uint8_t* bytes, size_t size, size_t* taken) {
  uint64_t progressAt = platform::NowNanoseconds();
  while (*taken < size) {
    platform::Slice rest{bytes + *taken, size - *taken};
    long sent = link_->SendAvailable(&rest, 1);
    if (sent < 0) {
      error_ =
          Status::Error("send failed: " + platform::SystemErrorText(platform::LastSocketError()));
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
      error_ = Status::Error("a send made no progress for " + StallLimitText());
      return false;
    }
    platform::WaitItem item{link_->socket(), false, true};
    platform::WaitReady(&item, 1, 10);
  }
  return true;
}

bool Sender::Write(const uint8_t* bytes, size_t size, size_t* taken) {
  *taken = 0;
  if (echoReader_ != nullptr) AnswerPings(link_, echoReader_->TakePongsOwed());
  if (link_ != nullptr && shared_->options->slowReaders > 0) {
    return WriteUntilQuit(bytes, size, taken);
  }
  if (stream_) {
    SendFailure failure;
    if (stream_->Append(bytes, size, &failure)) return true;
    if (!shared_->abort.load()) error_ = Status::Error(FailureText(failure));
    return false;
  }
  if (link_ != nullptr) {
    if (link_->SendMessages(bytes, size, messageSize_)) return true;
    error_ = Status::Error(FailureText(SendFailure::OfThisThread()));
    return false;
  }
  for (platform::Socket output : outputs_) {
    if (!platform::SendAll(output, bytes, size)) {
      error_ = Status::Error(FailureText(SendFailure::OfThisThread()));
      return false;
    }
  }
  return true;
}

// Frames sent but not yet seen by the slowest watcher.
uint64_t Sender::InFlight(uint64_t sent) const {
  uint64_t slowest = sent;
  for (const Reader* reader : watchers_) slowest = std::min(slowest, reader->Next(index_));
  return sent - slowest;
}

// Waits until at least `wanted` frames fit in the window; the room, or 0 when
// the run is over (aborted, or `until` passed) or the watchers stopped taking
// frames.
uint64_t Sender::WaitForRoom(uint64_t sent, uint64_t window, uint64_t wanted, uint64_t until) {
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
      error_ = Status::Error("receivers took no frame for " + StallLimitText());
      return 0;
    }
    if (spins < 2000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

// Probes until every reader is known to be registered with the target; false
// when the run ended first.
bool Sender::SendProbes() {
  while (!shared_->go.load(std::memory_order_acquire)) {
    if (shared_->abort.load()) return false;
    Fill(batch_.data(), sequence_, platform::NowNanoseconds(), kProbe);
    size_t taken = 0;
    if (!Write(batch_.data(), messageSize_, &taken)) return false;
    ++sequence_;
    ++probes_;
    sent_.store(sequence_, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::nanoseconds(kProbeInterval));
  }
  return true;
}

// Saturated: as many frames as the window has room for, stamped as they go.
bool Sender::NextSaturated(Batch* batch) {
  uint64_t now = platform::NowNanoseconds();
  if (now >= warmEnd_ && (now >= measureEnd_ || measuredSent_ >= measureLimit_)) return false;
  uint64_t room =
      WaitForRoom(sequence_, window_, std::min(batchFrames_, (window_ + 3) / 4), measureEnd_);
  if (room == 0) return false;
  batch->count = std::min(batchFrames_, room);
  batch->when = platform::NowNanoseconds();
  batch->measured = batch->when >= warmEnd_;
  if (batch->measured && batch->when >= measureEnd_) return false;
  if (batch->measured) batch->count = std::min(batch->count, measureLimit_ - measuredSent_);
  return true;
}

// At a fixed rate each frame has its time; a late frame keeps its scheduled
// stamp, so a target that holds the sender up shows in the latency.
bool Sender::NextPaced(uint64_t dataIndex, Batch* batch) {
  batch->when = shared_->goAt + static_cast<uint64_t>(static_cast<double>(dataIndex) * interval_);
  batch->count = 1;
  batch->measured = batch->when >= warmEnd_;
  if (batch->measured && (batch->when >= measureEnd_ || measuredSent_ >= measureLimit_)) {
    return false;
  }
  if (WaitForRoom(sequence_, window_, 1, measureEnd_) == 0) return false;
  for (;;) {
    uint64_t now = platform::NowNanoseconds();
    if (now >= batch->when) return true;
    if (batch->when - now > 200000) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(batch->when - now - 150000));
    }
  }
}

void Sender::SendData() {
  const Options& options = *shared_->options;
  warmEnd_ = shared_->measureFrom;
  measureLimit_ = options.frames > 0 ? options.frames : std::numeric_limits<uint64_t>::max();
  interval_ = options.rate > 0 ? 1e9 / options.rate : 0;
  for (uint64_t dataIndex = 0;;) {
    if (shared_->abort.load(std::memory_order_relaxed)) return;
    // A run's controller may end the measured interval early.
    measureEnd_ = shared_->measureUntil.load(std::memory_order_relaxed);
    Batch batch;
    if (!(interval_ > 0 ? NextPaced(dataIndex, &batch) : NextSaturated(&batch))) return;
    for (uint64_t i = 0; i < batch.count; ++i) {
      Fill(&batch_[i * messageSize_], sequence_ + i, batch.when, 0);
    }
    size_t taken = 0;
    bool whole = Write(batch_.data(), batch.count * messageSize_, &taken);
    // Frames that went out whole are sent; what a reader sees of them counts.
    uint64_t went = whole ? batch.count : taken / messageSize_;
    if (batch.measured) measuredSent_ += went;
    sequence_ += went;
    dataIndex += went;
    sent_.store(sequence_, std::memory_order_release);
    if (!whole) return;
  }
}

// Direct from several threads: a ring that holds the window and a few
// batches, so that the window, not the ring, holds the sender back.
bool Sender::StartWriters() {
  const size_t threads = shared_->options->threads;
  if (!shared_->target->benchIsRelay || threads < 2) return true;
  const size_t batch = batch_.size();
  const size_t capacity =
      std::max(4 * batch, std::min<size_t>(window_ * messageSize_ + 2 * batch, kMostRingBytes));
  stream_ =
      std::make_unique<DirectStream>(outputs_, threads, capacity, kStallLimit, &shared_->abort);
  if (stream_->Usable()) return true;
  error_ = Status::Error("cannot start the writing threads: " +
                         platform::SystemErrorText(platform::LastSocketError()));
  stream_.reset();
  return false;
}

void Sender::Finish() {
  if (!error_.ok()) shared_->abort.store(true);
  if (shared_->sendersRunning.fetch_sub(1) == 1) {
    uint64_t now = platform::NowNanoseconds();
    if (now < shared_->measureUntil.load()) shared_->measureUntil.store(now);
  }
  done_.store(true, std::memory_order_release);
}

void Sender::Loop() {
  Prepare();
  const auto timeout = static_cast<uint32_t>(kStallLimit / kMillisecond);
  if (link_ != nullptr) link_->SetSendTimeout(timeout);
  for (platform::Socket output : outputs_) platform::SetSendTimeout(output, timeout);
  if (StartWriters() && SendProbes()) {
    dataStart_ = sequence_;
    SendData();
  }
  if (stream_) {
    // What the writers still hold was sent as far as the readers can tell.
    SendFailure failure;
    if (error_.ok() && !stream_->Flush(&failure) && !shared_->abort.load()) {
      error_ = Status::Error(FailureText(failure));
    }
    stream_.reset();
  }
  Finish();
}

}  // namespace bench
