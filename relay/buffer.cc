/*
 * Allocates frame buffers through the given reallocator or the heap, and counts freed bytes in one
 * atomic total for the process.
 */
#include "relay/buffer.h"

#include <atomic>
#include <cstdlib>

namespace relay {

namespace {
std::atomic<size_t> freedBytes{0};
}  // namespace

void* ReallocateBuffer(Reallocator reallocate, void* old, size_t size) {
  return reallocate != nullptr ? reallocate(old, size) : std::realloc(old, size);
}

// Whatever the reallocator returned must be releasable with std::free.
void FreeBuffer(void* buffer, size_t size) {
  if (buffer == nullptr) return;
  std::free(buffer);
  NoteFreedBytes(size);
}

void NoteFreedBytes(size_t size) { freedBytes.fetch_add(size, std::memory_order_relaxed); }

size_t TakeFreedBytes() { return freedBytes.exchange(0, std::memory_order_relaxed); }

}  // namespace relay
