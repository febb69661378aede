#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"
#include "relay/allow_list.h"
#include "relay/event_log.h"

// What the modes take where no option says otherwise; the relay's own
// defaults are in relay/gateway.h.
inline constexpr int32_t kDefaultPort = 1958;
inline constexpr int64_t kConsoleAcceptIntervalMilliseconds = 100;
inline constexpr int64_t kServiceMaxClients = 10000;
inline constexpr int64_t kServiceHalfClosedMilliseconds = 30000;
// The monitoring port serves this host alone unless told another.
inline constexpr const char* kDefaultMonitorHost = "127.0.0.1";
// A WebSocket client quiet for this long is pinged.
inline constexpr uint32_t kWebSocketPingMilliseconds = 30000;

// What the server's command line asks for. With no arguments at all the
// server is the plain console program; each option only departs from it
// where it says.
struct ServerOptions {
  bool service = false;
  bool log = false;
  // What the log shows; --log-level turns the log on as --log does.
  LogLevel logLevel = LogLevel::kInfo;
  // Empty: no configuration file. Its options come first, and those the
  // command line gives again are taken from the command line alone.
  std::string config;
  int32_t port = kDefaultPort;
  // --port none: no plain listener (TLS alone).
  bool noPlainPort = false;
  // -1: no TLS listener.
  int32_t tlsPort = -1;
  std::string tlsCertificate;
  std::string tlsKey;
  // Empty: no client certificate is asked for.
  std::string tlsClientCa;
  // Milliseconds; 0: the default (10 s).
  uint32_t tlsHandshakeTimeout = 0;
  // Empty: --allow alone, if given; else re-read on SIGHUP.
  std::string allowFile;
  // Empty: every IPv4 address, as the console program always did.
  std::string bind;
  // Empty: connections are taken from anywhere.
  relay::AllowList allow;
  // The same as given, separated by commas.
  std::string allowText;
  // Milliseconds; -1: the mode's own (100 in the console, 0 as a service).
  int64_t acceptInterval = -1;
  // -1: the mode's own (none in the console, 10,000 as a service).
  int64_t maxClients = -1;
  uint32_t maxPayload = 0;
  uint32_t sendDeadlineMilliseconds = 0;
  size_t maxPending = 0;
  size_t maxPendingTotal = 0;
  // Milliseconds; -1: the mode's own (none in the console, 30 s as a service).
  int64_t halfClosedTimeout = -1;
  size_t maxReceivingTotal = 0;
  // Bytes; 0: the default; -1: left to the system.
  int64_t sendBuffer = 0;
  // NATS server URLs; empty: a single relay, no cluster.
  std::vector<std::string> cluster;
  // Empty: "vantrel".
  std::string clusterName;
  // "memory" or "file"; empty: memory.
  std::string clusterStorage;
  // Empty: plain NATS connections. Files only: what they hold stays out of
  // the arguments.
  std::string clusterTlsCa;
  std::string clusterTlsCertificate;
  std::string clusterTlsKey;
  // Empty: no credentials.
  std::string clusterCredentials;
  // --monitor: the monitoring port (-1: none) and its host.
  int32_t monitorPort = -1;
  std::string monitorHost = kDefaultMonitorHost;
  // --websocket: the WebSocket listener's port (-1: none) and host (empty:
  // the --bind addresses); wss:// with --websocket-tls.
  int32_t websocketPort = -1;
  std::string websocketHost;
  bool websocketTls = false;
  // Empty: only pages of the listener's own host.
  std::vector<std::string> websocketOrigins;
  // Milliseconds; 0: the default.
  uint32_t websocketPing = 0;
};

// kBadConfig: the configuration file could not be read or has a wrong line.
enum class Parsed { kRun, kHelp, kVersion, kWrong, kBadConfig };

// `failure` names what is wrong with the arguments, in one line, for kWrong;
// for kBadConfig it begins with the file and line ("FILE:12: ...").
Parsed ParseServerOptions(const std::vector<std::string>& args, ServerOptions* options,
                          platform::Status* failure);

std::string ServerHelp();

// What the mode makes of the options left to it.
int64_t AcceptIntervalOf(const ServerOptions& options);
uint32_t MaxClientsOf(const ServerOptions& options);
uint32_t HalfClosedTimeoutOf(const ServerOptions& options);

// Each setting as the configuration file names it, with the value it takes
// in effect ("max-pending", "64M"); `live` when a running server can take a
// new value (on SIGHUP) without a restart.
struct Setting {
  std::string name;
  std::string value;
  bool live;
};
std::vector<Setting> SettingsOf(const ServerOptions& options);
// Copies what a running server takes anew from `from` to `to`.
void TakeLiveSettings(const ServerOptions& from, ServerOptions* to);

// "error", "warning", "info" or "debug".
const char* LogLevelName(LogLevel level);
