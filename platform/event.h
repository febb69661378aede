#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/noncopyable.h"

namespace platform {

// A manual-reset event: once Set, it satisfies every present and later Wait
// until Reset. Safe to use from any thread.
class Event : NonCopyable {
 public:
  // nullptr when the event cannot be created.
  static std::unique_ptr<Event> Create();

  void Set();
  void Reset();
  // True when the event is set, already or before `milliseconds` pass; 0 polls.
  bool Wait(uint32_t milliseconds);

 private:
  Event() = default;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace platform
