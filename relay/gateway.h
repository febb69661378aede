#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread_annotations.h"
#include "relay/allow_list.h"
#include "relay/config.h"
#include "relay/event_log.h"
#include "relay/fan_out.h"
#include "relay/frame_sink.h"
#include "relay/listener.h"
#include "relay/output.h"
#include "relay/websocket.h"
#include "relay/writer.h"
#include "threading/monitor.h"

class CClient;
namespace platform {
class TlsServerContext;
}

// Defaults of the limits a GatewayConfig leaves at zero. A client whose
// pending output takes no byte for the deadline, or grows past its limit, is
// removed like one whose send failed; past the total, summed over every
// client, the client with the most pending goes first.
inline constexpr uint32_t kSendDeadlineMilliseconds = 10000;
inline constexpr size_t kClientPendingLimit = size_t{64} << 20;
inline constexpr size_t kTotalPendingLimit = size_t{1} << 30;
// Receive buffers summed over every client; past it the largest is cut off.
inline constexpr size_t kReceivingTotalLimit = size_t{1} << 30;
// Each accepted socket's send buffer, which the system doubles: as large as
// it would grow one by default, so throughput stays, but fixed, so that what
// thousands of non-readers hold is bounded whatever the system's settings.
inline constexpr int32_t kSendBufferBytes = 2 * 1024 * 1024;
// A TLS handshake not done by then is dropped.
inline constexpr uint32_t kHandshakeTimeoutMilliseconds = 10000;

// Why a connection was not taken in.
enum class Refusal {
  kNotAllowed,
  kTooManyClients,
  kHandshakeFailed,
  kNoMemory,
  kNoThread,
  kShuttingDown,
};
inline constexpr size_t kRefusalCount = 6;
// CGateway::Removal's reasons.
inline constexpr size_t kRemovalCount = 12;

// One registered client as a snapshot saw it.
struct ClientSnapshot {
  uint64_t id = 0;
  std::string peer;
  // Its listener's kind, and whether what travels is encrypted.
  relay::Transport::Kind kind = relay::Transport::Kind::kPlain;
  bool tls = false;
  // Its certificate's subject; empty without one.
  std::string subject;
  uint64_t since = 0;  // WallNanoseconds at its acceptance
  uint64_t framesIn = 0;
  uint64_t bytesIn = 0;
  // Frames relayed to it, sent or still pending; the bytes its socket took.
  uint64_t framesOut = 0;
  uint64_t bytesOut = 0;
  size_t pending = 0;
  enum class State { kReading, kHalfClosed, kNotRead };
  State state = State::kReading;
};

// The gateway's counters at one moment; totals include clients long gone.
struct GatewaySnapshot {
  uint64_t time = 0;  // WallNanoseconds
  bool listening = false;
  size_t plainClients = 0;
  size_t tlsClients = 0;
  size_t websocketClients = 0;
  uint64_t takenIn = 0;
  std::array<uint64_t, kRefusalCount> refused{};
  std::array<uint64_t, kRemovalCount> removed{};
  uint64_t framesIn = 0;
  uint64_t bytesIn = 0;
  uint64_t framesOut = 0;
  uint64_t bytesOut = 0;
  size_t pendingBytes = 0;
  size_t pendingClients = 0;
  size_t largestPending = 0;
  uint64_t acceptTurns = 0;
  // Filled only when asked for, in registration order.
  std::vector<ClientSnapshot> clients;
};

// The limits a running gateway may be given anew, each as in GatewayConfig:
// zero takes the default, for the client count and the half-closed timeout none.
struct GatewayLimits {
  uint32_t sendDeadlineMilliseconds = 0;
  size_t clientPendingLimit = 0;
  size_t totalPendingLimit = 0;
  uint32_t maxClients = 0;
  uint32_t halfClosedTimeoutMilliseconds = 0;
  size_t receivingTotalLimit = 0;
};

// What a gateway works with beside its settings; the owner keeps each alive
// until the gateway is deleted.
struct GatewayServices {
  // Told every event, one line each; null: nothing is told.
  CEventLog* log = nullptr;
  // Where clients hand their frames; null: the gateway's own fan-out.
  CFrameSink* sink = nullptr;
  // Connections from peers outside it are closed as soon as they are
  // accepted; null: from anywhere. Copied: the gateway keeps its own.
  const relay::AllowList* allow = nullptr;
  // With it, a TLS listener on GatewayConfig::tlsPort.
  std::shared_ptr<const platform::TlsServerContext> tls;
  // With them, a WebSocket listener on GatewayConfig::websocketPort.
  std::shared_ptr<const relay::WebSocketOptions> websocket;
};

// The hub: keeps the registry of clients in registration order, fans every
// frame out to them under its lock and removes a client as soon as a send to
// it fails. Its listener accepts one connection per 100 ms turn on its own
// thread and hands each in.
//
// The accept loop never takes the lock: a new client's thread hands the
// client in, and so the end of its reading, and whoever next takes the lock
// (Enter) registers what was handed in before it does anything else. So a
// client is registered before any frame is relayed after it arrived, its own
// first one included, and events are told once the lock is let go (Leave).
//
// A relay never waits for a client's socket: each is offered the frame at
// once, and what it does not take is kept as that client's pending output,
// which the gateway's writer sends as the socket drains. Later frames queue
// behind it for that client alone.
//
// Owner's order: construct, Start, and at the end
// Stop, Shutdown, WaitFor until the listener's thread has ended, then delete.
class CGateway : public CMonitor, public CFrameSink, public CConnectionTaker {
 public:
  // Creates and binds the listeners: the plain one, and with services.tls
  // one for TLS on config->tlsPort; a failing step is reported with
  // ReportError and leaves an inert but whole gateway.
  explicit CGateway(GatewayConfig* config, GatewayServices services = {});
  ~CGateway() override;

  // The listeners' threads, as CThread's: started, told to stop, waited for.
  int32_t Start(int32_t priority);
  void Stop();
  uint32_t WaitFor(uint32_t milliseconds);
  // From a listener: gives an accepted connection its client and thread.
  void TakeConnection(platform::Socket accepted, std::string peer,
                      relay::Transport::Kind kind) override;
  // New TLS connections use this material from now on; those up keep theirs.
  void ReplaceTls(std::shared_ptr<const platform::TlsServerContext> tls) EXCLUDES(tlsMutex);
  // The TLS material new connections use now; null without TLS. Any thread.
  std::shared_ptr<const platform::TlsServerContext> CurrentTls() EXCLUDES(tlsMutex);
  // New connections are checked against this list (null: everyone).
  void ReplaceAllowList(std::shared_ptr<const relay::AllowList> list) {
    allow.Set(std::move(list));
  }
  // From now on: clients already over a new limit are held to it at their
  // next relay or check; a new client count refuses newcomers only, and a
  // new send deadline is also each new client's receive timeout.
  void SetLimits(const GatewayLimits& limits) EXCLUDES(this);
  // How long a client's transport may take to open.
  uint32_t HandshakeTimeout() const { return handshakeTimeout; }
  // From a client's own thread once its transport is open, or failed to
  // (after OpenFailed): hands it in to be registered, or refused.
  void Arrive(CClient* client) EXCLUDES(this, handInMutex);
  // From a client's own thread: its transport could not be opened; told once.
  void OpenFailed(CClient* client, const std::string& reason);
  // From the listener, out of descriptors: lets the oldest half-closed
  // client go; takes the lock.
  bool FreeDescriptor() override EXCLUDES(this);
  // Sends header then payload (whole frames: one frame, or a run of frames
  // as the header with no payload) to every registered client, the sender
  // (known by its socket) only with echoToSender; removes any client whose
  // send fails or whose pending output passes a limit.
  // Called on the sender's own thread, or on whatever thread brings frames
  // back from elsewhere with no sender (kInvalidSocket); keeps no reference
  // to the buffers.
  void Relay(const CClient* sender, const uint8_t* header, int32_t headerLength,
             const uint8_t* payload, int32_t payloadLength) override EXCLUDES(this);
  // Where clients hand their frames: the configured sink, or this fan-out.
  CFrameSink* Sink() { return sink != nullptr ? sink : this; }
  // Why a client is removed, as the event log tells it.
  enum class Removal {
    kSendFailed,
    kTooSlow,
    kOverLimit,
    kTotalOverLimit,
    kNoMemory,
    kReceiveStalled,
    kReceivingOverTotal,
    kHalfClosedTimeout,
    kSlotNeeded,
    kDescriptorNeeded,
    // The client has told why itself (its connection was reset or failed).
    kConnectionEnded,
    kShutdown,
  };
  // Ends the client's connection and drops its pending output; called with
  // the lock held. Its thread is never waited for here: it is reclaimed once
  // it has ended. Does not touch the registry.
  void RemoveClient(CClient* client, Removal why = Removal::kSendFailed) REQUIRES(this);
  // Removes the client, as a failed send would, if it is still registered
  // under this serial; takes the lock. For the writer and a client's own
  // thread: `client` is only looked at once found in the registry.
  void RemoveIfRegistered(const CClient* client, uint64_t serial, Removal why) EXCLUDES(this);
  // From the client's own thread once its reading has ended: tells why, and
  // removes it for `removal`, if any. Without one, a client whose peer ended
  // its sending side stays registered and is still sent frames, but holds no
  // slot and is the first to go when a slot or a descriptor is needed.
  // Takes the lock.
  void ReadingEnded(CClient* client, std::optional<Removal> removal) EXCLUDES(this);
  // Lets go of the clients half closed for longer than the timeout that have
  // nothing pending; takes the lock only when there are any. For the writer.
  void ExpireHalfClosed(uint64_t now) EXCLUDES(this);
  // From the client's own thread: its receive buffers are to hold `bytes`,
  // told before they grow and after they shrink. Past the receiving total,
  // the clients holding the most are cut off, and a growth waits (a while at
  // most) until what they held is freed, so that the buffers never hold
  // much more than the total; a growth that is not `needed` (for speed
  // only) is refused past the total instead. False when the buffers must
  // not grow: refused, or the client itself cut off.
  bool AccountReceiving(CClient* client, size_t bytes, bool needed = true) EXCLUDES(this);
  // Enforces the pending total after the writer counted what the sockets hold.
  void CheckPendingTotal() EXCLUDES(this);
  // Registers the clients that have arrived, if any; takes the lock then.
  // For the writer's tick, so that a quiet relay takes them in too.
  void Admit() EXCLUDES(this);
  // Destroys removed clients whose threads have ended; for the writer's tick.
  void Reap() EXCLUDES(this);
  // Takes the lock and registers whoever has arrived; Leave releases it and
  // then tells the events gathered meanwhile.
  void Enter() ACQUIRE();
  void Leave() RELEASE();
  // Closes the listener, removes every client, and returns once every
  // client's thread has ended and been reclaimed. Later connections are refused.
  void Shutdown() EXCLUDES(this);

  // The port the listener is bound to (the chosen one when `port` was 0); 0 if none.
  uint16_t BoundPort() const;
  // The same for the TLS listener, and for the WebSocket one.
  uint16_t TlsBoundPort() const;
  uint16_t WebSocketBoundPort() const;
  // Empty once listening; else why not, in one line ("cannot listen on
  // 0.0.0.0:1958: Address already in use").
  const std::string& SetUpError() const { return setUpError; }
  size_t RegisteredCount() EXCLUDES(this);
  // Pending output summed over every client.
  size_t PendingTotal() const { return pendingTotal.load(std::memory_order_relaxed); }
  // Receive buffers summed over every client still counted.
  size_t ReceivingTotal();
  // Copies the counters, and each client's with `withClients`, holding the
  // lock for the copy alone.
  GatewaySnapshot Snapshot(bool withClients) EXCLUDES(this);

 private:
  // Adds a client's counters to those of the clients gone, and deletes it; lock held.
  void Destroy(CClient* client) REQUIRES(this);
  // Counts a refusal made off the lock.
  void CountRefusal(Refusal why) {
    refusedOffLock[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  // Destroys removed clients whose threads have ended; lock held.
  void ReapRetired() REQUIRES(this);
  // The same, at most once in a short while.
  void ReapRetiredNowAndThen() REQUIRES(this);
  // A removed client that cannot be destroyed yet.
  bool StillInUse(CClient* client);
  // Queues what the lagging recipients still need of this relay; lock held.
  void QueueForLagging(const platform::Slice* parts, size_t partCount) REQUIRES(this);
  // Past the total, removes stalled clients, those holding the most first,
  // until the total is back under half of it; lock held.
  void EnforceTotalLimit() REQUIRES(this);
  // Removes the oldest half-closed client; false when there is none. Lock held.
  bool LetHalfClosedGo(Removal why) REQUIRES(this);
  // Readies a new client's socket.
  void Prepare(CClient* client);
  // The listeners in use.
  std::vector<CListener*> Listeners();
  // Takes in what clients' threads handed in, in its order; lock held.
  void TakeHandIns() REQUIRES(this) EXCLUDES(handInMutex);
  // Registers or refuses one arrived client; lock held.
  void AdmitArrival(CClient* client) REQUIRES(this);
  // What ReadingEnded does, lock held.
  void EndReading(CClient* client, std::optional<Removal> removal) REQUIRES(this);
  // Lock held.
  void MarkHalfClosed(CClient* client) REQUIRES(this);
  void EraseAndRemove(CClient* client, Removal why) REQUIRES(this);
  // The same for each of several registered clients, in one pass.
  void EraseAndRemoveAll(const std::vector<CClient*>& removed, Removal why) REQUIRES(this);
  void Log(LogLevel level, const std::string& line, std::string_view kind = {});
  // Set-up failed at a step with this code: reported as the console has
  // always done, unless the owner asked to be left to tell it.
  void SetUpFailed(int code, const std::string& error);

  struct Lagging {
    CClient* client;
    size_t offset;  // bytes of this relay the socket has already taken
  };

  GatewayConfig* config;
  std::vector<CClient*> clients GUARDED_BY(this);
  // Removed clients whose threads may still run.
  std::vector<CClient*> retired GUARDED_BY(this);
  bool shutDown GUARDED_BY(this) = false;
  std::string setUpError;
  // The limits SetLimits may change: set under the lock, read with or without it.
  std::atomic<uint32_t> sendDeadline;
  std::atomic<size_t> clientPendingLimit;
  std::atomic<size_t> totalPendingLimit;
  std::atomic<uint32_t> maxClients;
  // While over the total with nobody to cut, the next look; lock held.
  uint64_t nextTotalCheck GUARDED_BY(this) = 0;
  uint64_t nextReap GUARDED_BY(this) = 0;
  // Each accepted socket's send buffer; negative: the system's.
  int32_t sendBuffer;
  // How long a client's output must have taken nothing to be cut for the total.
  std::atomic<uint64_t> stalledForTotal;
  // What clients' threads hand in without waiting for the lock, in order:
  // an arrival to register, or the end of a reading. Guarded by
  // handInMutex, which is taken after the gateway lock, never before it.
  struct HandIn {
    CClient* client;
    bool ended;
    std::optional<Removal> removal;
  };
  platform::Mutex handInMutex;
  std::vector<HandIn> handIns GUARDED_BY(handInMutex);
  std::atomic<bool> handedIn{false};
  // Queues `handIn` (counting an arrival off `unarrived`) and takes it in at
  // once if the lock is free; the lock is never waited for.
  void HandInAndTry(const HandIn& handIn, bool arrival) EXCLUDES(this, handInMutex);
  // Accepted and not yet handed in by their threads.
  std::atomic<size_t> unarrived{0};
  // Set by Shutdown before it waits for `unarrived`.
  std::atomic<bool> closing{false};
  // Lock held: scratch for TakeHandIns, and the events to tell at Leave.
  std::vector<HandIn> handedInNow GUARDED_BY(this);
  struct Told {
    LogLevel level;
    std::string line;
    std::string kind;
  };
  std::vector<Told> told GUARDED_BY(this);
  uint64_t nextSerial GUARDED_BY(this) = 1;
  // Counters; lock held, but the refusals that listeners' threads make
  // (rare: no memory, no thread).
  uint64_t takenIn GUARDED_BY(this) = 0;
  std::array<uint64_t, kRefusalCount> refused GUARDED_BY(this){};
  std::array<std::atomic<uint64_t>, kRefusalCount> refusedOffLock{};
  std::array<uint64_t, kRemovalCount> removedFor GUARDED_BY(this){};
  // The counters of clients destroyed.
  uint64_t goneFramesIn GUARDED_BY(this) = 0;
  uint64_t goneBytesIn GUARDED_BY(this) = 0;
  uint64_t goneFramesOut GUARDED_BY(this) = 0;
  uint64_t goneBytesOut GUARDED_BY(this) = 0;
  std::atomic<size_t> pendingTotal{0};
  // Half-closed clients, oldest first; lock held. The count is read without it.
  std::deque<CClient*> halfClosed GUARDED_BY(this);
  std::atomic<size_t> halfClosedCount{0};
  std::atomic<uint64_t> halfClosedTimeout;  // nanoseconds; 0: none
  // Receive accounting has a lock of its own, taken after the gateway's:
  // a client's thread accounts without waiting for any relay.
  // What all clients' receive buffers hold, those cut off included until
  // their threads have freed them; and those cut off's part of it.
  std::mutex receivingMutex;
  std::condition_variable receivingFreed;
  size_t receivingTotal = 0;
  size_t receivingCut = 0;
  // All that those cut off have freed so far.
  size_t receivingCutFreed = 0;
  std::atomic<size_t> receivingLimit;
  // Shares large fan-outs among a few threads; null when it cannot be made.
  std::unique_ptr<CFanOut> fanOut;
  // Sends pending output; null when it cannot be made.
  std::unique_ptr<COutputWriter> writer;
  // Scratch for Relay, kept to spare an allocation per relay; lock held.
  std::vector<CClient*> recipients GUARDED_BY(this);
  std::vector<platform::Socket> recipientSockets GUARDED_BY(this);
  std::vector<long> taken GUARDED_BY(this);
  std::vector<Lagging> lagging GUARDED_BY(this);
  struct Failed {
    CClient* client;
    Removal why;
  };
  std::vector<Failed> failed GUARDED_BY(this);
  uint32_t handshakeTimeout;
  // Null: nothing is told.
  CEventLog* const log;
  // Null: this fan-out.
  CFrameSink* const sink;
  // Who may connect; read by the listeners, replaced by a reload.
  relay::AllowListHolder allow;
  // The TLS material for new connections.
  platform::Mutex tlsMutex;
  std::shared_ptr<const platform::TlsServerContext> tls GUARDED_BY(tlsMutex);
  // Clients whose transport is being opened on their own threads: a
  // shutdown wakes them.
  std::unordered_set<CClient*> opening GUARDED_BY(handInMutex);
  // Write what TLS clients are pending, sealing it outside the lock, each
  // client on one of them; none without TLS.
  std::vector<std::unique_ptr<COutputWriter>> sealers;
  bool toldSealing GUARDED_BY(this) = false;
  std::shared_ptr<const relay::WebSocketOptions> websocket;
  // Last: they hand connections in as soon as their threads start.
  CListener listener;
  std::unique_ptr<CListener> tlsListener;
  std::unique_ptr<CListener> websocketListener;
};
