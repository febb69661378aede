#include "relay/gateway.h"

#include <algorithm>
#include <new>
#include <thread>

#include "platform/time.h"
#include "relay/client.h"
#include "relay/report_error.h"

namespace {
constexpr int kListenBacklog = 0x7FFFFFFF;
constexpr uint32_t kAcceptTurnMilliseconds = 100;
// From this size on a fan-out is shared among the helpers.
constexpr size_t kSharedFanOutBytes = 16 * 1024;
// Smaller runs are shared only among many recipients, and with few helpers:
// waking one costs about as much as a handful of small sends, and each
// wake-up may be the slow one that sets the latency's tail.
constexpr size_t kManySmallRecipients = 16;
constexpr size_t kRecipientsPerSmallHelper = 8;
// Helpers beyond a few only contend for the same memory bandwidth.
constexpr size_t kMostFanOutHelpers = 7;

size_t FanOutHelpers() {
  size_t cores = std::thread::hardware_concurrency();
  size_t helpers = cores > 1 ? cores - 1 : 0;
  return helpers < kMostFanOutHelpers ? helpers : kMostFanOutHelpers;
}
}  // namespace

CGateway::CGateway(GatewayConfig* config)
    : listenSocket(platform::kInvalidSocket),
      address{0, static_cast<uint16_t>(config->port & 0xFFFF)},
      config(config),
      fanOut(new (std::nothrow) CFanOut(FanOutHelpers())) {
  listenSocket = platform::CreateTcpSocket();
  if (listenSocket == platform::kInvalidSocket) {
    ReportError(platform::LastSocketError());
    return;
  }
  platform::SetReuseAddress(listenSocket);
  if (platform::BindIPv4(listenSocket, address.host, address.port) != 0) {
    ReportError(platform::LastSocketError());
    return;
  }
  if (platform::Listen(listenSocket, kListenBacklog) != 0) {
    ReportError(platform::LastSocketError());
  }
}

CGateway::~CGateway() {
  // Released here rather than in Shutdown: the accept loop may still be
  // about to use the descriptor until its thread has ended.
  if (listenSocket != platform::kInvalidSocket) platform::CloseSocket(listenSocket);
}

int CGateway::Run() {
  for (;;) {
    if (IsStopRequested(kAcceptTurnMilliseconds)) return 0;
    platform::Socket accepted = platform::Accept(listenSocket);
    if (accepted == platform::kInvalidSocket) continue;
    platform::SetSendTimeout(accepted, sendDeadline);
    // Every send carries whole frames; waiting to coalesce them only adds latency.
    platform::SetNoDelay(accepted);
    Lock();
    ReapRetired();
    CClient* client = nullptr;
    if (!shutDown) {
      config->acceptedSocket = accepted;
      client = new (std::nothrow) CClient(config);
    }
    if (client == nullptr) {
      // Refused: the gateway is shutting down, or there is no memory for it.
      platform::CloseSocket(accepted);
    } else {
      clients.push_back(client);
      if (!client->Start(0)) client->ThreadNeverRan();
    }
    Unlock();
  }
}

void CGateway::Relay(platform::Socket senderSocket, const uint8_t* header, int32_t headerLength,
                     const uint8_t* payload, int32_t payloadLength) {
  // One send per recipient: a frame (or a run of them) never leaves in two
  // small writes, which Nagle's algorithm would hold back.
  const platform::Slice parts[2] = {{header, static_cast<size_t>(headerLength)},
                                    {payload, static_cast<size_t>(payloadLength)}};
  size_t bytes = parts[0].size + parts[1].size;
  Lock();
  if (!retired.empty()) ReapRetired();
  recipients.clear();
  recipientSockets.clear();
  for (CClient* client : clients) {
    if (config->echoToSender == 0 && client->socket == senderSocket) continue;
    recipients.push_back(client);
    recipientSockets.push_back(client->socket);
  }
  size_t count = recipients.size();
  sent.resize(count);
  size_t helpers = bytes >= kSharedFanOutBytes     ? count - 1
                   : count >= kManySmallRecipients ? count / kRecipientsPerSmallHelper
                                                   : 0;
  // With two recipients, handing one to a helper costs more than it saves.
  if (fanOut && count > 2 && helpers > 0) {
    fanOut->SendToAll(recipientSockets.data(), count, parts, 2, helpers, sent.data());
  } else {
    for (size_t i = 0; i < count; ++i) {
      sent[i] = platform::SendAllGather(recipientSockets[i], parts, 2) ? 1 : 0;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (sent[i]) continue;
    clients.erase(std::find(clients.begin(), clients.end(), recipients[i]));
    RemoveClient(recipients[i]);
  }
  Unlock();
}

void CGateway::RemoveClient(CClient* client) {
  client->CloseSocket();
  client->Stop();
  // A thread that has ended (or never ran) is reclaimed now; one that still
  // runs, be it the caller's own or one waiting for this lock, later.
  if (client->WaitFor(0) != platform::kWaitTimeout) {
    delete client;
  } else {
    retired.push_back(client);
  }
}

void CGateway::ReapRetired() {
  for (size_t i = 0; i < retired.size();) {
    if (retired[i]->WaitFor(0) == platform::kWaitTimeout) {
      ++i;
      continue;
    }
    delete retired[i];
    retired.erase(retired.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void CGateway::Shutdown() {
  // Stops listening and wakes a blocked accept.
  if (listenSocket != platform::kInvalidSocket) platform::ShutdownBoth(listenSocket);
  Lock();
  shutDown = true;
  while (!clients.empty()) {
    RemoveClient(clients.front());
    clients.erase(clients.begin());
  }
  Unlock();
  // Removed threads finish outside the lock: one may be waiting for it.
  for (;;) {
    Lock();
    ReapRetired();
    bool done = retired.empty();
    Unlock();
    if (done) return;
    platform::Sleep(1);
  }
}

uint16_t CGateway::BoundPort() const {
  return listenSocket == platform::kInvalidSocket ? 0 : platform::LocalPort(listenSocket);
}

size_t CGateway::RegisteredCount() {
  Lock();
  size_t count = clients.size();
  Unlock();
  return count;
}
