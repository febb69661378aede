#pragma once

#include <cstddef>

namespace platform {

// Makes a write to a pipe or socket whose reader has gone fail with an error
// instead of ending the process. Children started by tests get the default
// handling back.
void IgnoreBrokenPipes();

// Lifts the soft limit on open descriptors to the hard one, so a server can
// hold as many connections as the system lets it. False when refused.
bool RaiseDescriptorLimit();

// The descriptors the process has open, and the most it may (the soft
// limit); 0 when the system does not say.
size_t OpenDescriptorCount();
size_t DescriptorLimit();

}  // namespace platform
