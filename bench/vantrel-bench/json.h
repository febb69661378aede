/*
 * Builds JSON string literals, escaping quotes, backslashes and control bytes, and passes other
 * bytes, UTF-8 included, through unchanged.
 */
#pragma once

#include <cstdio>
#include <string>

namespace bench {

// `text` as a JSON string, quotes included.
inline std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace bench
