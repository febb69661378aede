#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes the system's message text for an error code into `buffer`, terminated.
// Returns its length, or 0 when the system has no text for the code or the
// text does not fit in `size` bytes.
size_t FormatSystemMessage(int code, char* buffer, size_t size);

// The message text, or "Unknown error." when there is none.
std::string SystemErrorText(int code);

}  // namespace platform
