#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/noncopyable.h"

namespace platform {

// Results of Thread::Wait; the values are part of the workers' contract.
inline constexpr uint32_t kWaitEnded = 0;
inline constexpr uint32_t kWaitTimeout = 0x102;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

using ThreadRoutine = uint32_t (*)(void* argument);

// One OS thread. It is created suspended and runs its routine once Resume is
// called. Destroying the Thread only lets go of it, like closing a handle: a
// thread that still runs goes on running and is reclaimed when it ends.
class Thread : NonCopyable {
 public:
  // nullptr when the thread cannot be created. `id` receives a process-unique
  // identifier, never 0. `stackBytes` other than 0 asks for a stack of that
  // size instead of the system's default (a sanitizer build takes more).
  static std::unique_ptr<Thread> CreateSuspended(ThreadRoutine routine, void* argument,
                                                 uint32_t* id, size_t stackBytes = 0);
  ~Thread();

  // Passed to the scheduler unchanged; false when it refuses the value.
  bool SetPriority(int32_t priority);
  void Resume();
  // kWaitEnded once the routine has returned, kWaitTimeout after the limit.
  // Waiting from the thread itself can only time out.
  uint32_t Wait(uint32_t milliseconds);
  // The routine's result; meaningful once Wait has returned kWaitEnded.
  uint32_t ExitCode() const;

  struct State;

 private:
  explicit Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform
