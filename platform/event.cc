#include "platform/event.h"

#include <chrono>
#include <new>

namespace platform {

std::unique_ptr<Event> Event::Create() { return std::unique_ptr<Event>(new (std::nothrow) Event); }

void Event::Set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  changed_.notify_all();
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::Wait(uint32_t milliseconds) {
  std::unique_lock lock(mutex_);
  // A poll: a timed wait would still cost system calls.
  if (milliseconds == 0) return set_;
  return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return set_; });
}

}  // namespace platform
