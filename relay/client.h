#pragma once

#include <atomic>
#include <cstdint>

#include "platform/socket.h"
#include "relay/config.h"
#include "relay/frame.h"
#include "threading/thread.h"

// One accepted connection. Its thread reads frames, checks and rewrites each
// header, and hands the frame to the gateway's Relay. The gateway owns the
// client: it alone closes the connection, removes and destroys it.
class CClient : public CThread {
 public:
  // Takes its socket from config->acceptedSocket; called under the gateway lock.
  explicit CClient(GatewayConfig* config);
  ~CClient() override;

  // Reads and relays frames until a stop is seen or a read fails.
  int Run() override;
  // 1 when a whole accepted frame is held in header and payload, else 0.
  int ReadFrame();
  // `count` once that many bytes have arrived, 0 when the connection ends first.
  int ReceiveAll(void* buffer, int32_t count);
  // Ends the connection at once and wakes the client's blocked receive. The
  // descriptor itself is released only once the client's thread can no
  // longer use it, so its number is never reused under a live reader.
  void CloseSocket();
  // Called in place of the thread's own release when the thread never ran.
  void ThreadNeverRan() { ReleaseSocketShare(); }

  GatewayConfig* config;
  uint8_t header[relay::kHeaderSize];
  int32_t payloadLength;
  uint8_t* payload;
  platform::Socket socket;

 private:
  void ReleaseSocketShare();
  // The remover and the client's thread each hold one share of the
  // descriptor; whichever lets go last closes it.
  std::atomic<int> socketShares{2};
};
