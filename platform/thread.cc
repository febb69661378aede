/*
 * Builds a suspendable thread on pthreads. CreateSuspended starts the system thread at once, but
 * Trampoline holds it on a condition variable until Resume, or the destructor, sets `resumed`. The
 * Thread and the running thread share one State and each holds a reference, so either may go
 * first. Wait joins the thread or the destructor detaches it, and `joined` keeps that to one of
 * them.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace platform {

struct Thread::State {
  ThreadRoutine routine = nullptr;
  void* argument = nullptr;
  pthread_t handle{};
  std::mutex mutex;
  std::condition_variable changed;
  bool resumed = false;
  bool ended = false;
  // Also set once the thread is detached; after that it must not be joined or detached again.
  bool joined = false;
  uint32_t exitCode = 0;
  // The running thread holds a reference of its own, dropped as it ends.
  std::shared_ptr<State> self;
};

namespace {

std::atomic<uint32_t> nextThreadId{1};

void* Trampoline(void* raw) {
  auto* state = static_cast<Thread::State*>(raw);
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [state] { return state->resumed; });
  }
  // Runs without the lock, so Wait can time out and ExitCode can answer meanwhile.
  uint32_t code = state->routine(state->argument);
  // Declared outside the locked block: this may be the last reference, and the State with its
  // mutex must not go before the lock is released.
  std::shared_ptr<Thread::State> keep;
  {
    std::lock_guard lock(state->mutex);
    state->exitCode = code;
    state->ended = true;
    keep = std::move(state->self);
    state->changed.notify_all();
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Thread> Thread::CreateSuspended(ThreadRoutine routine, void* argument, uint32_t* id,
                                                size_t stackBytes) {
  std::shared_ptr<State> state(new (std::nothrow) State, std::default_delete<State>());
  if (!state) return nullptr;
  std::unique_ptr<Thread> thread(new (std::nothrow) Thread(state));
  if (!thread) return nullptr;
  state->routine = routine;
  state->argument = argument;
  // Set before the thread starts, which is given only a bare pointer.
  state->self = state;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackBytes != 0) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    stackBytes *= 8;
#endif
    pthread_attr_setstacksize(&attributes, stackBytes);
  }
  int created = pthread_create(&state->handle, &attributes, Trampoline, state.get());
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    state->self.reset();
    return nullptr;
  }
  // Written before Resume can be called, so the routine never runs ahead of it.
  if (id != nullptr) *id = nextThreadId.fetch_add(1);
  return thread;
}

Thread::~Thread() {
  std::unique_lock lock(state_->mutex);
  if (!state_->resumed) {
    // Never let run: let it end at once without running the routine.
    state_->routine = [](void*) -> uint32_t { return 0; };
    state_->resumed = true;
    state_->changed.notify_all();
  }
  if (!state_->joined) {
    state_->joined = true;
    pthread_detach(state_->handle);
  }
}

bool Thread::SetPriority(int32_t priority) {
  if (priority == 0) return true;  // the default scheduling class knows no other levels
  return pthread_setschedprio(state_->handle, priority) == 0;
}

void Thread::Resume() {
  std::lock_guard lock(state_->mutex);
  state_->resumed = true;
  state_->changed.notify_all();
}

uint32_t Thread::Wait(uint32_t milliseconds) {
  std::unique_lock lock(state_->mutex);
  if (state_->joined) return kWaitEnded;
  if (pthread_equal(state_->handle, pthread_self())) {
    // Its own end can never be seen from inside.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return kWaitTimeout;
  }
  if (!state_->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return state_->ended; })) {
    return kWaitTimeout;
  }
  if (!state_->joined) {
    state_->joined = true;
    // Joining under the lock can't deadlock: Trampoline no longer takes the mutex once `ended` is
    // set, and has only its last steps to finish.
    pthread_join(state_->handle, nullptr);
  }
  return kWaitEnded;
}

uint32_t Thread::ExitCode() const {
  std::lock_guard lock(state_->mutex);
  return state_->exitCode;
}

}  // namespace platform
