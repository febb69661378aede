// The real vantrel-server's monitoring port: counters that move by exactly
// what was sent, a removal under its reason, /clients paged and sorted,
// HTTPS beside the TLS listener, /healthz following the cluster's NATS, and
// HTTP clients that misbehave while the relay goes on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/succeeded.h"
#include "tests/support/tls_client.h"

using namespace testsupport;

namespace {

// Start never passes this port to the server, so it has to match the one the server listens on
// unasked. The monitoring and TLS ports are handed over as arguments.
constexpr uint16_t kRelayPort = 1958;
constexpr uint16_t kTlsPort = 1959;
constexpr uint16_t kMonitorPort = 9100;
constexpr uint16_t kNatsPort = 4222;

// A new client for each call, so no request depends on the state of an earlier connection. The
// timeout is given in whole seconds: 2500 ms would become 2.
std::unique_ptr<httplib::Client> Http() {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", kMonitorPort);
  client->set_read_timeout(kPatienceMs / 1000, 0);
  return client;
}

// The body of a 200 answer to GET `path`; empty (and a failure) otherwise.
std::string Get(const std::string& path) {
  auto result = Http()->Get(path);
  // The result is false only when no HTTP answer came at all; a 400 or 503 is still an answer and
  // goes on to the status check.
  if (!result) {
    ADD_FAILURE() << "GET " << path << ": " << httplib::to_string(result.error());
    return "";
  }
  // Any other status marks the test failed, but the body is still returned, so the caller's own
  // checks run on it too.
  EXPECT_EQ(result->status, 200) << path << ": " << result->body;
  return result->body;
}

// One sample of the exposition (`name` with its labels, as printed); -1 if absent.
double Metric(const std::string& exposition, const std::string& name) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name makes the match exact: "vantrel_clients" matches neither
    // "vantrel_clients_removed_total" nor a sample with labels. For "vantrel_pending_bytes 42" the
    // name has 21 characters, so the number is read from position 22.
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

// The numbers of one JSON object's fields, in order of appearance, by name:
// enough for the flat objects the endpoints give.
std::vector<std::map<std::string, std::string>> Objects(const std::string& json) {
  std::vector<std::map<std::string, std::string>> objects;
  const size_t end = json.size();
  // Only objects whose first field is "id" are taken, which passes over the enclosing object with
  // its total and limit.
  size_t at = json.find("{\"id\"");
  while (at != std::string::npos) {
    std::map<std::string, std::string> fields;
    size_t i = at + 1;
    // Each round reads one field and leaves i on the next opening quote, or on the closing brace,
    // which ends the object. From {"id": 7, "peer": "a"} come id as 7 and peer as "a" with its
    // quotes. A nested object or array would not be read correctly.
    while (i < end && json[i] == '"') {
      const size_t nameEnd = json.find('"', i + 1);
      if (nameEnd == std::string::npos) break;
      const std::string name = json.substr(i + 1, nameEnd - i - 1);
      i = nameEnd + 1;
      while (i < end && (json[i] == ':' || json[i] == ' ')) ++i;
      const size_t value = i;
      if (i < end && json[i] == '"') {
        for (++i; i < end && json[i] != '"'; ++i) {
          // The character after a backslash is skipped, so an escaped quote does not end the
          // value.
          if (json[i] == '\\') ++i;
        }
        ++i;
      } else {
        while (i < end && json[i] != ',' && json[i] != '}') ++i;
      }
      // Values are kept as raw text, so strings keep their quotes and callers must compare with
      // the quotes included.
      fields[name] = json.substr(value, i - value);
      while (i < end && (json[i] == ',' || json[i] == ' ')) ++i;
    }
    objects.push_back(fields);
    // The search goes on from where this object ended. On cut-off input i may lie past the end,
    // and find then gives npos, which ends the loop.
    at = json.find("{\"id\"", i);
  }
  return objects;
}

// A missing field gives the largest value rather than 0, so a check that something equals 0 cannot
// pass by its absence. A quoted string makes stoull throw, so this is for numeric fields only.
uint64_t Number(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto found = fields.find(name);
  return found == fields.end() ? UINT64_MAX : std::stoull(found->second);
}

// Each test starts its own server, so counters begin at zero and ids at 1, and tests may check
// absolute values.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    platform::IgnoreBrokenPipes();
  }
  void TearDown() override {
    for (platform::Socket socket : sockets) platform::CloseSocket(socket);
    sockets.clear();
    StopServer();
  }
  // May be called twice: a test that must stop the server early does so itself, and TearDown then
  // finds it stopped. A test skipped before Start has no process to signal. The exit status must
  // be 0, so a crash on the way down fails the test.
  void StopServer() {
    if (server.Pid() <= 0 || stopped) return;
    stopped = true;
    server.Signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(server.Wait(kPatienceMs, &status)) << server.Output();
    EXPECT_EQ(status, 0) << server.Output();
  }
  void Start(std::vector<std::string> arguments, const std::string& ready = "monitoring on") {
    // The common arguments go in front and the test's own follow.
    arguments.insert(arguments.begin(),
                     {"--service", "--log", "--monitor", std::to_string(kMonitorPort)});
    ASSERT_TRUE(Succeeded(server.Start(BuiltProgram("vantrel-server"), arguments, {})));
    // The log line tells that the monitor is up, and the wait after it covers the relay's own
    // listener. Either relay port will do, since the TLS test starts the server with a TLS port.
    ASSERT_TRUE(server.ReadOutputUntil(ready, kPatienceMs)) << server.Output();
    ASSERT_TRUE(
        WaitUntil([] { return Listening(kRelayPort) || Listening(kTlsPort); }, kPatienceMs));
  }
  // The fixture owns the socket and closes it in TearDown, so tests must not close it themselves
  // without clearing the list. The list keeps the order of joining, which the paging test relies
  // on.
  platform::Socket Join(int receiveBuffer = 0) {
    platform::Socket socket = Connect(kRelayPort, kPatienceMs, receiveBuffer);
    sockets.push_back(socket);
    return socket;
  }
  // Once the relay has registered this many clients.
  void AwaitClients(size_t count) {
    // A connect can return before the relay has registered the client, and a frame sent in between
    // would miss it. A failed request only means "not yet" here, whereas Get would fail the test.
    // ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE. TLS clients
    // are not counted.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto result = Http()->Get("/metrics");
          return result && Metric(result->body, "vantrel_clients{listener=\"plain\"}") ==
                               static_cast<double>(count);
        },
        kPatienceMs))
        << server.Output();
  }

  testsupport::ChildProcess server;
  bool stopped = false;
  std::vector<platform::Socket> sockets;
};

// Each case takes the metrics before and after and compares the differences; the totals over all
// cases are then checked per client and in /stats. With two clients connected, the run of six
// frames must move received by 6 and sent by 12.
TEST_F(MonitorTest, CountersMoveByExactlyWhatWasRelayed) {
  Start({});
  platform::Socket sender = Join();
  platform::Socket other = Join();
  ASSERT_NO_FATAL_FAILURE(AwaitClients(2));
  struct Case {
    const char* name;
    std::vector<size_t> payloads;
    // All in one write (a run the relay hands on at once), or one by one.
    bool oneWrite;
  } cases[] = {
      {"one small frame", {100}, false},
      {"frames one by one", {1, 200, 3000, 65536}, false},
      {"a run in one write", {10, 20, 30, 40, 50, 60}, true},
      {"a frame past the read-ahead", {5 * 1024 * 1024}, false},
  };
  for (const Case& test : cases) {
    // The previous case ended with nothing pending, so none of its sends can fall into this
    // difference.
    const std::string before = Get("/metrics");
    Bytes all;
    uint64_t bytes = 0;
    for (size_t i = 0; i < test.payloads.size(); ++i) {
      Bytes frame = InboundFrame(1, static_cast<uint32_t>(i), PatternPayload(test.payloads[i], 7));
      bytes += frame.size();
      if (test.oneWrite) {
        all.insert(all.end(), frame.begin(), frame.end());
      } else {
        ASSERT_TRUE(SendBytes(sender, frame)) << test.name;
      }
    }
    if (test.oneWrite) {
      ASSERT_TRUE(SendBytes(sender, all)) << test.name;
    }
    // Every frame back to both, the sender included.
    ASSERT_EQ(ReceiveBytes(sender, bytes).size(), bytes) << test.name;
    // Reading exactly this many bytes from both also empties the sockets for the next case.
    ASSERT_EQ(ReceiveBytes(other, bytes).size(), bytes) << test.name;
    // The writer notes what a socket took once its send returns, which may
    // be after the peer has read it.
    std::string after;
    // The string that showed nothing pending is the very one compared below, so the checks do not
    // depend on a later request.
    ASSERT_TRUE(WaitUntil(
        [&] {
          after = Get("/metrics");
          return Metric(after, "vantrel_pending_bytes") == 0;
        },
        kPatienceMs))
        << test.name << ": " << after;
    const double frames = static_cast<double>(test.payloads.size());
    // A sample missing from both texts would give -1 - -1 = 0, which still fails below because
    // each case sends at least one frame.
    auto moved = [&](const char* name) { return Metric(after, name) - Metric(before, name); };
    EXPECT_EQ(moved("vantrel_frames_received_total"), frames) << test.name;
    EXPECT_EQ(moved("vantrel_bytes_received_total"), static_cast<double>(bytes)) << test.name;
    EXPECT_EQ(moved("vantrel_frames_sent_total"), 2 * frames) << test.name;
    EXPECT_EQ(moved("vantrel_bytes_sent_total"), 2.0 * static_cast<double>(bytes)) << test.name;
  }
  // Per client: all the sender sent, and each given all of it.
  uint64_t frames = 0, bytes = 0;
  // The cases add up to 1 + 4 + 6 + 1 = 12 frames with 5311927 payload bytes, plus a header for
  // each frame.
  for (const Case& test : cases) {
    for (size_t payload : test.payloads) {
      ++frames;
      bytes += protocol::kHeaderSize + payload;
    }
  }
  // The writer counts what a socket took once its send returns, which may be
  // after the peer has read it.
  std::vector<std::map<std::string, std::string>> clients;
  EXPECT_TRUE(WaitUntil(
      [&] {
        clients = Objects(Get("/clients"));
        return clients.size() == 2 && Number(clients[0], "pending") == 0 &&
               Number(clients[1], "pending") == 0;
      },
      kPatienceMs));
  // Stops the test here if the wait failed, since the lines below index both entries.
  ASSERT_EQ(clients.size(), 2u);
  // The list is sorted by id unless asked otherwise, and the sender joined first, so it is entry
  // 0.
  EXPECT_EQ(Number(clients[0], "frames_in"), frames);
  EXPECT_EQ(Number(clients[0], "bytes_in"), bytes);
  EXPECT_EQ(Number(clients[1], "frames_in"), 0u);
  for (const auto& client : clients) {
    EXPECT_EQ(Number(client, "frames_out"), frames);
    EXPECT_EQ(Number(client, "bytes_out"), bytes);
    EXPECT_EQ(Number(client, "pending"), 0u);
    EXPECT_EQ(client.at("listener"), "\"plain\"");
    EXPECT_EQ(client.at("state"), "\"reading\"");
    // Only the address is compared, as the client's port is chosen by the system.
    EXPECT_EQ(client.at("peer").rfind("\"127.0.0.1:", 0), 0u);
  }
  const std::string stats = Get("/stats");
  // The comma closes the number: without it, 12 would also be found in 120.
  EXPECT_NE(stats.find("\"frames_in\": " + std::to_string(frames) + ","), std::string::npos)
      << stats;
  EXPECT_NE(stats.find("\"bytes_out\": " + std::to_string(2 * bytes) + ","), std::string::npos)
      << stats;
  EXPECT_NE(stats.find("\"clients\": 2,"), std::string::npos) << stats;
  // Every family is announced before its samples.
  const std::string metrics = Get("/metrics");
  std::istringstream lines(metrics);
  std::string announced;
  for (std::string line; std::getline(lines, line);) {
    // The name starts after the 7 characters of "# TYPE " and runs to the next space: "# TYPE
    // vantrel_clients gauge" gives "vantrel_clients".
    if (line.rfind("# TYPE ", 0) == 0) announced = line.substr(7, line.find(' ', 7) - 7);
    if (line[0] == '#') continue;
    // A prefix is enough because labels and the value follow the name. A sample under another
    // family's heading fails here.
    EXPECT_EQ(line.rfind(announced, 0), 0u) << line;
    EXPECT_EQ(line.rfind("vantrel_", 0), 0u) << line;
  }
}

// One client never reads while another sends and reads its own copies back, so only the first
// piles up output and only it may be removed.
TEST_F(MonitorTest, ARemovalIsCountedUnderItsReason) {
  Start({"--max-pending", "1M"});
  // Reads nothing, with a small window: its output soon passes the limit.
  Join(4096);
  platform::Socket sender = Join();
  ASSERT_NO_FATAL_FAILURE(AwaitClients(2));
  Bytes frame = InboundFrame(1, 1, PatternPayload(64 * 1024, 3));
  // The loop ends as soon as the count changes. At most 64 frames of 64 KiB are sent, 4 MiB in
  // all, well past the limit even with what the sockets' buffers hold.
  for (int i = 0; i < 64 && Metric(Get("/metrics"), "vantrel_clients{listener=\"plain\"}") == 2;
       ++i) {
    ASSERT_TRUE(SendBytes(sender, frame));
    ASSERT_EQ(ReceiveBytes(sender, frame.size()).size(), frame.size());
  }
  ASSERT_NO_FATAL_FAILURE(AwaitClients(1));
  const std::string metrics = Get("/metrics");
  EXPECT_EQ(Metric(metrics, "vantrel_clients_removed_total{reason=\"over_limit\"}"), 1) << metrics;
  // Metric gives -1 for an absent sample, so this also requires the reason to be printed while its
  // count is still zero.
  EXPECT_EQ(Metric(metrics, "vantrel_clients_removed_total{reason=\"too_slow\"}"), 0) << metrics;
  // Both joins stay counted after the removal; this total does not follow the number connected.
  EXPECT_EQ(Metric(metrics, "vantrel_clients_taken_in_total"), 2) << metrics;
}

// Four reading clients get ids 1 to 4 and the one that never reads gets id 5, which fills the
// server to its limit of five.
TEST_F(MonitorTest, ClientsArePagedAndSortedByPending) {
  Start({"--max-clients", "5"});
  for (int i = 0; i < 4; ++i) Join();
  // The last one reads nothing: what it is sent stays pending.
  Join(4096);
  ASSERT_NO_FATAL_FAILURE(AwaitClients(5));
  platform::Socket sender = sockets[0];
  Bytes frame = InboundFrame(1, 1, PatternPayload(256 * 1024, 5));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(SendBytes(sender, frame));
    // The sender is among these four readers, so only client 5 keeps output pending.
    for (int reader = 0; reader < 4; ++reader) {
      ASSERT_EQ(ReceiveBytes(sockets[reader], frame.size()).size(), frame.size());
    }
  }
  // A sixth is refused as too many, and counted so.
  platform::Socket refused = Connect(kRelayPort);
  // The connection itself succeeds and is then closed by the server. This socket is not in the
  // fixture's list, so the test closes it.
  EXPECT_TRUE(ReceiveSeesEnd(refused));
  platform::CloseSocket(refused);
  // The limit expected is the one the server applied, not the one asked for: 100 by default, and
  // 1000 when 5000 is asked. An offset past the end gives no entries but the same total of 5.
  struct Case {
    std::string query;
    std::vector<uint64_t> ids;
    uint64_t limit;
  } cases[] = {
      {"", {1, 2, 3, 4, 5}, 100},
      {"?limit=2", {1, 2}, 2},
      {"?offset=3&limit=10", {4, 5}, 10},
      {"?offset=9", {}, 100},
      {"?limit=5000", {1, 2, 3, 4, 5}, 1000},
      {"?sort=pending&limit=1", {5}, 1},
      {"?sort=id&offset=4", {5}, 100},
  };
  for (const Case& test : cases) {
    const std::string body = Get("/clients" + test.query);
    EXPECT_NE(body.find("{\"total\": 5,"), std::string::npos) << test.query << ": " << body;
    EXPECT_NE(body.find("\"limit\": " + std::to_string(test.limit) + ","), std::string::npos)
        << test.query << ": " << body;
    std::vector<uint64_t> ids;
    for (const auto& client : Objects(body)) ids.push_back(Number(client, "id"));
    EXPECT_EQ(ids, test.ids) << test.query << ": " << body;
  }
  // Sorting by pending puts the largest first, so entry 0 is client 5 and entry 1 has nothing
  // waiting.
  auto laggard = Objects(Get("/clients?sort=pending"));
  ASSERT_EQ(laggard.size(), 5u);
  EXPECT_GT(Number(laggard[0], "pending"), 0u);
  EXPECT_EQ(Number(laggard[1], "pending"), 0u);
  // Bytes out are what the socket took: the laggard's pending is not among them.
  const uint64_t given = Number(laggard[1], "bytes_out") + Number(laggard[1], "pending");
  // All five joined before the first frame, so each was given the same number of bytes; the two
  // clients differ only in how these split between sent and pending.
  EXPECT_EQ(Number(laggard[0], "bytes_out") + Number(laggard[0], "pending"), given);
  EXPECT_LT(Number(laggard[0], "bytes_out"), given);
  const std::pair<const char*, const char*> wrongs[] = {
      {"?offset=-1", "offset must be a count\n"},
      {"?limit=many", "limit must be a count\n"},
      {"?sort=name", "sort must be id or pending\n"}};
  for (const auto& [wrong, why] : wrongs) {
    // Get would fail the test on a 400, so the request is made directly.
    auto result = Http()->Get(std::string("/clients") + wrong);
    ASSERT_TRUE(result) << wrong;
    EXPECT_EQ(result->status, 400) << wrong;
    EXPECT_EQ(result->body, why) << wrong;
  }
  const std::string metrics = Get("/metrics");
  EXPECT_EQ(Metric(metrics, "vantrel_clients_refused_total{reason=\"too_many_clients\"}"), 1);
  EXPECT_GT(Metric(metrics, "vantrel_pending_bytes"), 0);
  EXPECT_EQ(Metric(metrics, "vantrel_pending_clients"), 1);
}

TEST_F(MonitorTest, ServesHttpsWithTheTlsCertificate) {
  if (!TestCertificates::Problem().empty()) GTEST_SKIP() << TestCertificates::Problem();
  // Waits for the HTTPS wording, so a monitor that came up over plain HTTP does not pass as ready.
  Start({"--tls-port", std::to_string(kTlsPort), "--tls-cert", TestCertificates::Path("server.pem"),
         "--tls-key", TestCertificates::Path("server.key")},
        "monitoring over HTTPS on 127.0.0.1:9100");
  httplib::SSLClient secure("127.0.0.1", kMonitorPort);
  secure.set_ca_cert_path(TestCertificates::Path("ca.pem").c_str());
  secure.enable_server_certificate_verification(true);
  auto result = secure.Get("/healthz");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "ok\n");
  auto plain = Http()->Get("/healthz");
  // Plain HTTP to this port may get no answer or an error status; only a 200 is wrong.
  EXPECT_FALSE(plain && plain->status == 200);
  // A TLS client shows under its listener.
  TlsClient client;
  ASSERT_TRUE(Succeeded(client.Connect(kTlsPort)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        // AwaitClients cannot be used here: it asks over plain HTTP and counts the plain listener.
        auto metrics = secure.Get("/metrics");
        return metrics && Metric(metrics->body, "vantrel_clients{listener=\"tls\"}") == 1;
      },
      kPatienceMs));
}

// Each misbehaving HTTP client is answered or closed by the monitor, and
// meanwhile frames flow and other requests are served.
TEST_F(MonitorTest, MisbehavingHttpClientsHoldNothingUp) {
  Start({});
  platform::Socket relayClient = Join();
  struct Case {
    const char* name;
    std::string sent;
    // What the answer starts with; empty: the connection is only closed.
    std::string answer;
  } cases[] = {
      {"a bad request", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"a huge header", "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(100000, 'x') + "\r\n\r\n",
       ""},
      {"too many header fields",
       [] {
         std::string request = "GET /metrics HTTP/1.1\r\n";
         for (int i = 0; i < 200; ++i) request += "X-" + std::to_string(i) + ": 1\r\n";
         return request + "\r\n";
       }(),
       "HTTP/1.1 431"},
      {"a slow client, half a request", "GET /metrics HTTP/1.1\r\nHost: 127", ""},
  };
  for (const Case& test : cases) {
    // This connection stays open while the relay and /healthz are tried, and its own answer is
    // read only afterwards.
    platform::Socket http = Connect(kMonitorPort);
    ASSERT_TRUE(SendBytes(http, Bytes(test.sent.begin(), test.sent.end()))) << test.name;
    // Meanwhile: a frame goes round, and another request is answered.
    Bytes frame = InboundFrame(1, 1, PatternPayload(1000, 1));
    ASSERT_TRUE(SendBytes(relayClient, frame)) << test.name;
    // The only relay client gets its own frame back, and the content is compared, not just the
    // length.
    EXPECT_EQ(ReceiveBytes(relayClient, frame.size()), Outbound(frame)) << test.name;
    EXPECT_EQ(Get("/healthz"), "ok\n") << test.name;
    std::string answer;
    // Gathers the answer until no more bytes come, since its length is not known beforehand.
    for (;;) {
      Bytes byte = ReceiveBytes(http, 1);
      if (byte.empty()) break;
      answer += static_cast<char>(byte[0]);
    }
    EXPECT_EQ(answer.rfind(test.answer, 0), 0u) << test.name << ": " << answer;
    // An empty prefix matches any text, so these cases need a check of their own that the request
    // was not served.
    if (test.answer.empty()) {
      EXPECT_EQ(answer.find("200 OK"), std::string::npos) << test.name << ": " << answer;
    }
    platform::CloseSocket(http);
  }
}

// Gives the first of the two places where the program exists, or an empty string, on which the
// test is skipped.
std::string NatsServer() {
  for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

TEST_F(MonitorTest, HealthFollowsTheClustersNats) {
  if (NatsServer().empty()) GTEST_SKIP() << "nats-server is not installed (scripts/setup)";
  // The time in the name keeps a stream stored by an earlier run out of this one.
  const std::string dir =
      testing::TempDir() + "vantrel_monitor_nats_" + std::to_string(platform::NowNanoseconds());
  std::filesystem::create_directories(dir);
  const std::string config = dir + "/nats.conf";
  // The unnamed stream is destroyed at the end of the statement, which writes the file out and
  // closes it before NATS reads it.
  std::ofstream(config) << "listen: 127.0.0.1:" << kNatsPort << "\nmax_payload: 32MB\n"
                        << "log_file: " << dir << "/nats.log\n"
                        << "jetstream { store_dir: " << dir << "/store }\n";
  auto startNats = [&](testsupport::ChildProcess* nats) {
    testsupport::ChildProcess::Options options;
    options.stdinFromNull = true;
    ASSERT_TRUE(Succeeded(nats->Start(NatsServer(), {"-c", config}, options)));
    ASSERT_TRUE(WaitUntil([] { return Listening(kNatsPort); }, kPatienceMs));
  };
  // Status and body in one string, so a wait can compare both at once. Get is no use here because
  // a 503 is one of the expected answers.
  auto health = [] {
    auto result = Http()->Get("/healthz");
    return result ? std::to_string(result->status) + " " + result->body : std::string("none");
  };
  auto nats = std::make_unique<testsupport::ChildProcess>();
  ASSERT_NO_FATAL_FAILURE(startNats(nats.get()));
  Start(
      {"--cluster", "nats://127.0.0.1:" + std::to_string(kNatsPort), "--cluster-storage", "file"});
  ASSERT_TRUE(WaitUntil([&] { return health() == "200 ok\n"; }, kPatienceMs)) << health();
  EXPECT_EQ(Metric(Get("/metrics"), "vantrel_cluster_connected"), 1);
  nats->Signal(SIGKILL);
  int status = 0;
  // NATS must have exited before the second start, which takes the same port and store directory.
  ASSERT_TRUE(nats->Wait(kPatienceMs, &status));
  ASSERT_TRUE(WaitUntil([&] { return health() == "503 not connected to NATS\n"; }, kPatienceMs))
      << health();
  EXPECT_EQ(Metric(Get("/metrics"), "vantrel_cluster_connected"), 0);
  // A new object for the second process; it runs on the same configuration, so the stored stream
  // is found again.
  nats = std::make_unique<testsupport::ChildProcess>();
  ASSERT_NO_FATAL_FAILURE(startNats(nats.get()));
  // Generous: the library reconnects on its own schedule.
  ASSERT_TRUE(WaitUntil([&] { return health() == "200 ok\n"; }, 3 * kPatienceMs)) << health();
  // A frame goes round through the stream, and is counted.
  platform::Socket client = Join();
  Bytes frame = InboundFrame(1, 1, PatternPayload(100, 9));
  ASSERT_TRUE(SendBytes(client, frame));
  EXPECT_EQ(ReceiveBytes(client, frame.size()), Outbound(frame));
  // Asked repeatedly, as the counters may lag behind the frame's return.
  EXPECT_TRUE(WaitUntil(
      [] {
        const std::string metrics = Get("/metrics");
        return Metric(metrics, "vantrel_cluster_published_total") >= 1 &&
               Metric(metrics, "vantrel_cluster_last_sequence") >= 1;
      },
      kPatienceMs))
      << Get("/metrics");
  // Clients first, then the server while NATS is still up, then NATS, and the directory last, when
  // neither process can still write to it. Clearing the list keeps TearDown from closing the
  // sockets again.
  for (platform::Socket socket : sockets) platform::CloseSocket(socket);
  sockets.clear();
  StopServer();
  nats->Signal(SIGTERM);
  nats->Wait(kPatienceMs, &status);
  std::filesystem::remove_all(dir);
}

}  // namespace
