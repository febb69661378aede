// vantrel-bench, run for a few seconds: against the real server it must see
// every frame once and in order, slow reader or not, and against a hub that
// damages the stream on purpose it must count exactly the damage done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "protocol/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/stand_in_relay.h"
#include "tests/support/succeeded.h"
#include "tests/support/tls_client.h"

using namespace testsupport;

namespace {

constexpr char kPrompt[] = "Press CTRL+C to stop...\n";
// Far above any of these runs, so only a hang reaches it.
constexpr uint32_t kBenchMilliseconds = 90000;

struct BenchRun {
  int status = -1;
  std::string output;
  std::string json;

  // A number from the JSON object; NaN when the key is missing.
  double Number(const std::string& key) const {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return std::nan("");
    return std::stod(json.substr(at + key.size() + 3));
  }
  // A figure's JSON text, up to the next comma; empty when the key is missing.
  std::string Raw(const std::string& key) const {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    return json.substr(at, json.find_first_of(",}", at) - at);
  }
};

// A program of the build with exactly these arguments.
BenchRun RunProgramWith(const std::string& program, const std::vector<std::string>& arguments) {
  BenchRun run;
  testsupport::ChildProcess bench;
  testsupport::ChildProcess::Options options;
  options.stdinFromNull = true;
  std::string error;
  EXPECT_TRUE(Succeeded(bench.Start(BuiltProgram(program), arguments, options)));
  EXPECT_TRUE(bench.Wait(kBenchMilliseconds, &run.status)) << program << " did not end";
  run.output = bench.Output();
  size_t start = 0;
  for (size_t end; (end = run.output.find('\n', start)) != std::string::npos; start = end + 1) {
    if (run.output[start] == '{') run.json = run.output.substr(start, end - start);
  }
  return run;
}

BenchRun RunBenchWith(const std::vector<std::string>& arguments) {
  return RunProgramWith("vantrel-bench", arguments);
}

BenchRun RunBench(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = arguments;
  all.insert(all.end(), {"--json", "--quiet"});
  BenchRun run = RunBenchWith(all);
  EXPECT_FALSE(run.json.empty()) << run.output;
  return run;
}

// Every frame sent reached every reader once, in order: the bench's own
// totals must agree with each other, not only its anomaly counts be 0.
void ExpectClean(const BenchRun& run, double receivers, bool echo) {
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_GT(run.Number("delivered"), 0) << run.json;
  EXPECT_GT(run.Number("delivered_fps"), 0) << run.json;
  EXPECT_GT(run.Number("samples"), 0) << run.json;
  EXPECT_GT(run.Number("p999"), 0) << run.json;
  EXPECT_LE(run.Number("p50"), run.Number("p99")) << run.json;
  EXPECT_LE(run.Number("p99"), run.Number("p999")) << run.json;
  EXPECT_EQ(run.Number("delivered_total"), run.Number("frames_sent_total") * receivers) << run.json;
  EXPECT_EQ(run.Number("echo_frames"), echo ? run.Number("frames_sent_total") : 0) << run.json;
  for (const char* key : {"lost", "duplicated", "out_of_order", "corrupt"}) {
    EXPECT_EQ(run.Number(key), 0) << key << ": " << run.json;
  }
  EXPECT_NE(run.json.find("\"ok\":true"), std::string::npos) << run.json;
}

struct CleanCase {
  const char* name;
  std::vector<std::string> arguments;
  double receivers;
};

void PrintTo(const CleanCase& c, std::ostream* out) { *out << c.name; }

class BenchAgainstServer : public testing::TestWithParam<CleanCase> {};

TEST_P(BenchAgainstServer, SeesEveryFrameOnceAndInOrder) {
  REQUIRE_PRIVATE_NETWORK();
  testsupport::ChildProcess server;
  ASSERT_TRUE(Succeeded(server.Start(BuiltProgram("vantrel-server"), {}, {})));
  ASSERT_TRUE(server.ReadOutputUntil(kPrompt, kPatienceMs)) << server.Output();
  std::vector<std::string> arguments = GetParam().arguments;
  arguments.insert(arguments.end(), {"--receivers", std::to_string(int(GetParam().receivers))});
  BenchRun run = RunBench(arguments);
  ExpectClean(run, GetParam().receivers, true);
  server.WriteInput("q\n");
  int status = -1;
  EXPECT_TRUE(server.Wait(kPatienceMs, &status));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BenchAgainstServer,
    testing::Values(
        CleanCase{"Saturated",
                  {"--size", "64", "--duration", "1.5", "--warmup", "0.3", "--window", "64K"},
                  3},
        CleanCase{"FixedRate",
                  {"--size", "1K", "--rate", "500", "--duration", "1.5", "--warmup", "0.3"},
                  2},
        CleanCase{"FrameCountLargePayloads",
                  {"--size", "64K", "--frames", "300", "--warmup", "0", "--window", "1M"},
                  2},
        CleanCase{"TwoSenders",
                  {"--senders", "2", "--size", "100", "--frames", "400", "--warmup", "0.2"},
                  2}),
    [](const testing::TestParamInfo<CleanCase>& info) { return info.param.name; });

// Few enough frames that the relay's socket buffer for a reader which reads
// nothing takes them all, so the relay neither stalls nor cuts it off, whatever
// it does with slow readers.
TEST(BenchSlowReaderOnServer, IsKeptApartYetGetsEveryFrameSent) {
  REQUIRE_PRIVATE_NETWORK();
  testsupport::ChildProcess server;
  ASSERT_TRUE(Succeeded(server.Start(BuiltProgram("vantrel-server"), {}, {})));
  ASSERT_TRUE(server.ReadOutputUntil(kPrompt, kPatienceMs)) << server.Output();
  BenchRun run = RunBench({"--receivers", "2", "--size", "64", "--frames", "100", "--warmup", "0",
                           "--slow-readers", "1", "--slow-rate", "0", "--slow-hold", "0.5"});
  ExpectClean(run, 2, true);
  EXPECT_EQ(run.Number("frames"), run.Number("frames_sent_total")) << run.json;
  EXPECT_EQ(run.Number("skipped"), 0) << run.json;
  EXPECT_NE(run.json.find("\"cut_off\":false"), std::string::npos) << run.json;
  server.WriteInput("q\n");
  int status = -1;
  EXPECT_TRUE(server.Wait(kPatienceMs, &status));
}

// Direct writes one stream from several threads: each receiver must still get
// every frame whole, once and in order, however the threads share the sockets.
// Each run is a count of frames that wraps the ring more than once, not a span
// of time: under a sanitizer the whole process can stand still for seconds,
// which would leave a measured second without a frame.
TEST(BenchDirect, WritesFromItsThreadsAndStaysClean) {
  // The relay's fan-out: the thread that read the frames and a helper for each
  // further core, seven at most.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t relayThreads = std::min<size_t>(cores, 8);
  struct Case {
    std::vector<std::string> arguments;
    size_t receivers;
    size_t threads;
    size_t frames;
  };
  // 40000 frames of 256 bytes are 2.5 of the default 4 MiB windows; 300 of
  // 64 KiB are 19 of a 1 MiB one.
  const std::vector<Case> cases = {
      {{"--threads", "1"}, 4, 1, 40000},
      {{"--threads", "3", "--size", "64K", "--window", "1M"}, 7, 3, 300},
      {{"--threads", "9"}, 4, 4, 40000},  // never more than the receivers
      {{}, 12, relayThreads, 40000},
      {{"--rate", "2000"}, 12, relayThreads, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = {
        "--target", "direct", "--receivers", std::to_string(c.receivers),
        "--size",   "256",    "--frames",    std::to_string(c.frames),
        "--warmup", "0.2"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    BenchRun run = RunBench(arguments);
    ExpectClean(run, static_cast<double>(c.receivers), false);
    EXPECT_EQ(run.Number("threads"), static_cast<double>(c.threads)) << run.json;
    EXPECT_EQ(run.Number("frames_sent"), static_cast<double>(c.frames)) << run.json;
    EXPECT_EQ(run.Number("delivered"), static_cast<double>(c.frames * c.receivers)) << run.json;
  }
}

// Every connection over TLS to the real server: the frames must all come
// through as over plain TCP, whichever way the bench meets the certificates,
// and a server it cannot trust must stop the run before it starts.
struct TlsCase {
  const char* name;
  std::vector<std::string> serverOptions;  // beside the listener and its certificate
  std::vector<std::string> benchOptions;   // beside --tls; files named by make_certs
  std::vector<std::string> run;
  bool trusted;
};

void PrintTo(const TlsCase& c, std::ostream* out) { *out << c.name; }

class BenchOverTls : public testing::TestWithParam<TlsCase> {};

// A name that make_certs gives a file of its own stands for that file.
std::vector<std::string> WithCertificatePaths(std::vector<std::string> arguments) {
  for (std::string& argument : arguments) {
    if (argument.ends_with(".pem") || argument.ends_with(".key")) {
      argument = TestCertificates::Path(argument);
    }
  }
  return arguments;
}

TEST_P(BenchOverTls, DeliversEveryFrameOnlyToATrustedServer) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_EQ(TestCertificates::Problem(), "");
  testsupport::ChildProcess server;
  std::vector<std::string> options =
      WithCertificatePaths({"--service", "--port", "none", "--tls-port", "1958", "--tls-cert",
                            "server.pem", "--tls-key", "server.key"});
  for (const std::string& option : WithCertificatePaths(GetParam().serverOptions)) {
    options.push_back(option);
  }
  ASSERT_TRUE(Succeeded(server.Start(BuiltProgram("vantrel-server"), options, {})));
  ASSERT_TRUE(WaitUntil([] { return Listening(1958); }, kPatienceMs)) << server.Output();
  std::vector<std::string> arguments = {"--tls", "--receivers", "3", "--connect-wait", "0"};
  for (const std::string& option : WithCertificatePaths(GetParam().benchOptions)) {
    arguments.push_back(option);
  }
  arguments.insert(arguments.end(), GetParam().run.begin(), GetParam().run.end());
  BenchRun run = RunBench(arguments);
  EXPECT_EQ(run.Raw("tls"), "true") << run.json;
  if (GetParam().trusted) {
    ExpectClean(run, 3, true);
  } else {
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.Number("delivered_total"), 0) << run.json;
    EXPECT_NE(run.json.find("TLS handshake failed: certificate verify failed"), std::string::npos)
        << run.json;
  }
  server.Signal(SIGTERM);
  int status = -1;
  EXPECT_TRUE(server.Wait(30000, &status));
}

const std::vector<std::string> kShortTlsRun = {"--size", "1K",       "--duration",
                                               "1",      "--warmup", "0.2"};

INSTANTIATE_TEST_SUITE_P(
    Certificates, BenchOverTls,
    testing::Values(
        TlsCase{"CheckedAgainstItsCa", {}, {"--tls-ca", "ca.pem"}, kShortTlsRun, true},
        TlsCase{"LargeFramesAcrossRecords",
                {},
                {"--tls-ca", "ca.pem"},
                {"--size", "100K", "--frames", "200", "--warmup", "0", "--window", "1M"},
                true},
        TlsCase{"ShowingAClientCertificate",
                {"--tls-client-ca", "ca.pem"},
                {"--tls-ca", "ca.pem", "--tls-cert", "client.pem", "--tls-key", "client.key"},
                kShortTlsRun,
                true},
        TlsCase{"UncheckedWithoutACa", {}, {}, kShortTlsRun, true},
        TlsCase{"RefusedFromAnotherCa", {}, {"--tls-ca", "other-ca.pem"}, kShortTlsRun, false}),
    [](const testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

// Every connection over WebSocket: the frames must come through as over TCP
// whatever length field their messages take (7, 16 or 64 bits), and to
// nats-server its protocol must read the same inside messages.
constexpr uint16_t kWebSocketPort = 8080;

struct WebSocketCase {
  const char* name;
  std::vector<std::string> run;
  double receivers;
};

void PrintTo(const WebSocketCase& c, std::ostream* out) { *out << c.name; }

class BenchOverWebSocket : public testing::TestWithParam<WebSocketCase> {};

BenchRun RunBenchOverWebSocket(const std::vector<std::string>& target, const WebSocketCase& c) {
  std::vector<std::string> arguments = target;
  arguments.insert(arguments.end(),
                   {"--websocket", "--port", std::to_string(kWebSocketPort), "--receivers",
                    std::to_string(int(c.receivers)), "--connect-wait", "0"});
  arguments.insert(arguments.end(), c.run.begin(), c.run.end());
  BenchRun run = RunBench(arguments);
  EXPECT_EQ(run.Raw("websocket"), "true") << run.json;
  return run;
}

TEST_P(BenchOverWebSocket, DeliversEveryFrameWholeAndInOrder) {
  REQUIRE_PRIVATE_NETWORK();
  testsupport::ChildProcess server;
  ASSERT_TRUE(
      Succeeded(server.Start(BuiltProgram("vantrel-server"),
                             {"--service", "--websocket", std::to_string(kWebSocketPort)}, {})));
  ASSERT_TRUE(WaitUntil([] { return Listening(kWebSocketPort); }, kPatienceMs)) << server.Output();
  ExpectClean(RunBenchOverWebSocket({}, GetParam()), GetParam().receivers, true);
  server.Signal(SIGTERM);
  int status = -1;
  EXPECT_TRUE(server.Wait(30000, &status));
}

INSTANTIATE_TEST_SUITE_P(
    MessageLengths, BenchOverWebSocket,
    testing::Values(
        WebSocketCase{
            "Short", {"--size", "100", "--duration", "1", "--warmup", "0.2", "--window", "64K"}, 3},
        WebSocketCase{"Medium", {"--size", "1K", "--duration", "1", "--warmup", "0.2"}, 3},
        WebSocketCase{"LongAcrossReads",
                      {"--size", "100K", "--frames", "200", "--warmup", "0", "--window", "1M"},
                      2},
        WebSocketCase{"TwoSenders",
                      {"--senders", "2", "--size", "100", "--frames", "400", "--warmup", "0.2"},
                      2}),
    [](const testing::TestParamInfo<WebSocketCase>& info) { return info.param.name; });

std::string NatsServer() {
  for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

TEST(BenchOverWebSocketToNats, ReadsItsProtocolAcrossMessages) {
  REQUIRE_PRIVATE_NETWORK();
  if (NatsServer().empty()) GTEST_SKIP() << "nats-server is not installed (scripts/setup)";
  const std::string config = testing::TempDir() + "bench-websocket-nats.conf";
  {
    std::ofstream file(config);
    file << "listen: 127.0.0.1:4222\nwebsocket { host: 127.0.0.1, port: " << kWebSocketPort
         << ", no_tls: true }\n";
  }
  testsupport::ChildProcess server;
  ASSERT_TRUE(Succeeded(server.Start(NatsServer(), {"-c", config}, {})));
  ASSERT_TRUE(WaitUntil([] { return Listening(kWebSocketPort); }, kPatienceMs)) << server.Output();
  // 64 KiB payloads reach the receivers in messages that split NATS lines.
  for (const WebSocketCase& c :
       {WebSocketCase{"Small", {"--size", "100", "--duration", "1", "--warmup", "0.2"}, 3},
        WebSocketCase{"Large", {"--size", "64K", "--frames", "200", "--warmup", "0"}, 2}}) {
    SCOPED_TRACE(c.name);
    ExpectClean(RunBenchOverWebSocket({"--target", "nats"}, c), c.receivers, false);
  }
  server.Signal(SIGTERM);
  int status = -1;
  EXPECT_TRUE(server.Wait(30000, &status));
}

// A run against a port nobody listens on fails at once, yet its JSON still
// shows how the command line was taken.
struct TakenCase {
  std::vector<std::string> arguments;
  // In the JSON, or in the error, which names the host and port.
  std::vector<std::string> expected;
};

TEST(BenchOptions, AreTakenAsWritten) {
  REQUIRE_PRIVATE_NETWORK();
  const std::vector<TakenCase> cases = {
      {{},
       {"127.0.0.1:1958", "\"target\":\"vantrel\",\"receivers\":1,\"senders\":1,\"size\":64,",
        "\"mode\":\"saturated\",\"rate\":0.000,\"window\":4194304,\"warmup_s\":1.000,",
        "\"slow_rate\":0.000,\"slow_hold_s\":12.000,"}},
      {{"--target", "ncat"}, {"127.0.0.1:31337"}},
      {{"--target=nats"}, {"127.0.0.1:4222"}},
      {{"--target", "redis"}, {"127.0.0.1:6379"}},
      {{"--target", "redis", "--port", "4K", "--host", "localhost"}, {"localhost:4096"}},
      {{"--host", "[::1]"}, {"cannot connect to [::1]:1958: "}},
      {{"--host", "::1", "--port", "2000"}, {"cannot connect to [::1]:2000: "}},
      {{"--size", "1KiB", "--receivers", "4K", "--senders", "256", "--window", "4MiB", "--rate",
        "1.5", "--warmup", "0.25", "--slow-rate", "2K", "--slow-hold", "0.5"},
       {"\"receivers\":4096,\"senders\":256,\"size\":1024,\"mode\":\"rate\",\"rate\":1.500,",
        "\"window\":4194304,\"warmup_s\":0.250,", "\"slow_rate\":2048.000,\"slow_hold_s\":0.500,"}},
      {{"--size", "1k", "--window", "1m", "--warmup=0"},
       {"\"size\":1024,", "\"window\":1048576,\"warmup_s\":0.000,"}},
      {{"--size", "16777215"}, {"\"size\":16777215,"}},
      {{"--size", "16"}, {"\"size\":16,"}},
      // The last of an option given twice counts.
      {{"--size", "100", "--size", "200"}, {"\"size\":200,"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--connect-wait", "0"});
    BenchRun run = RunBench(arguments);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.json.find("\"error\":\"cannot connect to "), std::string::npos) << run.json;
    for (const auto& expected : c.expected) {
      EXPECT_NE(run.json.find(expected), std::string::npos) << expected << " in " << run.json;
    }
  }
}

const char kUsage[] = "usage: vantrel-bench [options]\n";

// A usage error is one line naming what was wrong, then the usage.
void ExpectUsageError(const BenchRun& run, const std::string& line) {
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_EQ(run.output.substr(0, run.output.find('\n') + 1), "vantrel-bench: " + line + "\n");
  EXPECT_NE(run.output.find(kUsage), std::string::npos) << run.output;
}

TEST(BenchOptions, RefuseValuesTheyCannotTake) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"size", "15"},     {"size", "16M"},         {"size", "1kib"},   {"size", ""},
      {"receivers", "0"}, {"receivers", "4097"},   {"senders", "257"}, {"port", "0"},
      {"port", "65536"},  {"slow-readers", "257"}, {"window", "0"},    {"window", "17G"},
      {"frames", "-1"},   {"slow-rate", "2.5"},    {"duration", "-1"}, {"duration", "abc"},
      {"drain", "inf"},   {"rate", "x"},           {"target", "foo"},  {"threads", "0"},
      {"threads", "257"},
  };
  for (const auto& [option, value] : bad) {
    SCOPED_TRACE(option + " " + value);
    ExpectUsageError(RunBenchWith({"--" + option, value}),
                     "bad value for --" + option + ": " + value);
  }
  // A host also says what is wrong with it; the port is only ever --port.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"", "bad value for --host:  (it is empty)"},
      {"127.0.0.1:1958",
       "bad value for --host: 127.0.0.1:1958 (it has a port in it; give the port with --port)"},
      {"[::1]:1958",
       "bad value for --host: [::1]:1958 (it has a port in it; give the port with --port)"},
      {"[::1", "bad value for --host: [::1 (it has no closing bracket)"},
  };
  for (const auto& [host, line] : hosts) {
    SCOPED_TRACE(host);
    ExpectUsageError(RunBenchWith({"--host", host}), line);
  }
}

TEST(BenchOptions, HelpComesAfterTheOptionsBeforeIt) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--size", "1K", "--help"}, {"--help", "--size", "3"}}) {
    BenchRun run = RunBenchWith(arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind(kUsage, 0), 0u) << run.output;
  }
  ExpectUsageError(RunBenchWith({"--size", "3", "--help"}), "bad value for --size: 3");
}

TEST(BenchOptions, RefuseWhatNoTargetOrNoOptionTakes) {
  ExpectUsageError(RunBenchWith({"--target", "direct", "--senders", "2"}),
                   "--target direct writes one stream: it takes --senders 1");
  ExpectUsageError(
      RunBenchWith({"--target", "direct", "--slow-readers", "1"}),
      "--target direct has no relay to cut a slow reader off: it takes no --slow-readers");
  ExpectUsageError(RunBenchWith({"--threads", "2"}),
                   "--target vantrel is a relay: only --target direct takes --threads");
  ExpectUsageError(RunBenchWith({"--target", "redis", "--threads", "2"}),
                   "--target redis is a relay: only --target direct takes --threads");
  ExpectUsageError(RunBenchWith({"--bogus"}), "unrecognized option '--bogus'");
  ExpectUsageError(RunBenchWith({"--size"}), "option '--size' requires an argument");
  ExpectUsageError(RunBenchWith({"--json=1"}), "option '--json' doesn't allow an argument");
  ExpectUsageError(RunBenchWith({"stray"}), "unexpected argument 'stray'");
  ExpectUsageError(RunBenchWith({"--target", "direct", "--tls"}), "--target direct takes no --tls");
  ExpectUsageError(RunBenchWith({"--target", "ncat", "--tls"}), "--target ncat takes no --tls");
  ExpectUsageError(RunBenchWith({"--tls-ca", "ca.pem"}),
                   "--tls-ca, --tls-cert and --tls-key go with --tls");
  ExpectUsageError(RunBenchWith({"--tls", "--tls-cert", "client.pem"}),
                   "--tls-cert and --tls-key go together");
  ExpectUsageError(RunBenchWith({"--target", "redis", "--websocket", "--port", "8080"}),
                   "--target redis takes no --websocket");
  ExpectUsageError(RunBenchWith({"--websocket"}),
                   "--websocket needs --port: a WebSocket listener has no usual port");
  for (const char* other : {"--tls", "--slow-readers=1"}) {
    ExpectUsageError(RunBenchWith({"--websocket", "--port", "8080", other}),
                     "--websocket takes neither --tls nor --slow-readers");
  }
}

// What the hub does to the frame at kFaultAt of its one sender's stream.
enum class Fault {
  kDrop,
  kDuplicate,
  kSwapWithNext,
  kBreakTail,
  kCutOff,
  kCloseFirstClient,
  // A broken header, after which the hub passes nothing more.
  kBreakSignature,
  kLengthOneMore,
  kLengthOneLess,
  kLengthZero,
};
constexpr size_t kFaultAt = 700;

bool PassesNothingAfter(Fault fault) {
  return fault == Fault::kCutOff || fault == Fault::kBreakSignature ||
         fault == Fault::kLengthOneMore || fault == Fault::kLengthOneLess ||
         fault == Fault::kLengthZero;
}

// A byte-stream hub like `ncat --broker`: every frame from one client goes
// to all the others as it came, except for the one fault it is built with.
class FaultyHub {
 public:
  FaultyHub(Fault fault, size_t clients) : fault_(fault) {
    relay_.Serve(clients, [this](platform::Socket from, const protocol::Frame& frame) {
      Pass(from, frame);
    });
  }
  // Its readers call Pass, so they end before the members Pass uses.
  ~FaultyHub() { relay_.Stop(); }

  uint16_t port() const { return relay_.port(); }

 private:
  void Pass(platform::Socket from, const protocol::Frame& frame) {
    size_t index = count_++;
    std::vector<uint8_t> bytes =
        protocol::EncodeFrame(frame.header, frame.payload.data(), frame.payload.size());
    if (index == kFaultAt) {
      switch (fault_) {
        case Fault::kDrop:
          return;
        case Fault::kDuplicate:
          relay_.SendToOthers(from, bytes);
          break;
        case Fault::kSwapWithNext:
          held_ = bytes;
          return;
        case Fault::kBreakTail:
          bytes.back() ^= 0x40;
          break;
        case Fault::kBreakSignature:
          bytes[1] ^= 0x01;
          break;
        // Byte 5 is the length's low byte; the bench sends 64-byte payloads.
        case Fault::kLengthOneMore:
          bytes[5] = 65;
          break;
        case Fault::kLengthOneLess:
          bytes[5] = 63;
          break;
        case Fault::kLengthZero:
          bytes[5] = 0;
          break;
        case Fault::kCutOff:
          return;
        case Fault::kCloseFirstClient:
          relay_.ShutDown(0);
          break;
      }
    }
    if (PassesNothingAfter(fault_) && index > kFaultAt) return;
    relay_.SendToOthers(from, bytes);
    if (!held_.empty()) {
      relay_.SendToOthers(from, held_);
      held_.clear();
    }
  }

  Fault fault_;
  std::atomic<size_t> count_{0};
  std::vector<uint8_t> held_;
  StandInRelay relay_;
};

struct FaultCase {
  const char* name;
  Fault fault;
  // The counts the fault must raise, each by one per receiver; the rest stay 0.
  std::vector<std::string> counters;
  // Why each receiver found its stream corrupt; empty when none did.
  std::string why;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class BenchAgainstFaultyHub : public testing::TestWithParam<FaultCase> {};

// How long the bench's receivers may stay silent before it counts what has
// not come as lost: what the hub still passes on must come within it however
// loaded the machine, and a hub that passes nothing more costs all of it.
const char kDrainSeconds[] = "5";

TEST_P(BenchAgainstFaultyHub, CountsExactlyTheDamage) {
  constexpr double kReceivers = 2;
  FaultyHub hub(GetParam().fault, 3);
  BenchRun run =
      RunBench({"--target", "ncat", "--port", std::to_string(hub.port()), "--receivers", "2",
                "--size", "64", "--frames", "3000", "--warmup", "0", "--drain", kDrainSeconds});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.json.find("\"ok\":false"), std::string::npos) << run.json;
  double lost = kReceivers;
  if (PassesNothingAfter(GetParam().fault)) {
    // Everything from the fault on, probes included in the hub's count.
    lost = (run.Number("frames_sent_total") + run.Number("probes") - kFaultAt) * kReceivers;
  }
  for (const char* key : {"lost", "duplicated", "out_of_order", "corrupt"}) {
    const auto& raised = GetParam().counters;
    bool isRaised = std::find(raised.begin(), raised.end(), key) != raised.end();
    double expected = std::string(key) == "lost" ? lost : kReceivers;
    EXPECT_EQ(run.Number(key), isRaised ? expected : 0) << key << ": " << run.json;
  }
  if (!GetParam().why.empty()) {
    for (const char* receiver : {"receiver 0: ", "receiver 1: "}) {
      EXPECT_NE(run.json.find(receiver + GetParam().why + "\""), std::string::npos) << run.json;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BenchAgainstFaultyHub,
    testing::Values(
        FaultCase{"Drop", Fault::kDrop, {"lost"}, ""},
        FaultCase{"Duplicate", Fault::kDuplicate, {"duplicated"}, ""},
        FaultCase{"Swap", Fault::kSwapWithNext, {"out_of_order"}, ""},
        // A damaged frame is not taken as delivered: corrupt and lost.
        FaultCase{"BrokenTail", Fault::kBreakTail, {"corrupt", "lost"}, ""},
        FaultCase{"CutOff", Fault::kCutOff, {"lost"}, ""},
        // A broken header ends the stream: corrupt, and lost from there on.
        FaultCase{
            "WrongSignature",
            Fault::kBreakSignature,
            {"corrupt", "lost"},
            "the target sent a frame without the inbound signature 5A 5A 5A (it carries 5B 5A "
            "5A)"},
        FaultCase{"LongerPayload",
                  Fault::kLengthOneMore,
                  {"corrupt", "lost"},
                  "a frame header gives 65 payload bytes, expected 64"},
        FaultCase{"ShorterPayload",
                  Fault::kLengthOneLess,
                  {"corrupt", "lost"},
                  "a frame header gives 63 payload bytes, expected 64"},
        FaultCase{"EmptyPayload",
                  Fault::kLengthZero,
                  {"corrupt", "lost"},
                  "the target sent a frame with no payload"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// The slow reader connects first, so it is the hub's first client: closed
// behind the frames it has not read, which it finds only once it reads them.
TEST(BenchSlowReaderOnFaultyHub, IsFoundCutOffBehindItsUnreadFrames) {
  FaultyHub hub(Fault::kCloseFirstClient, 4);
  BenchRun run = RunBench({"--target", "ncat", "--port", std::to_string(hub.port()), "--receivers",
                           "2", "--size", "64", "--frames", "3000", "--warmup", "0", "--drain",
                           kDrainSeconds, "--slow-readers", "1", "--slow-hold", "0.5"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.Number("lost"), 0) << run.json;
  EXPECT_NE(run.json.find("\"cut_off\":true,\"end\":\"closed\""), std::string::npos) << run.json;
  // Every data frame the hub passed on before it closed the connection.
  EXPECT_EQ(run.Number("frames"), kFaultAt - run.Number("probes")) << run.json;
}

// vantrel-hostile at a tiny scale against the real server, as a service so
// that it takes connections in at once: its figures must agree with what the
// relay is known to do and with each other, and every healthy frame arrive.
class HostileOnServer : public testing::Test {
 protected:
  // The server with `options` after --service, listening on this network's fixed port.
  void StartServer(const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"--service"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), arguments, {})));
    // Not by connecting: a client that closed may hold one of the relay's places for a while.
    ASSERT_TRUE(WaitUntil([] { return Listening(1958); }, kPatienceMs)) << server_.Output();
  }
  void TearDown() override {
    if (server_.Pid() < 0) return;
    server_.Signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(server_.Wait(30000, &status));
    EXPECT_EQ(status, 0) << server_.Output();
  }

  BenchRun Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = arguments;
    all.insert(all.end(), {"--readers", "2", "--server-pid", std::to_string(server_.Pid()),
                           "--json", "--quiet"});
    BenchRun run = RunProgramWith("vantrel-hostile", all);
    EXPECT_FALSE(run.json.empty()) << run.output;
    return run;
  }

  testsupport::ChildProcess server_;
};

// The healthy traffic beside the attack lost nothing and nobody cut it off.
void ExpectHealthy(const BenchRun& run, const std::string& prefix = "healthy_") {
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.json.find("\"ok\":true"), std::string::npos) << run.json;
  EXPECT_GT(run.Number(prefix + "received_fps"), 0) << run.json;
  for (const std::string key : {"lost", "damaged", "readers_cut"}) {
    EXPECT_EQ(run.Number(prefix + key), 0) << prefix + key << ": " << run.json;
  }
  EXPECT_EQ(run.Raw(prefix + "sender_cut"), "false") << run.json;
}

// Two readers and the sender's own connection.
constexpr double kHealthyConnections = 3;

TEST_F(HostileOnServer, ChurnIsFollowedByANewcomerWhoseFrameReachesEveryone) {
  REQUIRE_PRIVATE_NETWORK();
  StartServer();
  BenchRun run = Run({"churn", "--count", "200", "--rate", "500", "--newcomer-timeout", "20"});
  ExpectHealthy(run);
  EXPECT_EQ(run.Number("probes"), 200) << run.json;
  EXPECT_EQ(run.Number("probes_failed"), 0) << run.json;
  for (const std::string who : {"newcomer_before_", "newcomer_"}) {
    EXPECT_EQ(run.Raw(who + "served"), "true") << run.json;
    EXPECT_EQ(run.Raw(who + "refused"), "false") << run.json;
    EXPECT_GE(run.Number(who + "served_ms"), run.Number(who + "first_frame_ms")) << run.json;
    EXPECT_GE(run.Number(who + "first_frame_ms"), run.Number(who + "connect_ms")) << run.json;
    EXPECT_LE(run.Number(who + "served_ms"), 20000) << run.json;
  }
  // A frame back at its sender has been handed to every other client too.
  EXPECT_EQ(run.Number("healthy_foreign_frames"), 2 * kHealthyConnections) << run.json;
  EXPECT_GT(run.Number("server_fds_before"), kHealthyConnections) << run.json;
}

TEST_F(HostileOnServer, ChurnFindsTheNewcomerRefusedByARelayThatIsFull) {
  REQUIRE_PRIVATE_NETWORK();
  StartServer({"--max-clients", "3"});
  BenchRun run = Run({"churn", "--count", "20", "--rate", "500", "--newcomer-timeout", "20"});
  ExpectHealthy(run);
  for (const std::string who : {"newcomer_before_", "newcomer_"}) {
    EXPECT_EQ(run.Raw(who + "served"), "false") << run.json;
    EXPECT_EQ(run.Raw(who + "refused"), "true") << run.json;
    EXPECT_NE(run.Raw(who + "end"), "") << run.json;
  }
  EXPECT_EQ(run.Number("healthy_foreign_frames"), 0) << run.json;
}

TEST_F(HostileOnServer, SlowUploadersAreWatchedInTheRelaysOwnMemory) {
  REQUIRE_PRIVATE_NETWORK();
  StartServer();
  BenchRun run = Run(
      {"slow-uploaders", "--count", "5", "--upload", "256K", "--trickle", "1", "--settle", "0.5"});
  ExpectHealthy(run);
  EXPECT_EQ(run.Number("connected"), 5) << run.json;
  // Five headers and 256 KiB after each, which loopback's buffers take whether
  // the relay reads them or not.
  EXPECT_NEAR(run.Number("uploaded_mib"), 5 * (256 * 1024 + 12) / 1048576.0, 0.05) << run.json;
  for (const std::string key : {"rss_before_mib", "rss_after_mib"}) {
    EXPECT_GT(run.Number(key), 0) << key << ": " << run.json;
  }
  // Five more clients and what they sent take some of the relay's memory.
  EXPECT_GT(run.Number("rss_peak_mib"), run.Number("rss_before_mib")) << run.json;
  EXPECT_EQ(run.Number("healthy_foreign_frames"), 0) << run.json;
}

// A crowd of non-readers beside 2,000 frames/s. The relay's socket buffers
// for them fill first (the system grows them to megabytes), so only frames
// large enough fill them within the run: then a relay that gives a client's
// output 1 s cuts every one of them off; one with the default 10 s, none
// within a run of 1 s. What the readers received in the measured interval is
// compared with what was sent in it: a loaded machine's lag at its ends moves
// that by a share of the interval, which the cutting run's 6 s keeps small.
struct CrowdCase {
  const char* name;
  std::vector<std::string> serverOptions;
  const char* size;
  const char* duration;
  double cut;
};

void PrintTo(const CrowdCase& c, std::ostream* out) { *out << c.name; }

class HostileCrowd : public HostileOnServer, public testing::WithParamInterface<CrowdCase> {};

TEST_P(HostileCrowd, CountsTheNonReadersTheRelayCutOff) {
  REQUIRE_PRIVATE_NETWORK();
  StartServer(GetParam().serverOptions);
  BenchRun run = Run({"crowd", "--count", "20", "--rate", "2000", "--size", GetParam().size,
                      "--duration", GetParam().duration});
  ExpectHealthy(run, "alone_");
  ExpectHealthy(run, "healthy_");
  EXPECT_EQ(run.Number("crowd_connected"), 20) << run.json;
  EXPECT_EQ(run.Number("crowd_registered"), 20) << run.json;
  EXPECT_EQ(run.Number("crowd_cut"), GetParam().cut) << run.json;
  // What the readers received in the measured interval is what was sent in it.
  EXPECT_NEAR(run.Number("received_of_sent_pct"), 100, 10) << run.json;
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, HostileCrowd,
    testing::Values(CrowdCase{"DefaultDeadline", {}, "64", "1", 0},
                    CrowdCase{"OneSecondDeadline", {"--send-deadline", "1"}, "16K", "6", 20}),
    [](const testing::TestParamInfo<CrowdCase>& info) { return info.param.name; });

TEST_F(HostileOnServer, QueueIsFollowedByANewcomerThatIsServed) {
  REQUIRE_PRIVATE_NETWORK();
  StartServer();
  BenchRun run = Run({"queue", "--count", "50", "--newcomer-timeout", "20"});
  ExpectHealthy(run);
  EXPECT_EQ(run.Number("queued_connected"), 50) << run.json;
  EXPECT_EQ(run.Raw("newcomer_served"), "true") << run.json;
  EXPECT_EQ(run.Number("healthy_foreign_frames"), kHealthyConnections) << run.json;
}

// Half the flood stops after its ClientHello, half never sends one; a relay
// that ran handshakes one after another would keep the newcomer behind all
// of them for its handshake timeout each, far past the newcomer's patience.
TEST_F(HostileOnServer, HandshakeFloodLeavesATlsNewcomerServed) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_EQ(TestCertificates::Problem(), "");
  StartServer({"--port", "none", "--tls-port", "1958", "--tls-cert",
               TestCertificates::Path("server.pem"), "--tls-key",
               TestCertificates::Path("server.key")});
  BenchRun run = Run({"handshake-flood", "--count", "40", "--rate", "500", "--newcomer-timeout",
                      "20", "--tls-ca", TestCertificates::Path("ca.pem")});
  ExpectHealthy(run);
  EXPECT_EQ(run.Number("flood_connected"), 40) << run.json;
  EXPECT_EQ(run.Number("flood_connect_failed"), 0) << run.json;
  EXPECT_EQ(run.Number("flood_hello"), 20) << run.json;
  EXPECT_GE(run.Number("server_fds_at_newcomer"), 40 + kHealthyConnections) << run.json;
  for (const std::string who : {"newcomer_before_", "newcomer_"}) {
    EXPECT_EQ(run.Raw(who + "served"), "true") << run.json;
    EXPECT_EQ(run.Raw(who + "refused"), "false") << run.json;
    EXPECT_GE(run.Number(who + "served_ms"), run.Number(who + "handshake_ms")) << run.json;
    EXPECT_GE(run.Number(who + "handshake_ms"), run.Number(who + "connect_ms")) << run.json;
    EXPECT_LE(run.Number(who + "served_ms"), 20000) << run.json;
  }
  EXPECT_NE(run.Raw("newcomer_within_target"), "") << run.json;
  // Both newcomers' frames reached every healthy connection, over TLS too.
  EXPECT_EQ(run.Number("healthy_foreign_frames"), 2 * kHealthyConnections) << run.json;
}

const char kHostileUsage[] = "usage: vantrel-hostile ATTACK [options]\n";

TEST(HostileOptions, RefuseWhatTheyCannotTake) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{}, "which attack? churn, slow-uploaders, crowd, queue or handshake-flood"},
      {{"queue", "--tls-ca", "ca.pem"}, "--tls-ca is for the handshake flood"},
      {{"flood"}, "unknown attack 'flood'"},
      {{"churn", "queue"}, "unexpected argument 'queue'"},
      {{"churn", "--count", "0"}, "bad value for --count: 0"},
      {{"churn", "--size", "15"}, "bad value for --size: 15"},
      {{"crowd", "--rate", "0"}, "bad value for --rate: 0"},
      // A frame an uploader completed would reach the healthy readers.
      {{"slow-uploaders", "--upload", "1M", "--announce", "1M"},
       "--upload must be less than --announce: an uploader never completes its frame"},
      {{"churn", "--bogus"}, "unrecognized option '--bogus'"},
      {{"churn", "--host", "[::1]:1958"},
       "bad value for --host: [::1]:1958 (it has a port in it; give the port with --port)"},
  };
  for (const auto& [arguments, line] : bad) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    BenchRun run = RunProgramWith("vantrel-hostile", arguments);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.output.substr(0, run.output.find('\n') + 1), "vantrel-hostile: " + line + "\n");
    EXPECT_NE(run.output.find(kHostileUsage), std::string::npos) << run.output;
  }
  // A rate is frames a second, not a time: the crowd's own default and more are taken.
  for (const char* rate : {"200000", "1000000"}) {
    BenchRun run = RunProgramWith("vantrel-hostile", {"crowd", "--rate", rate, "--plan"});
    EXPECT_EQ(run.status, 0) << rate << ": " << run.output;
  }
}

}  // namespace
