#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/node.h"
#include "examples/web/pages.h"
#include "monitor/page.h"
#include "monitor/server.h"
#include "platform/address.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/status.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "platform/tls.h"
#include "relay/client.h"
#include "relay/config.h"
#include "relay/event_log.h"
#include "relay/gateway.h"
#include "server/options.h"
#include "server/standard_log.h"
#include "version.h"

namespace {

constexpr uint32_t kGatewayWaitMilliseconds = 30000;
constexpr int kExitUsage = 2;
constexpr int kExitCannotListen = 1;
// On an orderly stop, what a cluster node has in flight gets this long to be stored.
constexpr uint32_t kLeaveMilliseconds = 2000;

// Set once the server is asked to stop: by the console, or by a signal.
struct StopRequest {
  std::unique_ptr<platform::Event> event = platform::Event::Create();
  std::mutex mutex;
  std::string why;

  void Ask(const std::string& reason) {
    {
      std::lock_guard lock(mutex);
      if (why.empty()) why = reason;
    }
    event->Set();
  }
};

// The TLS material the options name.
platform::Status LoadTls(const ServerOptions& options,
                         std::shared_ptr<const platform::TlsServerContext>* tls) {
  std::shared_ptr<platform::TlsServerContext> loaded;
  if (platform::Status status = platform::TlsServerContext::Load(
          options.tlsCertificate, options.tlsKey, options.tlsClientCa, &loaded);
      !status) {
    return status;
  }
  *tls = std::move(loaded);
  return {};
}

GatewayLimits LimitsOf(const ServerOptions& options) {
  GatewayLimits limits;
  limits.sendDeadlineMilliseconds = options.sendDeadlineMilliseconds;
  limits.clientPendingLimit = options.maxPending;
  limits.totalPendingLimit = options.maxPendingTotal;
  limits.maxClients = MaxClientsOf(options);
  limits.halfClosedTimeoutMilliseconds = HalfClosedTimeoutOf(options);
  limits.receivingTotalLimit = options.maxReceivingTotal;
  return limits;
}

// What SIGHUP re-reads: the command line with the configuration file as it
// is now, whose settings that can change while running take effect (the
// TLS material and the allow file are read again in any case); a change to
// any other is named as needing a restart. What cannot be read keeps the old
// in force and says why, in the log or else on standard error, since nobody
// would learn of it otherwise.
void Reload(const std::vector<std::string>& args, ServerOptions* running, CGateway* gateway,
            StandardErrorLog* log) {
  auto tell = [log](LogLevel level, const std::string& line, bool failed) {
    if (log != nullptr) {
      log->Write(level, line);
    } else if (failed) {
      std::fprintf(stderr, "vantrel-server: %s\n", line.c_str());
    }
  };
  ServerOptions options;
  if (platform::Status failure; ParseServerOptions(args, &options, &failure) != Parsed::kRun) {
    tell(LogLevel::kError, "kept the settings in use: " + failure.text(), true);
    return;
  }
  const std::vector<Setting> before = SettingsOf(*running);
  const std::vector<Setting> after = SettingsOf(options);
  std::string changed;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].value == after[i].value) continue;
    const std::string change = before[i].name + " " + before[i].value + " -> " + after[i].value;
    if (before[i].live) {
      changed += (changed.empty() ? "" : ", ") + change;
    } else {
      tell(LogLevel::kWarning, change + " needs a restart", true);
    }
  }
  TakeLiveSettings(options, running);
  if (log != nullptr) log->SetLevel(running->logLevel);
  gateway->SetLimits(LimitsOf(*running));
  tell(LogLevel::kInfo, "reloaded: " + (changed.empty() ? "no setting changed" : changed), false);
  if (running->tlsPort >= 0 || running->websocketTls) {
    std::shared_ptr<const platform::TlsServerContext> tls;
    if (platform::Status loaded = LoadTls(*running, &tls); loaded) {
      gateway->ReplaceTls(std::move(tls));
      tell(LogLevel::kInfo, "reloaded the TLS certificate, key and client CAs", false);
    } else {
      tell(LogLevel::kError, "kept the TLS material in use: " + loaded.text(), true);
    }
  }
  if (!running->allowFile.empty()) {
    auto list = std::make_shared<relay::AllowList>();
    if (platform::Status loaded = list->Load(running->allowFile); loaded) {
      gateway->ReplaceAllowList(std::move(list));
      tell(LogLevel::kInfo, "reloaded the allow list from " + running->allowFile, false);
    } else {
      tell(LogLevel::kError, "kept the allow list in use: " + loaded.text(), true);
    }
  } else {
    gateway->ReplaceAllowList(
        running->allow.Empty() ? nullptr : std::make_shared<relay::AllowList>(running->allow));
  }
}

// Both waits run on threads of their own, so that either can end the
// other's: a blocked read of standard input cannot be woken. Neither thread
// is ever joined; they end with the process.
void WatchForStop(StopRequest* stop, bool readConsole, std::function<void()> onHangup) {
  std::thread([stop, onHangup = std::move(onHangup)] {
    int signal = platform::WaitForStopSignal(onHangup);
    stop->Ask(platform::SignalName(signal));
  }).detach();
  if (!readConsole) return;
  std::thread([stop] {
    char answer;
    std::cin >> answer;
    stop->Ask("the console");
  }).detach();
}

void StopInOrder(CGateway* gateway) {
  gateway->Stop();
  gateway->Shutdown();
  // Never destroyed while its thread may still run.
  while (gateway->WaitFor(kGatewayWaitMilliseconds) == platform::kWaitTimeout) {
  }
  delete gateway;
}

int Serve(const std::vector<std::string>& args, const ServerOptions& options) {
  const bool console = !options.service;
  // Before any thread starts, so that every thread leaves them to the waiter.
  platform::HoldStopSignals();
  // A console that nobody reads any more must not end the relay: the
  // writes just fail and the server runs on until its input says stop.
  platform::IgnoreBrokenPipes();
  // One descriptor per client: the usual soft limit of 1024 would cap the relay.
  platform::RaiseDescriptorLimit();
  if (console) std::cout << "Vantrel Server - " << kMakersNotice << std::endl;

  std::unique_ptr<StandardErrorLog> log;
  if (options.log) log = std::make_unique<StandardErrorLog>(options.logLevel);
  CEventLog* const eventLog = log.get();
  GatewayConfig config{};
  config.echoToSender = 1;
  config.port = options.port;
  config.bindHost = options.bind.empty() ? nullptr : options.bind.c_str();
  GatewayServices services;
  services.allow = options.allow.Empty() ? nullptr : &options.allow;
  relay::AllowList fromFile;
  if (!options.allowFile.empty()) {
    if (platform::Status loaded = fromFile.Load(options.allowFile); !loaded) {
      std::fprintf(stderr, "vantrel-server: %s\n", loaded.text().c_str());
      return kExitCannotListen;
    }
    services.allow = &fromFile;
  }
  if (options.tlsPort >= 0 || options.websocketTls) {
    if (platform::Status loaded = LoadTls(options, &services.tls); !loaded) {
      std::fprintf(stderr, "vantrel-server: %s\n", loaded.text().c_str());
      return kExitCannotListen;
    }
    config.tlsPort = options.tlsPort;
    config.noTlsListener = options.tlsPort < 0 ? 1 : 0;
    config.handshakeTimeoutMilliseconds = options.tlsHandshakeTimeout;
  }
  if (options.websocketPort >= 0) {
    auto websocket = std::make_shared<relay::WebSocketOptions>();
    websocket->origins = options.websocketOrigins;
    websocket->pingMilliseconds =
        options.websocketPing != 0 ? options.websocketPing : kWebSocketPingMilliseconds;
    websocket->maxPayloadLength = options.maxPayload;
    websocket->pages = web::Page;
    services.websocket = std::move(websocket);
    config.websocketPort = options.websocketPort;
    config.websocketHost = options.websocketHost.empty() ? nullptr : options.websocketHost.c_str();
    config.websocketTls = options.websocketTls ? 1 : 0;
  }
  config.noPlainListener = options.noPlainPort ? 1 : 0;
  int64_t interval = AcceptIntervalOf(options);
  config.acceptIntervalMilliseconds = interval == 0 ? -1 : static_cast<int32_t>(interval);
  config.maxClients = MaxClientsOf(options);
  config.maxPayloadLength = options.maxPayload;
  config.sendDeadlineMilliseconds = options.sendDeadlineMilliseconds;
  config.clientPendingLimit = options.maxPending;
  config.totalPendingLimit = options.maxPendingTotal;
  config.halfClosedTimeoutMilliseconds = HalfClosedTimeoutOf(options);
  config.receivingTotalLimit = options.maxReceivingTotal;
  config.sendBufferBytes = static_cast<int32_t>(options.sendBuffer);
  services.log = eventLog;
  config.silentSetUp = console ? 0 : 1;

  // A cluster node hands its clients' frames to the stream, not to the fan-out.
  std::unique_ptr<CClusterNode> node;
  if (!options.cluster.empty()) {
    ClusterSettings settings;
    settings.urls = options.cluster;
    if (!options.clusterName.empty()) settings.name = options.clusterName;
    settings.fileStorage = options.clusterStorage == "file";
    settings.tlsCa = options.clusterTlsCa;
    settings.tlsCertificate = options.clusterTlsCertificate;
    settings.tlsKey = options.clusterTlsKey;
    settings.credentialsFile = options.clusterCredentials;
    uint32_t largestFrame =
        static_cast<uint32_t>(protocol::kHeaderSize) +
        (options.maxPayload != 0 ? options.maxPayload : protocol::kMaxPayloadLength);
    settings.largestMessage = std::max<uint32_t>(largestFrame, CClient::kLargestReadAhead);
    settings.log = eventLog;
    CClusterNode* joined = nullptr;
    if (platform::Status status = CClusterNode::Join(settings, &joined); !status) {
      std::fprintf(stderr, "vantrel-server: %s\n", status.text().c_str());
      return kExitCannotListen;
    }
    node.reset(joined);
    services.sink = node.get();
  }

  CGateway* gateway = new CGateway(&config, std::move(services));
  if (!console && !gateway->SetUpError().empty()) {
    std::fprintf(stderr, "vantrel-server: %s\n", gateway->SetUpError().c_str());
    StopInOrder(gateway);
    return kExitCannotListen;
  }
  if (node) node->StartConsuming(gateway);
  std::unique_ptr<CMonitorPort> monitor;
  if (options.monitorPort >= 0) {
    MonitorSettings settings;
    settings.host = options.monitorHost;
    settings.port = static_cast<uint16_t>(options.monitorPort);
    if (options.tlsPort >= 0) {
      settings.certificateFile = options.tlsCertificate;
      settings.keyFile = options.tlsKey;
    }
    settings.page = std::string(monitor::kPage);
    monitor = std::make_unique<CMonitorPort>(std::move(settings), gateway, node.get());
    if (platform::Status started = monitor->Start(); !started) {
      std::fprintf(stderr, "vantrel-server: %s\n", started.text().c_str());
      monitor.reset();
      if (node) node->Leave(0);
      StopInOrder(gateway);
      return kExitCannotListen;
    }
    if (eventLog != nullptr) {
      log->Write(
          LogLevel::kInfo,
          std::string(options.tlsPort >= 0 ? "monitoring over HTTPS on " : "monitoring on ") +
              platform::HostAndPort(options.monitorHost, monitor->BoundPort()));
    }
  }
  gateway->Start(0);
  if (console) std::cout << "Press CTRL+C to stop..." << std::endl;

  StopRequest stop;
  // The watcher outlives this function: it reloads only while the gateway is.
  struct Reloading {
    std::mutex mutex;
    CGateway* gateway;
    std::vector<std::string> args;
    // What is in force; guarded by the mutex.
    ServerOptions running;
    StandardErrorLog* log;
  };
  auto reloading = std::make_shared<Reloading>();
  reloading->gateway = gateway;
  reloading->args = args;
  reloading->running = options;
  reloading->log = log.get();
  WatchForStop(&stop, console, [reloading] {
    std::lock_guard lock(reloading->mutex);
    if (reloading->gateway != nullptr) {
      Reload(reloading->args, &reloading->running, reloading->gateway, reloading->log);
    }
  });
  while (!stop.event->Wait(60000)) {
  }
  if (eventLog != nullptr) {
    std::lock_guard lock(stop.mutex);
    log->Write(LogLevel::kInfo, "stopping, as asked by " + stop.why);
  }
  {
    std::lock_guard lock(reloading->mutex);
    reloading->gateway = nullptr;
  }
  // Its requests look at the gateway and the node: it goes first.
  if (monitor) monitor->Stop();
  // The fan-out stops before the gateway goes, and senders waiting for the
  // stream are let go so that their threads can end.
  if (node) node->Leave(kLeaveMilliseconds);
  StopInOrder(gateway);
  node.reset();
  // Counted lines are summed up before the end, whichever way it comes.
  if (log) log->Finish();
  if (console && stop.why != "the console") {
    // The console's reader is still blocked in standard input, holding its
    // lock, which the normal exit (flushing every stream) would wait for.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::KeepTlsLibraryToTheEnd();
  const std::vector<std::string> args(argv, argv + argc);
  ServerOptions options;
  platform::Status failure;
  switch (ParseServerOptions(args, &options, &failure)) {
    case Parsed::kWrong:
      std::fprintf(stderr, "vantrel-server: %s (try 'vantrel-server --help')\n",
                   failure.text().c_str());
      return kExitUsage;
    case Parsed::kBadConfig:
      std::fprintf(stderr, "vantrel-server: %s\n", failure.text().c_str());
      return kExitUsage;
    case Parsed::kHelp:
      std::fputs(ServerHelp().c_str(), stdout);
      return 0;
    case Parsed::kVersion:
      std::printf("vantrel-server %s\n", kVersion);
      return 0;
    case Parsed::kRun:
      break;
  }
  return Serve(args, options);
}
