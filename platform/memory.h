#pragma once

#include <cstddef>

namespace platform {

// Hands the heap's free pages back to the system. The allocator keeps freed
// memory for reuse, so after a burst of large buffers the process would
// otherwise stay as large as at its peak. Costs a walk of the heap: call it
// now and then, not per buffer.
void ReturnFreeMemory();

// The process's resident memory in bytes, 0 when the system does not say.
size_t ResidentBytes();

}  // namespace platform
