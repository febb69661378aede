#pragma once

#include <string>
#include <string_view>

// How much a line matters: an operator's log shows those up to a level.
enum class LogLevel { kError, kWarning, kInfo, kDebug };

// Where the gateway tells what happens to it (listening, clients taken in,
// refused and removed and why, the stop), one line an event and never one
// per frame. Called from any of the gateway's threads at once, sometimes
// with the gateway lock held: an implementation is thread-safe and quick.
class CEventLog {
 public:
  virtual ~CEventLog() = default;
  // `kind` names what lines of one sort share ("refused: not allowed"), so
  // that a burst of them may be summed up rather than written one by one;
  // empty: the line is never summed up.
  virtual void Write(LogLevel level, const std::string& line, std::string_view kind) = 0;
  void Write(LogLevel level, const std::string& line) { Write(level, line, {}); }
  void Write(const std::string& line) { Write(LogLevel::kInfo, line, {}); }
  // False when lines at `level` would be dropped: a caller may spare building them.
  virtual bool Wants(LogLevel /*level*/) const { return true; }
};
