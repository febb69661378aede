// The node's publishing: runs of frames to the stream, a bounded number in
// flight, and the failed ones again under their ids.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "cluster/state.h"
#include "protocol/frame.h"
#include "relay/gateway.h"

using namespace cluster_internal;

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
  // Neither past the messages waiting to go again nor into the library's
  // buffer while it reconnects, where it would go out before them.
  const bool connected = natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
  if (failing.load() || !connected) {
    natsMsgHeader_Set(message, kMsgIdHeader, id.c_str());
    if (HoldBack(message, connected ? nullptr : "not connected")) return;
  }
  publishOptions.MsgId = id.c_str();
  natsStatus status = js_PublishMsgAsync(js, &message, &publishOptions);
  if (status != NATS_OK) {
    // Not taken (no room to buffer it while reconnecting): it goes again
    // later, with the id it has now.
    natsMsgHeader_Set(message, kMsgIdHeader, id.c_str());
    HoldBack(message, Reason(status).c_str());
  }
}

void CClusterNode::State::Acked(natsMsg* message, jsPubAck* ack, jsPubAckErr* failure) {
  if (ack == nullptr && !leaving.load()) {
    // The library's own thread: its last error there is no one's.
    HoldBack(message,
             Reason(failure->Err, failure->ErrText != nullptr ? failure->ErrText : "").c_str());
    return;
  }
  std::string line;
  if (failing.load()) {
    uint64_t number = CounterOf(message);
    std::lock_guard lock(retryMutex);
    storedSinceFailure = true;
    if (probe == number) probe = 0;
    if (unstored.erase(number) != 0 && unstored.empty()) {
      failing.store(false);
      auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - outageStart)
                        .count() /
                    100;
      line = "cluster: publishing works again after " + std::to_string(tenths / 10) + "." +
             std::to_string(tenths % 10) + " s; " + std::to_string(outageMessages) +
             (outageMessages == 1 ? " message" : " messages") + " went again";
    }
  }
  Settled(message);
  natsMsg_Destroy(message);
  if (!line.empty() && !leaving.load()) Log(line);
}

bool CClusterNode::State::HoldBack(natsMsg* message, const char* why) {
  uint64_t number = CounterOf(message);
  std::string line;
  {
    std::lock_guard lock(retryMutex);
    // The outage ended meanwhile: nothing to wait behind.
    if (why == nullptr && unstored.empty()) return false;
    if (unstored.empty()) {
      // Once an outage, however many tries fail in it.
      outageStart = std::chrono::steady_clock::now();
      outageMessages = 0;
      line = std::string("cluster: a publish failed (") + why +
             "); publishing again until the stream takes it";
    }
    if (unstored.insert(number).second) ++outageMessages;
    if (why != nullptr) storedSinceFailure = false;
    if (probe == number) probe = 0;
    failing.store(true);
    retries.push_back(message);
    retryWaiting.notify_one();
  }
  if (!line.empty()) Log(line);
  return true;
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
    size_t most = 0;
    {
      std::lock_guard lock(retryMutex);
      // The earliest is out alone: its answer comes first.
      if (probe != 0) continue;
      batch.swap(retries);
      std::sort(batch.begin(), batch.end(),
                [](natsMsg* a, natsMsg* b) { return CounterOf(a) < CounterOf(b); });
      most = batch.size();
      if (!storedSinceFailure && !batch.empty()) {
        most = 1;
        probe = CounterOf(batch.front());
      }
    }
    jsPubOptions publishOptions;
    jsPubOptions_Init(&publishOptions);
    publishOptions.MaxWait = kAckWaitMilliseconds;
    size_t sent = 0;
    for (; sent < most; ++sent) {
      if (js_PublishMsgAsync(js, &batch[sent], &publishOptions) != NATS_OK) break;
    }
    std::lock_guard lock(retryMutex);
    republished += sent;
    if (sent == 0) probe = 0;
    retries.insert(retries.begin(), batch.begin() + static_cast<std::ptrdiff_t>(sent), batch.end());
    batch.clear();
  }
}
