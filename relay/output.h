#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mutex.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "platform/thread_annotations.h"
#include "relay/config.h"
#include "relay/transport.h"

namespace relay {

// The bytes of one relay that some socket did not take at once, kept for
// every client that still has to send them and freed by the last of them.
class OutputBlock {
 public:
  // Copies the parts' bytes from `skip` on; nullptr when there is no memory.
  // The caller holds the one reference.
  static OutputBlock* Create(const platform::Slice* parts, size_t count, size_t skip,
                             Reallocator reallocate);
  OutputBlock(const OutputBlock&) = delete;
  OutputBlock& operator=(const OutputBlock&) = delete;

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  size_t Size() const { return size_; }

 private:
  explicit OutputBlock(size_t size) : size_(size) {}
  ~OutputBlock() = default;
  std::atomic<uint32_t> refs_{1};
  size_t size_;
};

// One client's output that its socket has not yet taken, in relay order,
// and the release of its descriptor.
//
// The relay (under the gateway lock, so one at a time) writes to the socket
// itself only while Bytes() is 0, and otherwise queues behind what is
// pending; the gateway's writer sends the queue as the socket drains. So the
// socket only ever carries whole frames in relay order, and never two
// writers at once. Every operation is safe from any thread.
//
// The descriptor is released once the remover and the client's thread have
// both let go of it (ReleaseShare), and never while the writer sends on it,
// so its number is never reused under a live user.
class PendingOutput {
 public:
  // Sends through `transport`, which outlives it.
  explicit PendingOutput(Transport* transport)
      : transport_(transport), socket_(transport->Socket()) {
    transport->SetWriteWake([this] { Kick(); });
  }
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Before the first Add: the writer's poller, this output's key in it, and
  // the count that every pending byte is added to. Without it, Add refuses.
  void Attach(platform::WritePoller* poller, uint64_t key, std::atomic<size_t>* total)
      EXCLUDES(mutex_);

  // Bytes queued and not yet taken by the socket.
  size_t Bytes() const { return bytes_.load(std::memory_order_acquire); }
  // Those and what the socket itself still holds, as last noted.
  size_t Held() const { return Bytes() + kernel_.load(std::memory_order_relaxed); }
  // When a byte last went out or the peer last took one, or the queue last
  // began (NowNanoseconds).
  uint64_t LastProgress() const { return lastProgress_.load(std::memory_order_relaxed); }
  // For the writer, now and then while bytes are pending: notes whether the
  // peer has taken any since the last look. The system only reports the
  // socket writable once much of its buffer is free, which a slow but
  // steady reader may take longer than the deadline to free. What the
  // socket holds unacknowledged is counted in the total too, so that the
  // system's buffers of clients that read nothing are bounded with the rest.
  void NoteDrain(uint64_t now) EXCLUDES(mutex_);
  // For the writer once nothing is pending: the socket's bytes leave the total.
  void ForgetKernelBytes() EXCLUDES(mutex_);

  // Queues the block's bytes from `offset` and arms the writer for them if
  // the queue was empty. False when closed or never attached: nothing queued.
  bool Add(OutputBlock* block, size_t offset) EXCLUDES(mutex_);
  // Arms the writer for the transport's own bytes (control messages) when
  // nothing else would.
  void Kick() EXCLUDES(mutex_);

  enum class Progress { kDrained, kMore, kFailed, kClosed };
  // For the writer: sends what the socket takes now and re-arms itself for
  // the rest. kFailed when the connection is broken. Adds the bytes the
  // socket took to `taken`.
  Progress Write(size_t* taken) EXCLUDES(mutex_);

  // Drops what is pending (the bytes leave the total at once) and refuses
  // later Adds; Write then does nothing. Returns the queued bytes dropped.
  size_t Close() EXCLUDES(mutex_);
  // One of the shares (remover, client thread, and the writer while it
  // sends); the last closes the socket.
  void ReleaseShare() EXCLUDES(mutex_);

 private:
  struct Piece {
    OutputBlock* block;
    size_t offset;
  };
  // Frees the pieces; lock held.
  void DropPieces() REQUIRES(mutex_);

  Transport* const transport_;
  const platform::Socket socket_;
  platform::Mutex mutex_;
  // In order from `head_`; a vector with a moving head, so an idle client's
  // queue costs nothing until it is first used.
  std::vector<Piece> pieces_ GUARDED_BY(mutex_);
  size_t head_ GUARDED_BY(mutex_) = 0;
  std::atomic<size_t> bytes_{0};
  std::atomic<uint64_t> lastProgress_{0};
  size_t lastUnacknowledged_ = 0;  // the writer's alone
  // Unacknowledged bytes counted in the total; written under the lock.
  std::atomic<size_t> kernel_{0};
  platform::WritePoller* poller_ GUARDED_BY(mutex_) = nullptr;
  uint64_t key_ GUARDED_BY(mutex_) = 0;
  std::atomic<size_t>* total_ GUARDED_BY(mutex_) = nullptr;
  bool closed_ GUARDED_BY(mutex_) = false;
  // The writer sends outside the lock; the pieces it sends from stay put.
  bool sending_ GUARDED_BY(mutex_) = false;
  int shares_ GUARDED_BY(mutex_) = 2;
};

}  // namespace relay
