// vantrel-client driven as a user would drive it, against the real
// vantrel-server on port 1958 of the test's private network, or against a
// stand-in relay where the real one cannot misbehave on purpose.
//
// How a test knows that a listener will see a frame: the relay passes a
// frame on to the clients registered by then. A listener started with
// --verbose says "connected" once its connection is established; the relay's
// log then tells when it has been taken in, in the order the relay's threads
// get to it, which a loaded machine may make another than the order of
// connecting. A sender started after that is registered after the listener,
// and its frames reach it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/stand_in_relay.h"
#include "tests/support/succeeded.h"
#include "tests/support/tls_client.h"

using namespace testsupport;

namespace {

constexpr uint16_t kRelayPort = 1958;
constexpr char kConnected[] = "vantrel-client: connected to 127.0.0.1:1958\n";
constexpr char kServerPrompt[] = "Press CTRL+C to stop...\n";
// Bounds for things that take milliseconds when they work.
constexpr uint32_t kStartMs = kPatienceMs;
constexpr uint32_t kEndMs = kPatienceMs;

struct Result {
  int status = -1;
  std::string output;
};

std::unique_ptr<testsupport::ChildProcess> StartClient(const std::vector<std::string>& args) {
  auto child = std::make_unique<testsupport::ChildProcess>();
  EXPECT_TRUE(Succeeded(child->Start(BuiltProgram("vantrel-client"), args, {})));
  return child;
}

// Waits for the client's end; status -1 when it did not end in time.
Result Finish(testsupport::ChildProcess* child, uint32_t milliseconds = kEndMs) {
  Result result;
  if (!child->Wait(milliseconds, &result.status)) {
    ADD_FAILURE() << "client still runs after " << milliseconds << " ms: " << child->Output();
    result.status = -1;
  }
  result.output = child->Output();
  return result;
}

// Runs the client to its end with `input` as its whole standard input.
Result RunClient(const std::vector<std::string>& args, const std::string& input = "") {
  auto child = StartClient(args);
  child->WriteInput(input);
  child->CloseInput();
  return Finish(child.get());
}

// Unique, as the same test may run from several build trees at once.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "vantrel_client_" + name + "_" +
         std::to_string(platform::NowNanoseconds());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}
Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What a listener showed of one frame. Raw output shows no words.
struct Shown {
  int kind = -1;
  int64_t user = -1;
  Bytes payload;
};

// Decoders, written from the documented output formats.

Bytes Unescape(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(static_cast<uint8_t>(text[i]));
      continue;
    }
    char next = text.at(++i);
    switch (next) {
      case 'n':
        bytes.push_back('\n');
        break;
      case 'r':
        bytes.push_back('\r');
        break;
      case 't':
        bytes.push_back('\t');
        break;
      case 'x':
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      default:
        bytes.push_back(static_cast<uint8_t>(next));
    }
  }
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// "kind=7 user=0x12345678 length=5", the start of text and hex frames.
bool ParseSummary(const std::string& line, Shown* shown, unsigned* length, int* consumed) {
  unsigned kind = 0;
  unsigned long user = 0;
  if (std::sscanf(line.c_str(), "kind=%u user=0x%lx length=%u%n", &kind, &user, length, consumed) !=
      3) {
    return false;
  }
  shown->kind = static_cast<int>(kind);
  shown->user = static_cast<int64_t>(user);
  return true;
}

std::vector<Shown> DecodeText(const std::string& output) {
  std::vector<Shown> frames;
  for (const auto& line : Lines(output)) {
    Shown shown;
    unsigned length = 0;
    int consumed = 0;
    EXPECT_TRUE(ParseSummary(line, &shown, &length, &consumed)) << line;
    const std::string rest = line.substr(static_cast<size_t>(consumed));
    EXPECT_TRUE(rest.size() >= 3 && rest.substr(0, 2) == " \"" && rest.back() == '"') << line;
    if (rest.size() < 3) continue;
    shown.payload = Unescape(rest.substr(2, rest.size() - 3));
    EXPECT_EQ(shown.payload.size(), length) << line;
    frames.push_back(std::move(shown));
  }
  return frames;
}

std::vector<Shown> DecodeHex(const std::string& output) {
  std::vector<Shown> frames;
  std::vector<Bytes> dumps;
  for (const auto& line : Lines(output)) {
    Shown shown;
    unsigned length = 0;
    int consumed = 0;
    if (ParseSummary(line, &shown, &length, &consumed)) {
      frames.push_back(shown);
      dumps.emplace_back();
      continue;
    }
    if (dumps.empty()) {
      ADD_FAILURE() << "dump line before any frame: " << line;
      continue;
    }
    EXPECT_EQ(std::stoul(line.substr(0, 8), nullptr, 16), dumps.back().size()) << line;
    size_t bar = line.find(" |");
    for (size_t at = 10; at + 2 <= bar; at += 3) {
      if (line[at] == ' ') ++at;  // the gap after eight bytes
      if (at + 2 > bar || line[at] == ' ') break;
      dumps.back().push_back(static_cast<uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16)));
    }
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    const Bytes& dump = dumps[i];
    if (dump.size() < protocol::kHeaderSize) {
      ADD_FAILURE() << "dump shorter than a header";
      continue;
    }
    protocol::FrameHeader header = protocol::DecodeHeader(dump.data());
    EXPECT_EQ(header.signature, protocol::kOutboundSignature);
    EXPECT_EQ(header.kind, frames[i].kind);
    EXPECT_EQ(header.userWord, frames[i].user);
    frames[i].payload.assign(dump.begin() + protocol::kHeaderSize, dump.end());
    EXPECT_EQ(header.payloadLength, frames[i].payload.size());
  }
  return frames;
}

Bytes FromBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    size_t value = kAlphabet.find(c);
    EXPECT_NE(value, std::string::npos) << "not base64: " << c;
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return bytes;
}

std::vector<Shown> DecodeJson(const std::string& output) {
  std::vector<Shown> frames;
  for (const auto& line : Lines(output)) {
    unsigned kind = 0;
    unsigned long user = 0;
    unsigned length = 0;
    int consumed = 0;
    int fields =
        std::sscanf(line.c_str(), "{\"kind\":%u,\"user\":%lu,\"length\":%u,\"payload\":\"%n", &kind,
                    &user, &length, &consumed);
    EXPECT_EQ(fields, 3) << line;
    EXPECT_GT(consumed, 0) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\"}") << line;
    if (fields != 3 || consumed == 0) continue;
    Shown shown{static_cast<int>(kind), static_cast<int64_t>(user),
                FromBase64(line.substr(static_cast<size_t>(consumed),
                                       line.size() - 2 - static_cast<size_t>(consumed)))};
    EXPECT_EQ(shown.payload.size(), length) << line;
    frames.push_back(std::move(shown));
  }
  return frames;
}

std::vector<Shown> DecodeRaw(const std::string& output) { return {Shown{-1, -1, AsBytes(output)}}; }

// The real server, in this test process's private network.
class ClientToolTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    // A client that ends early must fail the test, not kill it on the next write.
    platform::IgnoreBrokenPipes();
  }

  // The console server, its event log in its output. A listener is sent the
  // largest frames while a loaded machine may leave it waiting its turn for
  // seconds: no send deadline passes meanwhile.
  void StartServer(const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"--log-level=debug", "--send-deadline", "600"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), arguments, {})));
    ASSERT_TRUE(server_.ReadOutputUntil(kServerPrompt, kStartMs)) << server_.Output();
  }

  // Once the server has told one more client taken in than `before`.
  bool TakenIn(size_t before) {
    return WaitUntil(
        [&] {
          server_.ReadOutputUntil("a line it never prints", 20);
          return Count(server_.Output(), ") taken in\n") > before;
        },
        kStartMs);
  }

  // The orderly stop, which ends every client's connection.
  void StopServer() {
    server_.WriteInput("q\n");
    int status = -1;
    ASSERT_TRUE(server_.Wait(kEndMs, &status));
    EXPECT_EQ(status, 0) << server_.Output();
  }

  // Starts `vantrel-client -v ARGS...` and returns once it has connected
  // and the relay has registered it.
  std::unique_ptr<testsupport::ChildProcess> StartConnected(std::vector<std::string> args) {
    args.insert(args.begin(), "-v");
    const size_t before = Count(server_.Output(), ") taken in\n");
    auto child = StartClient(args);
    EXPECT_TRUE(child->ReadOutputUntil(kConnected, kStartMs)) << child->Output();
    EXPECT_TRUE(TakenIn(before)) << server_.Output();
    return child;
  }

  // Runs `vantrel-client send ARGS...` while the listener prints what it
  // hears; the listener is read first, as one whose output nobody reads
  // stops reading the relay, and the relay would give it up.
  static std::pair<Result, Result> SendAndHear(const std::vector<std::string>& args,
                                               const std::string& input,
                                               testsupport::ChildProcess* listener) {
    auto sender = StartClient(args);
    sender->WriteInput(input);
    sender->CloseInput();
    Result heard = Finish(listener);
    return {Finish(sender.get()), heard};
  }

  // What a connected client printed after its "connected" line.
  static std::string AfterConnected(const std::string& output) {
    size_t at = output.find(kConnected);
    EXPECT_NE(at, std::string::npos) << output;
    return at == std::string::npos ? output : output.substr(at + sizeof kConnected - 1);
  }

  // Connects a socket of the test's own and waits for its frame to come
  // back: it is registered, after the clients StartConnected saw registered,
  // whom its frame reaches too.
  void ProveRegistered() {
    platform::Socket probe = Connect(kRelayPort);
    ASSERT_NE(probe, platform::kInvalidSocket);
    probes_.push_back(probe);
    const Bytes frame = InboundFrame(9, 9, AsBytes("probe"));
    ASSERT_TRUE(SendBytes(probe, frame));
    ASSERT_EQ(ReceiveBytes(probe, frame.size()), Outbound(frame));
  }

  void TearDown() override {
    for (auto probe : probes_) platform::CloseSocket(probe);
  }

  testsupport::ChildProcess server_;
  std::vector<platform::Socket> probes_;
};

// --- A send reaches a listener byte for byte, in every output format ---

struct FormatCase {
  const char* format;
  std::vector<Shown> (*decode)(const std::string&);
  // How the words are spelled on the command line, and what they are.
  std::vector<std::string> wordArgs;
  int kind;
  int64_t user;
};

class EveryFormat : public ClientToolTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(EveryFormat, ShowsTheFrameSentByteForByte) {
  const FormatCase& format = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Every byte value, text with quotes and backslashes, well-formed UTF-8,
  // and bytes that only look like UTF-8.
  Bytes payload;
  for (int value = 0; value < 256; ++value) payload.push_back(static_cast<uint8_t>(value));
  for (uint8_t byte : AsBytes("say \"hi\" \\ caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ")) {
    payload.push_back(byte);
  }
  for (uint8_t byte : Bytes{0xC0, 0x80, 0xED, 0xA0, 0x80, 0xC2, 0x85, 0xE2, 0x82, 0xF4, 0x90, 0x80,
                            0x80, 0x80, 0xC3}) {
    payload.push_back(byte);
  }
  const std::string path = TempPath(std::string("format_") + format.format);
  ASSERT_NO_FATAL_FAILURE(WriteFile(path, payload));

  auto listener = StartConnected({"listen", "--count", "1", "-F", format.format});
  std::vector<std::string> send = {"send", "--file", path};
  send.insert(send.end(), format.wordArgs.begin(), format.wordArgs.end());
  auto [sent, heard] = SendAndHear(send, "", listener.get());
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_EQ(sent.output, "");
  EXPECT_EQ(heard.status, 0) << heard.output;
  std::vector<Shown> frames = format.decode(AfterConnected(heard.output));
  ASSERT_EQ(frames.size(), 1u) << heard.output;
  EXPECT_EQ(frames[0].payload, payload) << heard.output;
  EXPECT_EQ(frames[0].kind, format.kind);
  EXPECT_EQ(frames[0].user, format.user);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EveryFormat,
    testing::Values(FormatCase{"text", DecodeText, {"--kind", "0", "--user", "0"}, 0, 0},
                    FormatCase{"hex", DecodeHex, {"-k255", "-u0xFFFFFFFF"}, 255, 0xFFFFFFFF},
                    FormatCase{
                        "json", DecodeJson, {"--kind=0x5a", "--us", "305419896"}, 0x5A, 305419896},
                    FormatCase{"raw", DecodeRaw, {"-k", "0xA5", "--user=7"}, -1, -1}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.format; });

// --- Where send takes its payloads from ---

struct InputCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> payloads;
};

class SendInput : public ClientToolTest, public testing::WithParamInterface<InputCase> {};

TEST_P(SendInput, SendsOneFramePerPayloadInOrder) {
  const InputCase& input = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto listener =
      StartConnected({"listen", "--format=json", "-n", std::to_string(input.payloads.size())});
  std::vector<std::string> args = {"-v", "send", "--kind", "3", "--user", "0x10"};
  args.insert(args.end(), input.args.begin(), input.args.end());
  auto [sent, heard] = SendAndHear(args, input.input, listener.get());
  EXPECT_EQ(sent.status, 0) << sent.output;
  // The listener stops at its count; the sender tells whether it sent more.
  const size_t count = input.payloads.size();
  EXPECT_EQ(AfterConnected(sent.output), "vantrel-client: " + std::to_string(count) +
                                             (count == 1 ? " frame" : " frames") +
                                             " relayed by 127.0.0.1:1958\n");
  EXPECT_EQ(heard.status, 0) << heard.output;
  std::vector<Shown> frames = DecodeJson(AfterConnected(heard.output));
  ASSERT_EQ(frames.size(), input.payloads.size()) << heard.output;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(AsString(frames[i].payload), input.payloads[i]);
    EXPECT_EQ(frames[i].kind, 3);
    EXPECT_EQ(frames[i].user, 0x10);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SendInput,
    testing::Values(
        InputCase{
            "Messages", {"one", "two words", "--", "-dash"}, "", {"one", "two words", "-dash"}},
        InputCase{"InputLines", {}, "first\nsecond line\n", {"first", "second line"}},
        InputCase{"LastLineWithoutLineEnd", {}, "a\nb", {"a", "b"}},
        InputCase{"EmptyLinesSkipped", {}, "\n\na\n\n\nb\n\n", {"a", "b"}},
        InputCase{"CrLfLineEnds", {}, "a\r\nb c\r\n", {"a", "b c"}},
        // Only the CR right before an LF is a line end's.
        InputCase{"OtherCrsSent", {}, "\ra\rb\r\r\n\r\r\n\r\nc\r", {"\ra\rb\r", "\r", "c\r"}},
        InputCase{"RawInput", {"--raw"}, "x\ny\n", {"x\ny\n"}}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// --- Large frames: the largest one, and several large ones from one send ---

struct LargeCase {
  const char* name;
  bool fromFile;
  size_t frames;
  size_t size;
  // After each line of standard input.
  const char* lineEnd;
};

class LargeFrames : public ClientToolTest, public testing::WithParamInterface<LargeCase> {};

TEST_P(LargeFrames, PassWhole) {
  const LargeCase& large = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<Bytes> payloads;
  Bytes all;
  std::string input;
  for (size_t i = 0; i < large.frames; ++i) {
    Bytes payload = PatternPayload(large.size, static_cast<uint32_t>(i + 1));
    // Lines must not hold line ends of their own.
    if (!large.fromFile) {
      for (auto& byte : payload) byte = byte == '\n' ? ' ' : byte;
    }
    all.insert(all.end(), payload.begin(), payload.end());
    input += AsString(payload) + large.lineEnd;
    payloads.push_back(std::move(payload));
  }
  const std::string path = TempPath(large.name);
  std::vector<std::string> args = {"send"};
  if (large.fromFile) {
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, payloads.front()));
    args.insert(args.end(), {"--file", path});
    input.clear();
  }
  auto listener =
      StartConnected({"listen", "--format", "raw", "--count", std::to_string(large.frames)});
  auto [sent, heard] = SendAndHear(args, input, listener.get());
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_EQ(heard.status, 0) << heard.output << server_.Output();
  std::string shown = AfterConnected(heard.output);
  EXPECT_EQ(shown.size(), all.size());
  EXPECT_TRUE(shown == AsString(all)) << "payload bytes differ";
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeFrames,
    testing::Values(LargeCase{"LargestFromFile", true, 1, protocol::kMaxPayloadLength, ""},
                    LargeCase{"SeveralLargeLines", false, 4, 4 * 1024 * 1024, "\n"},
                    // The CR is no part of the payload, so the line still fits.
                    LargeCase{"LargestLineEndingInCrLf", false, 1, protocol::kMaxPayloadLength,
                              "\r\n"}),
    [](const testing::TestParamInfo<LargeCase>& info) { return info.param.name; });

// --- Payloads the relay cannot carry are refused before any connection ---

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  // Written to the file named by the args' "FILE", when there is one.
  size_t fileSize;
  std::string input;
  std::string message;
};

class RefusedPayload : public ClientToolTest, public testing::WithParamInterface<RefusalCase> {};

// No relay runs: a client that tried to connect would say "cannot connect"
// instead, so the message itself shows that nothing was sent.
TEST_P(RefusedPayload, IsRefusedBeforeAnythingIsSent) {
  const RefusalCase& refusal = GetParam();
  const std::string path = TempPath(refusal.name);
  std::vector<std::string> args = {"send"};
  for (const auto& arg : refusal.args) args.push_back(arg == "FILE" ? path : arg);
  for (const auto& arg : refusal.args) {
    if (arg == "FILE") {
      ASSERT_NO_FATAL_FAILURE(WriteFile(path, Bytes(refusal.fileSize, 'z')));
    }
  }
  std::string message = refusal.message;
  if (size_t at = message.find("FILE"); at != std::string::npos) message.replace(at, 4, path);
  Result result = RunClient(args, refusal.input);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.output.find("vantrel-client: " + message), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("nothing was sent"), std::string::npos) << result.output;
  EXPECT_EQ(Lines(result.output).size(), 1u) << result.output;
  std::remove(path.c_str());
}

const std::string kTooLong = " is too long: a frame carries at most 16777215 bytes";
const std::string kEmpty = " is empty: a frame carries 1 to 16777215 bytes";

INSTANTIATE_TEST_SUITE_P(
    Payloads, RefusedPayload,
    testing::Values(
        RefusalCase{"FileOneByteTooLong",
                    {"--file", "FILE"},
                    protocol::kMaxPayloadLength + 1,
                    "",
                    "file 'FILE'" + kTooLong},
        RefusalCase{"RawInputOneByteTooLong",
                    {"--raw"},
                    0,
                    std::string(protocol::kMaxPayloadLength + 1, 'y'),
                    "standard input" + kTooLong},
        RefusalCase{"EmptyFile", {"-f", "FILE"}, 0, "", "file 'FILE'" + kEmpty},
        RefusalCase{"EmptyMessage", {"fine", ""}, 0, "", "MESSAGE 2" + kEmpty},
        RefusalCase{"EmptyRawInput", {"--raw"}, 0, "", "standard input" + kEmpty},
        RefusalCase{"NoLines", {}, 0, "", "standard input holds no line to send"},
        RefusalCase{"OnlyEmptyLines", {}, 0, "\n\r\n\n", "standard input holds no line to send"},
        // Counted among the lines, though they are not sent.
        RefusalCase{"LineTooLongAfterEmptyLines",
                    {},
                    0,
                    "a\n\r\n\n" + std::string(protocol::kMaxPayloadLength + 1, 'y'),
                    "line 4 of standard input" + kTooLong}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// --- Usage errors: one line, status 2, and no connection attempted ---

struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

class UsageError : public ClientToolTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(UsageError, SaysWhatIsWrongInOneLine) {
  Result result = RunClient(GetParam().args);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.output.rfind("vantrel-client: " + GetParam().message, 0), 0u) << result.output;
  EXPECT_NE(result.output.find("--help'\n"), std::string::npos) << result.output;
  EXPECT_EQ(Lines(result.output).size(), 1u) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageError,
    testing::Values(
        UsageCase{{}, "missing command"}, UsageCase{{"fetch"}, "unknown command 'fetch'"},
        UsageCase{{"help", "fetch"}, "unknown command 'fetch'"},
        UsageCase{{"--help", "fetch"}, "unknown command 'fetch'"},
        UsageCase{{"help", "send", "listen"}, "unexpected argument 'listen'"},
        UsageCase{{"help", "--bogus"}, "unrecognized option '--bogus'"},
        UsageCase{{"send", "--kind", "256", "x"}, "invalid --kind '256'"},
        UsageCase{{"send", "--kind=0x100", "x"}, "invalid --kind '0x100'"},
        UsageCase{{"send", "-k", "-1", "x"}, "invalid --kind '-1'"},
        UsageCase{{"send", "-k7z", "x"}, "invalid --kind '7z'"},
        UsageCase{{"send", "--user", "4294967296", "x"}, "invalid --user '4294967296'"},
        UsageCase{{"send", "--user", "0x", "x"}, "invalid --user '0x'"},
        UsageCase{{"send", "--user", " 5", "x"}, "invalid --user ' 5'"},
        UsageCase{{"send", "--user", "", "x"}, "invalid --user ''"},
        UsageCase{{"--port", "0", "listen"}, "invalid --port '0'"},
        UsageCase{{"listen", "--port=65536"}, "invalid --port '65536'"},
        UsageCase{{"listen", "--format", "yaml"}, "invalid --format 'yaml'"},
        UsageCase{{"listen", "--count", "0"}, "invalid --count '0'"},
        UsageCase{{"send", "x", "--kind"}, "option '--kind' requires an argument"},
        UsageCase{{"send", "--raw=yes"}, "option '--raw' doesn't allow an argument"},
        UsageCase{{"--h", "listen"}, "option '--h' is ambiguous"},
        UsageCase{{"send", "--bogus", "x"}, "unrecognized option '--bogus'"},
        UsageCase{{"listen", "-z"}, "invalid option -- 'z'"},
        UsageCase{{"send", "--file", "f", "x"}, "give MESSAGE arguments or --file, not both"},
        UsageCase{{"send", "--raw", "x"}, "--raw sends standard input"},
        UsageCase{{"listen", "extra"}, "unexpected argument 'extra'"},
        UsageCase{{"chat", "--timeout", "0"}, "invalid --timeout '0'"},
        UsageCase{{"--timeout", "86401", "listen"}, "invalid --timeout '86401'"},
        // One short option, one meaning: -f is send's --file, -n listen's --count.
        UsageCase{{"listen", "-f", "raw"}, "invalid option -- 'f'"},
        UsageCase{{"chat", "-n", "alice"}, "invalid option -- 'n'"},
        // The port goes with --port alone, before or after the command.
        UsageCase{{"--host", "127.0.0.1:1958", "send", "x"},
                  "invalid --host '127.0.0.1:1958': it has a port in it; give the port "
                  "with --port;"},
        UsageCase{{"listen", "--host=[::1]:1958"},
                  "invalid --host '[::1]:1958': it has a port in it; give the port "
                  "with --port;"},
        UsageCase{{"chat", "--host", "[::1"}, "invalid --host '[::1': it has no closing bracket;"},
        UsageCase{{"--host=", "listen"}, "invalid --host '': it is empty;"},
        UsageCase{{"send", "--tls-ca", "ca.pem", "x"}, "--tls-ca needs --tls;"},
        UsageCase{{"--tls-server-name=relay", "listen"}, "--tls-server-name needs --tls;"},
        UsageCase{{"--tls", "--tls-cert", "alice.pem", "listen"}, "--tls-cert needs --tls-key"},
        UsageCase{{"chat", "--tls", "--tls-key=alice.key"}, "--tls-key needs --tls-cert"},
        UsageCase{{"listen", "--tls", "--tls-ca="}, "invalid --tls-ca '': expected a file;"}));

// --- No relay: one line naming host, port and the system's reason ---

struct RefusedCase {
  std::vector<std::string> args;
  std::string where;
};

class NoRelay : public ClientToolTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(NoRelay, SaysWhereItCouldNotConnectAndWhy) {
  Result result = RunClient(GetParam().args);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.output,
            "vantrel-client: cannot connect to " + GetParam().where + ": Connection refused\n");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NoRelay,
    testing::Values(RefusedCase{{"send", "hi"}, "127.0.0.1:1958"},
                    RefusedCase{{"listen"}, "127.0.0.1:1958"},
                    RefusedCase{{"chat"}, "127.0.0.1:1958"},
                    RefusedCase{{"--port", "1959", "listen"}, "127.0.0.1:1959"},
                    RefusedCase{{"send", "--host=127.0.0.2", "-p0x7a6", "hi"}, "127.0.0.2:1958"}));

// --timeout bounds connecting too, in every command: a listener whose
// backlog is full lets no more connections complete.
TEST_F(ClientToolTest, TimeoutBoundsConnecting) {
  platform::Socket full = platform::kInvalidSocket;
  platform::Status listening = platform::ListenTcp("127.0.0.1", 0, 0, &full);
  ASSERT_TRUE(listening) << listening.text();
  const std::string port = std::to_string(platform::LocalPort(full));
  std::vector<platform::Socket> filling;
  bool stalled = false;
  for (int i = 0; i < 8 && !stalled; ++i) {
    platform::Socket socket = platform::kInvalidSocket;
    stalled = !platform::ConnectTcp("127.0.0.1", platform::LocalPort(full), &socket, 0, 300);
    if (!stalled) filling.push_back(socket);
  }
  ASSERT_TRUE(stalled) << "every connection completed";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--timeout", "1", "listen", "-p", port}, {"send", "-p", port, "-t1", "hi"}}) {
    Result result = RunClient(args);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(result.output,
              "vantrel-client: cannot connect to 127.0.0.1:" + port + ": Connection timed out\n");
  }
  for (auto socket : filling) platform::CloseSocket(socket);
  platform::CloseSocket(full);
}

// --- An IPv6 relay ---

// The server listens on ::1 alone, so a client that went to an IPv4 address
// instead would be refused. The address is written in brackets and bare.
TEST_F(ClientToolTest, SendAndListenReachARelayOnIPv6Loopback) {
  REQUIRE_IPV6_LOOPBACK();
  ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"),
                                      {"--service", "--log-level=debug", "--bind=[::1]"}, {})));
  ASSERT_TRUE(server_.ReadOutputUntil("\n", kStartMs)) << server_.Output();
  ASSERT_NE(server_.Output().find("listening on [::1]:1958"), std::string::npos)
      << server_.Output();
  const std::string connected = "vantrel-client: connected to [::1]:1958\n";
  const size_t before = Count(server_.Output(), ") taken in\n");
  auto listener = StartClient({"-v", "--host", "[::1]", "listen", "-n1"});
  ASSERT_TRUE(listener->ReadOutputUntil(connected, kStartMs)) << listener->Output();
  ASSERT_TRUE(TakenIn(before)) << server_.Output();
  auto [sent, heard] = SendAndHear({"send", "--host=::1", "-v", "over six"}, "", listener.get());
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_EQ(sent.output, connected + "vantrel-client: 1 frame relayed by [::1]:1958\n");
  EXPECT_EQ(heard.status, 0) << heard.output;
  EXPECT_EQ(heard.output, connected + "kind=0 user=0x00000000 length=8 \"over six\"\n");
  server_.Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(server_.Wait(kEndMs, &status)) << server_.Output();
  EXPECT_EQ(status, 0) << server_.Output();
}

// --- A stand-in relay that misbehaves on purpose ---

enum class Misbehaviour {
  kInboundFrame,       // a frame still in the inbound form, as if not relayed
  kEmptyFrame,         // an outbound header with a payload length of 0
  kCloseWithoutEcho,   // reads the frame, then closes
  kCloseAfterAFrame,   // a whole frame, then closes
  kCloseWithinAFrame,  // a header promising more than comes, then closes
  kSilent,             // reads the frame and never answers
};

struct MisbehaviourCase {
  const char* name;
  std::vector<std::string> args;
  Misbehaviour misbehaviour;
  int status;
  // All of them appear in the client's output.
  std::vector<std::string> shows;
  // The client's whole standard input; left open when empty.
  std::string input;
};

class MisbehavingRelay : public ClientToolTest,
                         public testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(MisbehavingRelay, EndsTheClientWithAMessage) {
  const MisbehaviourCase& test = GetParam();
  StandInRelay relay;
  std::vector<std::string> args = test.args;
  args.insert(args.begin(), {"--port", std::to_string(relay.port())});
  auto client = StartClient(args);
  if (!test.input.empty()) {
    client->WriteInput(test.input);
    client->CloseInput();
  }
  platform::Socket socket = relay.Accept(kStartMs);
  ASSERT_NE(socket, platform::kInvalidSocket);
  const Bytes good = Outbound(InboundFrame(1, 2, AsBytes("before")));
  switch (test.misbehaviour) {
    case Misbehaviour::kInboundFrame: {
      Bytes bytes = good;
      Bytes bad = InboundFrame(1, 2, AsBytes("bad"));
      bytes.insert(bytes.end(), bad.begin(), bad.end());
      ASSERT_TRUE(SendBytes(socket, bytes));
      break;
    }
    case Misbehaviour::kEmptyFrame:
      ASSERT_TRUE(SendBytes(socket, Outbound(InboundFrame(1, 2, {}))));
      break;
    case Misbehaviour::kCloseWithoutEcho:
      // All of it, so that the close is an orderly one.
      EXPECT_EQ(ReceiveBytes(socket, protocol::kHeaderSize + 2).size(), protocol::kHeaderSize + 2);
      relay.Close(socket);
      break;
    case Misbehaviour::kCloseAfterAFrame:
      ASSERT_TRUE(SendBytes(socket, good));
      relay.Close(socket);
      break;
    case Misbehaviour::kCloseWithinAFrame:
      ASSERT_TRUE(SendBytes(socket, Bytes(good.begin(), good.end() - 1)));
      relay.Close(socket);
      break;
    case Misbehaviour::kSilent:
      EXPECT_EQ(ReceiveBytes(socket, protocol::kHeaderSize).size(), protocol::kHeaderSize);
      break;
  }
  Result result = Finish(client.get());
  EXPECT_EQ(result.status, test.status) << result.output;
  for (const auto& shown : test.shows) {
    EXPECT_NE(result.output.find(shown), std::string::npos) << result.output;
  }
}

const std::string kNotOutbound = "sent a frame without the outbound signature";
const std::string kClosed = "vantrel-client: the relay at 127.0.0.1:";

INSTANTIATE_TEST_SUITE_P(
    Misbehaviours, MisbehavingRelay,
    testing::Values(
        // The good frame before the bad one is still shown.
        MisbehaviourCase{"ListenGetsInboundFrame",
                         {"listen"},
                         Misbehaviour::kInboundFrame,
                         1,
                         {"kind=1 user=0x00000002 length=6 \"before\"\nvantrel-client: 127.0.0.1:",
                          kNotOutbound},
                         ""},
        MisbehaviourCase{"ListenGetsEmptyFrame",
                         {"listen"},
                         Misbehaviour::kEmptyFrame,
                         1,
                         {" sent a frame with no payload; stopping\n"},
                         ""},
        MisbehaviourCase{"SendGetsInboundFrame",
                         {"send", "hi"},
                         Misbehaviour::kInboundFrame,
                         1,
                         {kNotOutbound},
                         ""},
        MisbehaviourCase{
            "ChatGetsInboundFrame", {"chat"}, Misbehaviour::kInboundFrame, 1, {kNotOutbound}, ""},
        MisbehaviourCase{"SendSeesCloseBeforeEcho",
                         {"send", "hi"},
                         Misbehaviour::kCloseWithoutEcho,
                         2,
                         {kClosed, " closed the connection; 0 of 1 frames had come back\n"},
                         ""},
        // Between frames too, listen and chat alike.
        MisbehaviourCase{"ListenSeesCloseAfterAFrame",
                         {"listen"},
                         Misbehaviour::kCloseAfterAFrame,
                         2,
                         {"\"before\"\n" + kClosed, " closed the connection\n"},
                         ""},
        MisbehaviourCase{"ChatSeesCloseAfterAFrame",
                         {"chat"},
                         Misbehaviour::kCloseAfterAFrame,
                         2,
                         {"before\n" + kClosed, " closed the connection\n"},
                         ""},
        MisbehaviourCase{"ListenSeesCloseWithinAFrame",
                         {"listen"},
                         Misbehaviour::kCloseWithinAFrame,
                         2,
                         {kClosed, " closed the connection in the middle of a frame\n"},
                         ""},
        MisbehaviourCase{"SendGivesUpOnASilentRelay",
                         {"send", "--timeout", "1", "hi"},
                         Misbehaviour::kSilent,
                         2,
                         {"vantrel-client: nothing moved to or from 127.0.0.1:",
                          " for 1 s; 0 of 1 frames had come back\n"},
                         ""},
        // The common options go before the command as well.
        MisbehaviourCase{"SendGivesUpWithItsTimeoutBeforeTheCommand",
                         {"--timeout=1", "send", "hi"},
                         Misbehaviour::kSilent,
                         2,
                         {"vantrel-client: nothing moved to or from 127.0.0.1:",
                          " for 1 s; 0 of 1 frames had come back\n"},
                         ""},
        MisbehaviourCase{"ChatGivesUpWithItsTimeoutBeforeTheCommand",
                         {"-t", "1", "chat", "-N", "x"},
                         Misbehaviour::kSilent,
                         2,
                         {"vantrel-client: nothing moved to or from 127.0.0.1:",
                          " for 1 s; 1 of your lines had not come back\n"},
                         "hi\n"},
        MisbehaviourCase{"ChatGivesUpOnASilentRelay",
                         {"chat", "--name=x", "-t1"},
                         Misbehaviour::kSilent,
                         2,
                         {"vantrel-client: nothing moved to or from 127.0.0.1:",
                          " for 1 s; 1 of your lines had not come back\n"},
                         "hi\n"}),
    [](const testing::TestParamInfo<MisbehaviourCase>& info) { return info.param.name; });

// --- Chat: every line once on every side ---

TEST_F(ClientToolTest, ChatShowsEachLineOnceOnEachSide) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto alice = StartConnected({"chat", "--name", "alice"});
  auto bob = StartConnected({"chat", "--name=bob"});
  // Bob's line coming back to him proves him registered, and Alice, who
  // connected first, with him.
  ASSERT_TRUE(bob->WriteInput("hello from bob\n"));
  ASSERT_TRUE(bob->ReadOutputUntil("bob: hello from bob\n", kStartMs)) << bob->Output();
  ASSERT_TRUE(alice->ReadOutputUntil("bob: hello from bob\n", kStartMs)) << alice->Output();
  ASSERT_TRUE(alice->WriteInput("hi bob\r\n\nand a tab\there\n"));
  alice->CloseInput();
  ASSERT_TRUE(bob->ReadOutputUntil("alice: and a tab\\there\n", kStartMs)) << bob->Output();
  bob->CloseInput();
  const std::string expected = "bob: hello from bob\nalice: hi bob\nalice: and a tab\\there\n";
  for (auto* side : {alice.get(), bob.get()}) {
    Result result = Finish(side);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(AfterConnected(result.output), expected);
  }
}

// --- TLS, in the form the README shows, beside plain clients ---

TEST_F(ClientToolTest, TlsClientsReachAPlainListenerAndAreRefusedWithTheReason) {
  if (!TestCertificates::Problem().empty()) GTEST_SKIP() << TestCertificates::Problem();
  const std::string ca = TestCertificates::Path("ca.pem");
  ASSERT_NO_FATAL_FAILURE(
      StartServer({"--tls-port", "1959", "--tls-cert", TestCertificates::Path("server.pem"),
                   "--tls-key", TestCertificates::Path("server.key"), "--tls-client-ca", ca}));
  auto listener = StartConnected({"listen", "--count", "2"});
  const std::vector<std::string> tls = {"--host",
                                        "127.0.0.1",
                                        "--port",
                                        "1959",
                                        "--tls",
                                        "--tls-ca",
                                        ca,
                                        "--tls-cert",
                                        TestCertificates::Path("client.pem"),
                                        "--tls-key",
                                        TestCertificates::Path("client.key")};
  std::vector<std::string> send = tls;
  send.insert(send.end(), {"-v", "send", "--kind", "7", "--user", "0x2A", "over tls"});
  auto sender = StartClient(send);
  sender->CloseInput();
  std::vector<std::string> chat = tls;
  chat.insert(chat.end(), {"chat", "--name", "alice"});
  auto alice = StartClient(chat);
  alice->WriteInput("hello from alice\n");
  alice->CloseInput();
  Result heard = Finish(listener.get());
  Result sent = Finish(sender.get());
  Result chatted = Finish(alice.get());
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_EQ(sent.output,
            "vantrel-client: connected to 127.0.0.1:1959 over TLS\n"
            "vantrel-client: 1 frame relayed by 127.0.0.1:1959\n");
  EXPECT_EQ(chatted.status, 0) << chatted.output;
  EXPECT_NE(chatted.output.find("alice: hello from alice\n"), std::string::npos) << chatted.output;
  EXPECT_EQ(heard.status, 0) << heard.output;
  EXPECT_NE(heard.output.find("kind=7 user=0x0000002a length=8 \"over tls\"\n"), std::string::npos)
      << heard.output;
  EXPECT_NE(heard.output.find("hello from alice"), std::string::npos) << heard.output;
  // Both taken in over TLS with the certificate the relay asked for.
  EXPECT_TRUE(WaitUntil(
      [&] {
        server_.ReadOutputUntil("a line it never prints", 20);
        return Count(server_.Output(), "over TLSv1.3, certificate CN=alice\n") == 2;
      },
      kStartMs))
      << server_.Output();

  // Refused: by the client, for a name the certificate does not carry; by
  // the relay, for a certificate missing.
  struct Refusal {
    std::vector<std::string> args;
    std::string reason;
  } refusals[] = {
      {{"--port", "1959", "--tls", "--tls-ca", ca, "--tls-server-name", "wrong.example", "send",
        "x"},
       "vantrel-client: TLS with 127.0.0.1:1959 failed: certificate verify failed: hostname "
       "mismatch\n"},
      {{"--port", "1959", "--tls", "--tls-ca", ca, "send", "x"},
       "tlsv13 alert certificate required"},
  };
  for (const Refusal& refusal : refusals) {
    Result refused = RunClient(refusal.args);
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_EQ(refused.output.rfind("vantrel-client: ", 0), 0u) << refused.output;
    EXPECT_NE(refused.output.find(refusal.reason), std::string::npos) << refused.output;
    EXPECT_EQ(Lines(refused.output).size(), 1u) << refused.output;
  }
}

// --- How the relay going away and Ctrl+C end a client ---

struct EndCase {
  const char* name;
  std::vector<std::string> args;
  bool interrupt;  // Ctrl+C, else the relay stops
  int status;
  // All the client printed after connecting.
  std::string output;
};

class ClientEnd : public ClientToolTest, public testing::WithParamInterface<EndCase> {};

// Clients the relay has registered; one still waiting in the listen queue
// when the relay stops sees its connection reset instead.
TEST_P(ClientEnd, IsOrderlyAndPrompt) {
  const EndCase& end = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto client = StartConnected(end.args);
  ASSERT_NO_FATAL_FAILURE(ProveRegistered());
  if (end.interrupt) {
    ASSERT_TRUE(client->ReadOutputUntil("probe", kStartMs)) << client->Output();
    client->Signal(SIGINT);
  } else {
    ASSERT_NO_FATAL_FAILURE(StopServer());
  }
  // Prompt: long before any of the client's own timeouts would end it.
  Result result = Finish(client.get(), 8000);
  EXPECT_EQ(result.status, end.status) << result.output;
  EXPECT_EQ(AfterConnected(result.output), end.output);
}

const std::string kProbeShown = "kind=9 user=0x00000009 length=5 \"probe\"\n";
const std::string kRelayGone = "vantrel-client: the relay at 127.0.0.1:1958 closed the connection";

INSTANTIATE_TEST_SUITE_P(
    Ends, ClientEnd,
    testing::Values(
        EndCase{"ListenAtRelayStop", {"listen"}, false, 2, kProbeShown + kRelayGone + "\n"},
        EndCase{"ListenShortOfItsCount",
                {"listen", "-n5"},
                false,
                2,
                kProbeShown + kRelayGone + " after 1 of 5 frames\n"},
        EndCase{"ChatAtRelayStop", {"chat"}, false, 2, "probe\n" + kRelayGone + "\n"},
        EndCase{"ListenOnCtrlC", {"listen"}, true, 0, kProbeShown},
        EndCase{"ChatOnCtrlC", {"chat"}, true, 0, "probe\n"}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// --- Help and version ---

// "vantrel-client 0.1.0" as the server says "vantrel-server 0.1.0".
TEST_F(ClientToolTest, VersionReadsAsTheServers) {
  ASSERT_TRUE(Succeeded(server_.Start(BuiltProgram("vantrel-server"), {"--version"}, {})));
  int status = -1;
  ASSERT_TRUE(server_.Wait(kEndMs, &status));
  ASSERT_EQ(status, 0);
  const std::string servers = server_.Output();
  ASSERT_EQ(servers.rfind("vantrel-server ", 0), 0u) << servers;
  const std::string version = servers.substr(std::string("vantrel-server ").size());
  ASSERT_EQ(Lines(version).size(), 1u) << servers;
  ASSERT_NE(version.find_first_of("0123456789"), std::string::npos) << servers;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"listen", "-V"}, {"--host=[::1]", "send", "--version"}}) {
    Result result = RunClient(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "vantrel-client " + version) << testing::PrintToString(args);
  }
}

// Every way of asking shows the same text, the one of the command asked about.
TEST_F(ClientToolTest, HelpIsGivenForEachCommandHoweverAskedFor) {
  const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> cases = {
      {"Usage: vantrel-client [OPTION]... COMMAND",
       {{"--help"}, {"-h"}, {"help"}, {"-v", "help", "-v"}, {"help", "help"}, {"--help", "help"}}},
      {"Usage: vantrel-client send ",
       {{"send", "--help"}, {"help", "send"}, {"--help", "send"}, {"-h", "send", "--bogus"}}},
      {"Usage: vantrel-client listen ",
       {{"listen", "-h"}, {"help", "listen"}, {"--he", "listen"}, {"help", "listen", "--help"}}},
      {"Usage: vantrel-client chat ", {{"chat", "--he"}, {"help", "chat"}, {"-vh", "chat"}}}};
  std::vector<std::string> texts;
  for (const auto& [start, ways] : cases) {
    const std::string text = RunClient(ways.front()).output;
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    EXPECT_NE(text.find("\nExit status: 0 "), std::string::npos) << text;
    for (const auto& other : texts) EXPECT_NE(text, other);
    texts.push_back(text);
    for (const auto& args : ways) {
      Result result = RunClient(args);
      EXPECT_EQ(result.status, 0) << testing::PrintToString(args);
      EXPECT_EQ(result.output, text) << testing::PrintToString(args);
    }
  }
}

}  // namespace
