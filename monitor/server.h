#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"

class CClusterNode;
class CGateway;

// Where and how the monitoring port serves.
struct MonitorSettings {
  // An IPv4 or IPv6 address (without brackets) or a host name.
  std::string host = "127.0.0.1";
  // 0: one the system chooses.
  uint16_t port = 0;
  // Both or neither: HTTPS with this certificate (PEM, may hold its chain) and key.
  std::string certificateFile;
  std::string keyFile;
  // Served at "/".
  std::string page;
};

// The monitoring port: HTTP/1.1 on a listener and a small, fixed pool of
// threads of its own. It only ever takes a snapshot of the gateway (and of
// the cluster node), so a slow or hostile HTTP client holds up nothing but
// its own connection, which its time limits then close.
//
// Owner's order: construct, Start, and at the end Stop before the gateway
// and the node are deleted.
class CMonitorPort {
 public:
  // `cluster` null for a single relay; both outlive the port's Stop.
  CMonitorPort(MonitorSettings settings, CGateway* gateway, CClusterNode* cluster);
  ~CMonitorPort();
  CMonitorPort(const CMonitorPort&) = delete;
  CMonitorPort& operator=(const CMonitorPort&) = delete;

  // Binds and starts serving; fails with one line saying why.
  platform::Status Start();
  // Stops serving and waits for its threads; again is harmless.
  void Stop();
  // The port bound, 0 before Start.
  uint16_t BoundPort() const { return boundPort; }

  struct Server;

 private:
  MonitorSettings settings;
  CGateway* const gateway;
  CClusterNode* const cluster;
  std::unique_ptr<Server> server;
  uint16_t boundPort = 0;
};
