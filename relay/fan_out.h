#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/socket.h"

class CFanOutHelper;

// Offers one run of bytes to many sockets at once: the calling thread and a
// few helper threads take the sockets one by one until all are served, so a
// large fan-out is not bound by one thread's copying. No send waits for a
// socket. One call at a time (the gateway lock sees to it); it returns only
// when every send has ended.
class CFanOut {
 public:
  // Starts up to `helpers` threads; with none it sends on the caller alone.
  explicit CFanOut(size_t helpers);
  ~CFanOut();  // stops the helpers and waits for them
  CFanOut(const CFanOut&) = delete;
  CFanOut& operator=(const CFanOut&) = delete;

  size_t HelperCount() const { return helpers.size(); }
  // taken[i] becomes what sockets[i] took at once (platform::SendAvailable):
  // the number of bytes, -1 when its send failed. At most `mostHelpers`
  // helpers join the caller.
  void SendToAll(const platform::Socket* sockets, size_t count, const platform::Slice* parts,
                 size_t partCount, size_t mostHelpers, long* taken);

 private:
  friend class CFanOutHelper;
  void Work();
  // A helper joins the open job (false once it is closed) and leaves it.
  bool Enter();
  void Leave();

  std::vector<std::unique_ptr<CFanOutHelper>> helpers;
  // The job in progress, written before the helpers are woken.
  const platform::Socket* jobSockets = nullptr;
  size_t jobCount = 0;
  const platform::Slice* jobParts = nullptr;
  size_t jobPartCount = 0;
  long* jobTaken = nullptr;
  std::atomic<size_t> nextSocket{0};
  // The helpers inside the job, and kClosed once the caller has closed it.
  static constexpr uint32_t kClosed = 0x80000000u;
  std::atomic<uint32_t> gate{kClosed};
};
