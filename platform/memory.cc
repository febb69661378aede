/*
 * Wraps glibc's heap controls and reads the process's resident size from /proc, keeping no state
 * of its own.
 */
#include "platform/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

void ReturnFreeMemory() { ::malloc_trim(0); }

void SeparateLargeBuffers(size_t bytes) { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

size_t ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  int read = std::fscanf(file, "%lu %lu", &size, &resident);
  std::fclose(file);
  if (read != 2) return 0;
  // statm counts pages: 1000 resident pages of 4096 bytes give 4096000.
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace platform
