#pragma once

// What the tests drive the real programs with: a child process with its
// standard streams on pipes, and a network of the test's own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/noncopyable.h"
#include "platform/status.h"

namespace testsupport {

// A child process for tests: its standard input is a pipe the
// parent writes, its standard output and error one pipe the parent reads.
class ChildProcess : platform::NonCopyable {
 public:
  struct Options {
    // Standard input from the null device (at end of file at once) instead of a pipe.
    bool stdinFromNull = false;
    // RLIMIT_NOFILE for the child; 0 keeps the parent's.
    uint64_t fileLimit = 0;
  };

  ChildProcess() = default;
  ~ChildProcess();  // kills and reaps a child that still runs

  // Fails with a reason when the program cannot be started.
  platform::Status Start(const std::string& program, const std::vector<std::string>& arguments,
                         const Options& options);
  int Pid() const { return pid_; }

  bool WriteInput(const std::string& text);
  void CloseInput();
  // Appends what the child printed until `needle` is in the output or the
  // time runs out; true when found.
  bool ReadOutputUntil(const std::string& needle, uint32_t milliseconds);
  // Everything read so far.
  const std::string& Output() const { return output_; }

  // Waits for the child to end, reading its output meanwhile. True once it
  // has ended, with its exit status (or 128 + signal) in `status`.
  bool Wait(uint32_t milliseconds, int* status);
  void Signal(int signal);

 private:
  void Drain(int timeoutMilliseconds);
  int pid_ = -1;
  int input_ = -1;
  int outputPipe_ = -1;
  bool reaped_ = false;
  // Kept, so that a second Wait tells it again rather than waiting its time out.
  int exitStatus_ = 0;
  std::string output_;
};

// Moves the calling process into a network namespace of its own with its
// loopback up, so tests may use fixed ports side by side. Call it while the
// process has one thread. Fails with a reason when the system refuses.
platform::Status EnterPrivateNetwork();

}  // namespace testsupport
