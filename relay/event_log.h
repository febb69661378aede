#pragma once

#include <string>

// Where the gateway tells what happens to it (listening, clients taken in,
// refused and removed and why, the stop), one line an event and never one
// per frame. Called from any of the gateway's threads at once, sometimes
// with the gateway lock held: an implementation is thread-safe and quick.
class CEventLog {
 public:
  virtual ~CEventLog() = default;
  virtual void Write(const std::string& line) = 0;
};
