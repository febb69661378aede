#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/socket.h"
#include "relay/config.h"
#include "relay/fan_out.h"
#include "threading/monitor.h"
#include "threading/thread.h"

class CClient;

// A send to a client that accepts no bytes for this long fails, and the
// client is removed like any other whose send failed. Without it, one client
// that stops reading would hold the gateway lock, and every relay, for good.
inline constexpr uint32_t kSendDeadlineMilliseconds = 10000;

// The hub: listens, accepts one connection per 100 ms turn on its own thread,
// keeps the registry of clients in registration order, fans every frame out
// to them under its lock and removes a client as soon as a send to it fails.
//
// Owner's order: construct, store in config->gateway, Start, and at the end
// Stop, Shutdown, WaitFor until the thread has ended, then delete.
class CGateway : public CThread, public CMonitor {
 public:
  // Creates, binds and starts the listener; a failing step is reported with
  // ReportError and leaves an inert but whole gateway.
  explicit CGateway(GatewayConfig* config);
  ~CGateway() override;

  // The accept loop.
  int Run() override;
  // Sends header then payload (whole frames: one frame, or a run of frames
  // as the header with no payload) to every registered client, the sender
  // (known by its socket) only with echoToSender; removes any client whose
  // send fails.
  // Called on the sender's own thread; keeps no reference to the buffers.
  void Relay(platform::Socket senderSocket, const uint8_t* header, int32_t headerLength,
             const uint8_t* payload, int32_t payloadLength);
  // Ends the client's connection and takes it out of service; called with the
  // lock held. Its thread is never waited for here: it is reclaimed once it
  // has ended. Does not touch the registry.
  void RemoveClient(CClient* client);
  // Closes the listener, removes every client, and returns once every
  // client's thread has ended and been reclaimed. Later connections are refused.
  void Shutdown();

  // For tests: a shorter send deadline, set before Start.
  void SetSendDeadline(uint32_t milliseconds) { sendDeadline = milliseconds; }

  // The port the listener is bound to (the chosen one when `port` was 0); 0 if none.
  uint16_t BoundPort() const;
  size_t RegisteredCount();

 private:
  // Destroys removed clients whose threads have ended; lock held.
  void ReapRetired();

  struct Address {
    uint32_t host;
    uint16_t port;
  };

  platform::Socket listenSocket;
  Address address;
  GatewayConfig* config;
  std::vector<CClient*> clients;
  // Removed clients whose threads may still run.
  std::vector<CClient*> retired;
  bool shutDown = false;
  // Shares large fan-outs among a few threads; null when it cannot be made.
  std::unique_ptr<CFanOut> fanOut;
  // Scratch for Relay, kept to spare an allocation per relay; lock held.
  std::vector<CClient*> recipients;
  std::vector<platform::Socket> recipientSockets;
  std::vector<uint8_t> sent;
  uint32_t sendDeadline = kSendDeadlineMilliseconds;
};
