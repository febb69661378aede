#pragma once

#include <cstdint>

class CClient;

// Where a client hands the frames it has read: the gateway's own fan-out on
// a single relay, or something that passes them on elsewhere first (a
// cluster's stream) and fans them out once they come back.
class CFrameSink {
 public:
  virtual ~CFrameSink() = default;
  // Takes whole outbound frames: one frame as header then payload, or a run
  // of frames as the header with no payload. Called on the sender's own
  // thread; keeps no reference to the buffers once it returns. May block,
  // which holds the sender's reading up. `sender` is only compared, never
  // used; null for frames that come back from elsewhere.
  virtual void Relay(const CClient* sender, const uint8_t* header, int32_t headerLength,
                     const uint8_t* payload, int32_t payloadLength) = 0;
};
