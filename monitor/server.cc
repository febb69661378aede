/*
 * Serves metrics, a health check, statistics, the client list and one page over HTTP, or over
 * HTTPS when a certificate is given. Start builds everything in a local Server, adds the routes
 * and binds, and only then starts the listening thread and hands the object to the port, so a
 * Start that fails leaves nothing to stop. The handlers run on the library's pool threads and hold
 * the gateway and node pointers or a copy of the page, not the port object. Stop joins the
 * listening thread before it frees the server.
 */
#include "monitor/server.h"

#include <httplib.h>

#include <thread>

#include "cluster/node.h"
#include "monitor/render.h"
#include "platform/tls.h"
#include "relay/gateway.h"

namespace {
// Requests are few and small: a scraper, a health check, the page's polls.
constexpr size_t kServingThreads = 4;
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 100;
// No endpoint takes a body.
constexpr size_t kMostPayloadBytes = 1024;
// Past the library's own bound on a header line and on the request line
// (8 KiB each), the whole header is bounded too.
constexpr size_t kMostHeaderFields = 64;
}  // namespace

struct CMonitorPort::Server {
  std::unique_ptr<httplib::Server> http;
  // Declared after `http`, so gone before it.
  std::unique_ptr<platform::TlsCertificateFollower> follower;
  std::thread thread;
};

CMonitorPort::CMonitorPort(MonitorSettings settings, CGateway* gateway, CClusterNode* cluster)
    : settings(std::move(settings)), gateway(gateway), cluster(cluster) {}

CMonitorPort::~CMonitorPort() { Stop(); }

platform::Status CMonitorPort::Start() {
  auto serving = std::make_unique<Server>();
  if (!settings.certificateFile.empty()) {
    auto secure = std::make_unique<httplib::SSLServer>(settings.certificateFile.c_str(),
                                                       settings.keyFile.c_str());
    // The constructor does not report a bad certificate or key itself, so this check comes before
    // the context is used.
    if (!secure->is_valid()) {
      return platform::Status::Error("monitor: cannot use the certificate " +
                                     settings.certificateFile + " and its key");
    }
    // What SIGHUP reloads for the relay's TLS listener, this port shows too.
    serving->follower = std::make_unique<platform::TlsCertificateFollower>(
        secure->ssl_context(), [relay = gateway] { return relay->CurrentTls(); });
    // Only the pointer moves; the server object and its SSL context stay where they are, so the
    // follower's context is the one that serves.
    serving->http = std::move(secure);
  } else {
    serving->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *serving->http;
  // The library owns and deletes the queue this returns, hence the bare `new`.
  http.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  http.set_read_timeout(kReadTimeoutSeconds, 0);
  http.set_write_timeout(kWriteTimeoutSeconds, 0);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_payload_max_length(kMostPayloadBytes);
  // Runs before routing: Unhandled lets the request go on to its route, Handled sends the 431 as
  // it stands. A request with exactly 64 fields still passes.
  http.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.headers.size() <= kMostHeaderFields)
      return httplib::Server::HandlerResponse::Unhandled;
    response.status = 431;
    response.set_content("too many header fields\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  CGateway* relay = gateway;
  CClusterNode* node = cluster;
  http.Get("/metrics", [relay, node](const httplib::Request&, httplib::Response& response) {
    GatewaySnapshot snapshot = relay->Snapshot(false);
    std::optional<CClusterNode::Snapshot> look;
    // Without a node `look` stays empty and reaches the renderer as null.
    if (node != nullptr) look = node->Look();
    response.set_content(
        monitor::RenderMetrics(snapshot, look ? &*look : nullptr, monitor::LookAtProcess()),
        "text/plain; version=0.0.4; charset=utf-8");
  });
  http.Get("/healthz", [relay, node](const httplib::Request&, httplib::Response& response) {
    GatewaySnapshot snapshot = relay->Snapshot(false);
    std::optional<CClusterNode::Snapshot> look;
    if (node != nullptr) look = node->Look();
    std::string why = monitor::Unhealthy(snapshot, look ? &*look : nullptr);
    // The status alone tells a checker the verdict; the body of a 503 is the reason.
    response.status = why.empty() ? 200 : 503;
    response.set_content(why.empty() ? "ok\n" : why + "\n", "text/plain; charset=utf-8");
  });
  http.Get("/stats", [relay](const httplib::Request&, httplib::Response& response) {
    response.set_content(monitor::RenderStats(relay->Snapshot(false)), "application/json");
  });
  http.Get("/clients", [relay](const httplib::Request& request, httplib::Response& response) {
    // Gives a pointer into the request, good for this handler's run. An absent parameter is null,
    // while one given without a value is an empty string.
    auto parameter = [&](const char* name) -> const std::string* {
      auto found = request.params.find(name);
      return found == request.params.end() ? nullptr : &found->second;
    };
    monitor::ClientsQuery query;
    // Parsed before the snapshot is taken, so a wrong query costs the gateway nothing.
    if (platform::Status parsed = monitor::ParseClientsQuery(
            parameter("offset"), parameter("limit"), parameter("sort"), &query);
        !parsed) {
      response.status = 400;
      response.set_content(parsed.text() + "\n", "text/plain; charset=utf-8");
      return;
    }
    // The one route that passes true, as RenderClients needs the clients themselves. It sorts this
    // request's own snapshot, so requests running side by side do not disturb each other.
    GatewaySnapshot snapshot = relay->Snapshot(true);
    response.set_content(monitor::RenderClients(&snapshot, query), "application/json");
  });
  const std::string page = settings.page;
  http.Get("/", [page](const httplib::Request&, httplib::Response& response) {
    response.set_content(page, "text/html; charset=utf-8");
  });

  int port = settings.port;
  // Port 0 gets its number from the bind, a set port keeps its own, and a failure of either kind
  // ends up below 1 for the check that follows.
  if (port == 0) {
    port = http.bind_to_any_port(settings.host);
  } else if (!http.bind_to_port(settings.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    return platform::Status::Error("monitor: cannot listen on " + settings.host + ":" +
                                   std::to_string(settings.port));
  }
  boundPort = static_cast<uint16_t>(port);
  // Takes the raw pointer because `serving` is moved from on the next line; the object it points
  // to does not move.
  serving->thread = std::thread([raw = serving.get()] { raw->http->listen_after_bind(); });
  server = std::move(serving);
  return {};
}

void CMonitorPort::Stop() {
  // Nothing to do when Start never succeeded or Stop already ran, as when the destructor follows
  // an explicit Stop.
  if (!server) return;
  server->http->stop();
  // The thread runs inside `http`, so it has to end before the reset frees that; destroying a
  // thread still joinable would also terminate the process.
  if (server->thread.joinable()) server->thread.join();
  server.reset();
}
