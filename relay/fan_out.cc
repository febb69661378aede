#include "relay/fan_out.h"

#include <algorithm>
#include <semaphore>

#include "threading/thread.h"

// One helper thread: waits for a job, takes its share, reports done.
class CFanOutHelper : public CThread {
 public:
  explicit CFanOutHelper(CFanOut* owner) : owner(owner) {}

  int Run() override {
    for (;;) {
      wake.acquire();
      if (IsStopRequested(0)) return 0;
      owner->Work();
      owner->jobDone->count_down();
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
    helper->Stop();
    helper->Wake();
  }
  for (auto& helper : helpers) {
    while (helper->WaitFor(30000) == platform::kWaitTimeout) {
    }
  }
}

void CFanOut::SendToAll(const platform::Socket* sockets, size_t count, const platform::Slice* parts,
                        size_t partCount, size_t mostHelpers, uint8_t* ok) {
  jobSockets = sockets;
  jobCount = count;
  jobParts = parts;
  jobPartCount = partCount;
  jobOk = ok;
  nextSocket.store(0, std::memory_order_relaxed);
  size_t woken = std::min({count - 1, helpers.size(), mostHelpers});
  std::latch done(static_cast<std::ptrdiff_t>(woken));
  jobDone = &done;
  for (size_t i = 0; i < woken; ++i) helpers[i]->Wake();
  Work();
  done.wait();
}

void CFanOut::Work() {
  for (;;) {
    size_t i = nextSocket.fetch_add(1, std::memory_order_relaxed);
    if (i >= jobCount) return;
    jobOk[i] = platform::SendAllGather(jobSockets[i], jobParts, jobPartCount) ? 1 : 0;
  }
}
