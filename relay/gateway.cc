#include "relay/gateway.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "platform/error_text.h"
#include "platform/memory.h"
#include "platform/time.h"
#include "platform/tls.h"
#include "relay/client.h"
#include "relay/event_log.h"
#include "relay/report_error.h"

using platform::Status;

namespace {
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

// Large frame buffers go back to the system as soon as they are freed, so
// a burst of them leaves nothing behind; smaller ones are reused.
constexpr size_t kSeparateBufferBytes = 1024 * 1024;
// A client's thread only reads and relays: a small stack lets thousands of
// them fit.
constexpr size_t kClientStackBytes = 128 * 1024;
// Past the pending total, only a client whose output has taken nothing for
// this share of the send deadline (100 ms of the default 10 s) is cut: a
// sender that reads its own frames back keeps up, however much is pending
// for it at the moment.
constexpr uint32_t kStallShareOfDeadline = 100;
constexpr uint64_t kFewestStallNanoseconds = 10ull * 1000 * 1000;
constexpr uint64_t kTotalRecheckNanoseconds = 10ull * 1000 * 1000;
constexpr uint64_t kReapIntervalNanoseconds = 10ull * 1000 * 1000;
// A growth past the receiving total waits at most this long for the buffers
// of those cut off to be freed; their threads normally take far less.
constexpr uint32_t kReceivingFreedWaitMilliseconds = 1000;
uint32_t DeadlineOf(uint32_t milliseconds) {
  return milliseconds != 0 ? milliseconds : kSendDeadlineMilliseconds;
}
uint64_t StalledForTotalOf(uint32_t deadline) {
  return std::max(uint64_t{deadline} * 1000000 / kStallShareOfDeadline, kFewestStallNanoseconds);
}
size_t FanOutHelpers() {
  size_t cores = std::thread::hardware_concurrency();
  size_t helpers = cores > 1 ? cores - 1 : 0;
  return helpers < kMostFanOutHelpers ? helpers : kMostFanOutHelpers;
}

// Sealing is spread over the cores, up to this many writers.
constexpr size_t kMostSealers = 16;
size_t SealerCount() {
  size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, kMostSealers);
}

ListenerSettings ListenerSettingsOf(const GatewayConfig& config, CEventLog* log,
                                    const relay::AllowListHolder* allow,
                                    relay::Transport::Kind kind) {
  ListenerSettings settings;
  settings.bindHost = config.bindHost;
  settings.kind = kind;
  settings.port =
      static_cast<uint16_t>((kind == relay::Transport::Kind::kTls         ? config.tlsPort
                             : kind == relay::Transport::Kind::kWebSocket ? config.websocketPort
                                                                          : config.port) &
                            0xFFFF);
  if (kind == relay::Transport::Kind::kWebSocket && config.websocketHost != nullptr) {
    settings.bindHost = config.websocketHost;
  }
  settings.secure = kind == relay::Transport::Kind::kTls ||
                    (kind == relay::Transport::Kind::kWebSocket && config.websocketTls != 0);
  settings.acceptTurn = config.acceptIntervalMilliseconds == 0 ? kAcceptTurnMilliseconds
                        : config.acceptIntervalMilliseconds < 0
                            ? 0
                            : static_cast<uint32_t>(config.acceptIntervalMilliseconds);
  settings.log = log;
  settings.allow = allow;
  return settings;
}
}  // namespace

CGateway::CGateway(GatewayConfig* config, GatewayServices services)
    : config(config),
      sendDeadline(DeadlineOf(config->sendDeadlineMilliseconds)),
      clientPendingLimit(config->clientPendingLimit != 0 ? config->clientPendingLimit
                                                         : kClientPendingLimit),
      totalPendingLimit(config->totalPendingLimit != 0 ? config->totalPendingLimit
                                                       : kTotalPendingLimit),
      maxClients(config->maxClients),
      sendBuffer(config->sendBufferBytes != 0 ? config->sendBufferBytes : kSendBufferBytes),
      stalledForTotal(StalledForTotalOf(DeadlineOf(config->sendDeadlineMilliseconds))),
      halfClosedTimeout(uint64_t{config->halfClosedTimeoutMilliseconds} * 1000000),
      receivingLimit(config->receivingTotalLimit != 0 ? config->receivingTotalLimit
                                                      : kReceivingTotalLimit),
      fanOut(new (std::nothrow) CFanOut(FanOutHelpers())),
      handshakeTimeout(config->handshakeTimeoutMilliseconds != 0
                           ? config->handshakeTimeoutMilliseconds
                           : kHandshakeTimeoutMilliseconds),
      log(services.log),
      sink(services.sink),
      tls(std::move(services.tls)),
      websocket(std::move(services.websocket)),
      listener(ListenerSettingsOf(*config, log, &allow, relay::Transport::Kind::kPlain), this) {
  if (services.allow != nullptr) {
    allow.Set(std::make_shared<relay::AllowList>(*services.allow));
  }
  platform::SeparateLargeBuffers(kSeparateBufferBytes);
  writer.reset(new (std::nothrow) COutputWriter(this, sendDeadline.load()));
  if (writer && !(writer->Usable() && writer->Start(0))) writer.reset();
  // Sealed or framed: such clients are written by these, outside the lock.
  if ((this->tls != nullptr || websocket != nullptr) && writer) {
    for (size_t i = SealerCount(); i > 0; --i) {
      auto sealer = std::make_unique<COutputWriter>(this, sendDeadline.load(), false);
      if (sealer->Usable() && sealer->Start(0)) sealers.push_back(std::move(sealer));
    }
  }
  if (config->noPlainListener == 0) {
    if (Status listening = listener.Listen(); !listening) {
      SetUpFailed(listening.code(), listening.text());
      return;
    }
  }
  if (this->tls != nullptr && config->noTlsListener == 0) {
    tlsListener = std::make_unique<CListener>(
        ListenerSettingsOf(*config, log, &allow, relay::Transport::Kind::kTls), this);
    if (Status listening = tlsListener->Listen(); !listening) {
      SetUpFailed(listening.code(), listening.text());
      return;
    }
  }
  if (websocket != nullptr) {
    websocketListener = std::make_unique<CListener>(
        ListenerSettingsOf(*config, log, &allow, relay::Transport::Kind::kWebSocket), this);
    if (Status listening = websocketListener->Listen(); !listening) {
      SetUpFailed(listening.code(), listening.text());
    }
  }
}

std::vector<CListener*> CGateway::Listeners() {
  std::vector<CListener*> listening;
  if (config->noPlainListener == 0) listening.push_back(&listener);
  if (tlsListener) listening.push_back(tlsListener.get());
  if (websocketListener) listening.push_back(websocketListener.get());
  return listening;
}

int32_t CGateway::Start(int32_t priority) {
  int32_t started = 1;
  for (CListener* each : Listeners()) started &= each->Start(priority) ? 1 : 0;
  return started;
}

void CGateway::Stop() {
  for (CListener* each : Listeners()) each->Stop();
}

uint32_t CGateway::WaitFor(uint32_t milliseconds) {
  uint32_t result = platform::kWaitFailed;
  for (CListener* each : Listeners()) {
    result = each->WaitFor(milliseconds);
    if (result == platform::kWaitTimeout) return result;
  }
  return result;
}

void CGateway::SetLimits(const GatewayLimits& limits) {
  const uint32_t deadline = DeadlineOf(limits.sendDeadlineMilliseconds);
  Enter();
  sendDeadline.store(deadline, std::memory_order_relaxed);
  stalledForTotal.store(StalledForTotalOf(deadline), std::memory_order_relaxed);
  clientPendingLimit.store(
      limits.clientPendingLimit != 0 ? limits.clientPendingLimit : kClientPendingLimit,
      std::memory_order_relaxed);
  totalPendingLimit.store(
      limits.totalPendingLimit != 0 ? limits.totalPendingLimit : kTotalPendingLimit,
      std::memory_order_relaxed);
  maxClients.store(limits.maxClients, std::memory_order_relaxed);
  halfClosedTimeout.store(uint64_t{limits.halfClosedTimeoutMilliseconds} * 1000000,
                          std::memory_order_relaxed);
  {
    std::lock_guard receiving(receivingMutex);
    receivingLimit.store(
        limits.receivingTotalLimit != 0 ? limits.receivingTotalLimit : kReceivingTotalLimit,
        std::memory_order_relaxed);
  }
  // A stall already past the new deadline is cut at the writers' next look.
  if (writer) writer->SetDeadline(deadline);
  for (auto& sealer : sealers) sealer->SetDeadline(deadline);
  Leave();
}

void CGateway::ReplaceTls(std::shared_ptr<const platform::TlsServerContext> replacement) {
  platform::MutexLock held(tlsMutex);
  tls = std::move(replacement);
}

std::shared_ptr<const platform::TlsServerContext> CGateway::CurrentTls() {
  platform::MutexLock held(tlsMutex);
  return tls;
}

void CGateway::SetUpFailed(int code, const std::string& error) {
  setUpError = error;
  // An owner that tells the failure itself has it said once, by itself.
  if (config->silentSetUp != 0) return;
  ReportError(code);
  Log(LogLevel::kError, error);
}

void CGateway::Log(LogLevel level, const std::string& line, std::string_view kind) {
  if (log != nullptr) log->Write(level, line, kind);
}

CGateway::~CGateway() {
  if (writer) writer->Finish();
  for (auto& sealer : sealers) sealer->Finish();
}

bool CGateway::FreeDescriptor() {
  Enter();
  bool freed = !shutDown && LetHalfClosedGo(Removal::kDescriptorNeeded);
  Leave();
  return freed;
}

void CGateway::TakeConnection(platform::Socket accepted, std::string peer,
                              relay::Transport::Kind kind) {
  // Counted before the look at `closing`, which Shutdown sets before it
  // waits for the count: either it waits for this one, or we back out.
  unarrived.fetch_add(1);
  CClient* client = nullptr;
  if (!closing.load()) {
    std::unique_ptr<relay::Transport> transport;
    const bool sealed = kind == relay::Transport::Kind::kTls ||
                        (kind == relay::Transport::Kind::kWebSocket && config->websocketTls != 0);
    if (sealed) {
      std::shared_ptr<const platform::TlsServerContext> material;
      {
        platform::MutexLock held(tlsMutex);
        material = tls;
      }
      transport = relay::TlsTransport(std::move(material), accepted);
    } else {
      transport = relay::PlainTransport(accepted);
    }
    if (transport && kind == relay::Transport::Kind::kWebSocket) {
      transport = relay::WebSocketTransport(std::move(transport), websocket);
    }
    if (transport) client = new (std::nothrow) CClient(config, this, std::move(transport));
  }
  if (client == nullptr) {
    unarrived.fetch_sub(1);
    platform::CloseSocket(accepted);
    CountRefusal(Refusal::kNoThread);
    Log(LogLevel::kWarning, "refused a connection: no thread for a client",
        "refused: no thread for a client");
    return;
  }
  client->since = platform::WallNanoseconds();
  // The gateway lock is not waited for here: the client is handed in, and
  // whoever next holds the lock registers it. Its thread exists by then, so
  // that a removal before it runs finds it in use and stops it. One that
  // must open its transport first (a handshake, which may take long) hands
  // itself in from its own thread once it is open.
  client->arriving = true;
  client->opensItself = !client->plain;
  client->SetStackSize(kClientStackBytes);
  if (!client->StartSuspended(0)) {
    client->ThreadNeverRan();
    client->CloseSocket();
    delete client;
    unarrived.fetch_sub(1);
    CountRefusal(Refusal::kNoThread);
    Log(LogLevel::kWarning, "refused a connection: no thread for a client",
        "refused: no thread for a client");
    return;
  }
  client->peer = std::move(peer);
  Prepare(client);
  if (client->opensItself) {
    platform::MutexLock held(handInMutex);
    opening.insert(client);
  } else {
    Arrive(client);
  }
  client->Resume();
}

void CGateway::Prepare(CClient* client) {
  platform::Socket socket = client->socket;
  // Every send carries whole frames; waiting to coalesce them only adds latency.
  platform::SetNoDelay(socket);
  if (sendBuffer > 0) {
    platform::SetSendBufferSize(socket, sendBuffer);
    if (platform::SetUnsentLimit(socket, CClient::kUnsentUntilReading) == 0) {
      client->unsentLimited.store(true, std::memory_order_relaxed);
    }
  }
  // A frame that makes no progress for the deadline is given up.
  client->transport->SetReceiveTimeout(sendDeadline.load(std::memory_order_relaxed));
}

void CGateway::OpenFailed(CClient* client, const std::string& reason) {
  // Without a reason it was answered as no client, such as a page.
  if (closing.load() || reason.empty()) return;
  if (client->transport->What() == relay::Transport::Kind::kWebSocket) {
    Log(LogLevel::kInfo, "WebSocket handshake with " + client->peer + " failed: " + reason,
        "failed WebSocket handshakes");
  } else {
    Log(LogLevel::kInfo, "TLS handshake with " + client->peer + " failed: " + reason,
        "failed TLS handshakes");
  }
}

void CGateway::Arrive(CClient* client) {
  if (client->opensItself) {
    platform::MutexLock held(handInMutex);
    opening.erase(client);
  }
  // Registered at once when nobody holds the lock; otherwise by its holder
  // at its next entry, by the writer's tick, or by the client's own thread
  // before it relays its first frame.
  HandInAndTry(HandIn{client, false, std::nullopt}, true);
}

void CGateway::HandInAndTry(const HandIn& handIn, bool arrival) {
  {
    platform::MutexLock held(handInMutex);
    handIns.push_back(handIn);
    handedIn.store(true, std::memory_order_release);
    if (arrival) unarrived.fetch_sub(1);
  }
  if (TryLock()) {
    TakeHandIns();
    Leave();
  }
}

void CGateway::Enter() {
  Lock();
  if (handedIn.load(std::memory_order_acquire)) TakeHandIns();
}

void CGateway::Leave() {
  std::vector<Told> lines;
  lines.swap(told);
  Unlock();
  // Outside the lock: a log that is slow to take lines must not hold up relays.
  for (const Told& each : lines) Log(each.level, each.line, each.kind);
}

void CGateway::Admit() {
  if (!handedIn.load(std::memory_order_acquire)) return;
  Enter();
  Leave();
}

void CGateway::TakeHandIns() {
  {
    platform::MutexLock held(handInMutex);
    handedInNow.swap(handIns);
    handedIn.store(false, std::memory_order_relaxed);
  }
  if (handedInNow.empty()) return;
  if (!retired.empty()) ReapRetiredNowAndThen();
  // In the order handed in: a client always arrives before its reading ends.
  for (const HandIn& handIn : handedInNow) {
    if (handIn.ended) {
      // Cleared first: a removal in EndReading may destroy it at once.
      handIn.client->endingQueued.store(false, std::memory_order_relaxed);
      EndReading(handIn.client, handIn.removal);
    } else {
      AdmitArrival(handIn.client);
    }
  }
  handedInNow.clear();
}

void CGateway::AdmitArrival(CClient* client) {
  const bool logging = log != nullptr;
  const uint32_t most = maxClients.load(std::memory_order_relaxed);
  bool full = most != 0 && clients.size() >= most;
  if (full && !shutDown && !client->openFailed) full = !LetHalfClosedGo(Removal::kSlotNeeded);
  if (shutDown || full || client->openFailed) {
    const Refusal why = client->openFailed ? Refusal::kHandshakeFailed
                        : shutDown         ? Refusal::kShuttingDown
                                           : Refusal::kTooManyClients;
    if (!client->openAnswered) ++refused[static_cast<size_t>(why)];
    // Refused: its thread, which runs, ends once its socket is shut.
    if (full && logging) {
      told.push_back(
          {LogLevel::kInfo,
           "refused " + client->peer + ": " + std::to_string(clients.size()) + " clients already",
           "refused: at the client limit"});
    }
    client->removed.store(true, std::memory_order_release);
    client->output.Close();
    client->CloseSocket();
    client->Stop();
    retired.push_back(client);
    return;
  }
  client->serial = nextSerial++;
  COutputWriter* assigned = writer.get();
  if (!client->plain && !sealers.empty()) assigned = sealers[client->serial % sealers.size()].get();
  if (assigned != nullptr) {
    client->output.Attach(assigned->Poller(), client->serial, &pendingTotal);
    assigned->Track(client);
    client->writtenBy = assigned;
  }
  clients.push_back(client);
  ++takenIn;
  client->admitted.store(true, std::memory_order_release);
  // Its peer already gone: it never holds a slot.
  if (client->peerEnded.load(std::memory_order_acquire)) MarkHalfClosed(client);
  if (!logging) return;
  if (log->Wants(LogLevel::kDebug)) {
    const std::string described = client->transport->Describe();
    told.push_back({LogLevel::kDebug,
                    client->Name() + " taken in" + (described.empty() ? "" : " over " + described),
                    {}});
  }
  if (client->transport->Encrypted() && !toldSealing) {
    toldSealing = true;
    told.push_back({LogLevel::kInfo,
                    client->transport->SealedByKernel()
                        ? "TLS: the kernel encrypts what is sent"
                        : "TLS: encrypting in the relay's own threads (the kernel offers no TLS)",
                    {}});
  }
}

bool CGateway::LetHalfClosedGo(Removal why) {
  if (halfClosed.empty()) return false;
  EraseAndRemove(halfClosed.front(), why);
  return true;
}

void CGateway::ReadingEnded(CClient* client, std::optional<Removal> removal) {
  if (!client->arriving) {
    // Built by hand: its owner may destroy it as soon as its thread ends.
    Enter();
    EndReading(client, removal);
    Leave();
    return;
  }
  // Handed in like an arrival, so that no thread that is done waits for the
  // lock; the client is not destroyed before its end has been taken in.
  client->endingQueued.store(true, std::memory_order_relaxed);
  HandInAndTry(HandIn{client, true, removal}, false);
}

void CGateway::EndReading(CClient* client, std::optional<Removal> removal) {
  // Once removed, the gateway has nothing more to learn from it.
  if (!client->removed.load(std::memory_order_relaxed)) {
    if (log != nullptr && log->Wants(client->EndLevel())) {
      std::string line = client->EndLine();
      if (!line.empty()) told.push_back({client->EndLevel(), std::move(line), {}});
    }
    // Only a registered client: one built by hand is the gateway's to ignore.
    if (client->admitted.load(std::memory_order_relaxed)) {
      if (removal) {
        EraseAndRemove(client, *removal);
      } else if (client->peerEnded.load(std::memory_order_relaxed)) {
        MarkHalfClosed(client);
      }
    }
  }
}

void CGateway::MarkHalfClosed(CClient* client) {
  if (shutDown || client->halfClosed) return;
  client->halfClosed = true;
  client->halfClosedSince = platform::NowNanoseconds();
  halfClosed.push_back(client);
  halfClosedCount.store(halfClosed.size(), std::memory_order_relaxed);
}

void CGateway::ExpireHalfClosed(uint64_t now) {
  const uint64_t timeout = halfClosedTimeout.load(std::memory_order_relaxed);
  if (timeout == 0 || halfClosedCount.load(std::memory_order_relaxed) == 0) return;
  Enter();
  // Oldest first, so the walk ends at the first one still within its time.
  std::vector<CClient*> expired;
  for (CClient* client : halfClosed) {
    if (now < client->halfClosedSince || now - client->halfClosedSince < timeout) break;
    // One still being sent what it was given, queued or in its socket, is
    // left to the send deadline.
    if (client->output.Bytes() == 0 && platform::UnacknowledgedBytes(client->socket) == 0) {
      expired.push_back(client);
    }
  }
  for (CClient* client : expired) EraseAndRemove(client, Removal::kHalfClosedTimeout);
  Leave();
}

bool CGateway::AccountReceiving(CClient* client, size_t bytes, bool needed) {
  std::unique_lock lock(receivingMutex);
  const size_t before = client->receiving;
  if (client->cutForReceiving) {
    // Cut off: it only lets go now.
    if (bytes > before) return false;
    receivingCut -= before - bytes;
    receivingCutFreed += before - bytes;
  }
  receivingTotal = receivingTotal - before + bytes;
  client->receiving = bytes;
  if (bytes < before) receivingFreed.notify_all();
  if (client->cutForReceiving) return true;
  if (bytes <= before || receivingTotal <= receivingLimit.load(std::memory_order_relaxed)) {
    return true;
  }
  if (!needed) {
    // Growth for speed only is done without past the total.
    receivingTotal = receivingTotal - bytes + before;
    client->receiving = before;
    return false;
  }
  lock.unlock();
  // What those already cut off hold is as good as freed: they let go of it as
  // soon as the removal wakes their receive. The rest is cut down to the limit.
  Enter();
  for (;;) {
    CClient* largest = nullptr;
    lock.lock();
    if (receivingTotal - receivingCut > receivingLimit.load(std::memory_order_relaxed)) {
      size_t most = 0;
      for (CClient* registered : clients) {
        if (!registered->cutForReceiving && registered->receiving > most) {
          most = registered->receiving;
          largest = registered;
        }
      }
    }
    if (largest != nullptr) {
      largest->cutForReceiving = true;
      receivingCut += largest->receiving;
    }
    lock.unlock();
    if (largest == nullptr) break;
    EraseAndRemove(largest, Removal::kReceivingOverTotal);
  }
  Leave();
  // The growth waits until as much as was cut off by then has been freed.
  lock.lock();
  const size_t freedBy = receivingCutFreed + receivingCut;
  receivingFreed.wait_for(lock, std::chrono::milliseconds(kReceivingFreedWaitMilliseconds),
                          [&] { return client->cutForReceiving || receivingCutFreed >= freedBy; });
  return !client->cutForReceiving;
}

size_t CGateway::ReceivingTotal() {
  std::lock_guard lock(receivingMutex);
  return receivingTotal;
}

void CGateway::CheckPendingTotal() {
  if (pendingTotal.load(std::memory_order_relaxed) <=
      totalPendingLimit.load(std::memory_order_relaxed))
    return;
  Enter();
  EnforceTotalLimit();
  Leave();
}

void CGateway::Relay(const CClient* sender, const uint8_t* header, int32_t headerLength,
                     const uint8_t* payload, int32_t payloadLength) {
  // One send per recipient: a frame (or a run of them) never leaves in two
  // small writes, which Nagle's algorithm would hold back.
  const platform::Slice parts[2] = {{header, static_cast<size_t>(headerLength)},
                                    {payload, static_cast<size_t>(payloadLength)}};
  size_t bytes = parts[0].size + parts[1].size;
  // Counted before the lock is taken.
  const uint64_t frames =
      payloadLength > 0 ? 1 : protocol::CountFrames(header, static_cast<size_t>(headerLength));
  Enter();
  if (!retired.empty()) ReapRetiredNowAndThen();
  recipients.clear();
  recipientSockets.clear();
  lagging.clear();
  failed.clear();
  for (CClient* client : clients) {
    if (config->echoToSender == 0 && client == sender) continue;
    client->framesOut += frames;
    client->bytesOut += bytes;
    // Behind its own pending output, or sealed by its writer outside the
    // lock: the socket is not touched here.
    if (!client->plain || client->output.Bytes() != 0) {
      lagging.push_back(Lagging{client, 0});
      continue;
    }
    recipients.push_back(client);
    recipientSockets.push_back(client->socket);
  }
  size_t count = recipients.size();
  taken.resize(count);
  size_t helpers = bytes >= kSharedFanOutBytes     ? count - 1
                   : count >= kManySmallRecipients ? count / kRecipientsPerSmallHelper
                                                   : 0;
  // With two recipients, handing one to a helper costs more than it saves.
  if (fanOut && count > 2 && helpers > 0) {
    fanOut->SendToAll(recipientSockets.data(), count, parts, 2, helpers, taken.data());
  } else {
    for (size_t i = 0; i < count; ++i) {
      taken[i] = platform::SendAvailable(recipientSockets[i], parts, 2);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (taken[i] < 0) {
      failed.push_back({recipients[i], Removal::kSendFailed});
      continue;
    }
    recipients[i]->NoteTaken(static_cast<size_t>(taken[i]));
    if (static_cast<size_t>(taken[i]) < bytes) {
      lagging.push_back(Lagging{recipients[i], static_cast<size_t>(taken[i])});
    }
  }
  if (!lagging.empty()) QueueForLagging(parts, 2);
  for (const Failed& failure : failed) EraseAndRemove(failure.client, failure.why);
  if (pendingTotal.load(std::memory_order_relaxed) >
      totalPendingLimit.load(std::memory_order_relaxed))
    EnforceTotalLimit();
  Leave();
}

void CGateway::QueueForLagging(const platform::Slice* parts, size_t partCount) {
  // One copy for all of them, from the first byte any of them still needs.
  size_t skip = SIZE_MAX;
  for (const Lagging& lag : lagging) skip = std::min(skip, lag.offset);
  relay::OutputBlock* block =
      relay::OutputBlock::Create(parts, partCount, skip, config->reallocate);
  for (const Lagging& lag : lagging) {
    bool queued = block != nullptr && lag.client->output.Add(block, lag.offset - skip);
    // Without the memory to keep it, the client has lost the frame: like a failed send.
    if (!queued) {
      failed.push_back({lag.client, block == nullptr ? Removal::kNoMemory : Removal::kSendFailed});
    } else if (lag.client->output.Bytes() > clientPendingLimit.load(std::memory_order_relaxed)) {
      failed.push_back({lag.client, Removal::kOverLimit});
    }
  }
  if (block != nullptr) block->Unref();
}

void CGateway::EnforceTotalLimit() {
  uint64_t now = platform::NowNanoseconds();
  // Over the total with nobody stalled yet: looked at again a little later,
  // not on every relay.
  if (now < nextTotalCheck) return;
  // The stalled clients, holding the most first.
  std::vector<std::pair<size_t, CClient*>> stalled;
  for (CClient* client : clients) {
    if (client->output.Bytes() == 0) continue;
    uint64_t last = client->output.LastProgress();
    if (last < now && now - last >= stalledForTotal.load(std::memory_order_relaxed)) {
      stalled.emplace_back(client->output.Held(), client);
    }
  }
  std::sort(stalled.begin(), stalled.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // Down to half the total, not just under it: clients that read nothing
  // pass it again on every relay, and cut a few at a time the rest would
  // cost every relay for long. Erased in one pass: a sweep may cut thousands.
  size_t total = pendingTotal.load(std::memory_order_relaxed);
  const size_t totalLimit = totalPendingLimit.load(std::memory_order_relaxed);
  std::vector<CClient*> cut;
  for (const auto& [held, client] : stalled) {
    if (total <= totalLimit / 2) break;
    total -= std::min(total, held);
    cut.push_back(client);
  }
  EraseAndRemoveAll(cut, Removal::kTotalOverLimit);
  if (pendingTotal.load(std::memory_order_relaxed) >
      totalPendingLimit.load(std::memory_order_relaxed)) {
    nextTotalCheck = now + kTotalRecheckNanoseconds;
  }
}

void CGateway::EraseAndRemoveAll(const std::vector<CClient*>& removed, Removal why) {
  if (removed.empty()) return;
  std::vector<CClient*> sorted(removed);
  std::sort(sorted.begin(), sorted.end());
  clients.erase(std::remove_if(clients.begin(), clients.end(),
                               [&](CClient* client) {
                                 return std::binary_search(sorted.begin(), sorted.end(), client);
                               }),
                clients.end());
  for (CClient* client : removed) RemoveClient(client, why);
}

void CGateway::EraseAndRemove(CClient* client, Removal why) {
  clients.erase(std::find(clients.begin(), clients.end(), client));
  RemoveClient(client, why);
}

void CGateway::RemoveClient(CClient* client, Removal why) {
  ++removedFor[static_cast<size_t>(why)];
  if (log != nullptr && why != Removal::kShutdown && why != Removal::kConnectionEnded) {
    const char* reasons[] = {
        "its send failed",
        "too slow",
        "pending output over its limit",
        "its output stalled when all clients' pending output passed the total",
        "no memory for its buffers",
        "its frame made no progress",
        "its partial frame the largest when all clients' passed the receiving total",
        "half closed",
        "half closed, and its slot was needed",
        "half closed, and its descriptor was needed",
    };
    const char* kind = reasons[static_cast<int>(why)];
    std::string reason = kind;
    if (why == Removal::kTooSlow) {
      reason += ": its output took nothing for " + std::to_string(sendDeadline.load()) + " ms";
    } else if (why == Removal::kReceiveStalled) {
      reason += " for " + std::to_string(sendDeadline.load()) + " ms";
    } else if (why == Removal::kOverLimit) {
      reason += " of " + std::to_string(clientPendingLimit.load()) + " bytes";
    } else if (why == Removal::kTotalOverLimit) {
      reason += " of " + std::to_string(totalPendingLimit.load()) + " bytes";
    } else if (why == Removal::kReceivingOverTotal) {
      reason += " of " + std::to_string(receivingLimit.load()) + " bytes";
    } else if (why == Removal::kHalfClosedTimeout) {
      reason += " for " + std::to_string(halfClosedTimeout.load() / 1000000) + " ms";
    }
    told.push_back(
        {LogLevel::kInfo, client->Name() + " removed: " + reason, std::string("removed: ") + kind});
  }
  if (client->halfClosed) {
    halfClosed.erase(std::find(halfClosed.begin(), halfClosed.end(), client));
    halfClosedCount.store(halfClosed.size(), std::memory_order_relaxed);
    client->halfClosed = false;
  }
  client->removed.store(true, std::memory_order_release);
  // Forgotten first: the writer looks at a tracked client's socket.
  if (client->writtenBy != nullptr) client->writtenBy->Forget(client);
  // What was never sent leaves the bytes it was given.
  client->bytesOut -= std::min<uint64_t>(client->bytesOut, client->output.Close());
  client->CloseSocket();
  client->Stop();
  if (StillInUse(client)) {
    retired.push_back(client);
  } else {
    Destroy(client);
  }
}

bool CGateway::StillInUse(CClient* client) {
  // A thread that still runs may be the caller's own, or one waiting for
  // this lock; the writer may still be busy with a client it has forgotten.
  // Its end still handed in counts as in use: what was handed in refers to
  // it. Looked at once the thread is known to have ended, which makes the
  // thread's last word on it visible.
  return client->WaitFor(0) == platform::kWaitTimeout ||
         client->endingQueued.load(std::memory_order_acquire) ||
         (client->writtenBy != nullptr && client->writtenBy->Holds(client));
}

void CGateway::RemoveIfRegistered(const CClient* client, uint64_t serial, Removal why) {
  Enter();
  auto found = std::find(clients.begin(), clients.end(), client);
  if (found != clients.end() && (*found)->serial == serial) {
    CClient* registered = *found;
    clients.erase(found);
    RemoveClient(registered, why);
  }
  Leave();
}

void CGateway::ReapRetired() {
  size_t kept = 0;
  for (CClient* client : retired) {
    if (!client->runEnded.load(std::memory_order_acquire) || StillInUse(client)) {
      retired[kept++] = client;
    } else {
      Destroy(client);
    }
  }
  retired.resize(kept);
}

void CGateway::Destroy(CClient* client) {
  goneFramesIn += client->framesIn.load(std::memory_order_relaxed);
  goneBytesIn += client->bytesIn.load(std::memory_order_relaxed);
  goneFramesOut += client->framesOut;
  goneBytesOut += client->bytesOut;
  delete client;
}

void CGateway::ReapRetiredNowAndThen() {
  // Thousands may be retired at once, by a flood that was refused: not
  // every relay walks them all.
  uint64_t now = platform::NowNanoseconds();
  if (now < nextReap) return;
  nextReap = now + kReapIntervalNanoseconds;
  ReapRetired();
}

void CGateway::Reap() {
  Enter();
  if (!retired.empty()) ReapRetiredNowAndThen();
  Leave();
}

void CGateway::Shutdown() {
  uint64_t start = platform::NowNanoseconds();
  // No connection accepted from here on becomes a client.
  closing.store(true);
  for (CListener* each : Listeners()) each->Close();
  Enter();
  shutDown = true;
  for (CClient* client : halfClosed) client->halfClosed = false;
  halfClosed.clear();
  halfClosedCount.store(0, std::memory_order_relaxed);
  size_t count = clients.size();
  for (CClient* client : clients) RemoveClient(client, Removal::kShutdown);
  clients.clear();
  Leave();
  // Removed threads finish outside the lock: one may be waiting for it. One
  // still arriving is refused as it arrives.
  for (;;) {
    // Those still opening their transport are woken; each then arrives and is refused.
    {
      platform::MutexLock held(handInMutex);
      for (CClient* client : opening) client->transport->Shutdown();
    }
    Enter();
    ReapRetired();
    bool done =
        retired.empty() && unarrived.load() == 0 && !handedIn.load(std::memory_order_acquire);
    Leave();
    if (done) break;
    platform::Sleep(1);
  }
  if (writer) writer->Finish();
  for (auto& sealer : sealers) sealer->Finish();
  // A gateway that never served, and whose owner tells why, has no stop to tell.
  bool served = setUpError.empty() || config->silentSetUp == 0;
  if (log != nullptr && served) {
    Log(LogLevel::kInfo, "stopped: " + std::to_string(count) +
                             (count == 1 ? " client" : " clients") + " disconnected in " +
                             std::to_string((platform::NowNanoseconds() - start) / 1000000) +
                             " ms");
  }
}

uint16_t CGateway::BoundPort() const { return listener.BoundPort(); }

uint16_t CGateway::TlsBoundPort() const { return tlsListener ? tlsListener->BoundPort() : 0; }

uint16_t CGateway::WebSocketBoundPort() const {
  return websocketListener ? websocketListener->BoundPort() : 0;
}

size_t CGateway::RegisteredCount() {
  Enter();
  size_t count = clients.size();
  Leave();
  return count;
}

GatewaySnapshot CGateway::Snapshot(bool withClients) {
  GatewaySnapshot snapshot;
  // Outside the lock: the listeners' counters are their threads' own.
  for (CListener* each : Listeners()) snapshot.acceptTurns += each->Turns();
  for (CListener* each : Listeners()) {
    snapshot.refused[static_cast<size_t>(Refusal::kNotAllowed)] += each->NotAllowed();
  }
  for (size_t i = 0; i < kRefusalCount; ++i) {
    snapshot.refused[i] += refusedOffLock[i].load(std::memory_order_relaxed);
  }
  Enter();
  if (withClients) snapshot.clients.reserve(clients.size());
  snapshot.time = platform::WallNanoseconds();
  snapshot.listening = setUpError.empty() && !shutDown && !closing.load();
  snapshot.takenIn = takenIn;
  for (size_t i = 0; i < kRefusalCount; ++i) snapshot.refused[i] += refused[i];
  snapshot.removed = removedFor;
  snapshot.framesIn = goneFramesIn;
  snapshot.bytesIn = goneBytesIn;
  snapshot.framesOut = goneFramesOut;
  snapshot.bytesOut = goneBytesOut;
  // Removed clients not yet destroyed still count, so that no total ever drops.
  for (CClient* client : retired) {
    snapshot.framesIn += client->framesIn.load(std::memory_order_relaxed);
    snapshot.bytesIn += client->bytesIn.load(std::memory_order_relaxed);
    snapshot.framesOut += client->framesOut;
    snapshot.bytesOut += client->bytesOut;
  }
  for (CClient* client : clients) {
    const uint64_t framesIn = client->framesIn.load(std::memory_order_relaxed);
    const uint64_t bytesIn = client->bytesIn.load(std::memory_order_relaxed);
    const size_t pending = client->output.Bytes();
    snapshot.framesIn += framesIn;
    snapshot.bytesIn += bytesIn;
    const uint64_t bytesOut = client->bytesOut - std::min<uint64_t>(client->bytesOut, pending);
    snapshot.framesOut += client->framesOut;
    snapshot.bytesOut += bytesOut;
    snapshot.pendingBytes += pending;
    if (pending != 0) ++snapshot.pendingClients;
    snapshot.largestPending = std::max(snapshot.largestPending, pending);
    const relay::Transport::Kind kind = client->transport->What();
    ++(kind == relay::Transport::Kind::kPlain ? snapshot.plainClients
       : kind == relay::Transport::Kind::kTls ? snapshot.tlsClients
                                              : snapshot.websocketClients);
    if (!withClients) continue;
    ClientSnapshot& each = snapshot.clients.emplace_back();
    each.id = client->serial;
    each.peer = client->peer;
    each.kind = kind;
    each.tls = client->transport->Encrypted();
    if (each.tls) each.subject = client->transport->PeerSubject();
    each.since = client->since;
    each.framesIn = framesIn;
    each.bytesIn = bytesIn;
    each.framesOut = client->framesOut;
    each.bytesOut = bytesOut;
    each.pending = pending;
    each.state = client->halfClosed ? ClientSnapshot::State::kHalfClosed
                 : client->runEnded.load(std::memory_order_relaxed)
                     ? ClientSnapshot::State::kNotRead
                     : ClientSnapshot::State::kReading;
  }
  Leave();
  return snapshot;
}
