/*
 * Runs a writer thread's loop: it waits for sockets to become writable, sends the pending output
 * of each client the poller names, and on a timer looks for clients whose output has stalled. The
 * poller deals only in serials, which are looked up in the tracked map under the mutex, while the
 * sending itself happens outside it. Track must come before a client's serial can lead to a write,
 * and Forget followed by Holds tells when the writer is done with it.
 */
#include "relay/writer.h"

#include <algorithm>
#include <vector>

#include "platform/memory.h"
#include "platform/time.h"
#include "relay/buffer.h"
#include "relay/client.h"
#include "relay/gateway.h"

namespace {
constexpr size_t kMostReady = 64;
// The deadline is checked a few times per deadline, at least this often and
// at most this often.
constexpr int kFewestTickMilliseconds = 5;
constexpr int kMostTickMilliseconds = 100;
// Freed memory is handed back to the system once this much has gone, at
// most once per interval: the walk over the heap is not free.
constexpr size_t kReturnAfterBytes = 16 * 1024 * 1024;
constexpr uint64_t kReturnIntervalNanoseconds = 500ull * 1000 * 1000;
}  // namespace

COutputWriter::COutputWriter(CGateway* gateway, uint32_t deadlineMilliseconds, bool keepsHouse)
    : gateway(gateway), keepsHouse(keepsHouse), poller(platform::WritePoller::Create()) {
  SetDeadline(deadlineMilliseconds);
}

void COutputWriter::SetDeadline(uint32_t deadlineMilliseconds) {
  // Widened before multiplying, since 32 bits of nanoseconds would overflow after about 4.3
  // seconds.
  deadlineNanoseconds.store(uint64_t{deadlineMilliseconds} * 1000000, std::memory_order_relaxed);
  // An eighth of the deadline, clamped: 400 ms gives a tick of 50, 16 ms gives 5 and 5000 ms gives
  // 100.
  tickMilliseconds.store(std::clamp(static_cast<int>(deadlineMilliseconds / 8),
                                    kFewestTickMilliseconds, kMostTickMilliseconds),
                         std::memory_order_relaxed);
}

COutputWriter::~COutputWriter() = default;

void COutputWriter::Finish() {
  Stop();
  // Woken only after the stop is requested, so that Run finds the request instead of waiting out
  // its tick.
  if (poller) poller->Wake();
  while (WaitFor(30000) == platform::kWaitTimeout) {
  }
}

int COutputWriter::Run() {
  uint64_t keys[kMostReady];
  uint64_t nextCheck = platform::NowNanoseconds();
  size_t freed = 0;
  uint64_t lastReturn = 0;
  for (;;) {
    if (IsStopRequested(0)) return 0;
    const int tick = tickMilliseconds.load(std::memory_order_relaxed);
    int ready = poller->Wait(keys, kMostReady, tick);
    for (int i = 0; i < ready; ++i) WriteOut(keys[i]);
    uint64_t now = platform::NowNanoseconds();
    // Under steady traffic Wait returns early, so this keeps the walk over all tracked clients to
    // about once a tick.
    if (now < nextCheck) continue;
    nextCheck = now + uint64_t(tick) * 1000000;
    RemoveStalled(now);
    if (!keepsHouse) continue;
    freed += relay::TakeFreedBytes();
    if (freed >= kReturnAfterBytes && now - lastReturn >= kReturnIntervalNanoseconds) {
      platform::ReturnFreeMemory();
      freed = 0;
      lastReturn = now;
    }
  }
}

void COutputWriter::Track(CClient* client) {
  platform::MutexLock held(mutex);
  tracked[client->serial] = client;
}

void COutputWriter::Forget(CClient* client) {
  platform::MutexLock held(mutex);
  tracked.erase(client->serial);
}

void COutputWriter::WriteOut(uint64_t serial) {
  CClient* client = nullptr;
  {
    platform::MutexLock held(mutex);
    auto found = tracked.find(serial);
    if (found != tracked.end()) client = found->second;
    // Stored while the mutex is held: once Forget returns, either Holds already shows this client
    // or the lookup can no longer find it.
    holding.store(client, std::memory_order_release);
  }
  if (client == nullptr) return;
  size_t taken = 0;
  relay::PendingOutput::Progress progress = client->output.Write(&taken);
  if (taken > 0) client->NoteTaken(taken);
  // From here the client may be destroyed, so the removal below passes the serial parameter and
  // does not read it from the client.
  holding.store(nullptr, std::memory_order_release);
  if (progress == relay::PendingOutput::Progress::kFailed) {
    gateway->RemoveIfRegistered(client, serial, CGateway::Removal::kSendFailed);
  }
}

void COutputWriter::RemoveStalled(uint64_t now) {
  std::vector<std::pair<CClient*, uint64_t>> stalled;
  const uint64_t deadline = deadlineNanoseconds.load(std::memory_order_relaxed);
  {
    platform::MutexLock held(mutex);
    for (const auto& [serial, client] : tracked) {
      if (client->output.Bytes() == 0) {
        if (client->output.Held() != 0) client->output.ForgetKernelBytes();
        continue;
      }
      client->output.NoteDrain(now);
      uint64_t last = client->output.LastProgress();
      // Progress may be noted after `now` was read; without the first test, the unsigned
      // difference would wrap and a healthy client would count as stalled.
      if (last < now && now - last >= deadline) {
        stalled.emplace_back(client, serial);
      }
    }
  }
  // Only compared, never used, unless the gateway still has it registered.
  for (const auto& [client, serial] : stalled) {
    gateway->RemoveIfRegistered(client, serial, CGateway::Removal::kTooSlow);
  }
  if (!keepsHouse) return;
  gateway->Admit();
  gateway->Reap();
  gateway->CheckPendingTotal();
  gateway->ExpireHalfClosed(now);
}
