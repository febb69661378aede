/*
 * Lets the bench play the relay on loopback: the hub accepts the receivers' connections, and the
 * stream copies one sender's bytes to all of them. The appending thread fills a ring and advances
 * appended_; each writer thread sends from the ring and advances taken_ for its own outputs. Both
 * count bytes since the start and never wrap with the ring; only the position in it is taken
 * modulo its size. One thread at a time may append or flush.
 */
#include "bench/vantrel-bench/direct.h"

#include <algorithm>
#include <chrono>

#include "platform/error_text.h"
#include "platform/time.h"

namespace bench {

using platform::Status;

namespace {

// The relay's own bound: helpers beyond a few only contend for the same
// memory bandwidth.
constexpr size_t kRelayMostFanOutHelpers = 7;

}  // namespace

DirectHub::~DirectHub() {
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
}

Status DirectHub::Listen(size_t receivers) {
  listener_ = platform::CreateTcpSocket();
  // Port 0 lets the system choose one, which LocalPort reads back below. The chain stops at the
  // first call that fails, so the code fetched next is that call's.
  if (listener_ == platform::kInvalidSocket || platform::BindIPv4(listener_, 0x7F000001, 0) != 0 ||
      platform::Listen(listener_, static_cast<int>(receivers)) != 0) {
    const int code = platform::LastSocketError();
    return Status::Error("cannot listen on loopback: " + platform::SystemErrorText(code), code);
  }
  port_ = platform::LocalPort(listener_);
  return Status();
}

Status DirectHub::Accept(platform::Socket* accepted) {
  const platform::Socket socket = platform::Accept(listener_);
  if (socket == platform::kInvalidSocket) {
    const int code = platform::LastSocketError();
    return Status::Error("accept failed: " + platform::SystemErrorText(code), code);
  }
  // The machine's best case: no frame waits for the ACK of the one before.
  platform::SetNoDelay(socket);
  *accepted = socket;
  return Status();
}

// Four cores give 1 + 3 = 4 threads, sixteen give 1 + 7 = 8. A core count of 0, which the standard
// library returns when it cannot tell, gives 1.
size_t RelayFanOutThreads() {
  // As the relay counts them: the cores the system has, not those this
  // process may run on.
  const size_t cores = std::thread::hardware_concurrency();
  const size_t helpers = cores > 1 ? cores - 1 : 0;
  return 1 + std::min(helpers, kRelayMostFanOutHelpers);
}

// Call it on the failing thread, before another socket call can replace the error.
SendFailure SendFailure::OfThisThread() {
  return SendFailure{platform::LastErrorWasTimeout(), platform::LastSocketError()};
}

struct DirectStream::Writer {
  // `outputs` holds indexes into outputs_; a place in this list is the key the poller hands back.
  std::unique_ptr<platform::WritePoller> poller;
  std::vector<size_t> outputs;
  std::thread thread;
};

DirectStream::DirectStream(std::vector<platform::Socket> outputs, size_t threads, size_t capacity,
                           uint64_t stallNanoseconds, const std::atomic<bool>* abort)
    : outputs_(std::move(outputs)),
      taken_(new std::atomic<uint64_t>[outputs_.size()]),
      ring_(capacity),
      stallNanoseconds_(stallNanoseconds),
      abort_(abort) {
  for (size_t i = 0; i < outputs_.size(); ++i) taken_[i].store(0, std::memory_order_relaxed);
  // Eight threads for three outputs make three writers; there is at least one even without
  // outputs.
  const size_t count = std::max<size_t>(1, std::min(threads, outputs_.size()));
  for (size_t t = 0; t < count; ++t) {
    auto writer = std::make_unique<Writer>();
    writer->poller = platform::WritePoller::Create();
    if (!writer->poller) {
      usable_ = false;
      break;
    }
    // With five outputs and two writers, writer 0 serves 0, 2 and 4, and writer 1 serves 1 and 3.
    for (size_t i = t; i < outputs_.size(); i += count) writer->outputs.push_back(i);
    writers_.push_back(std::move(writer));
  }
  // No thread starts unless every poller was created. Check Usable before appending, as nothing
  // would empty the ring.
  if (!usable_) return;
  for (auto& writer : writers_)
    writer->thread = std::thread([this, w = writer.get()] { Write(w); });
}

DirectStream::~DirectStream() {
  // Set before the wake, so that a writer that wakes sees it and leaves its loop.
  quit_.store(true, std::memory_order_release);
  for (auto& writer : writers_) {
    if (!writer->thread.joinable()) continue;
    writer->poller->Wake();
    writer->thread.join();
  }
}

// In a ring of 10, the bytes from 8 to 13 are two slices: 2 bytes at place 8, then 3 at place 0.
// The range must not exceed the ring's size.
size_t DirectStream::Slices(uint64_t from, uint64_t to, platform::Slice* parts) const {
  const size_t start = static_cast<size_t>(from % ring_.size());
  const size_t length = static_cast<size_t>(to - from);
  const size_t first = std::min(length, ring_.size() - start);
  parts[0] = {ring_.data() + start, first};
  if (first == length) return 1;
  parts[1] = {ring_.data(), length - first};
  return 2;
}

void DirectStream::Fail(const SendFailure& failure) {
  std::lock_guard<std::mutex> lock(failureMutex_);
  if (!failed_.load(std::memory_order_relaxed)) failure_ = failure;
  failed_.store(true, std::memory_order_release);
}

// A recorded failure wins even when the bytes are all taken. An abort returns false and leaves
// `failure` untouched, which is how a caller can tell the two apart.
bool DirectStream::AwaitTaken(uint64_t upTo, SendFailure* failure) {
  uint64_t slowestBefore = 0;
  uint64_t since = platform::NowNanoseconds();
  for (unsigned spins = 0;; ++spins) {
    uint64_t slowest = upTo;
    for (size_t i = 0; i < outputs_.size(); ++i) {
      slowest = std::min(slowest, taken_[i].load(std::memory_order_acquire));
    }
    if (failed_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(failureMutex_);
      *failure = failure_;
      return false;
    }
    if (slowest >= upTo) return true;
    if (abort_->load(std::memory_order_relaxed)) return false;
    const uint64_t now = platform::NowNanoseconds();
    // The stall clock follows the slowest output alone and restarts whenever that one's count
    // moves.
    if (slowest != slowestBefore) {
      slowestBefore = slowest;
      since = now;
    } else if (now - since > stallNanoseconds_) {
      // Goes round again rather than returning, so that a writer's earlier failure is the one
      // reported.
      Fail(SendFailure{true, 0});
      continue;
    }
    if (spins < 2000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

bool DirectStream::Append(const uint8_t* bytes, size_t size, SendFailure* failure) {
  // With a ring of 100, 250 bytes appended and 30 more to come, every output must first have taken
  // 180. The relaxed load is enough because only the appending thread changes the count.
  const uint64_t end = appended_.load(std::memory_order_relaxed);
  // Room once the slowest output has taken what the new bytes overwrite.
  if (end + size > ring_.size() && !AwaitTaken(end + size - ring_.size(), failure)) return false;
  const size_t start = static_cast<size_t>(end % ring_.size());
  const size_t first = std::min(size, ring_.size() - start);
  std::copy(bytes, bytes + first, ring_.begin() + static_cast<std::ptrdiff_t>(start));
  std::copy(bytes + first, bytes + size, ring_.begin());
  // Published after the copy, so a writer that sees the new count also sees the bytes; the wake
  // comes last, so a woken writer finds them.
  appended_.store(end + size, std::memory_order_release);
  for (auto& writer : writers_) writer->poller->Wake();
  return true;
}

// Taken means accepted by the output's socket, not read at the far end.
bool DirectStream::Flush(SendFailure* failure) {
  return AwaitTaken(appended_.load(std::memory_order_relaxed), failure);
}

void DirectStream::Write(Writer* writer) {
  const size_t count = writer->outputs.size();
  // An output the poller watches until it can take bytes again, or one that failed.
  std::vector<char> waiting(count, 0);
  std::vector<uint64_t> ready(count);
  while (!quit_.load(std::memory_order_acquire)) {
    // Read once a pass: every output is offered bytes up to the same point before the writer
    // waits.
    const uint64_t end = appended_.load(std::memory_order_acquire);
    for (size_t k = 0; k < count; ++k) {
      if (waiting[k]) continue;
      const size_t i = writer->outputs[k];
      const uint64_t at = taken_[i].load(std::memory_order_relaxed);
      if (at == end) continue;
      platform::Slice parts[2];
      const long sent = platform::SendAvailable(outputs_[i], parts, Slices(at, end, parts));
      if (sent < 0) {
        Fail(SendFailure::OfThisThread());
        waiting[k] = 1;
        continue;
      }
      taken_[i].store(at + static_cast<uint64_t>(sent), std::memory_order_release);
      // A short send means the socket is full, so this output sits out until the poller reports
      // its key k.
      if (at + static_cast<uint64_t>(sent) < end) {
        if (!writer->poller->Watch(outputs_[i], k)) Fail(SendFailure::OfThisThread());
        waiting[k] = 1;
      }
    }
    // All it could send is sent: wait for a socket with room, or for more.
    const int woken = writer->poller->Wait(ready.data(), count, 100);
    for (int r = 0; r < woken; ++r) waiting[ready[r]] = 0;
  }
}

}  // namespace bench
