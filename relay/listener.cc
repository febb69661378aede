#include "relay/listener.h"

#include <deque>
#include <tuple>
#include <utility>

#include "platform/error_text.h"
#include "relay/allow_list.h"
#include "relay/event_log.h"

namespace {
constexpr int kListenBacklog = 0x7FFFFFFF;
// Without turns, how long a loop with nothing waiting rests after a failed accept.
constexpr uint32_t kRestMilliseconds = 100;
// A service takes this many queued connections from the listener for each
// thread it starts, and serves them in order while no more than
// kServedInOrder wait (about 70 ms of starts).
constexpr size_t kAcceptsPerStart = 16;
constexpr size_t kServedInOrder = 1024;
}  // namespace

CListener::CListener(const ListenerSettings& settings, CConnectionTaker* taker)
    : settings(settings), taker(taker) {}

CListener::~CListener() {
  if (listenSocket != platform::kInvalidSocket) platform::CloseSocket(listenSocket);
}

platform::Status CListener::Listen() {
  if (settings.bindHost != nullptr) {
    if (platform::Status status =
            platform::ListenTcp(settings.bindHost, settings.port, kListenBacklog, &listenSocket);
        !status) {
      return status;
    }
  } else {
    auto failed = [&] {
      const int code = platform::LastSocketError();
      return platform::Status::Error("cannot listen on 0.0.0.0:" + std::to_string(settings.port) +
                                         ": " + platform::SystemErrorText(code),
                                     code);
    };
    // Step by step, each failure reported with its own code.
    listenSocket = platform::CreateTcpSocket();
    if (listenSocket == platform::kInvalidSocket) return failed();
    platform::SetReuseAddress(listenSocket);
    if (platform::BindIPv4(listenSocket, 0, settings.port) != 0) return failed();
    if (platform::Listen(listenSocket, kListenBacklog) != 0) return failed();
  }
  const char* what = settings.kind == relay::Transport::Kind::kTls         ? "listening for TLS on "
                     : settings.kind != relay::Transport::Kind::kWebSocket ? "listening on "
                     : settings.secure ? "listening for WebSocket over TLS on "
                                       : "listening for WebSocket on ";
  Log(LogLevel::kInfo, what + Address());
  return {};
}

void CListener::Close() {
  if (listenSocket != platform::kInvalidSocket) platform::ShutdownBoth(listenSocket);
}

uint16_t CListener::BoundPort() const {
  return listenSocket == platform::kInvalidSocket ? 0 : platform::LocalPort(listenSocket);
}

std::string CListener::Address() const { return platform::LocalAddress(listenSocket); }

void CListener::Log(LogLevel level, const std::string& line, std::string_view kind) {
  if (settings.log != nullptr) settings.log->Write(level, line, kind);
}

platform::Socket CListener::AcceptAllowed(bool now, std::string* peer, bool* refused) {
  // The peer's address is had from accept itself: a peer that reset since
  // is still named in the log.
  std::string* named = settings.log != nullptr ? peer : nullptr;
  platform::IpAddress address;
  platform::IpAddress* parsed = settings.allow != nullptr ? &address : nullptr;
  platform::Socket accepted = now ? platform::AcceptReady(listenSocket, named, parsed)
                                  : platform::Accept(listenSocket, named, parsed);
  *refused = false;
  if (accepted == platform::kInvalidSocket || parsed == nullptr) return accepted;
  // The list in force once the connection is there: a reload may have come
  // while the accept waited.
  std::shared_ptr<const relay::AllowList> allow = settings.allow->Get();
  if (allow == nullptr || allow->Allows(address)) return accepted;
  // Before any thread or registration: the peer only sees its connection end.
  platform::CloseSocket(accepted);
  *refused = true;
  notAllowed.store(notAllowed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  Log(LogLevel::kInfo, "refused " + *peer + ": not allowed", "refused: not allowed");
  return platform::kInvalidSocket;
}

int CListener::Run() {
  const uint32_t acceptTurn = settings.acceptTurn;
  bool outOfDescriptors = false;
  // Taken from the listener but given no thread yet (as a service only).
  std::deque<std::pair<platform::Socket, std::string>> waiting;
  size_t acceptedInARow = 0;
  for (;;) {
    if (IsStopRequested(acceptTurn)) {
      for (const auto& [socket, peer] : waiting) platform::CloseSocket(socket);
      return 0;
    }
    turns.store(turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::string peer;
    bool refused = false;
    platform::Socket accepted = AcceptAllowed(!waiting.empty(), &peer, &refused);
    // With connections waiting, those are started first: they hold the
    // descriptors a newcomer would need until then.
    if (accepted == platform::kInvalidSocket && !refused && waiting.empty() &&
        platform::LastErrorWasOutOfDescriptors()) {
      // A half-closed client gives its descriptor up first, and the
      // newcomer is taken in at once.
      if (taker->FreeDescriptor()) accepted = AcceptAllowed(false, &peer, &refused);
      if (accepted == platform::kInvalidSocket && !refused && !outOfDescriptors &&
          platform::LastErrorWasOutOfDescriptors()) {
        outOfDescriptors = true;
        Log(LogLevel::kWarning,
            "out of descriptors: connections wait in the queue until some are free");
      }
    }
    if ((accepted != platform::kInvalidSocket || refused) && outOfDescriptors) {
      outOfDescriptors = false;
      Log(LogLevel::kInfo, "descriptors free again: taking connections in");
    }
    if (acceptTurn == 0) {
      // The system starts threads at a bounded rate (about 15,000 a second),
      // so a burst of connections is first taken from the listener, and a
      // long wait is served newest first: the flood's oldest connections,
      // most likely given up, wait longest. A refused one counts as taken,
      // so that a flood of them holds up no start.
      if (accepted != platform::kInvalidSocket || refused) {
        if (accepted != platform::kInvalidSocket) waiting.emplace_back(accepted, std::move(peer));
        if (++acceptedInARow < kAcceptsPerStart) continue;
      }
      acceptedInARow = 0;
      if (waiting.empty()) {
        if (!refused && IsStopRequested(kRestMilliseconds)) return 0;
        continue;
      }
      if (waiting.size() > kServedInOrder) {
        std::tie(accepted, peer) = std::move(waiting.back());
        waiting.pop_back();
      } else {
        std::tie(accepted, peer) = std::move(waiting.front());
        waiting.pop_front();
      }
    } else if (accepted == platform::kInvalidSocket) {
      continue;
    }
    taker->TakeConnection(accepted, std::move(peer), settings.kind);
  }
}
