#include "platform/error_text.h"

#include <string.h>

namespace platform {

size_t FormatSystemMessage(int code, char* buffer, size_t size) {
  // strerror invents "Unknown error N" for codes it lacks; only named codes have a text.
  if (code == 0 || ::strerrorname_np(code) == nullptr) return 0;
  const char* text = ::strerrordesc_np(code);
  if (text == nullptr) return 0;
  size_t length = ::strlen(text);
  if (length + 1 > size) return 0;
  ::memcpy(buffer, text, length + 1);
  return length;
}

std::string SystemErrorText(int code) {
  char buffer[256];
  if (FormatSystemMessage(code, buffer, sizeof buffer) == 0) return "Unknown error.";
  return buffer;
}

}  // namespace platform
