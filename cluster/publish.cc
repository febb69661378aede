// The node's publishing: runs of frames to the stream, a bounded number in
// flight, and the failed ones again under their ids.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "cluster/state.h"
#include "relay/frame.h"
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
