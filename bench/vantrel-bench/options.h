#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/vantrel-bench/targets.h"
#include "platform/status.h"

namespace bench {

struct Options {
  Target target = Target::kVantrel;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the target's usual port
  // Receivers connect to these ports of `host` in turn, senders to `port`;
  // empty: all to `port`. For a cluster of relays on one host.
  std::vector<uint16_t> receiverPorts;
  size_t receivers = 1;
  size_t senders = 1;
  // Direct: threads writing the one stream to the receivers, never more than
  // the receivers; 0 until parsed, then as many as the relay's fan-out may use
  // unless given.
  size_t threads = 0;
  size_t payloadSize = 64;
  double durationSeconds = 0;  // measured phase; 0 with frames 0 means 5 s
  uint64_t frames = 0;         // measured frames per sender; 0: bounded by time only
  double warmupSeconds = 1;
  double rate = 0;  // frames/s per sender; 0: as fast as the target takes them
  size_t windowBytes = 4 << 20;
  double drainSeconds = 3;        // after the last send, how long receivers may stay silent
  double connectWaitSeconds = 5;  // for a target that is still starting
  double timeoutSeconds = 0;      // whole run; 0: derived from the other bounds
  // Receivers beside the measured ones that read at slowRate bytes/s (0: never)
  // once the run has started; not counted as delivered or lost.
  size_t slowReaders = 0;
  double slowRate = 0;
  // How long after the start the slow readers stay slow, so that a target has
  // time to cut them off; covers a 10 s send deadline.
  double slowHoldSeconds = 12;
  // Frames of this kind (and of the run's payload size) come from clients
  // beside the bench's own: every reader counts them and checks nothing else
  // of them. -1: none may come; the kind byte is a sender's index.
  int foreignKind = -1;
  // Every connection speaks TLS; the server's certificate is checked against
  // tlsCa (for the address in `host`) when one is given, else taken unchecked.
  bool tls = false;
  std::string tlsCa;
  std::string tlsCertificate;  // with tlsKey: shown when the server asks
  std::string tlsKey;
  // Every connection speaks WebSocket (ws://) to --port, one message a frame
  // or, to NATS, its protocol's bytes.
  bool websocket = false;
  bool json = false;
  bool quiet = false;     // no progress lines
  bool progress = false;  // progress lines even on a short run
  bool plan = false;      // print the port and the time bound, run nothing
};

// A --host value as every measuring program takes it: an IPv6 address bare
// or in brackets, never a port. Fails with the usage error.
platform::Status ParseHostOption(const std::string& value, std::string* host);

// Fails with the usage error when the arguments are wrong; `help` set for --help.
platform::Status ParseOptions(int argc, char** argv, Options* options, bool* help);
std::string Usage();

}  // namespace bench
