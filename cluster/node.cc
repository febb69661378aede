#include "cluster/node.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "cluster/sequencer.h"
#include "relay/event_log.h"
#include "relay/frame.h"
#include "relay/gateway.h"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Frames are relayed, not kept: a minute is room enough for a reader that
// falls behind for a moment, and bounds what the stream holds.
constexpr int64_t kRetentionSeconds = 60;
constexpr int64_t kRetainedBytes = int64_t{512} << 20;
// Republishes land within this window of the first try, so the stream
// itself drops the copies of those that had been stored.
constexpr int64_t kDuplicateWindowSeconds = 30;
constexpr int64_t kReplicas = 3;
// A gap in one publisher's numbering older than this, by the stream's own
// stamps, will never be filled: its publisher is gone.
constexpr int64_t kGiveUpGapSeconds = 45;
// Messages, and bytes, published and not yet acknowledged.
constexpr size_t kMostInFlight = 128;
constexpr size_t kMostInFlightBytes = size_t{16} << 20;
// An acknowledgement later than this counts as lost: the message goes again.
constexpr int64_t kAckWaitMilliseconds = 3000;
// Room for the message id header on top of the payload.
constexpr int64_t kHeaderAllowance = 128;
// How often waiting threads look at whether the node is leaving.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr int64_t kConsumerHeartbeatNanoseconds = kNanosecondsPerSecond;
// A consumer that has delivered nothing for this long is asked whether it
// is still there, and given this long to answer.
constexpr auto kConsumerQuiet = std::chrono::milliseconds(2000);
constexpr int64_t kConsumerAskMilliseconds = 1000;
// A consumer left behind by a reader that went away is deleted after this.
constexpr int64_t kConsumerInactiveNanoseconds = 10 * kNanosecondsPerSecond;
constexpr const char* kMsgIdHeader = "Nats-Msg-Id";

std::string StatusText(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(status);
  if (last != nullptr && *last != '\0' && text != last) text += " (" + std::string(last) + ")";
  return text;
}

std::string NewNodeId() {
  std::random_device device;
  std::mt19937_64 mix(
      (uint64_t{device()} << 32) ^ device() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  uint64_t value = mix();
  for (int i = 0; i < 16; ++i, value >>= 4) id += kHex[value & 0xF];
  return id;
}

// "<node>-<counter>"; false when the id is not one of ours.
bool ParseMessageId(const char* id, std::string* publisher, uint64_t* counter) {
  const char* dash = std::strrchr(id, '-');
  if (dash == nullptr || dash == id || dash[1] == '\0') return false;
  uint64_t value = 0;
  for (const char* digit = dash + 1; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*digit - '0');
  }
  publisher->assign(id, dash);
  *counter = value;
  return true;
}

// True when the bytes are whole outbound frames and nothing else.
bool WholeOutboundFrames(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    if (size - at < relay::kHeaderSize) return false;
    if (relay::CheckHeader(data + at, relay::kOutboundSignature) != relay::HeaderCheck::kAccepted) {
      return false;
    }
    at += relay::kHeaderSize + relay::HeaderPayloadLength(data + at);
  }
  return at == size;
}

struct MessageDeleter {
  void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};
using Message = std::unique_ptr<natsMsg, MessageDeleter>;

}  // namespace

struct CClusterNode::State {
  ClusterSettings settings;
  std::string subject;
  std::string nodeId = NewNodeId();
  int64_t startTime = 0;
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;

  // Set as the node leaves: first the fan-out stops, then senders go free.
  std::atomic<bool> stopConsuming{false};
  std::atomic<bool> leaving{false};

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
  std::atomic<bool> failing{false};

  // Consuming.
  CGateway* gateway = nullptr;
  std::thread consumer;
  uint64_t lastSequence = 0;
  bool freshSubscription = false;
  // Where the consumer stood when last asked with messages waiting.
  uint64_t sequenceAsked = UINT64_MAX;
  cluster::Sequencer<Message> sequencer{kGiveUpGapSeconds * kNanosecondsPerSecond};
  bool toldForeign = false;

  void Log(const std::string& line) {
    if (settings.log != nullptr) settings.log->Write(line);
  }

  ~State() {
    for (natsMsg* message : retries) natsMsg_Destroy(message);
  }

  bool Connect(std::string* error);
  bool BindStream(std::string* error);
  bool Subscribe(uint64_t fromSequence, std::string* error);
  void Resubscribe(const std::string& why);
  bool ConsumerAlive();
  void Publish(const uint8_t* data, size_t size);
  void Settled(natsMsg* message);
  void RetryLoop();
  void ConsumeLoop();
  void Consume(natsMsg* message);

  static void OnAck(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr* failure, void* closure) {
    auto* state = static_cast<State*>(closure);
    if (ack != nullptr || state->leaving.load()) {
      state->Settled(message);
      natsMsg_Destroy(message);
      return;
    }
    if (!state->failing.exchange(true)) {
      state->Log(std::string("cluster: a publish failed (") + natsStatus_GetText(failure->Err) +
                 "); publishing again");
    }
    std::lock_guard lock(state->retryMutex);
    state->retries.push_back(message);
    state->retryWaiting.notify_one();
  }
  static void OnDisconnected(natsConnection*, void* closure) {
    auto* state = static_cast<State*>(closure);
    if (!state->leaving.load()) state->Log("cluster: disconnected from NATS; reconnecting");
  }
  static void OnReconnected(natsConnection* connection, void* closure) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(connection, url, sizeof url);
    static_cast<State*>(closure)->Log(std::string("cluster: reconnected to ") + url);
  }
};

bool CClusterNode::State::Connect(std::string* error) {
  std::vector<const char*> urls;
  std::string joined;
  for (const auto& url : settings.urls) {
    urls.push_back(url.c_str());
    joined += (joined.empty() ? "" : ",") + url;
  }
  natsStatus status = natsOptions_Create(&options);
  if (status == NATS_OK) {
    status = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
  }
  // Never give up on the cluster: while it is away, senders wait.
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 100);
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, 1000);
  // A server that stops answering is left within about two seconds.
  if (status == NATS_OK) status = natsOptions_SetPingInterval(options, 1000);
  if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(options, 2);
  if (status == NATS_OK) status = natsOptions_SetReconnectBufSize(options, 64 << 20);
  if (status == NATS_OK) status = natsOptions_SetName(options, ("vantrel " + nodeId).c_str());
  if (status == NATS_OK) {
    status = natsOptions_SetDisconnectedCB(options, &State::OnDisconnected, this);
  }
  if (status == NATS_OK)
    status = natsOptions_SetReconnectedCB(options, &State::OnReconnected, this);
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
  if (status != NATS_OK) {
    *error = "cannot connect to the NATS servers " + joined + ": " + StatusText(status);
    return false;
  }
  int64_t mostPayload = natsConnection_GetMaxPayload(connection);
  int64_t needed = int64_t{settings.largestMessage} + kHeaderAllowance;
  if (mostPayload < needed) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(connection, url, sizeof url);
    *error = "the NATS server at " + std::string(url) + " takes messages of at most " +
             std::to_string(mostPayload) + " bytes, fewer than the largest frame needs (" +
             std::to_string(needed) + "): set max_payload: 32MB in its configuration";
    return false;
  }
  jsOptions jsOptions;
  jsOptions_Init(&jsOptions);
  // The library's own bound stays above ours, so a publish never stalls in it.
  jsOptions.PublishAsync.MaxPending = static_cast<int64_t>(kMostInFlight) * 4;
  jsOptions.PublishAsync.AckHandler = &State::OnAck;
  jsOptions.PublishAsync.AckHandlerClosure = this;
  status = natsConnection_JetStream(&js, connection, &jsOptions);
  if (status != NATS_OK) {
    *error = "cannot use JetStream: " + StatusText(status);
    return false;
  }
  return true;
}

bool CClusterNode::State::BindStream(std::string* error) {
  const char* subjects[] = {subject.c_str()};
  for (int64_t replicas = kReplicas;;) {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, js, settings.name.c_str(), nullptr, &code);
    if (status == NATS_OK) {
      bool ours = false;
      for (int i = 0; i < info->Config->SubjectsLen; ++i) {
        ours = ours || subject == info->Config->Subjects[i];
      }
      jsStreamInfo_Destroy(info);
      if (!ours) *error = "the stream " + settings.name + " exists without the subject " + subject;
      return ours;
    }
    if (status != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
      *error = "cannot look the stream " + settings.name + " up: " + StatusText(status) +
               (status == NATS_NO_RESPONDERS ? "; is JetStream enabled?" : "");
      return false;
    }
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = settings.name.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_MemoryStorage;
    config.Replicas = replicas;
    config.MaxAge = kRetentionSeconds * kNanosecondsPerSecond;
    config.MaxBytes = kRetainedBytes;
    config.Discard = js_DiscardOld;
    config.Duplicates = kDuplicateWindowSeconds * kNanosecondsPerSecond;
    code = static_cast<jsErrCode>(0);
    status = js_AddStream(&info, js, &config, nullptr, &code);
    if (status == NATS_OK) {
      Log("cluster: made the stream " + settings.name + " with " + std::to_string(replicas) +
          (replicas == 1 ? " replica" : " replicas"));
      jsStreamInfo_Destroy(info);
      return true;
    }
    // Made by another node meanwhile: bind it.
    if (code == JSStreamNameExistErr) continue;
    // A single server holds one replica. A cluster that has not all its
    // servers yet is not taken for one: the node fails and is started again.
    if (code == JSStreamReplicasNotSupportedErr && replicas > 1) {
      replicas = 1;
      continue;
    }
    *error = "cannot make the stream " + settings.name + " with " + std::to_string(replicas) +
             (replicas == 1 ? " replica: " : " replicas: ") + StatusText(status) +
             (code == JSClusterNoPeersErr || code == JSInsufficientResourcesErr
                  ? "; a cluster needs three NATS servers with JetStream up"
                  : "");
    return false;
  }
}

bool CClusterNode::State::Subscribe(uint64_t fromSequence, std::string* error) {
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
    subOptions.Config.DeliverPolicy = js_DeliverByStartTime;
    subOptions.Config.OptStartTime = startTime;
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
    *error = "cannot read the stream " + settings.name + ": " + StatusText(status);
    return false;
  }
  freshSubscription = true;
  return true;
}

void CClusterNode::State::Resubscribe(const std::string& why) {
  Log("cluster: reading the stream again after sequence " + std::to_string(lastSequence) + " (" +
      why + ")");
  natsSubscription_Unsubscribe(subscription);
  natsSubscription_Destroy(subscription);
  subscription = nullptr;
  std::string error;
  while (!stopConsuming.load() && !Subscribe(lastSequence + 1, &error)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void CClusterNode::State::Publish(const uint8_t* data, size_t size) {
  {
    std::unique_lock lock(windowMutex);
    // One message larger than the byte bound still goes, alone.
    while (!leaving.load() && (inFlight >= kMostInFlight ||
                               (inFlight > 0 && inFlightBytes + size > kMostInFlightBytes))) {
      windowFreed.wait_for(lock, kWaitSlice);
    }
    if (leaving.load()) return;
    ++inFlight;
    inFlightBytes += size;
  }
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, subject.c_str(), nullptr, reinterpret_cast<const char*>(data),
                     static_cast<int>(size)) != NATS_OK) {
    // Without memory for it, the frames are lost as a full client's would be.
    std::lock_guard lock(windowMutex);
    --inFlight;
    inFlightBytes -= size;
    windowFreed.notify_all();
    return;
  }
  jsPubOptions publishOptions;
  jsPubOptions_Init(&publishOptions);
  publishOptions.MaxWait = kAckWaitMilliseconds;
  std::lock_guard lock(publishMutex);
  std::string id = nodeId + "-" + std::to_string(++counter);
  publishOptions.MsgId = id.c_str();
  natsStatus status = js_PublishMsgAsync(js, &message, &publishOptions);
  if (status != NATS_OK) {
    // Not taken (no room to buffer it while reconnecting): it goes again
    // later, with the id it has now.
    natsMsgHeader_Set(message, kMsgIdHeader, id.c_str());
    std::lock_guard retryLock(retryMutex);
    retries.push_back(message);
    retryWaiting.notify_one();
  }
}

void CClusterNode::State::Settled(natsMsg* message) {
  std::lock_guard lock(windowMutex);
  --inFlight;
  inFlightBytes -= static_cast<size_t>(natsMsg_GetDataLength(message));
  windowFreed.notify_all();
}

void CClusterNode::State::RetryLoop() {
  std::vector<natsMsg*> batch;
  for (;;) {
    {
      std::unique_lock lock(retryMutex);
      retryWaiting.wait_for(lock, kWaitSlice, [&] { return leaving.load() || !retries.empty(); });
      if (leaving.load()) return;
      if (retries.empty()) continue;
    }
    // A cluster that has just lost a server answers at once that nobody
    // takes the message; a pause spares it a storm of tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) continue;
    {
      std::lock_guard lock(retryMutex);
      batch.swap(retries);
    }
    auto number = [](natsMsg* message) {
      const char* id = nullptr;
      std::string publisher;
      uint64_t counter = 0;
      if (natsMsgHeader_Get(message, kMsgIdHeader, &id) == NATS_OK) {
        ParseMessageId(id, &publisher, &counter);
      }
      return counter;
    };
    std::sort(batch.begin(), batch.end(),
              [&](natsMsg* a, natsMsg* b) { return number(a) < number(b); });
    jsPubOptions publishOptions;
    jsPubOptions_Init(&publishOptions);
    publishOptions.MaxWait = kAckWaitMilliseconds;
    size_t sent = 0;
    for (; sent < batch.size(); ++sent) {
      if (js_PublishMsgAsync(js, &batch[sent], &publishOptions) != NATS_OK) break;
    }
    if (sent == batch.size()) failing.store(false);
    std::lock_guard lock(retryMutex);
    retries.insert(retries.begin(), batch.begin() + static_cast<std::ptrdiff_t>(sent), batch.end());
    batch.clear();
  }
}

void CClusterNode::State::ConsumeLoop() {
  auto lastHeard = std::chrono::steady_clock::now();
  while (!stopConsuming.load() && subscription != nullptr) {
    natsMsg* message = nullptr;
    natsStatus status = natsSubscription_NextMsg(&message, subscription, 100);
    if (status == NATS_OK) {
      lastHeard = std::chrono::steady_clock::now();
      Consume(message);
    } else if (status != NATS_TIMEOUT) {
      // A sequence mismatch, messages dropped for a slow read, a consumer gone.
      Resubscribe(natsStatus_GetText(status));
    } else if (std::chrono::steady_clock::now() - lastHeard > kConsumerQuiet) {
      // The library does not tell of missed heartbeats: a quiet consumer is
      // asked after, and one whose server went away is made anew.
      lastHeard = std::chrono::steady_clock::now();
      if (!ConsumerAlive()) Resubscribe("its consumer does not answer");
    }
  }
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
  lastSequence = sequence;
  auto data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(raw));
  auto size = static_cast<size_t>(natsMsg_GetDataLength(raw));
  if (size == 0 || !WholeOutboundFrames(data, size)) {
    if (!toldForeign) Log("cluster: a message on " + subject + " is no frames; dropped");
    toldForeign = true;
    return;
  }
  auto deliver = [this](Message&& out) {
    gateway->Relay(platform::kInvalidSocket,
                   reinterpret_cast<const uint8_t*>(natsMsg_GetData(out.get())),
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

CClusterNode* CClusterNode::Join(const ClusterSettings& settings, std::string* error) {
  auto state = std::make_unique<State>();
  state->settings = settings;
  state->subject = "vantrel." + settings.name;
  state->startTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (!state->Connect(error) || !state->BindStream(error)) return nullptr;
  State* raw = state.get();
  raw->retrier = std::thread([raw] { raw->RetryLoop(); });
  return new CClusterNode(std::move(state));
}

CClusterNode::CClusterNode(std::unique_ptr<State> state) : state(std::move(state)) {}

CClusterNode::~CClusterNode() {
  Leave(0);
  // Every callback of the library has returned once it has closed.
  if (state->subscription != nullptr) natsSubscription_Destroy(state->subscription);
  if (state->connection != nullptr) natsConnection_Close(state->connection);
  if (state->js != nullptr) jsCtx_Destroy(state->js);
  if (state->connection != nullptr) natsConnection_Destroy(state->connection);
  if (state->options != nullptr) natsOptions_Destroy(state->options);
  nats_CloseAndWait(2000);
}

void CClusterNode::Relay(platform::Socket, const uint8_t* header, int32_t headerLength,
                         const uint8_t* payload, int32_t payloadLength) {
  if (payloadLength == 0) {
    state->Publish(header, static_cast<size_t>(headerLength));
    return;
  }
  std::vector<uint8_t> frame(header, header + headerLength);
  frame.insert(frame.end(), payload, payload + payloadLength);
  state->Publish(frame.data(), frame.size());
}

bool CClusterNode::StartConsuming(CGateway* gateway, std::string* error) {
  state->gateway = gateway;
  if (!state->Subscribe(0, error)) return false;
  State* raw = state.get();
  raw->consumer = std::thread([raw] { raw->ConsumeLoop(); });
  return true;
}

void CClusterNode::Leave(uint32_t milliseconds) {
  state->stopConsuming.store(true);
  if (state->consumer.joinable()) state->consumer.join();
  // What is in flight may still be stored, and fanned out by the other nodes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  {
    std::unique_lock lock(state->windowMutex);
    while (state->inFlight > 0 && std::chrono::steady_clock::now() < deadline) {
      state->windowFreed.wait_for(lock, kWaitSlice);
    }
  }
  state->leaving.store(true);
  state->windowFreed.notify_all();
  state->retryWaiting.notify_all();
  if (state->retrier.joinable()) state->retrier.join();
}
