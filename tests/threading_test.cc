// CThread and CMonitor on real threads: stop signal, waits and their limits,
// exit code, and mutual exclusion, taken by hand and by the scoped guards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <thread>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "tests/support/net.h"
#include "threading/monitor.h"
#include "threading/thread.h"

using testsupport::MillisecondsSince;

namespace {

// Far below any limit the tests wait for, far above a poll's cost. A loaded
// machine may hold any one call up for longer, never every one of a few: a
// call said to answer at once has the quickest of its tries measured.
constexpr uint64_t kAtOnceMs = 50;
constexpr int kTries = 3;
constexpr uint32_t kLimitMs = 100;
// Generous: a loaded machine may wake a thread late, never early.
constexpr uint64_t kLateMs = 10000;

// A worker whose Run is the test's body; it holds until Release is called,
// so the test can act before Run does anything.
class Worker : public CThread {
 public:
  explicit Worker(std::function<int(Worker&)> body) : body_(std::move(body)) {
    gate_ = platform::Event::Create();
  }

  int Run() override {
    gate_->Wait(UINT32_MAX);
    return body_(*this);
  }

  void Release() { gate_->Set(); }
  uint32_t ExitCode() const { return threadHandle->ExitCode(); }
  bool HasThreadId() const { return threadId != 0; }

 private:
  std::function<int(Worker&)> body_;
  std::unique_ptr<platform::Event> gate_;
};

// Ends the worker's thread when a test bails out early.
void Finish(Worker& worker) {
  worker.Release();
  worker.Stop();
  ASSERT_EQ(worker.WaitFor(10000), platform::kWaitEnded);
}

TEST(CThreadTest, StopBeforeTheFirstPollIsSeenByIt) {
  std::atomic<int> first{-1};
  Worker worker([&](Worker& self) {
    first = self.IsStopRequested(0);
    return 0;
  });
  ASSERT_EQ(worker.Start(0), 1);
  EXPECT_TRUE(worker.HasThreadId());
  worker.Stop();
  worker.Release();
  ASSERT_EQ(worker.WaitFor(10000), platform::kWaitEnded);
  EXPECT_EQ(first, 1);
}

TEST(CThreadTest, AfterStopEveryPollAnswersOneAtOnce) {
  const uint32_t limits[] = {0, 1, kLimitMs, 30000, UINT32_MAX};
  constexpr size_t kLimits = sizeof limits / sizeof limits[0];
  std::atomic<int> wrong{0};
  // For each limit, the quickest of its polls.
  std::atomic<uint64_t> quickest[kLimits];
  for (auto& took : quickest) took = UINT64_MAX;
  Worker worker([&](Worker& self) {
    for (int round = 0; round < kTries; ++round) {
      for (size_t i = 0; i < kLimits; ++i) {
        uint64_t start = platform::NowNanoseconds();
        if (self.IsStopRequested(limits[i]) != 1) ++wrong;
        uint64_t took = MillisecondsSince(start);
        if (took < quickest[i]) quickest[i] = took;
      }
      // A second Stop changes nothing.
      self.Stop();
    }
    return 0;
  });
  ASSERT_EQ(worker.Start(0), 1);
  worker.Stop();
  worker.Release();
  ASSERT_EQ(worker.WaitFor(60000), platform::kWaitEnded);
  EXPECT_EQ(wrong, 0);
  for (size_t i = 0; i < kLimits; ++i) EXPECT_LT(quickest[i], kAtOnceMs) << "limit " << limits[i];
}

TEST(CThreadTest, PollsOnAClearStopSignal) {
  std::atomic<int> zeroResult{-1}, limitResult{-1};
  std::atomic<uint64_t> zeroMs{0}, limitMs{0};
  Worker worker([&](Worker& self) {
    zeroMs = UINT64_MAX;
    for (int i = 0; i < kTries; ++i) {
      uint64_t start = platform::NowNanoseconds();
      zeroResult = self.IsStopRequested(0);
      zeroMs = std::min<uint64_t>(zeroMs, MillisecondsSince(start));
    }
    uint64_t start = platform::NowNanoseconds();
    limitResult = self.IsStopRequested(kLimitMs);
    limitMs = MillisecondsSince(start);
    return 0;
  });
  ASSERT_EQ(worker.Start(0), 1);
  worker.Release();
  ASSERT_EQ(worker.WaitFor(10000), platform::kWaitEnded);
  EXPECT_EQ(zeroResult, 0);
  EXPECT_LT(zeroMs, kAtOnceMs);
  EXPECT_EQ(limitResult, 0);
  EXPECT_GE(limitMs, kLimitMs - 1);
  EXPECT_LT(limitMs, kLateMs);
}

TEST(CThreadTest, StopDuringAWaitEndsItThen) {
  constexpr uint32_t kStopAfterMs = 100;
  constexpr uint32_t kWaitLimitMs = 30000;
  std::atomic<int> result{-1};
  std::atomic<uint64_t> ended{0};
  Worker worker([&](Worker& self) {
    result = self.IsStopRequested(kWaitLimitMs);
    ended = platform::NowNanoseconds();
    return 0;
  });
  ASSERT_EQ(worker.Start(0), 1);
  worker.Release();
  platform::Sleep(kStopAfterMs);
  const uint64_t stopped = platform::NowNanoseconds();
  worker.Stop();
  ASSERT_EQ(worker.WaitFor(60000), platform::kWaitEnded);
  EXPECT_EQ(result, 1);
  // The wait ended on the stop: not before it, and long before its limit.
  EXPECT_GE(ended, stopped);
  EXPECT_LT(MillisecondsSince(stopped), kLateMs);
}

TEST(CThreadTest, WaitForAThreadThatHasEndedReturnsAtOnce) {
  Worker worker([](Worker&) { return 0; });
  ASSERT_EQ(worker.Start(0), 1);
  worker.Release();
  ASSERT_EQ(worker.WaitFor(10000), platform::kWaitEnded);
  // Again, once the thread is long gone.
  uint64_t quickest = UINT64_MAX;
  for (int i = 0; i < kTries; ++i) {
    uint64_t start = platform::NowNanoseconds();
    EXPECT_EQ(worker.WaitFor(30000), platform::kWaitEnded);
    quickest = std::min(quickest, MillisecondsSince(start));
  }
  EXPECT_LT(quickest, kAtOnceMs);
}

TEST(CThreadTest, WaitForARunningThreadTimesOutAfterTheLimit) {
  Worker worker([](Worker& self) {
    while (!self.IsStopRequested(10)) {
    }
    return 0;
  });
  ASSERT_EQ(worker.Start(0), 1);
  worker.Release();
  uint64_t start = platform::NowNanoseconds();
  uint32_t result = worker.WaitFor(kLimitMs);
  uint64_t waited = MillisecondsSince(start);
  Finish(worker);
  EXPECT_EQ(result, platform::kWaitTimeout);
  EXPECT_GE(waited, kLimitMs - 1);
  EXPECT_LT(waited, kLateMs);
}

TEST(CThreadTest, WaitForOnTheWorkersOwnThreadTimesOut) {
  std::atomic<uint32_t> result{0};
  std::atomic<uint64_t> waited{0};
  Worker worker([&](Worker& self) {
    uint64_t start = platform::NowNanoseconds();
    result = self.WaitFor(kLimitMs);
    waited = MillisecondsSince(start);
    return 0;
  });
  ASSERT_EQ(worker.Start(0), 1);
  worker.Release();
  ASSERT_EQ(worker.WaitFor(10000), platform::kWaitEnded);
  EXPECT_EQ(result, platform::kWaitTimeout);
  EXPECT_GE(waited, kLimitMs - 1);
  EXPECT_LT(waited, kLateMs);
}

TEST(CThreadTest, NeverStartedWorkerAnswersAtOnce) {
  std::atomic<bool> ran{false};
  uint64_t quickest = UINT64_MAX;
  for (int i = 0; i < kTries; ++i) {
    uint64_t start = platform::NowNanoseconds();
    {
      Worker worker([&](Worker&) {
        ran = true;
        return 0;
      });
      EXPECT_FALSE(worker.HasThreadId());
      worker.Stop();
      worker.Stop();
      EXPECT_EQ(worker.WaitFor(30000), platform::kWaitFailed);
      EXPECT_EQ(worker.IsStopRequested(30000), 0);
    }
    quickest = std::min(quickest, MillisecondsSince(start));
  }
  EXPECT_LT(quickest, kAtOnceMs);
  EXPECT_FALSE(ran);
}

class ExitCodeTest : public testing::TestWithParam<int> {};

TEST_P(ExitCodeTest, IsZeroWhateverRunReturned) {
  std::atomic<bool> ran{false};
  std::thread::id runner;
  Worker worker([&](Worker&) {
    runner = std::this_thread::get_id();
    ran = true;
    return GetParam();
  });
  ASSERT_EQ(worker.Start(0), 1);
  worker.Release();
  ASSERT_EQ(worker.WaitFor(10000), platform::kWaitEnded);
  ASSERT_TRUE(ran);
  EXPECT_NE(runner, std::this_thread::get_id());
  EXPECT_EQ(worker.ExitCode(), 0u);
}

INSTANTIATE_TEST_SUITE_P(RunResults, ExitCodeTest, testing::Values(0, 1, -1, 0x102, INT_MIN));

class Guarded : public CMonitor {
 public:
  long counter = 0;
};

TEST(CMonitorTest, TwoThreadsNeverHoldItTogether) {
  constexpr int kRounds = 20000;
  Guarded guarded;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> lockResults{0};
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      lockResults += guarded.Lock();
      if (inside.fetch_add(1) != 0) ++overlaps;
      // A read, a pause and a write: an unguarded pair loses increments.
      long seen = guarded.counter;
      if (i % 64 == 0) std::this_thread::yield();
      guarded.counter = seen + 1;
      inside.fetch_sub(1);
      guarded.Unlock();
    }
  };
  std::thread first(work);
  std::thread second(work);
  first.join();
  second.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(guarded.counter, 2L * kRounds);
  EXPECT_EQ(lockResults, 2 * kRounds);
}

TEST(CMonitorTest, LockWaitsUntilTheHolderUnlocks) {
  constexpr uint32_t kHoldMs = 100;
  Guarded guarded;
  // Not ASSERT: a return from here would leave the monitor held.
  EXPECT_EQ(guarded.Lock(), 1);
  std::atomic<bool> acquired{false};
  uint64_t start = platform::NowNanoseconds();
  std::atomic<uint64_t> waited{0};
  std::thread other([&] {
    guarded.Lock();
    waited = MillisecondsSince(start);
    acquired = true;
    guarded.Unlock();
  });
  platform::Sleep(kHoldMs);
  EXPECT_FALSE(acquired);
  guarded.Unlock();
  other.join();
  EXPECT_TRUE(acquired);
  EXPECT_GE(waited, kHoldMs - 1);
}

// Whether another thread finds the lock free now; it lets go of it at once.
template <typename Lock>
bool FreeToAnother(Lock& lock) {
  bool free = false;
  std::thread other([&] {
    if (lock.TryLock()) {
      free = true;
      lock.Unlock();
    }
  });
  other.join();
  return free;
}

TEST(ScopedLockTest, MutexLockHoldsForItsScope) {
  platform::Mutex mutex;
  {
    platform::MutexLock held(mutex);
    EXPECT_FALSE(FreeToAnother(mutex));
  }
  EXPECT_TRUE(FreeToAnother(mutex));
}

TEST(ScopedLockTest, MutexLockLetGoEarlyLeavesTheNextHolderAlone) {
  platform::Mutex mutex;
  std::atomic<bool> taken{false};
  std::atomic<bool> done{false};
  std::thread holder;
  {
    platform::MutexLock held(mutex);
    held.Unlock();
    holder = std::thread([&] {
      mutex.Lock();
      taken = true;
      while (!done) std::this_thread::yield();
      mutex.Unlock();
    });
    while (!taken) std::this_thread::yield();
  }
  // A guard that let go early must not let go again as it ends.
  EXPECT_FALSE(FreeToAnother(mutex));
  done = true;
  holder.join();
  EXPECT_TRUE(FreeToAnother(mutex));
}

TEST(ScopedLockTest, MutexUnlockLetsGoForItsScopeAndTakesItBack) {
  platform::Mutex mutex;
  {
    platform::MutexLock held(mutex);
    {
      platform::MutexUnlock released(mutex);
      EXPECT_TRUE(FreeToAnother(mutex));
    }
    EXPECT_FALSE(FreeToAnother(mutex));
  }
  EXPECT_TRUE(FreeToAnother(mutex));
}

TEST(ScopedLockTest, MonitorLockHoldsForItsScope) {
  Guarded guarded;
  {
    CMonitorLock held(guarded);
    EXPECT_FALSE(FreeToAnother(guarded));
  }
  EXPECT_TRUE(FreeToAnother(guarded));
}

TEST(ScopedLockTest, GuardsKeepTwoThreadsApart) {
  constexpr int kRounds = 20000;
  platform::Mutex mutex;
  Guarded guarded;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // A read, a pause and a write under each guard: an unguarded pair loses increments.
      {
        platform::MutexLock held(mutex);
        long seen = counter;
        if (i % 64 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
      CMonitorLock held(guarded);
      long seen = guarded.counter;
      if (i % 64 == 0) std::this_thread::yield();
      guarded.counter = seen + 1;
    }
  };
  std::thread first(work);
  std::thread second(work);
  first.join();
  second.join();
  EXPECT_EQ(counter, 2L * kRounds);
  EXPECT_EQ(guarded.counter, 2L * kRounds);
}

}  // namespace
