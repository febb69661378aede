#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"
#include "relay/frame_sink.h"

class CEventLog;
class CGateway;

struct ClusterSettings {
  // NATS server URLs, such as nats://10.0.0.1:4222.
  std::vector<std::string> urls;
  // The stream's name; its subject is "vantrel." and the name.
  std::string name = "vantrel";
  // The largest message a client's run of frames can make, in bytes.
  uint32_t largestMessage = 0;
  // A stream the node makes keeps its messages in files, which outlive a
  // restart of every NATS server, rather than in memory, which does not.
  // One that exists must keep them where asked, or the node does not join.
  bool fileStorage = false;
  // Not empty: TLS to every NATS server, its certificate verified against
  // these CAs (PEM) and the host name of its URL.
  std::string tlsCa;
  // Both or neither: the node's own certificate (PEM, may hold its chain)
  // and key, for servers that ask for one.
  std::string tlsCertificate;
  std::string tlsKey;
  // Not empty: the file with the node's credentials (cluster/credentials.h).
  std::string credentialsFile;
  // Told the node's events; may be null.
  CEventLog* log = nullptr;
};

// A relay node of a cluster: every run of frames its clients send goes to
// one JetStream stream, which every node reads in its one order and fans out
// to its own clients through the gateway. So all clients of all nodes get
// the same frames in the same order, a sender its own when they come back.
//
// Publishing is asynchronous, with a bounded number of messages in flight;
// while none can be published, the clients' threads wait in Relay and so
// stop reading. A message that fails is published again under the same id,
// which the stream's duplicate window and each reader's check drop if it
// had landed after all.
//
// A stream made anew under the same name (its NATS servers all restarted
// with memory storage, or it was removed) is read from its start, with the
// ordering rule started over as every other node starts it over.
//
// A node reads through a consumer on one NATS server, whose copy of the
// stream can come out of a restart of all the servers with other messages
// than its leader's. The first message of each subscription, every message
// for a while after a reconnection, and every second the last one relayed
// are checked against the leader; a copy found to differ is left for the
// leader's own, read message by message.
//
// Owner's order: Join, put it in the gateway's config as its sink, create
// the gateway, StartConsuming, and at the end Leave before the gateway's
// Shutdown, then delete once the gateway is gone.
class CClusterNode : public CFrameSink {
 public:
  // Connects, creates or binds the stream and subscribes to it, so that a
  // node that cannot read the stream fails before its gateway listens; on
  // failure one line saying why. The caller owns the node.
  static platform::Status Join(const ClusterSettings& settings, CClusterNode** node);
  ~CClusterNode() override;

  void Relay(const CClient* sender, const uint8_t* header, int32_t headerLength,
             const uint8_t* payload, int32_t payloadLength) override;
  // Fans the stream out to the gateway's clients from the node's start on.
  void StartConsuming(CGateway* gateway);
  // Stops fanning out, lets waiting senders go, and gives what is in flight
  // up to `milliseconds` to be stored.
  void Leave(uint32_t milliseconds);

  // What the node's state is at one moment, for monitoring.
  struct Snapshot {
    bool connected = false;
    // Subscribed to the stream and reading it.
    bool reading = false;
    // Publishing fails: messages wait to be published again.
    bool failing = false;
    uint64_t published = 0;
    uint64_t inFlight = 0;
    uint64_t republished = 0;
    // The stream's sequence of the last message relayed.
    uint64_t lastSequence = 0;
    // Messages held until a gap before them fills.
    uint64_t held = 0;
  };
  // Takes each of the node's locks only for a copy; any thread.
  Snapshot Look();

  struct State;

 private:
  explicit CClusterNode(std::unique_ptr<State> state);
  std::unique_ptr<State> state;
};
