#pragma once

// What the cluster node's files share: its settings, the libnats handles and
// its publishing and consuming state. Not for use outside cluster/.

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/node.h"
#include "cluster/sequencer.h"
#include "platform/status.h"
#include "relay/event_log.h"

namespace cluster_internal {

inline constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Frames are relayed, not kept: a minute is room enough for a reader that
// falls behind for a moment, and bounds what the stream holds.
inline constexpr int64_t kRetentionSeconds = 60;
inline constexpr int64_t kRetainedBytes = int64_t{512} << 20;
// Republishes land within this window of the first try, so the stream
// itself drops the copies of those that had been stored.
inline constexpr int64_t kDuplicateWindowSeconds = 30;
inline constexpr int64_t kReplicas = 3;
// A closed connection's last word from the library is waited for this long at most.
inline constexpr std::chrono::seconds kClosedWait{5};
// A gap in one publisher's numbering older than this, by the stream's own
// stamps, will never be filled: its publisher is gone.
inline constexpr int64_t kGiveUpGapSeconds = 45;
// Messages, and bytes, published and not yet acknowledged.
inline constexpr size_t kMostInFlight = 128;
inline constexpr size_t kMostInFlightBytes = size_t{16} << 20;
// An acknowledgement later than this counts as lost: the message goes again.
inline constexpr int64_t kAckWaitMilliseconds = 3000;
// Room for the message id header on top of the payload.
inline constexpr int64_t kHeaderAllowance = 128;
// How often waiting threads look at whether the node is leaving.
inline constexpr auto kWaitSlice = std::chrono::milliseconds(50);
inline constexpr int64_t kConsumerHeartbeatNanoseconds = kNanosecondsPerSecond;
// A consumer that has delivered nothing for this long is asked whether it
// is still there, and given this long to answer.
inline constexpr auto kConsumerQuiet = std::chrono::milliseconds(2000);
inline constexpr int64_t kConsumerAskMilliseconds = 1000;
// A consumer left behind by a reader that went away is deleted after this.
inline constexpr int64_t kConsumerInactiveNanoseconds = 10 * kNanosecondsPerSecond;
inline constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
// A stream's first message stamped this much after the last one relayed,
// yet numbered at or below it, shows its numbering started over; more than
// the clocks of its servers stray apart, less than a restart of them takes.
inline constexpr int64_t kStartedOverNanoseconds = kNanosecondsPerSecond;
// How often the last message relayed is checked against the stream leader.
inline constexpr auto kLeaderCheckEvery = std::chrono::seconds(1);

// Shared by the node's files: what a libnats status means, in words for the
// node's own lines, with the server's reason when it gave one (`told`, or the
// library's last error on this thread), never the library's insides; a fresh
// node id, our message ids, and the check that a message holds whole
// outbound frames.
std::string Reason(natsStatus status, const char* told = nullptr);
std::string NewNodeId();
// "<node>-<counter>"; false when the id is not one of ours.
bool ParseMessageId(const char* id, std::string* publisher, uint64_t* counter);
// The counter in a message's id header; 0 without one of ours.
uint64_t CounterOf(natsMsg* message);
// True when the bytes are whole outbound frames and nothing else.
bool WholeOutboundFrames(const uint8_t* data, size_t size);

struct MessageDeleter {
  void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};
using Message = std::unique_ptr<natsMsg, MessageDeleter>;

}  // namespace cluster_internal

struct CClusterNode::State {
  ClusterSettings settings;
  std::string subject;
  std::string nodeId = cluster_internal::NewNodeId();
  int64_t startTime = 0;
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;

  // Set as the node leaves: first the fan-out stops, then senders go free.
  std::atomic<bool> stopConsuming{false};
  std::atomic<bool> leaving{false};
  // The library tells of a connection's end on a thread of its own, after
  // whatever it told before; the state outlives that telling.
  std::mutex closedMutex;
  std::condition_variable closedTold;
  bool closed = false;

  // Publishing. Numbers are handed out and messages published under one
  // lock, so the library sends them in their numbers' order.
  std::mutex publishMutex;
  uint64_t counter = 0;
  std::mutex windowMutex;
  std::condition_variable windowFreed;
  size_t inFlight = 0;
  size_t inFlightBytes = 0;
  // Failed messages waiting to go again, and the thread that sends them.
  std::mutex retryMutex;
  std::condition_variable retryWaiting;
  std::vector<natsMsg*> retries;
  std::thread retrier;
  // An outage of publishing lasts from a failure until every message that
  // failed, or was held back behind one, is stored; `unstored` holds their
  // counters. Meanwhile new messages wait behind the failed ones, and until
  // one is stored the earliest goes alone, so that a publisher's messages
  // reach a stream made anew in their numbers' order. Under retryMutex;
  // `failing` is !unstored.empty(), read without it.
  std::set<uint64_t> unstored;
  size_t outageMessages = 0;
  std::chrono::steady_clock::time_point outageStart;
  bool storedSinceFailure = true;
  // The earliest, while it is out alone; 0 when none is.
  uint64_t probe = 0;
  std::atomic<bool> failing{false};

  // Consuming.
  CGateway* gateway = nullptr;
  std::thread consumer;
  // The stream as the reader knows it: when it was made, and the stream's
  // stamp on the last message relayed. Set by Join, then the consumer's.
  int64_t streamCreated = 0;
  uint64_t lastSequence = 0;
  int64_t lastTime = 0;
  // The NATS server the node is on, as told in its log; set by Connect, then
  // by the library's callbacks.
  std::mutex serverMutex;
  std::string server;
  // Set on every reconnection: the stream is looked at before reading on,
  // for all the NATS servers may have restarted meanwhile.
  std::atomic<bool> reconnected{false};
  bool toldUnanswered = false;
  bool freshSubscription = false;
  // Where the consumer stood when last asked with messages waiting.
  uint64_t sequenceAsked = UINT64_MAX;
  // A consumer reads the stream from the NATS server it is placed on, whose
  // copy can differ from the stream leader's after all the servers restart
  // at once, from some message on that was stored before they did. So every
  // message is checked against the leader until one stamped at or after
  // `checkUntil` agrees (0: none is): the first of each subscription (1),
  // and after a reconnection or a new subscription on the way, all those
  // stored before it (the wall clock then); and the last one relayed is
  // once a while. `verifiedSequence` (stamped `verifiedTime`) is the last
  // found to agree.
  int64_t checkUntil = 0;
  void Suspect();
  uint64_t verifiedSequence = 0;
  int64_t verifiedTime = 0;
  std::chrono::steady_clock::time_point nextCheck;
  bool toldDiverged = false;
  // The library tells of a reconnection on a thread of its own, at times
  // after the first messages of the new connection: the consumer counts
  // reconnections itself, to check those messages too.
  natsStatistics* statistics = nullptr;
  uint64_t reconnectionsSeen = 0;
  uint64_t Reconnections();
  cluster::Sequencer<cluster_internal::Message> sequencer{cluster_internal::kGiveUpGapSeconds *
                                                          cluster_internal::kNanosecondsPerSecond};
  bool toldForeign = false;
  // The consumer's own counts, copied for a look from another thread.
  std::atomic<bool> reading{false};
  std::atomic<uint64_t> relayedSequence{0};
  std::atomic<uint64_t> heldCount{0};
  // Messages sent again; under retryMutex.
  uint64_t republished = 0;

  void Log(const std::string& line) {
    if (settings.log != nullptr) settings.log->Write(line);
  }

  // Also when the node could not join: whatever was made is let go. The
  // library's callbacks use this state, so its members live until the
  // library has closed and every callback has returned. Messages go back
  // before it closes: destroying one after that crashes.
  ~State() {
    // Closing is no disconnection to tell of.
    leaving.store(true);
    if (subscription != nullptr) natsSubscription_Destroy(subscription);
    if (connection != nullptr) {
      natsConnection_Close(connection);
      std::unique_lock lock(closedMutex);
      closedTold.wait_for(lock, cluster_internal::kClosedWait, [this] { return closed; });
    }
    if (js != nullptr) jsCtx_Destroy(js);
    if (statistics != nullptr) natsStatistics_Destroy(statistics);
    if (connection != nullptr) natsConnection_Destroy(connection);
    {
      // Leaving, no callback holds a message back any more.
      std::lock_guard lock(retryMutex);
      for (natsMsg* message : retries) natsMsg_Destroy(message);
      retries.clear();
    }
    sequencer = cluster::Sequencer<cluster_internal::Message>(0);
    // The NATS library's own state stays until the process ends: torn down
    // here, its TLS part is freed again by OpenSSL's exit handler once
    // another library (the HTTP server's) has started OpenSSL first. Its
    // thread may free the connection's TLS context after this returns,
    // which is why the program keeps OpenSSL's state to the end
    // (platform::KeepTlsLibraryToTheEnd).
    if (options != nullptr) natsOptions_Destroy(options);
  }

  platform::Status Connect();
  // The stream's information, the stream made first when there is none; the
  // caller destroys it. On failure one line saying why. `waitMilliseconds`
  // bounds the look, 0 the library's own.
  platform::Status FindOrMakeStream(int64_t waitMilliseconds, jsStreamInfo** info);
  platform::Status BindStream();
  enum class Followed { kUnanswered, kSame, kMoved };
  // Looks at the stream again. kMoved: it was made anew, or lost messages
  // that were relayed, and lastSequence (and the ordering rule, for a new
  // stream) now stand where reading must go on. Tells the stream's first and
  // last sequence when asked, unless kUnanswered. Consumer's thread only.
  Followed FollowStream(uint64_t* firstSequence = nullptr, uint64_t* lastSequenceNow = nullptr);
  enum class Got { kMessage, kNone, kUnanswered };
  // The stream leader's message `sequence`, in `message` when there is one.
  Got GetFromLeader(uint64_t sequence, cluster_internal::Message* message);
  // The stream's stamp on its message `sequence`, 0 when it holds none;
  // false when it does not answer.
  bool StampAt(uint64_t sequence, int64_t* stamp);
  platform::Status Subscribe(uint64_t fromSequence);
  // Told in the log, unless `why` is empty.
  void Resubscribe(const std::string& why);
  // Unsubscribes, if subscribed; the consumer is not reading meanwhile.
  void DropSubscription();
  bool ConsumerAlive();
  enum class Agreement { kAgrees, kDiffers, kUnanswered };
  // Whether the leader's message `sequence` is the one stamped `time`.
  Agreement LeaderAgrees(uint64_t sequence, int64_t time);
  // Reads on after lastSequence from the stream leader itself, message by
  // message, to the stream's end, then subscribes again; the copy's message
  // `differing`, found to differ, is told once.
  void ReadFromLeader(uint64_t differing);
  // Checks the last message relayed against the leader when it is time to.
  void CheckAgainstLeader();
  void Publish(const uint8_t* data, size_t size);
  void Acked(natsMsg* message, jsPubAck* ack, jsPubAckErr* failure);
  // Takes a message that failed (`why`) among the retries, and starts an
  // outage if none is on. One that is to wait behind failed ones (null) is
  // left to the caller, false, when the outage is over.
  bool HoldBack(natsMsg* message, const char* why);
  void Settled(natsMsg* message);
  void RetryLoop();
  void ConsumeLoop();
  void Consume(natsMsg* message);
  // A message at `sequence` of the stream, stamped `time`, in its order.
  void Take(cluster_internal::Message message, uint64_t sequence, int64_t time);

  static void OnAck(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr* failure, void* closure) {
    static_cast<State*>(closure)->Acked(message, ack, failure);
  }
  static void OnClosed(natsConnection*, void* closure) {
    auto* state = static_cast<State*>(closure);
    std::lock_guard lock(state->closedMutex);
    state->closed = true;
    state->closedTold.notify_all();
  }
  static void OnDisconnected(natsConnection*, void* closure) {
    auto* state = static_cast<State*>(closure);
    if (state->leaving.load()) return;
    std::lock_guard lock(state->serverMutex);
    state->Log("cluster: disconnected from the NATS server at " + state->server + "; reconnecting");
  }
  static void OnReconnected(natsConnection* connection, void* closure) {
    auto* state = static_cast<State*>(closure);
    state->reconnected.store(true);
    std::lock_guard lock(state->serverMutex);
    state->server = ConnectedUrl(connection);
    state->Log("cluster: reconnected to the NATS server at " + state->server);
  }
  static std::string ConnectedUrl(natsConnection* connection) {
    char url[256] = "";
    if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK || url[0] == '\0') {
      return "(unknown)";
    }
    return url;
  }
};
