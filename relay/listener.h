#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "platform/status.h"
#include "relay/event_log.h"
#include "relay/transport.h"
#include "threading/thread.h"

namespace relay {
class AllowListHolder;
}

// Where a listener hands what it accepts.
class CConnectionTaker {
 public:
  // Makes an accepted connection a client whose bytes travel as `kind`
  // says; `peer` names it for the log (empty when nothing is logged). Owns
  // the socket from here on.
  virtual void TakeConnection(platform::Socket accepted, std::string peer,
                              relay::Transport::Kind kind) = 0;
  // Lets an idle client go so that its descriptor can be had; false when
  // there is none, or no more to be had.
  virtual bool FreeDescriptor() = 0;

 protected:
  ~CConnectionTaker() = default;
};

struct ListenerSettings {
  // An IPv4 or IPv6 address or a host name; null: every IPv4 address, set
  // up step by step as the console has always done.
  const char* bindHost = nullptr;
  uint16_t port = 0;
  // Milliseconds between accept turns; 0: every waiting connection at once.
  uint32_t acceptTurn = 0;
  CEventLog* log = nullptr;
  // Peers outside the list it holds are closed as soon as accepted; null,
  // or holding none: everyone.
  const relay::AllowListHolder* allow = nullptr;
  // How the connections it accepts speak, told to the taker and the log.
  relay::Transport::Kind kind = relay::Transport::Kind::kPlain;
  // Inside TLS, for the log.
  bool secure = false;
};

// Listens and accepts on its own thread, one connection per turn, and hands
// each to the taker; it never takes the taker's lock but to free a
// descriptor.
//
// Without turns (as a service) a burst is first taken from the system's
// queue, which is quick, and a long wait is served newest first: a client
// behind a flood is served at once rather than after all of it.
//
// Owner's order: construct, Listen, Start, and at the end Close, Stop,
// WaitFor until the thread has ended, then delete.
class CListener : public CThread {
 public:
  CListener(const ListenerSettings& settings, CConnectionTaker* taker);
  // Releases the descriptor, which the accept loop may use until it ends.
  ~CListener() override;

  // Fails with the error's code and a one-line reason ("cannot listen on
  // 0.0.0.0:1958: Address already in use").
  platform::Status Listen();
  // The accept loop.
  int Run() override;
  // Stops listening and wakes a blocked accept; later connections are refused.
  void Close();
  // The port bound (the chosen one when `port` was 0); 0 if none.
  uint16_t BoundPort() const;
  // "0.0.0.0:1958", for the log.
  std::string Address() const;
  // Accept turns taken, and connections closed as not allowed; any thread.
  uint64_t Turns() const { return turns.load(std::memory_order_relaxed); }
  uint64_t NotAllowed() const { return notAllowed.load(std::memory_order_relaxed); }

 private:
  // Accepts one connection, now if `now` or else waiting for it; one from
  // a peer not allowed is closed and told, and counts as none taken.
  platform::Socket AcceptAllowed(bool now, std::string* peer, bool* refused);
  void Log(LogLevel level, const std::string& line, std::string_view kind = {});

  ListenerSettings settings;
  CConnectionTaker* taker;
  platform::Socket listenSocket = platform::kInvalidSocket;
  // Written by the accept loop alone.
  std::atomic<uint64_t> turns{0};
  std::atomic<uint64_t> notAllowed{0};
};
