#pragma once

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

// A lock that a class inherits to guard its own state. Not recursive: no
// holder locks it again. Must be free when destroyed.
class CAPABILITY("monitor") CMonitor {
 public:
  CMonitor() = default;
  virtual ~CMonitor() = default;
  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  // Unchecked inside: the monitor stands for the mutex it wraps.
  // Blocks until the caller holds the monitor; always 1.
  int Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    criticalSection.Lock();
    return 1;
  }
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { criticalSection.Unlock(); }
  // 1 when the caller now holds the monitor, 0 when another does; never waits.
  int TryLock() TRY_ACQUIRE(1) NO_THREAD_SAFETY_ANALYSIS {
    return criticalSection.TryLock() ? 1 : 0;
  }

 private:
  platform::Mutex criticalSection;
};

// Holds a monitor for its scope.
class SCOPED_CAPABILITY CMonitorLock {
 public:
  explicit CMonitorLock(CMonitor& monitor) ACQUIRE(monitor) : monitor(monitor) { monitor.Lock(); }
  ~CMonitorLock() RELEASE() { monitor.Unlock(); }
  CMonitorLock(const CMonitorLock&) = delete;
  CMonitorLock& operator=(const CMonitorLock&) = delete;

 private:
  CMonitor& monitor;
};
