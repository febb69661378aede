#pragma once

#include <cstddef>

#include "relay/config.h"

namespace relay {

// Frame buffers come from the configuration's source (the heap's when it
// names none) and are counted as they are freed, so that the writer can hand
// a burst's worth of memory back to the system once it is over.
void* ReallocateBuffer(Reallocator reallocate, void* old, size_t size);
void FreeBuffer(void* buffer, size_t size);
// For memory given back other than by FreeBuffer (a buffer shrunk in place).
void NoteFreedBytes(size_t size);
// Bytes freed since the last call; any thread.
size_t TakeFreedBytes();

}  // namespace relay
