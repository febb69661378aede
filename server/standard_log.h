#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "relay/event_log.h"

// The server's --log: every line up to its level on standard error, one
// whole line at a time with a UTC timestamp. Of a kind, the first line in a
// second is written at once and the rest only counted, then summed up in one
// line when the second is over ("... and 541 more refused: not allowed in
// the last second"): a flood costs a few lines, and none is lost.
class StandardErrorLog : public CEventLog {
 public:
  explicit StandardErrorLog(LogLevel level);
  // Sums up what is still counted.
  ~StandardErrorLog() override;

  using CEventLog::Write;
  void Write(LogLevel level, const std::string& line, std::string_view kind) override;
  bool Wants(LogLevel level) const override {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(LogLevel level) { level_.store(static_cast<int>(level)); }
  LogLevel Level() const { return static_cast<LogLevel>(level_.load()); }
  // Sums up what is counted now, and ends the thread that would; later
  // lines of a kind are then each written. For an exit that runs no destructor.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  struct Burst {
    Clock::time_point ends;
    size_t more = 0;
  };
  // Mutex held.
  void Emit(const std::string& line);
  void SumUp(std::map<std::string, Burst, std::less<>>::iterator burst);
  void SumUpLoop();

  std::atomic<int> level_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_: the open second of each kind written lately.
  std::map<std::string, Burst, std::less<>> bursts_;
  bool finished_ = false;
  std::thread summer_;
};
