// The node's consuming: the stream in its order, from the node's start or
// after the last sequence relayed, fanned out through the gateway; a stream
// made anew from its start.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "cluster/state.h"
#include "protocol/frame.h"
#include "relay/gateway.h"

using namespace cluster_internal;
using platform::Status;

Status CClusterNode::State::Subscribe(uint64_t fromSequence) {
  // An ephemeral consumer of our own rather than the library's ordered one,
  // which stays silent when it cannot be made again while the cluster
  // elects a new metadata leader: this one is made again here, after the
  // last message relayed, until that succeeds.
  jsSubOptions subOptions;
  jsSubOptions_Init(&subOptions);
  subOptions.Stream = settings.name.c_str();
  if (fromSequence > 1) {
    subOptions.Config.DeliverPolicy = js_DeliverByStartSequence;
    subOptions.Config.OptStartSeq = fromSequence;
  } else {
    // All the stream holds, though only what comes after the node's start
    // is relayed: the rest brings the node's ordering rule to where every
    // other node's stands, so that a republish open when it started is put
    // back in its place here as it is there.
    subOptions.Config.DeliverPolicy = js_DeliverAll;
  }
  subOptions.Config.AckPolicy = js_AckNone;
  subOptions.Config.FlowControl = true;
  subOptions.Config.Heartbeat = kConsumerHeartbeatNanoseconds;
  subOptions.Config.InactiveThreshold = kConsumerInactiveNanoseconds;
  subOptions.Config.MemoryStorage = true;
  subOptions.Config.Replicas = 1;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status =
      js_SubscribeSync(&subscription, js, subject.c_str(), nullptr, &subOptions, &code);
  if (status == NATS_OK) {
    status = natsSubscription_SetPendingLimits(subscription, 65536, 256 << 20);
  }
  if (status != NATS_OK) {
    if (subscription != nullptr) natsSubscription_Destroy(subscription);
    subscription = nullptr;
    return Status::Error("cannot read the stream " + settings.name + ": " + Reason(status));
  }
  freshSubscription = true;
  // At least its first message is checked against the leader.
  if (checkUntil == 0) checkUntil = 1;
  reconnectionsSeen = Reconnections();
  return Status();
}

uint64_t CClusterNode::State::Reconnections() {
  if (statistics == nullptr && natsStatistics_Create(&statistics) != NATS_OK) return 0;
  uint64_t reconnections = 0;
  if (natsConnection_GetStats(connection, statistics) != NATS_OK ||
      natsStatistics_GetCounts(statistics, nullptr, nullptr, nullptr, nullptr, &reconnections) !=
          NATS_OK) {
    return reconnectionsSeen;
  }
  return reconnections;
}

CClusterNode::State::Got CClusterNode::State::GetFromLeader(uint64_t sequence, Message* message) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kConsumerAskMilliseconds;
  natsMsg* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetMsg(&raw, js, settings.name.c_str(), sequence, &options, &code);
  if (status == NATS_OK) {
    message->reset(raw);
    return Got::kMessage;
  }
  return status == NATS_NOT_FOUND || code == JSNoMessageFoundErr ? Got::kNone : Got::kUnanswered;
}

bool CClusterNode::State::StampAt(uint64_t sequence, int64_t* stamp) {
  Message message;
  const Got got = GetFromLeader(sequence, &message);
  *stamp = got == Got::kMessage ? natsMsg_GetTime(message.get()) : 0;
  return got != Got::kUnanswered;
}

CClusterNode::State::Followed CClusterNode::State::FollowStream(uint64_t* firstSequence,
                                                                uint64_t* lastSequenceNow) {
  jsStreamInfo* info = nullptr;
  // Short, so that a cluster that has just come back is asked again soon.
  if (Status found = FindOrMakeStream(kConsumerAskMilliseconds, &info); !found) {
    if (!toldUnanswered) Log("cluster: " + found.text() + "; trying again");
    toldUnanswered = true;
    return Followed::kUnanswered;
  }
  toldUnanswered = false;
  const jsStreamState& now = info->State;
  if (firstSequence != nullptr) *firstSequence = now.FirstSeq;
  if (lastSequenceNow != nullptr) *lastSequenceNow = now.LastSeq;
  // Every node has the same cause to start over, from the stream alone and
  // what it had relayed of it.
  std::string anew;
  if (info->Created != streamCreated && lastSequence == 0) {
    // Nothing read yet of the one known (a stream just being made may
    // answer with another making first): the one there now is taken.
    streamCreated = info->Created;
    jsStreamInfo_Destroy(info);
    verifiedSequence = 0;
    verifiedTime = 0;
    return Followed::kMoved;
  }
  if (info->Created != streamCreated) {
    anew = "it was made at another time";
  } else if (now.Msgs > 0 && now.FirstSeq <= lastSequence &&
             now.FirstTime > lastTime + kStartedOverNanoseconds) {
    // A NATS cluster that restarted keeps the stream's name and making,
    // not a memory stream's messages, and numbers the new ones from 1.
    anew = "its sequence " + std::to_string(now.FirstSeq) + " is stamped after sequence " +
           std::to_string(lastSequence) + ", the last relayed here";
  } else if (now.Msgs == 0 && now.LastSeq < lastSequence) {
    anew = "it is empty, numbered up to " + std::to_string(now.LastSeq) + ", behind the " +
           std::to_string(lastSequence) + " relayed here";
  }
  // The message at the last sequence relayed is another one than was
  // relayed: its servers lost the stream's last messages, and new ones
  // took their numbers. Those kept are stamped no later than it was.
  bool renumbered = false;
  uint64_t kept = 0;
  int64_t keptStamp = 0;
  if (anew.empty() && lastSequence != 0 && now.FirstSeq <= lastSequence &&
      now.LastSeq >= lastSequence) {
    int64_t stamp = 0;
    bool answered = StampAt(lastSequence, &stamp);
    // None there: aged out meanwhile, for a renumbered stream holds one.
    renumbered = answered && stamp != 0 && stamp != lastTime;
    uint64_t high = lastSequence;
    kept = now.FirstSeq - 1;
    while (answered && renumbered && high - kept > 1) {
      uint64_t middle = kept + (high - kept) / 2;
      answered = StampAt(middle, &stamp);
      if (stamp != 0 && stamp <= lastTime) {
        kept = middle;
        keptStamp = stamp;
      } else {
        high = middle;
      }
    }
    if (!answered) {
      jsStreamInfo_Destroy(info);
      return Followed::kUnanswered;
    }
  }
  Followed followed = Followed::kSame;
  if (!anew.empty()) {
    Log("cluster: the stream " + settings.name + " was made anew (" + anew +
        "); relaying it from its start");
    // Every node reads the new stream from its start with the rule started
    // over, so every node's rule stands where every other's does.
    sequencer = cluster::Sequencer<Message>(kGiveUpGapSeconds * kNanosecondsPerSecond);
    lastSequence = 0;
    lastTime = 0;
    sequenceAsked = UINT64_MAX;
    followed = Followed::kMoved;
  } else if (renumbered) {
    Log("cluster: the stream " + settings.name + " lost its messages after sequence " +
        std::to_string(kept) + " of the " + std::to_string(lastSequence) +
        " relayed here, and new ones took their numbers; reading on after it");
    lastSequence = kept;
    lastTime = keptStamp;
    sequenceAsked = UINT64_MAX;
    followed = Followed::kMoved;
  } else if (now.LastSeq < lastSequence) {
    // Its first messages still there, it lost its last ones (all its NATS
    // servers killed before writing them out): new ones take their numbers.
    Log("cluster: the stream " + settings.name + " lost its messages after sequence " +
        std::to_string(now.LastSeq) + " of the " + std::to_string(lastSequence) +
        " relayed here; reading on after it");
    lastSequence = now.LastSeq;
    lastTime = now.LastTime;
    sequenceAsked = UINT64_MAX;
    followed = Followed::kMoved;
  }
  // What agreed with the leader stands no further than where reading goes on.
  if (followed == Followed::kMoved) {
    verifiedSequence = lastSequence;
    verifiedTime = lastTime;
  }
  streamCreated = info->Created;
  jsStreamInfo_Destroy(info);
  return followed;
}

void CClusterNode::State::DropSubscription() {
  reading.store(false, std::memory_order_relaxed);
  if (subscription == nullptr) return;
  natsSubscription_Unsubscribe(subscription);
  natsSubscription_Destroy(subscription);
  subscription = nullptr;
}

void CClusterNode::State::Resubscribe(const std::string& why) {
  if (!why.empty()) {
    Log("cluster: reading the stream again after sequence " + std::to_string(lastSequence) + " (" +
        why + ")");
  }
  DropSubscription();
  // Where the last sequence relayed stands in the stream as it is now.
  while (!stopConsuming.load() &&
         (FollowStream() == Followed::kUnanswered || !Subscribe(lastSequence + 1))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  Suspect();
}

void CClusterNode::State::Suspect() {
  checkUntil = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
}

void CClusterNode::State::ConsumeLoop() {
  auto lastHeard = std::chrono::steady_clock::now();
  while (!stopConsuming.load() && subscription != nullptr) {
    reading.store(true, std::memory_order_relaxed);
    relayedSequence.store(lastSequence, std::memory_order_relaxed);
    heldCount.store(sequencer.HeldCount(), std::memory_order_relaxed);
    if (reconnected.exchange(false)) {
      // Nothing more is read from a consumer that may be on a stream made
      // anew until the stream has been looked at.
      Followed followed = FollowStream();
      while (followed == Followed::kUnanswered && !stopConsuming.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        followed = FollowStream();
      }
      // FollowStream has told where reading goes on.
      if (followed == Followed::kMoved) Resubscribe("");
      Suspect();
      lastHeard = std::chrono::steady_clock::now();
      continue;
    }
    natsMsg* message = nullptr;
    natsStatus status = natsSubscription_NextMsg(&message, subscription, 100);
    if (status == NATS_OK) {
      lastHeard = std::chrono::steady_clock::now();
      if (const uint64_t reconnections = Reconnections(); reconnections != reconnectionsSeen) {
        reconnectionsSeen = reconnections;
        Suspect();
      }
      Consume(message);
    } else if (status != NATS_TIMEOUT) {
      // A sequence mismatch, messages dropped for a slow read, a consumer gone.
      Resubscribe(Reason(status));
    } else if (std::chrono::steady_clock::now() - lastHeard > kConsumerQuiet) {
      // The library does not tell of missed heartbeats: a quiet consumer is
      // asked after, and one whose server went away is made anew.
      lastHeard = std::chrono::steady_clock::now();
      if (!ConsumerAlive()) Resubscribe("its consumer does not answer");
    }
    CheckAgainstLeader();
  }
}

CClusterNode::State::Agreement CClusterNode::State::LeaderAgrees(uint64_t sequence, int64_t time) {
  int64_t stamp = 0;
  if (!StampAt(sequence, &stamp)) return Agreement::kUnanswered;
  // None there: the leader's stream ends before it, or it aged out.
  return stamp == time ? Agreement::kAgrees : Agreement::kDiffers;
}

void CClusterNode::State::CheckAgainstLeader() {
  auto now = std::chrono::steady_clock::now();
  if (now < nextCheck || lastSequence == verifiedSequence || subscription == nullptr) return;
  nextCheck = now + kLeaderCheckEvery;
  switch (LeaderAgrees(lastSequence, lastTime)) {
    case Agreement::kAgrees:
      verifiedSequence = lastSequence;
      verifiedTime = lastTime;
      return;
    case Agreement::kUnanswered:
      return;
    case Agreement::kDiffers:
      break;
  }
  const uint64_t differing = lastSequence;
  // What was relayed since the last agreement is read again from the
  // leader; the ordering rule drops what already went out.
  lastSequence = verifiedSequence;
  lastTime = verifiedTime;
  ReadFromLeader(differing);
}

void CClusterNode::State::ReadFromLeader(uint64_t differing) {
  if (!toldDiverged) {
    Log("cluster: the NATS server this node reads the stream " + settings.name +
        " from holds another copy of it than its leader (its message " + std::to_string(differing) +
        " is another than the leader's); reading on from the leader");
  }
  toldDiverged = true;
  DropSubscription();
  const uint64_t start = lastSequence;
  while (!stopConsuming.load()) {
    // As after a reconnection: the stream may have been made anew meanwhile.
    uint64_t first = 0;
    uint64_t last = 0;
    if (FollowStream(&first, &last) == Followed::kUnanswered) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    if (lastSequence >= last) break;
    for (uint64_t sequence = std::max(lastSequence + 1, first);
         sequence <= last && !stopConsuming.load(); ++sequence) {
      Message message;
      const Got got = GetFromLeader(sequence, &message);
      if (got == Got::kMessage) {
        const int64_t time = natsMsg_GetTime(message.get());
        Take(std::move(message), sequence, time);
        verifiedSequence = sequence;
        verifiedTime = time;
      } else if (got == Got::kNone) {
        // Removed meanwhile.
        lastSequence = sequence;
      } else {
        // No answer: the stream is asked after again.
        break;
      }
    }
  }
  // Nothing new: the leader's stream ends before this copy's; a new
  // consumer is not asked for at once.
  if (lastSequence == start && !stopConsuming.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  while (!stopConsuming.load() && !Subscribe(lastSequence + 1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  Suspect();
}

CClusterNode::Snapshot CClusterNode::Look() {
  Snapshot snapshot;
  snapshot.connected = natsConnection_Status(state->connection) == NATS_CONN_STATUS_CONNECTED;
  snapshot.reading = state->reading.load(std::memory_order_relaxed);
  snapshot.failing = state->failing.load();
  {
    std::lock_guard lock(state->publishMutex);
    snapshot.published = state->counter;
  }
  {
    std::lock_guard lock(state->windowMutex);
    snapshot.inFlight = state->inFlight;
  }
  {
    std::lock_guard lock(state->retryMutex);
    snapshot.republished = state->republished;
  }
  snapshot.lastSequence = state->relayedSequence.load(std::memory_order_relaxed);
  snapshot.held = state->heldCount.load(std::memory_order_relaxed);
  return snapshot;
}

bool CClusterNode::State::ConsumerAlive() {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kConsumerAskMilliseconds;
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (natsSubscription_GetConsumerInfo(&info, subscription, &options, &code) != NATS_OK) {
    return false;
  }
  // Messages waiting that it does not deliver: it is stuck.
  bool stuck = info->NumPending > 0 && info->Delivered.Stream <= lastSequence &&
               lastSequence == sequenceAsked;
  sequenceAsked = info->NumPending > 0 ? lastSequence : UINT64_MAX;
  jsConsumerInfo_Destroy(info);
  return !stuck;
}

void CClusterNode::State::Consume(natsMsg* raw) {
  Message message(raw);
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, raw) != NATS_OK) return;
  uint64_t sequence = meta->Sequence.Stream;
  int64_t time = meta->Timestamp;
  jsMsgMetaData_Destroy(meta);
  if (sequence <= lastSequence) return;
  // The first message of a consumer may be later than asked for, when the
  // stream no longer holds those; after that, a skipped one was lost on the way.
  if (sequence != lastSequence + 1 && lastSequence != 0 && !freshSubscription) {
    Resubscribe("sequence " + std::to_string(lastSequence + 1) + " skipped");
    return;
  }
  freshSubscription = false;
  if (checkUntil != 0) {
    switch (LeaderAgrees(sequence, time)) {
      case Agreement::kAgrees:
        if (time >= checkUntil) {
          // On a copy that agrees again: a later parting is told anew.
          checkUntil = 0;
          toldDiverged = false;
        }
        verifiedSequence = sequence;
        verifiedTime = time;
        break;
      case Agreement::kDiffers:
        ReadFromLeader(sequence);
        return;
      case Agreement::kUnanswered:
        Resubscribe("the stream's leader does not answer");
        return;
    }
  }
  Take(std::move(message), sequence, time);
}

void CClusterNode::State::Take(Message message, uint64_t sequence, int64_t time) {
  natsMsg* raw = message.get();
  lastSequence = sequence;
  lastTime = time;
  auto data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(raw));
  auto size = static_cast<size_t>(natsMsg_GetDataLength(raw));
  if (size == 0 || !WholeOutboundFrames(data, size)) {
    if (!toldForeign) Log("cluster: a message on " + subject + " is no frames; dropped");
    toldForeign = true;
    return;
  }
  // What a message stored before the node started lets out stays unrelayed.
  const bool live = time >= startTime;
  auto deliver = [this, live](Message&& out) {
    if (!live) return;
    gateway->Relay(nullptr, reinterpret_cast<const uint8_t*>(natsMsg_GetData(out.get())),
                   natsMsg_GetDataLength(out.get()), nullptr, 0);
  };
  const char* id = nullptr;
  std::string publisher;
  uint64_t counter = 0;
  if (natsMsgHeader_Get(raw, kMsgIdHeader, &id) != NATS_OK ||
      !ParseMessageId(id, &publisher, &counter)) {
    deliver(std::move(message));
    return;
  }
  sequencer.Offer(publisher, counter, time, std::move(message), deliver);
}
