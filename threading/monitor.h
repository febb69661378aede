#pragma once

#include "platform/mutex.h"

// A lock that a class inherits to guard its own state. Not recursive: no
// holder locks it again. Must be free when destroyed.
class CMonitor {
 public:
  CMonitor() = default;
  virtual ~CMonitor() = default;
  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  // Blocks until the caller holds the monitor; always 1.
  int Lock() {
    criticalSection.Lock();
    return 1;
  }
  void Unlock() { criticalSection.Unlock(); }
  // 1 when the caller now holds the monitor, 0 when another does; never waits.
  int TryLock() { return criticalSection.TryLock() ? 1 : 0; }

 private:
  platform::Mutex criticalSection;
};
