/*
 * Writes log lines to standard error, holding back repeats of a kind. Write opens a one-second
 * burst in bursts_ for a kind's first line and only counts those after it; SumUp reports the count
 * and drops the burst. Whichever comes first calls it: the thread in SumUpLoop, a later Write of
 * that kind, or Finish, which ends the thread. One mutex guards the bursts and keeps lines whole.
 */
#include "server/standard_log.h"

#include <algorithm>
#include <cstdio>

#include "platform/time.h"

namespace {
constexpr auto kBurstWindow = std::chrono::seconds(1);
}  // namespace

// summer_ is declared last, so all that its thread uses is built before it starts.
StandardErrorLog::StandardErrorLog(LogLevel level)
    : level_(static_cast<int>(level)), summer_([this] { SumUpLoop(); }) {}

StandardErrorLog::~StandardErrorLog() { Finish(); }

void StandardErrorLog::Finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    while (!bursts_.empty()) SumUp(bursts_.begin());
  }
  wake_.notify_all();
  // Joined with the mutex released, since SumUpLoop must take it again to see finished_ and
  // return.
  summer_.join();
}

void StandardErrorLog::Write(LogLevel level, const std::string& line, std::string_view kind) {
  if (!Wants(level)) return;
  std::lock_guard lock(mutex_);
  if (kind.empty() || finished_) {
    Emit(line);
    return;
  }
  const Clock::time_point now = Clock::now();
  auto burst = bursts_.find(kind);
  if (burst != bursts_.end()) {
    if (now < burst->second.ends) {
      ++burst->second.more;
      return;
    }
    // Its second is over and the summer has not come round yet.
    SumUp(burst);
  }
  Emit(line);
  const bool first = bursts_.empty();
  bursts_.emplace(std::string(kind), Burst{now + kBurstWindow});
  // Only the first burst needs a wake: a later one ends no sooner than those already waited for.
  if (first) wake_.notify_all();
}

void StandardErrorLog::Emit(const std::string& line) {
  std::string stamped = platform::UtcTimestamp() + " " + line + "\n";
  std::fputs(stamped.c_str(), stderr);
  std::fflush(stderr);
}

void StandardErrorLog::SumUp(std::map<std::string, Burst, std::less<>>::iterator burst) {
  if (burst->second.more > 0) {
    Emit("... and " + std::to_string(burst->second.more) + " more " + burst->first +
         " in the last second");
  }
  bursts_.erase(burst);
}

void StandardErrorLog::SumUpLoop() {
  std::unique_lock lock(mutex_);
  while (!finished_) {
    if (bursts_.empty()) {
      wake_.wait(lock);
      continue;
    }
    Clock::time_point soonest = Clock::time_point::max();
    for (const auto& [kind, burst] : bursts_) soonest = std::min(soonest, burst.ends);
    wake_.wait_until(lock, soonest);
    const Clock::time_point now = Clock::now();
    for (auto burst = bursts_.begin(); burst != bursts_.end();) {
      // Taken first, because SumUp erases burst.
      auto next = std::next(burst);
      if (burst->second.ends <= now) SumUp(burst);
      burst = next;
    }
  }
}
