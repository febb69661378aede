#pragma once

#include <mutex>

#include "platform/noncopyable.h"
#include "platform/thread_annotations.h"

namespace platform {

// A mutual-exclusion lock; one thread at a time holds it. Not recursive.
class CAPABILITY("mutex") Mutex : NonCopyable {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // True when the caller now holds it; never waits.
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex from construction to the end of its scope, or to an
// early Unlock on a path that must not hold it for what follows.
class SCOPED_CAPABILITY MutexLock : NonCopyable {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.Unlock();
  }
  // Unchecked inside: the guard stands for the mutex it holds.
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    held_ = false;
    mutex_.Unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Lets go of a held mutex for its scope and takes it again at the end: a
// slow step in the middle of a guarded one.
class SCOPED_CAPABILITY MutexUnlock : NonCopyable {
 public:
  explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.Unlock(); }
  ~MutexUnlock() RELEASE() { mutex_.Lock(); }

 private:
  Mutex& mutex_;
};

}  // namespace platform
