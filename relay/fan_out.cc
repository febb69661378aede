/*
 * Spreads one run of bytes over many sockets, with the calling thread and any woken helpers
 * claiming socket indexes from a shared counter. The gate word brackets each job: opening it
 * publishes the job fields, its low bits count the helpers inside, and its top bit shuts out
 * latecomers. The caller works too, then closes the gate and waits for those inside, since they
 * still use its arrays.
 */
#include "relay/fan_out.h"

#include <algorithm>
#include <semaphore>

#include "threading/thread.h"

// One helper thread: waits to be woken, then joins the job if it is still open.
class CFanOutHelper : public CThread {
 public:
  explicit CFanOutHelper(CFanOut* owner) : owner(owner) {}

  int Run() override {
    for (;;) {
      wake.acquire();
      if (IsStopRequested(0)) return 0;
      if (!owner->Enter()) continue;
      owner->Work();
      owner->Leave();
    }
  }

  void Wake() { wake.release(); }

 private:
  CFanOut* owner;
  std::binary_semaphore wake{0};
};

CFanOut::CFanOut(size_t helperCount) {
  for (size_t i = 0; i < helperCount; ++i) {
    auto helper = std::make_unique<CFanOutHelper>(this);
    if (!helper->Start(0)) break;
    helpers.push_back(std::move(helper));
  }
}

CFanOut::~CFanOut() {
  for (auto& helper : helpers) {
    // The stop is requested before the wake, so the woken helper sees it and returns instead of
    // sleeping again.
    helper->Stop();
    helper->Wake();
  }
  for (auto& helper : helpers) {
    while (helper->WaitFor(30000) == platform::kWaitTimeout) {
    }
  }
}

void CFanOut::SendToAll(const platform::Socket* sockets, size_t count, const platform::Slice* parts,
                        size_t partCount, size_t mostHelpers, long* taken) {
  jobSockets = sockets;
  jobCount = count;
  jobParts = parts;
  jobPartCount = partCount;
  jobTaken = taken;
  nextSocket.store(0, std::memory_order_relaxed);
  // Must follow the job fields: this release store pairs with the acquire in Enter, which makes
  // them visible to a helper.
  gate.store(0, std::memory_order_release);
  size_t woken = std::min({count - 1, helpers.size(), mostHelpers});
  for (size_t i = 0; i < woken; ++i) helpers[i]->Wake();
  Work();
  // Every socket is taken. A helper that has not woken yet is not waited
  // for: it finds the job closed, so a slow wake-up never holds the relay.
  uint32_t inside = gate.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
  // With two helpers still sending, the gate reads 0x80000002; the wait ends at 0x80000000.
  while (inside != kClosed) {
    gate.wait(inside, std::memory_order_acquire);
    inside = gate.load(std::memory_order_acquire);
  }
}

// A compare-and-swap rather than a plain increment, so a closed gate is never counted up.
bool CFanOut::Enter() {
  uint32_t inside = gate.load(std::memory_order_relaxed);
  do {
    if ((inside & kClosed) != 0) return false;
  } while (!gate.compare_exchange_weak(inside, inside + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed));
  return true;
}

void CFanOut::Leave() {
  // Only the last helper out of a closed job wakes the caller; the release makes its results
  // visible there.
  if (gate.fetch_sub(1, std::memory_order_release) - 1 == kClosed) gate.notify_one();
}

void CFanOut::Work() {
  for (;;) {
    size_t i = nextSocket.fetch_add(1, std::memory_order_relaxed);
    if (i >= jobCount) return;
    jobTaken[i] = platform::SendAvailable(jobSockets[i], jobParts, jobPartCount);
  }
}
