#pragma once

#include <mutex>

#include "platform/noncopyable.h"

namespace platform {

// A mutual-exclusion lock; one thread at a time holds it. Not recursive.
class Mutex : NonCopyable {
 public:
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  // True when the caller now holds it; never waits.
  bool TryLock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

}  // namespace platform
