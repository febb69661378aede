#include "relay/output.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/time.h"
#include "relay/buffer.h"

namespace relay {

namespace {
// Pieces gathered into one send.
constexpr size_t kMostSlices = 64;
// Sends in one turn of the writer while the socket keeps taking everything,
// so one fast reader cannot keep the writer from the others.
constexpr int kMostSendsPerTurn = 4;
}  // namespace

OutputBlock* OutputBlock::Create(const platform::Slice* parts, size_t count, size_t skip,
                                 Reallocator reallocate) {
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) size += parts[i].size;
  if (skip >= size) return nullptr;
  size -= skip;
  void* memory = ReallocateBuffer(reallocate, nullptr, sizeof(OutputBlock) + size);
  if (memory == nullptr) return nullptr;
  auto* block = new (memory) OutputBlock(size);
  auto* to = reinterpret_cast<uint8_t*>(block + 1);
  for (size_t i = 0; i < count; ++i) {
    size_t from = skip < parts[i].size ? skip : parts[i].size;
    skip -= from;
    size_t taken = parts[i].size - from;
    // An empty part may have no data at all.
    if (taken == 0) continue;
    std::memcpy(to, static_cast<const uint8_t*>(parts[i].data) + from, taken);
    to += taken;
  }
  return block;
}

void OutputBlock::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  size_t size = sizeof(OutputBlock) + size_;
  this->~OutputBlock();
  FreeBuffer(this, size);
}

PendingOutput::~PendingOutput() { DropPieces(); }

void PendingOutput::Attach(platform::WritePoller* poller, uint64_t key,
                           std::atomic<size_t>* total) {
  platform::MutexLock held(mutex_);
  poller_ = poller;
  key_ = key;
  total_ = total;
  // What the transport made before it was attached goes now.
  if (transport_->HasOwnOutput()) poller_->Watch(socket_, key_);
}

void PendingOutput::Kick() {
  platform::MutexLock held(mutex_);
  // A writer at work, or armed for queued bytes, sends the transport's too.
  if (!closed_ && poller_ != nullptr && head_ == pieces_.size() && !sending_) {
    poller_->Watch(socket_, key_);
  }
}

bool PendingOutput::Add(OutputBlock* block, size_t offset) {
  size_t size = block->Size() - offset;
  platform::MutexLock held(mutex_);
  if (closed_ || poller_ == nullptr) return false;
  bool first = head_ == pieces_.size();
  if (first && !poller_->Watch(socket_, key_)) return false;
  block->Ref();
  pieces_.push_back(Piece{block, offset});
  if (first) lastProgress_.store(platform::NowNanoseconds(), std::memory_order_relaxed);
  bytes_.fetch_add(size, std::memory_order_release);
  total_->fetch_add(size, std::memory_order_relaxed);
  return true;
}

PendingOutput::Progress PendingOutput::Write(size_t* taken) {
  platform::MutexLock held(mutex_);
  for (int turn = 0;; ++turn) {
    if (closed_) return Progress::kClosed;
    if (head_ == pieces_.size() && !transport_->HasOwnOutput()) return Progress::kDrained;
    if (turn == kMostSendsPerTurn) break;
    platform::Slice slices[kMostSlices];
    size_t count = 0;
    size_t asked = 0;
    for (size_t i = head_; i < pieces_.size() && count < kMostSlices; ++i, ++count) {
      const Piece& piece = pieces_[i];
      slices[count] = {piece.block->Data() + piece.offset, piece.block->Size() - piece.offset};
      asked += slices[count].size;
    }
    // Outside the lock, so a relay that queues behind us never waits for
    // the copy; the pieces sent from stay put until we are back.
    sending_ = true;
    ++shares_;
    long sent;
    {
      platform::MutexUnlock released(mutex_);
      sent = transport_->SendAvailable(slices, count);
    }
    sending_ = false;
    if (closed_) {
      // Closed while we sent: the pieces were left to us, and our share may be the last.
      DropPieces();
      held.Unlock();
      ReleaseShare();
      return Progress::kClosed;
    }
    --shares_;
    if (sent < 0) return Progress::kFailed;
    auto left = static_cast<size_t>(sent);
    while (left > 0) {
      Piece& piece = pieces_[head_];
      size_t size = piece.block->Size() - piece.offset;
      if (left < size) {
        piece.offset += left;
        break;
      }
      left -= size;
      piece.block->Unref();
      ++head_;
    }
    if (head_ == pieces_.size() && !pieces_.empty()) {
      pieces_.clear();
      head_ = 0;
      // Nothing queued: what the socket holds is no longer counted.
      total_->fetch_sub(kernel_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    }
    if (sent > 0) {
      *taken += static_cast<size_t>(sent);
      lastProgress_.store(platform::NowNanoseconds(), std::memory_order_relaxed);
      bytes_.fetch_sub(static_cast<size_t>(sent), std::memory_order_release);
      total_->fetch_sub(static_cast<size_t>(sent), std::memory_order_relaxed);
    }
    // A short send says the socket is full: wait for it to drain.
    if (static_cast<size_t>(sent) < asked) break;
  }
  return poller_->Watch(socket_, key_) ? Progress::kMore : Progress::kFailed;
}

void PendingOutput::NoteDrain(uint64_t now) {
  size_t unacknowledged = platform::UnacknowledgedBytes(socket_);
  if (unacknowledged < lastUnacknowledged_) {
    lastProgress_.store(now, std::memory_order_relaxed);
  }
  lastUnacknowledged_ = unacknowledged;
  platform::MutexLock held(mutex_);
  if (!closed_ && total_ != nullptr) {
    size_t was = kernel_.exchange(unacknowledged, std::memory_order_relaxed);
    if (unacknowledged >= was) {
      total_->fetch_add(unacknowledged - was, std::memory_order_relaxed);
    } else {
      total_->fetch_sub(was - unacknowledged, std::memory_order_relaxed);
    }
  }
}

void PendingOutput::ForgetKernelBytes() {
  platform::MutexLock held(mutex_);
  size_t was = kernel_.exchange(0, std::memory_order_relaxed);
  if (total_ != nullptr) total_->fetch_sub(was, std::memory_order_relaxed);
}

size_t PendingOutput::Close() {
  size_t dropped = 0;
  platform::MutexLock held(mutex_);
  if (!closed_) {
    closed_ = true;
    if (poller_ != nullptr) poller_->Forget(socket_);
    dropped = bytes_.exchange(0, std::memory_order_acq_rel);
    size_t had = dropped + kernel_.exchange(0, std::memory_order_relaxed);
    if (total_ != nullptr) total_->fetch_sub(had, std::memory_order_relaxed);
    if (!sending_) DropPieces();
  }
  return dropped;
}

void PendingOutput::ReleaseShare() {
  bool last;
  {
    platform::MutexLock held(mutex_);
    last = --shares_ == 0;
  }
  if (last && socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
}

void PendingOutput::DropPieces() {
  for (size_t i = head_; i < pieces_.size(); ++i) pieces_[i].block->Unref();
  pieces_.clear();
  pieces_.shrink_to_fit();
  head_ = 0;
}

}  // namespace relay
