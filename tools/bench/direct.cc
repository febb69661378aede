#include "tools/bench/direct.h"

#include <algorithm>

#include "platform/error_text.h"

namespace bench {

namespace {

// The relay's own bound: helpers beyond a few only contend for the same
// memory bandwidth.
constexpr size_t kRelayMostFanOutHelpers = 7;

}  // namespace

DirectHub::~DirectHub() {
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
}

bool DirectHub::Listen(size_t receivers, std::string* error) {
  listener_ = platform::CreateTcpSocket();
  if (listener_ == platform::kInvalidSocket || platform::BindIPv4(listener_, 0x7F000001, 0) != 0 ||
      platform::Listen(listener_, static_cast<int>(receivers)) != 0) {
    *error = "cannot listen on loopback: " + platform::SystemErrorText(platform::LastSocketError());
    return false;
  }
  port_ = platform::LocalPort(listener_);
  return true;
}

platform::Socket DirectHub::Accept(std::string* error) {
  platform::Socket accepted = platform::Accept(listener_);
  if (accepted == platform::kInvalidSocket) {
    *error = "accept failed: " + platform::SystemErrorText(platform::LastSocketError());
    return accepted;
  }
  // The machine's best case: no frame waits for the ACK of the one before.
  platform::SetNoDelay(accepted);
  return accepted;
}

size_t RelayFanOutThreads() {
  // As the relay counts them: the cores the system has, not those this
  // process may run on.
  const size_t cores = std::thread::hardware_concurrency();
  const size_t helpers = cores > 1 ? cores - 1 : 0;
  return 1 + std::min(helpers, kRelayMostFanOutHelpers);
}

SendFailure SendFailure::OfThisThread() {
  return SendFailure{platform::LastErrorWasTimeout(), platform::LastSocketError()};
}

DirectWriters::DirectWriters(std::vector<platform::Socket> outputs, size_t threads)
    : outputs_(std::move(outputs)) {
  const size_t used = std::max<size_t>(1, std::min(threads, outputs_.size()));
  for (size_t i = 1; i < used; ++i) helpers_.emplace_back([this] { Help(); });
}

DirectWriters::~DirectWriters() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

bool DirectWriters::WriteToAll(const uint8_t* bytes, size_t size, SendFailure* failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = bytes;
    size_ = size;
    next_.store(0, std::memory_order_relaxed);
    failed_ = false;
    ++run_;
    open_ = true;
  }
  if (!helpers_.empty()) wake_.notify_all();
  Work();
  // Every output is taken; what the helpers took must have gone too.
  std::unique_lock<std::mutex> lock(mutex_);
  open_ = false;
  left_.wait(lock, [this] { return inside_ == 0; });
  if (failed_) *failure = failure_;
  return !failed_;
}

void DirectWriters::Help() {
  uint64_t done = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || (open_ && run_ != done); });
    if (quit_) return;
    done = run_;
    ++inside_;
    lock.unlock();
    Work();
    lock.lock();
    if (--inside_ == 0) left_.notify_one();
  }
}

void DirectWriters::Work() {
  for (;;) {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= outputs_.size()) return;
    if (!platform::SendAll(outputs_[i], bytes_, size_)) {
      SendFailure failure = SendFailure::OfThisThread();
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failed_) failure_ = failure;
      failed_ = true;
    }
  }
}

}  // namespace bench
