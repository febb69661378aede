#pragma once

#include <mutex>

#include "platform/noncopyable.h"

namespace platform {

// A mutual-exclusion lock; one thread at a time holds it. Not recursive.
class Mutex : NonCopyable {
 public:
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace platform
