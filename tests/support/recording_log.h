#pragma once

// An event log that keeps every line a gateway tells, for a test to look for
// what happened and why rather than guess it from the time that has passed.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "relay/event_log.h"
#include "tests/support/net.h"

namespace testsupport {

class RecordingLog : public CEventLog {
 public:
  using CEventLog::Write;
  // Every level, and never summed up: a test sees each line.
  void Write(LogLevel /*level*/, const std::string& line, std::string_view /*kind*/) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  size_t CountOf(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& line : lines_) count += line.find(text) != std::string::npos;
    return count;
  }
  bool WaitFor(const std::string& text, uint32_t milliseconds = kPatienceMs) {
    return WaitUntil([&] { return CountOf(text) > 0; }, milliseconds);
  }
  // Lines are told once the gateway lets its lock go, which may be after the
  // client has seen what they tell: waited for, up to `count` of them.
  size_t CountSoon(const std::string& text, size_t count) {
    WaitUntil([&] { return CountOf(text) >= count; }, kPatienceMs);
    return CountOf(text);
  }
  std::string All() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
