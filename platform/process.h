#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/noncopyable.h"

namespace platform {

// A child process for tests and tools: its standard input is a pipe the
// parent writes, its standard output and error one pipe the parent reads.
class ChildProcess : NonCopyable {
 public:
  struct Options {
    // Standard input from the null device (at end of file at once) instead of a pipe.
    bool stdinFromNull = false;
    // RLIMIT_NOFILE for the child; 0 keeps the parent's.
    uint64_t fileLimit = 0;
  };

  ChildProcess() = default;
  ~ChildProcess();  // kills and reaps a child that still runs

  // False with a reason when the program cannot be started.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const Options& options, std::string* error);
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
  std::string output_;
};

// Makes a write to a pipe or socket whose reader has gone fail with an error
// instead of ending the process. Children started by ChildProcess get the
// default handling back.
void IgnoreBrokenPipes();

// Lifts the soft limit on open descriptors to the hard one, so a server can
// hold as many connections as the system lets it. False when refused.
bool RaiseDescriptorLimit();

// The descriptors the process has open, and the most it may (the soft
// limit); 0 when the system does not say.
size_t OpenDescriptorCount();
size_t DescriptorLimit();

// Moves the calling process into a network namespace of its own with its
// loopback up, so tests may use fixed ports side by side. Call it while the
// process has one thread. False with a reason when the system refuses.
bool EnterPrivateNetwork(std::string* why);

}  // namespace platform
