#include "bench/vantrel-bench/run.h"

#include <algorithm>
#include <limits>

#include "bench/vantrel-bench/connections.h"
#include "bench/vantrel-bench/progress.h"
#include "bench/vantrel-bench/shared.h"
#include "bench/vantrel-bench/tally.h"
#include "platform/time.h"

namespace bench {

double BoundSeconds(const Options& options) {
  if (options.timeoutSeconds > 0) return options.timeoutSeconds;
  double sending = options.durationSeconds > 0 ? options.durationSeconds
                   : options.rate > 0          ? static_cast<double>(options.frames) / options.rate
                                               : 600;
  double bound = options.connectWaitSeconds + 5 +
                 0.3 * static_cast<double>(options.receivers + options.senders) +
                 options.warmupSeconds + sending + options.drainSeconds + 30;
  if (options.slowReaders > 0) {
    bound += 0.3 * static_cast<double>(options.slowReaders) + options.slowHoldSeconds +
             options.drainSeconds + NanosToSeconds(kSlowDrainLimit);
  }
  return bound;
}

namespace {

// Connects, waits until the target has registered every reader, lets the
// senders warm up and measure, then drains and adds up.
class Run {
 public:
  Run(const Options& options, RunControl* control)
      : options_(options),
        control_(control),
        connections_(&shared_),
        progress_(options_, connections_) {
    shared_.options = &options_;
    shared_.target = &TargetOf(options_.target);
  }

  Results Go();

 private:
  platform::Status AwaitRegistration();
  void StartMeasuring();
  void Measure();
  void Drain(uint64_t limit);
  bool Finish();
  bool FinishSlow();
  bool PastDeadline() const { return platform::NowNanoseconds() > deadline_; }

  Options options_;
  RunControl* control_;
  Shared shared_;
  Connections connections_;
  Progress progress_;
  uint64_t startedAt_ = 0;
  uint64_t deadline_ = 0;
  uint64_t slowHoldUntil_ = 0;  // 0 without slow readers
};

Results Run::Go() {
  Results results;
  startedAt_ = platform::NowNanoseconds();
  deadline_ = startedAt_ + SecondsToNanos(BoundSeconds(options_));
  progress_.Start(startedAt_);
  results.status = connections_.Open();
  if (!results.status) return results;
  connections_.Start();
  results.status = AwaitRegistration();
  if (!results.status) return results;
  StartMeasuring();
  results.registrationSeconds = NanosToSeconds(shared_.goAt - startedAt_);
  Measure();
  bool bounded = options_.slowReaders == 0 ? Finish() : FinishSlow();
  if (bounded) results.notes.push_back("the run hit its time bound");
  Tally(shared_, connections_, &results);
  return results;
}

platform::Status Run::AwaitRegistration() {
  // The relay takes one connection per 100 ms turn; give it several turns each.
  const size_t connections = connections_.readers().size() + connections_.slowReaders().size() +
                             connections_.senders().size();
  const uint64_t limit =
      platform::NowNanoseconds() + 5 * kSecond + connections * 300 * kMillisecond;
  for (;;) {
    size_t total = 0;
    size_t pending = connections_.Unregistered(&total);
    if (pending == 0) return platform::Status();
    if (const platform::Status* failure = connections_.SenderFailure()) return *failure;
    if (platform::NowNanoseconds() > limit || PastDeadline()) {
      return platform::Status::Error(
          std::to_string(pending) + " of " + std::to_string(total) +
          " readers never saw a probe frame: the target did not register them");
    }
    progress_.Registering(total - pending, total);
    platform::Sleep(5);
  }
}

void Run::StartMeasuring() {
  const uint64_t registeredAt = platform::NowNanoseconds();
  shared_.goAt = registeredAt;
  shared_.measureFrom = registeredAt + SecondsToNanos(options_.warmupSeconds);
  if (options_.durationSeconds > 0) {
    shared_.measureUntil.store(shared_.measureFrom + SecondsToNanos(options_.durationSeconds));
  } else {
    shared_.byFrameCount = true;
  }
  if (options_.slowReaders > 0) {
    slowHoldUntil_ = registeredAt + SecondsToNanos(options_.slowHoldSeconds);
    if (!shared_.byFrameCount) {
      slowHoldUntil_ = std::max(slowHoldUntil_, shared_.measureUntil.load());
    }
  }
  shared_.sendersRunning.store(connections_.senders().size());
  shared_.go.store(true, std::memory_order_release);
}

void Run::Measure() {
  bool told = control_ == nullptr;
  for (;;) {
    if (connections_.SendersDone() || shared_.abort.load()) return;
    if (!told && platform::NowNanoseconds() >= shared_.measureFrom) {
      told = true;
      if (control_->measuring) control_->measuring();
    }
    if (control_ != nullptr && control_->end.load()) {
      const uint64_t now = platform::NowNanoseconds();
      if (now < shared_.measureUntil.load()) shared_.measureUntil.store(now);
    }
    // A target held up by a slow reader may keep a sender in its send.
    if (slowHoldUntil_ != 0 && platform::NowNanoseconds() >= slowHoldUntil_) return;
    if (PastDeadline()) {
      shared_.abort.store(true);
      return;
    }
    uint64_t now = platform::NowNanoseconds();
    progress_.Phase(now < shared_.measureFrom ? "warm-up" : "measuring");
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
    uint64_t seen = 0;
    if (connections_.Delivered(&seen)) return;
    uint64_t now = platform::NowNanoseconds();
    if (seen != lastSeen) {
      lastSeen = seen;
      quietSince = now;
    } else if (now - quietSince > quietLimit || PastDeadline()) {
      return;
    }
    if (now > until) return;
    progress_.Phase("draining");
    platform::Sleep(2);
  }
}

// True when the run hit its time bound.
bool Run::Finish() {
  connections_.JoinSenders();
  Drain(0);
  bool bounded = PastDeadline();
  shared_.stop.store(true);
  connections_.ShutdownAll();
  connections_.JoinReaders();
  return bounded;
}

bool Run::FinishSlow() {
  // The slow readers stay slow until the hold ends, so that the target may
  // cut them off; meanwhile it may hold a sender up in a send.
  while (platform::NowNanoseconds() < slowHoldUntil_ && !shared_.abort.load() && !PastDeadline()) {
    progress_.Phase("holding");
    platform::Sleep(20);
  }
  shared_.quitSending.store(true);
  connections_.JoinSenders();
  // A target that trickles frames out would keep a quiet-based drain going.
  Drain(SecondsToNanos(options_.drainSeconds));
  shared_.stop.store(true);
  connections_.ShutdownReaders();
  connections_.JoinReaders();
  shared_.slowDrain.store(true);
  connections_.JoinSlowReaders();
  return PastDeadline();
}

}  // namespace

Results RunBench(const Options& options, RunControl* control) {
  Run run(options, control);
  return run.Go();
}

}  // namespace bench
