#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/poller.h"
#include "platform/thread_annotations.h"
#include "threading/thread.h"

class CClient;
class CGateway;

// A writer of the gateway: one thread that sends its clients' pending output
// as their sockets drain, outside the gateway lock, and asks the gateway to
// remove a client whose connection broke or whose output took no byte for
// the send deadline. The one that keeps house also takes arrivals in,
// reclaims removed clients, enforces the totals and hands freed buffer
// memory back to the system now and then; the others only write (and seal,
// for TLS clients).
class COutputWriter : public CThread {
 public:
  COutputWriter(CGateway* gateway, uint32_t deadlineMilliseconds, bool keepsHouse = true);
  ~COutputWriter() override;

  // False when the system could not give it a poller; then nothing can be
  // pending and a socket that does not take a relay at once fails.
  bool Usable() const { return poller != nullptr; }
  platform::WritePoller* Poller() { return poller.get(); }

  int Run() override;
  // Stops the thread and returns once it has ended.
  void Finish();

  // From now on; the next look at the stalls uses it.
  void SetDeadline(uint32_t deadlineMilliseconds);

  // A registered client that may come to have pending output.
  void Track(CClient* client) EXCLUDES(mutex);
  // After this the writer no longer takes the client up, though it may still
  // be busy with it (see Holds).
  void Forget(CClient* client) EXCLUDES(mutex);
  // True while the writer works on a client already forgotten: it must not
  // be destroyed yet.
  bool Holds(const CClient* client) const {
    return holding.load(std::memory_order_acquire) == client;
  }

 private:
  void WriteOut(uint64_t serial) EXCLUDES(mutex);
  void RemoveStalled(uint64_t now) EXCLUDES(mutex);

  CGateway* gateway;
  const bool keepsHouse;
  // Set again by a reload while the thread runs.
  std::atomic<uint64_t> deadlineNanoseconds;
  std::atomic<int> tickMilliseconds;
  std::unique_ptr<platform::WritePoller> poller;
  platform::Mutex mutex;
  // Every tracked client by its serial (the poller's key).
  std::unordered_map<uint64_t, CClient*> tracked GUARDED_BY(mutex);
  std::atomic<const CClient*> holding{nullptr};
};
