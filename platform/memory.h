#pragma once

#include <cstddef>

namespace platform {

// Hands the heap's free pages back to the system. The allocator keeps freed
// memory for reuse, so after a burst of large buffers the process would
// otherwise stay as large as at its peak. Costs a walk of the heap: call it
// now and then, not per buffer.
void ReturnFreeMemory();

// Buffers of at least `bytes` then come straight from the system and go
// straight back when freed. Without it the allocator raises that bound to
// the largest buffer freed so far and keeps every later one, freed, in
// heaps it cannot hand back. For the whole process; any thread.
void SeparateLargeBuffers(size_t bytes);

// The process's resident memory in bytes, 0 when the system does not say.
size_t ResidentBytes();

}  // namespace platform
