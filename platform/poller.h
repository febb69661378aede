#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/noncopyable.h"
#include "platform/socket.h"

namespace platform {

// Tells which sockets have become writable (or failed): each watch reports
// once and is then disarmed until watched again, so one thread can serve a
// socket without another report for it racing in. Safe to use from any thread.
class WritePoller : NonCopyable {
 public:
  // nullptr when the system cannot make one.
  static std::unique_ptr<WritePoller> Create();
  ~WritePoller();

  // Arms (or re-arms) one report for `socket`, carrying `key`. False on failure.
  bool Watch(Socket socket, uint64_t key);
  // Stops watching; call before the descriptor is released.
  void Forget(Socket socket);
  // Stores the keys of sockets ready since they were armed, at most
  // `capacity`; waits up to `milliseconds` for one, or until Wake. Returns
  // how many were stored (0 after the time or a wake), -1 on failure.
  int Wait(uint64_t* keys, size_t capacity, int milliseconds);
  // Ends the present or next Wait early.
  void Wake();

 private:
  WritePoller(int poll, int wake) : poll_(poll), wake_(wake) {}
  int poll_;
  int wake_;
};

}  // namespace platform
