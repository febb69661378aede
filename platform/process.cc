/*
 * Reads and sets process-wide state through the system: the handling of SIGPIPE, the soft
 * descriptor limit and the list under /proc/self/fd.
 */
#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

namespace platform {

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

bool RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t OpenDescriptorCount() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    // Skips "." and "..", which stand for directories and not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(listing);
  // Less the one the listing itself holds.
  return count > 0 ? count - 1 : 0;
}

size_t DescriptorLimit() {
  rlimit limit{};
  // A boundless limit gives 0 too, just like a failed read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace platform
