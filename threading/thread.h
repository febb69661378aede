#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/event.h"
#include "platform/thread.h"

// Abstract worker: one thread running the derived class's Run, and a stop
// signal that stays set once set. Stopping is cooperative: Stop only signals,
// Run notices it at its next IsStopRequested. The owner stops the worker,
// waits for its thread with WaitFor, then destroys it; the destructor neither
// stops nor waits.
class CThread {
 public:
  CThread();
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // The thread body, run once on the worker's own thread.
  virtual int Run() = 0;

  // 1 once the thread exists and runs, 0 when the stop signal or the thread
  // cannot be created. Call once, after the derived object is fully built.
  int32_t Start(int32_t priority);
  // Start in two steps: the thread and its stop signal exist once this
  // returns 1, and the thread runs only once Resume is called (or once the
  // worker is destroyed, when it ends without running Run).
  int32_t StartSuspended(int32_t priority);
  void Resume();
  // Before Start: a stack of this many bytes instead of the system's default.
  void SetStackSize(size_t bytes) { stackBytes = bytes; }
  // Any thread, any number of times; nothing without a stop signal.
  void Stop();
  // kWaitEnded (0) once the thread has ended, kWaitTimeout after the limit,
  // kWaitFailed when there is no thread.
  uint32_t WaitFor(uint32_t milliseconds);
  // 1 when the stop is signalled, already or within the limit; else 0.
  int IsStopRequested(uint32_t milliseconds);

  // Start routine of every worker's thread; the thread's exit code is 0.
  static uint32_t ThreadEntry(void* worker);

 protected:
  uint32_t threadId;
  std::unique_ptr<platform::Thread> threadHandle;
  std::unique_ptr<platform::Event> stopEvent;

 private:
  size_t stackBytes = 0;
};
