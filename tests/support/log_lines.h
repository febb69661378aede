#pragma once

// Reading a server's event log as its --log writes it.

#include <cstddef>
#include <string>

namespace testsupport {

// How many events a log tells of: the lines holding `each`, and what the
// lines summing up a burst of `kind` ("... and 41 more refused: not allowed
// in the last second") add to them.
inline size_t CountTold(const std::string& log, const std::string& each, const std::string& kind) {
  size_t count = 0;
  for (size_t at = log.find(each); at != std::string::npos; at = log.find(each, at + 1)) ++count;
  const std::string summed = " more " + kind + " in the last second\n";
  const std::string before = "... and ";
  for (size_t at = log.find(summed); at != std::string::npos; at = log.find(summed, at + 1)) {
    const size_t start = log.rfind(before, at);
    if (start == std::string::npos) continue;
    count += std::stoul(log.substr(start + before.size(), at - start - before.size()));
  }
  return count;
}

}  // namespace testsupport
