/*
 * Runs a derived worker's Run on its own thread and carries the stop request to it through an
 * event. The thread gets the object itself as its argument, so the object must outlive Run.
 */
#include "threading/thread.h"

CThread::CThread() : threadId(0) {}

CThread::~CThread() {
  // Left to themselves, members go in reverse order of declaration, the event first; this releases
  // the thread before it.
  threadHandle.reset();
  stopEvent.reset();
}

int32_t CThread::Start(int32_t priority) {
  if (!StartSuspended(priority)) return 0;
  Resume();
  return 1;
}

int32_t CThread::StartSuspended(int32_t priority) {
  // Created before the thread, so Run finds it from the start.
  stopEvent = platform::Event::Create();
  if (!stopEvent) return 0;
  stopEvent->Reset();
  threadHandle =
      platform::Thread::CreateSuspended(&CThread::ThreadEntry, this, &threadId, stackBytes);
  if (!threadHandle) return 0;
  threadHandle->SetPriority(priority);
  return 1;
}

void CThread::Resume() {
  if (threadHandle) threadHandle->Resume();
}

void CThread::Stop() {
  if (stopEvent) stopEvent->Set();
}

uint32_t CThread::WaitFor(uint32_t milliseconds) {
  if (!threadHandle) return platform::kWaitFailed;
  return threadHandle->Wait(milliseconds);
}

int CThread::IsStopRequested(uint32_t milliseconds) {
  if (!stopEvent) return 0;
  return stopEvent->Wait(milliseconds) ? 1 : 0;
}

uint32_t CThread::ThreadEntry(void* worker) {
  static_cast<CThread*>(worker)->Run();
  return 0;
}
