/*
 * Reports which sockets can take writes again, through an epoll set that also holds an eventfd, so
 * that Wake can end a Wait. Watch arms a socket under the caller's key for a single report, Wait
 * hands back the keys, and a reported socket stays silent until Watch arms it again.
 */
#include "platform/poller.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr int kMostEvents = 64;
// The wake descriptor's key; callers' keys never reach it.
constexpr uint64_t kWakeKey = UINT64_MAX;
}  // namespace

std::unique_ptr<WritePoller> WritePoller::Create() {
  int poll = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll == -1) return nullptr;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake == -1) {
    ::close(poll);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(poll, EPOLL_CTL_ADD, wake, &event) != 0) {
    ::close(wake);
    ::close(poll);
    return nullptr;
  }
  return std::unique_ptr<WritePoller>(new WritePoller(poll, wake));
}

WritePoller::~WritePoller() {
  ::close(wake_);
  ::close(poll_);
}

bool WritePoller::Watch(Socket socket, uint64_t key) {
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.u64 = key;
  // A reported socket is still in the set, only disarmed, so modifying it arms it again; ENOENT
  // means it is not there yet and has to be added.
  if (::epoll_ctl(poll_, EPOLL_CTL_MOD, socket, &event) == 0) return true;
  if (errno != ENOENT) return false;
  return ::epoll_ctl(poll_, EPOLL_CTL_ADD, socket, &event) == 0;
}

void WritePoller::Forget(Socket socket) { ::epoll_ctl(poll_, EPOLL_CTL_DEL, socket, nullptr); }

int WritePoller::Wait(uint64_t* keys, size_t capacity, int milliseconds) {
  epoll_event events[kMostEvents];
  // `capacity` must be at least 1, since epoll_wait refuses 0.
  int most = capacity < kMostEvents ? static_cast<int>(capacity) : kMostEvents;
  int ready = ::epoll_wait(poll_, events, most, milliseconds);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  int stored = 0;
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      uint64_t count;
      // Left unread, the count would make every later Wait return at once. The descriptor does not
      // block, so the read after the last count fails and ends the loop.
      while (::read(wake_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      }
      continue;
    }
    keys[stored++] = events[i].data.u64;
  }
  return stored;
}

void WritePoller::Wake() {
  uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

}  // namespace platform
