// The real vantrel-server with a configuration file: its errors, the command
// line over it, what SIGHUP takes from it, and the event log's levels and
// summed-up bursts.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/net.h"
#include "tests/support/succeeded.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kRelayPort = 1958;

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> LinesOf(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  if (start < output.size()) lines.push_back(output.substr(start));
  return lines;
}

class ConfiguredServer : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    platform::IgnoreBrokenPipes();
    std::random_device random;
    for (int attempt = 0; attempt < 100 && scratch_.empty(); ++attempt) {
      fs::path candidate =
          fs::temp_directory_path() / ("vantrel-config-" + std::to_string(random()));
      if (fs::create_directory(candidate)) scratch_ = candidate;
    }
    ASSERT_FALSE(scratch_.empty());
    config_ = (scratch_ / "vantrel.conf").string();
  }
  void TearDown() override {
    for (auto socket : sockets_) platform::CloseSocket(socket);
    std::error_code ignored;
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  void WriteConfig(const std::string& text) { std::ofstream(config_, std::ios::trunc) << text; }

  void Start(std::vector<std::string> arguments, const std::string& ready) {
    arguments.insert(arguments.begin(), {"--config", config_});
    testsupport::ChildProcess::Options options;
    options.stdinFromNull = true;
    ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), arguments, options)));
    ASSERT_TRUE(server_.ReadOutputUntil(ready, kPatienceMs)) << server_.Output();
  }
  void HangUpAndWaitFor(const std::string& line) {
    server_.Signal(SIGHUP);
    ASSERT_TRUE(server_.ReadOutputUntil(line, kPatienceMs)) << server_.Output();
  }
  // Reads what has come so far: the needle is never printed.
  const std::string& OutputSoFar() {
    server_.ReadOutputUntil("\x01", 20);
    return server_.Output();
  }

  // A client that the relay has taken in: its own frame comes back to it.
  platform::Socket Join() {
    platform::Socket socket = platform::kInvalidSocket;
    platform::Status status = platform::ConnectTcp("127.0.0.1", kRelayPort, &socket);
    EXPECT_TRUE(status) << status.text();
    if (!status) return socket;
    sockets_.push_back(socket);
    platform::SetReceiveTimeout(socket, kPatienceMs);
    Bytes probe = InboundFrame(1, static_cast<uint32_t>(sockets_.size()), Bytes(8, 1));
    EXPECT_TRUE(SendBytes(socket, probe));
    EXPECT_EQ(ReceiveBytes(socket, probe.size()), Outbound(probe)) << server_.Output();
    return socket;
  }

  void StopWithSignal() {
    server_.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server_.Wait(kPatienceMs, &status)) << server_.Output();
    EXPECT_EQ(status, 0) << server_.Output();
  }

  fs::path scratch_;
  std::string config_;
  testsupport::ChildProcess server_;
  std::vector<platform::Socket> sockets_;
};

struct BadConfig {
  const char* name;
  // Null: the file is not written at all.
  const char* text;
  // What the one line says after "vantrel-server: FILE".
  const char* said;
};

class BadConfigTest : public ConfiguredServer, public testing::WithParamInterface<BadConfig> {};

// A wrong line or a file that cannot be read: one line naming the file and
// the line, status 2, nothing served.
TEST_P(BadConfigTest, IsOneLineNamingTheFileAndLineAndStatusTwo) {
  const BadConfig& c = GetParam();
  std::string path = config_;
  if (c.text != nullptr) WriteConfig(c.text);
  if (std::string(c.name) == "a_directory") path = scratch_.string();
  testsupport::ChildProcess child;
  testsupport::ChildProcess::Options options;
  options.stdinFromNull = true;
  ASSERT_TRUE(Succeeded(
      child.Start(BuiltProgram("vantrel-server"), {"--service", "--config", path}, options)));
  int status = -1;
  ASSERT_TRUE(child.Wait(kPatienceMs, &status)) << child.Output();
  EXPECT_EQ(status, 2) << child.Output();
  EXPECT_EQ(child.Output(), "vantrel-server: " + path + c.said + "\n");
  EXPECT_FALSE(Listening(kRelayPort));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadConfigTest,
    testing::Values(
        BadConfig{"unknown_option", "# settings\nport 1958\n\n  prot 1959\n",
                  ":4: unknown option 'prot'"},
        BadConfig{"prefix_of_a_name", "max-pend 1M\n", ":1: unknown option 'max-pend'"},
        BadConfig{"config_within", "config /etc/other.conf\n", ":1: unknown option 'config'"},
        BadConfig{"help_within", "log\nhelp\n", ":2: unknown option 'help'"},
        BadConfig{"missing_value", "log\nport\n", ":2: option 'port' needs a value"},
        BadConfig{"missing_value_before_a_comment", "bind   # where?\n",
                  ":1: option 'bind' needs a value"},
        BadConfig{"flag_with_a_value", "service yes\n", ":1: option 'service' takes no value"},
        BadConfig{"bad_number", "log\r\n\r\nmax-clients lots\r\n",
                  ":3: invalid value 'lots' for max-clients: a count from 1"},
        BadConfig{"bad_port", "port 70000 # too high\n",
                  ":1: invalid value '70000' for port: 0 to 65535, or 'none'"},
        BadConfig{"bad_level", "log-level loud\n",
                  ":1: invalid value 'loud' for log-level: error, warning, info or debug"},
        BadConfig{"missing_file", nullptr, ": cannot read it: No such file or directory"},
        BadConfig{"a_directory", nullptr, ": cannot read it: Is a directory"}),
    [](const testing::TestParamInfo<BadConfig>& info) { return std::string(info.param.name); });

// The file's options apply, flags included; one the command line gives again
// is the command line's.
TEST_F(ConfiguredServer, TakesTheFileAndTheCommandLineOverIt) {
  WriteConfig(
      "# a relay for one\n"
      "service\n"
      "port 1959\n"
      "max-clients 1   # one at a time\n"
      "log-level debug\n");
  Start({"--port", "1958"}, "listening on 0.0.0.0:1958\n");
  // As a service: no console banner.
  EXPECT_EQ(server_.Output().find("Vantrel Server"), std::string::npos) << server_.Output();
  EXPECT_FALSE(Listening(1959));
  Join();
  platform::Socket second = Connect(kRelayPort);
  sockets_.push_back(second);
  EXPECT_TRUE(ReceiveSeesEnd(second));
  EXPECT_TRUE(server_.ReadOutputUntil("1 clients already", kPatienceMs)) << server_.Output();
  EXPECT_EQ(CountOf(server_.Output(), ") taken in\n"), 1u) << server_.Output();
  StopWithSignal();
}

// Without debug, a client's own lines stay out; after SIGHUP turned it on,
// they come, and a new client count holds at once.
TEST_F(ConfiguredServer, HangUpTakesTheNewLogLevelAndLimit) {
  WriteConfig("service\nlog-level info\nmax-clients 1\n");
  Start({}, "listening on");
  Join();
  WriteConfig("service\nlog-level debug\nmax-clients 2\n");
  HangUpAndWaitFor("reloaded: log-level info -> debug, max-clients 1 -> 2\n");
  // Refused under the old count of one.
  Join();
  ASSERT_TRUE(server_.ReadOutputUntil(") taken in\n", kPatienceMs)) << server_.Output();
  const std::string& output = server_.Output();
  const size_t reloaded = output.find("reloaded:");
  EXPECT_EQ(CountOf(output.substr(0, reloaded), " taken in"), 0u) << output;
  EXPECT_EQ(CountOf(output.substr(reloaded), ") taken in\n"), 1u) << output;
  EXPECT_EQ(CountOf(output, "clients already"), 0u) << output;
  StopWithSignal();
}

// What a running server cannot take is named and kept; a file gone wrong
// keeps everything.
TEST_F(ConfiguredServer, HangUpNamesWhatNeedsARestart) {
  WriteConfig("service\nlog\nport 1958\n");
  Start({}, "listening on 0.0.0.0:1958");
  WriteConfig("service\nlog\nport 1959\nbind 127.0.0.1\nmax-pending 32M\n");
  HangUpAndWaitFor("reloaded: max-pending 64M -> 32M\n");
  const std::string& output = server_.Output();
  EXPECT_NE(output.find(" port 1958 -> 1959 needs a restart\n"), std::string::npos) << output;
  EXPECT_NE(output.find(" bind 0.0.0.0 -> 127.0.0.1 needs a restart\n"), std::string::npos)
      << output;
  Join();
  EXPECT_FALSE(Listening(1959));

  WriteConfig("service\nlog\nprot 1959\n");
  HangUpAndWaitFor("kept the settings in use: " + config_ + ":3: unknown option 'prot'\n");
  // Unchanged from what is in force, the port that needs a restart as well.
  WriteConfig("service\nlog\nport 1958\nmax-pending 32M\n");
  HangUpAndWaitFor("reloaded: no setting changed\n");
  EXPECT_EQ(CountOf(server_.Output(), "needs a restart"), 2u) << server_.Output();
  Join();
  StopWithSignal();
}

struct Burst {
  const char* name;
  std::vector<std::string> arguments;
  // Each refusal's line ends so; the summing-up lines name the kind.
  const char* each;
  const char* kind;
  bool oneClientFirst;
};

class BurstTest : public ConfiguredServer, public testing::WithParamInterface<Burst> {};

// A burst of refusals is a few lines, which tell every one of them.
TEST_P(BurstTest, OfRefusalsIsSummedUpAndTellsEachOne) {
  constexpr size_t kBurst = 200;
  const Burst& c = GetParam();
  WriteConfig("service\nlog\n");
  const uint64_t start = platform::NowNanoseconds();
  Start(c.arguments, "listening on");
  if (c.oneClientFirst) Join();
  for (size_t i = 0; i < kBurst; ++i) {
    platform::Socket socket = Connect(kRelayPort);
    ASSERT_NE(socket, platform::kInvalidSocket) << i;
    sockets_.push_back(socket);
  }
  ASSERT_TRUE(
      WaitUntil([&] { return CountTold(OutputSoFar(), c.each, c.kind) >= kBurst; }, kPatienceMs))
      << server_.Output();
  StopWithSignal();
  const uint64_t seconds = MillisecondsSince(start) / 1000 + 1;
  const std::string& output = server_.Output();
  EXPECT_EQ(CountTold(output, c.each, c.kind), kBurst) << output;
  // At most the first and the sum for each second the burst went on.
  size_t lines = 0;
  for (const auto& line : LinesOf(output)) {
    lines += (line + "\n").ends_with(c.each) || line.find(c.kind) != std::string::npos;
  }
  EXPECT_LE(lines, 2 * seconds + 2) << output;
  EXPECT_LT(lines, kBurst / 10) << output;
  EXPECT_GE(CountOf(output, std::string(" more ") + c.kind + " in the last second\n"), 1u)
      << output;
}

INSTANTIATE_TEST_SUITE_P(Refusals, BurstTest,
                         testing::Values(Burst{"beyond_max_clients",
                                               {"--max-clients", "1"},
                                               " clients already\n",
                                               "refused: at the client limit",
                                               true},
                                         Burst{"not_allowed",
                                               {"--allow", "127.0.0.2"},
                                               ": not allowed\n",
                                               "refused: not allowed",
                                               false}),
                         [](const testing::TestParamInfo<Burst>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
