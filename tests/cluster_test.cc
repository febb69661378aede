// Three clustered nats-server processes with JetStream, started from the
// shipped single-host configuration, and three real relay nodes on them:
// every client of every node gets every frame whole and in one common order,
// and stays so while a NATS server is killed, a relay node is killed and
// started again, the whole NATS cluster is paused, and all of it is restarted
// (a memory stream made anew, one in files kept). A node tells which NATS
// server it is on, and says why it cannot join in words of its own; one whose
// NATS server delivers another message than the stream's leader holds relays
// the leader's. Secured, the same over TLS with a password, which no log
// ever shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/credentials.h"
#include "cluster/sequencer.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "protocol/frame.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/stream_reader.h"
#include "tests/support/succeeded.h"

using namespace testsupport;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kSlow = 3;
#else
constexpr uint32_t kSlow = 1;
#endif
// Generous: a NATS cluster elects its leaders in seconds, more on a loaded machine.
constexpr uint32_t kReadyMs = 60000 * kSlow;
constexpr uint32_t kDeliveredMs = 90000 * kSlow;
// Under load, a NATS cluster back from a restart has taken 20 s to take
// messages again.
constexpr uint32_t kSyncMs = 60000 * kSlow;
constexpr uint32_t kEndMs = 10000 * kSlow;
// A node stops in order within its own bounds (the request to NATS it is in,
// what it has in flight, the library's close), longer while NATS is away.
constexpr uint32_t kStopMs = 30000 * kSlow;
constexpr size_t kServers = 3;
constexpr size_t kNodes = 3;
// The single-host configuration's client ports: 4222, 4223, 4224.
constexpr uint16_t kNatsPort = 4222;
constexpr uint16_t kRelayPort = 2001;
constexpr uint8_t kMarkerKind = 200;

std::string NatsServer() {
  for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

std::string NatsUrl(size_t server) {
  return "nats://127.0.0.1:" + std::to_string(kNatsPort + server);
}

std::string ClusterUrls() {
  std::string urls;
  for (size_t i = 0; i < kServers; ++i) {
    if (i != 0) urls += ',';
    urls += NatsUrl(i);
  }
  return urls;
}

// Runs a shell command to its end; its status, and its output in `output`.
int Shell(const std::string& command, std::string* output = nullptr) {
  testsupport::ChildProcess shell;
  testsupport::ChildProcess::Options options;
  options.stdinFromNull = true;
  if (platform::Status started = shell.Start("/bin/sh", {"-c", command}, options); !started) {
    ADD_FAILURE() << started.text();
    return -1;
  }
  int status = -1;
  EXPECT_TRUE(shell.Wait(kReadyMs, &status)) << command;
  if (output != nullptr) *output = shell.Output();
  return status;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// What the secured single-host servers and their nodes need, in `dir` as
// the shipped prepare script makes it, with the tests' own certificates:
// the NATS servers show one for both ends of their routes, the nodes alice's.
// Returns the password the nodes' credentials file holds.
std::string PrepareSecured(const std::string& dir) {
  std::string tls = dir + "/tls";
  std::string output;
  EXPECT_EQ(Shell(Quoted(std::string(VANTREL_SOURCE_DIR) + "/tests/support/make_certs") + " " +
                      Quoted(tls),
                  &output),
            0)
      << output;
  std::filesystem::copy_file(tls + "/peer.pem", tls + "/nats.pem");
  std::filesystem::copy_file(tls + "/peer.key", tls + "/nats.key");
  std::filesystem::copy_file(tls + "/client.pem", tls + "/relay.pem");
  std::filesystem::copy_file(tls + "/client.key", tls + "/relay.key");
  EXPECT_EQ(
      Shell("cd " + Quoted(dir) + " && " +
                Quoted(std::string(VANTREL_SOURCE_DIR) + "/deploy/nats/one-host-secure/prepare"),
            &output),
      0)
      << output;
  std::istringstream creds(ReadAll(dir + "/vantrel.creds"));
  std::string user;
  std::string password;
  std::getline(creds, user);
  std::getline(creds, password);
  EXPECT_EQ(user, "vantrel");
  EXPECT_GE(password.size(), 16u) << "prepare made no password";
  return password;
}

struct Client {
  size_t node;
  platform::Socket socket;
  std::unique_ptr<StreamReader> reader;
};

// What a sender sent, in order, as the relay passes it on.
using Sent = std::vector<Digest>;

// What the clients must have got of one sender's frames, known by their kind:
// all of them, or (for a sender whose node was killed) a first part.
struct Expected {
  uint8_t kind;
  Sent sent;
  bool whole = true;
};

// Every frame of each sender; SendFrames gives the senders kinds 1, 2, 3...
std::vector<Expected> AllOf(const std::vector<Sent>& sent) {
  std::vector<Expected> expected;
  for (size_t s = 0; s < sent.size(); ++s) {
    expected.push_back({static_cast<uint8_t>(s + 1), sent[s]});
  }
  return expected;
}

// Stands between a relay node and one NATS server, passing everything on,
// until armed: then it cuts the connections up (and turns new ones away
// until opened, when asked to), and on a later one alters the `nth` message
// the stream delivers past every one it passed before, its stamp by a
// nanosecond and its last byte, as a server whose copy of the stream holds
// another message than the stream's leader would deliver it.
class TamperingProxy {
 public:
  explicit TamperingProxy(uint16_t natsPort) : natsPort_(natsPort) {
    if (platform::Status listening = platform::ListenTcp("127.0.0.1", 0, 16, &listener_);
        !listening) {
      ADD_FAILURE() << listening.text();
      return;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TamperingProxy() {
    stopping_.store(true);
    if (listener_ != platform::kInvalidSocket) platform::ShutdownBoth(listener_);
    // No connection is added once the acceptor has ended.
    if (acceptor_.joinable()) acceptor_.join();
    Cut();
    for (auto& thread : threads_) thread.join();
    for (platform::Socket socket : sockets_) platform::CloseSocket(socket);
    if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
  }

  std::string Url() const {
    return "nats://127.0.0.1:" + std::to_string(listener_ == platform::kInvalidSocket
                                                    ? 0
                                                    : platform::LocalPort(listener_));
  }
  void ArmAndCut(size_t nth, bool hold) {
    {
      std::lock_guard lock(mutex_);
      armedAfter_ = connections_;
      toPass_ = nth - 1;
      holding_ = hold;
    }
    Cut();
  }
  void Open() {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  bool Tampered() const { return tampered_.load(); }

 private:
  void Cut() {
    std::lock_guard lock(mutex_);
    for (platform::Socket socket : sockets_) platform::ShutdownBoth(socket);
  }

  void AcceptLoop() {
    for (;;) {
      platform::Socket client = platform::Accept(listener_);
      if (stopping_.load()) {
        if (client != platform::kInvalidSocket) platform::CloseSocket(client);
        return;
      }
      if (client == platform::kInvalidSocket) continue;
      if (std::lock_guard lock(mutex_); holding_) {
        platform::CloseSocket(client);
        continue;
      }
      platform::Socket server = platform::kInvalidSocket;
      if (!platform::ConnectTcp("127.0.0.1", natsPort_, &server)) {
        platform::CloseSocket(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      const uint64_t connection = ++connections_;
      sockets_.push_back(client);
      sockets_.push_back(server);
      threads_.emplace_back([=] { Pass(client, server); });
      threads_.emplace_back([=, this] { PassFromServer(server, client, connection); });
    }
  }

  static void Pass(platform::Socket from, platform::Socket to) {
    uint8_t buffer[65536];
    for (long got; (got = platform::Receive(from, buffer, sizeof buffer)) > 0;) {
      if (!platform::SendAll(to, buffer, static_cast<size_t>(got))) break;
    }
    platform::ShutdownBoth(to);
  }

  // The server's side, a protocol line and its payload at a time.
  void PassFromServer(platform::Socket from, platform::Socket to, uint64_t connection) {
    std::string pending;
    char buffer[65536];
    for (long got; (got = platform::Receive(from, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<size_t>(got));
      size_t used = 0;
      for (;;) {
        size_t end = pending.find("\r\n", used);
        if (end == std::string::npos) break;
        std::string line = pending.substr(used, end - used);
        size_t whole = end + 2;
        std::istringstream words(line);
        std::vector<std::string> word;
        for (std::string w; words >> w;) word.push_back(w);
        const bool headed = !word.empty() && word[0] == "HMSG";
        if (!word.empty() && (word[0] == "MSG" || headed)) {
          const size_t payload = std::stoul(word.back());
          if (pending.size() < whole + payload + 2) break;
          std::string body = pending.substr(whole, payload);
          if (word.size() == (headed ? 6u : 5u)) Look(&word[3], &body, connection);
          std::string out;
          for (size_t i = 0; i < word.size(); ++i) out += (i == 0 ? "" : " ") + word[i];
          out += "\r\n" + body + "\r\n";
          if (!platform::SendAll(to, out.data(), out.size())) return;
          used = whole + payload + 2;
        } else if (line.rfind("INFO ", 0) == 0) {
          // The cluster's other servers go untold, so that the node
          // reconnects through the proxy.
          for (const char* field : {"\"connect_urls\":[", "\"ws_connect_urls\":["}) {
            size_t start = line.find(field);
            if (start == std::string::npos) continue;
            start += std::strlen(field);
            line.erase(start, line.find(']', start) - start);
          }
          line += "\r\n";
          if (!platform::SendAll(to, line.data(), line.size())) return;
          used = whole;
        } else {
          if (!platform::SendAll(to, pending.data() + used, whole - used)) return;
          used = whole;
        }
      }
      pending.erase(0, used);
    }
    platform::ShutdownBoth(to);
  }

  // A stream message's reply subject: $JS.ACK.<stream>.<consumer>.<delivered>
  // .<stream sequence>.<consumer sequence>.<stamp>.<pending>, or the form
  // with a domain and an account hash after ACK and a token at the end.
  void Look(std::string* reply, std::string* body, uint64_t connection) {
    if (reply->rfind("$JS.ACK.", 0) != 0) return;
    std::vector<std::string> token;
    std::stringstream parts(*reply);
    for (std::string t; std::getline(parts, t, '.');) token.push_back(t);
    size_t at = token.size() == 9 ? 5 : token.size() >= 11 ? 7 : 0;
    if (at == 0) return;
    const uint64_t sequence = std::stoull(token[at]);
    std::lock_guard lock(mutex_);
    const bool fresh = armedAfter_ != 0 && connection > armedAfter_ && sequence > highest_;
    if (fresh && toPass_ > 0) {
      --toPass_;
    } else if (fresh && !tampered_.load() && !body->empty()) {
      char& digit = token[at + 2].back();
      digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
      body->back() = static_cast<char>(body->back() ^ 1);
      std::string altered;
      for (size_t i = 0; i < token.size(); ++i) altered += (i == 0 ? "" : ".") + token[i];
      *reply = altered;
      tampered_.store(true);
    }
    highest_ = std::max(highest_, sequence);
  }

  uint16_t natsPort_;
  platform::Socket listener_ = platform::kInvalidSocket;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> tampered_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  // Two for each connection: one each way.
  std::vector<std::thread> threads_;
  std::vector<platform::Socket> sockets_;
  uint64_t connections_ = 0;
  uint64_t armedAfter_ = 0;
  size_t toPass_ = 0;
  bool holding_ = false;
  uint64_t highest_ = 0;
};

class ClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    if (NatsServer().empty()) GTEST_SKIP() << "nats-server is not installed (scripts/setup)";
    dir_ = testing::TempDir() + "vantrel_cluster_" +
           testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(platform::NowNanoseconds());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (secured_) password_ = PrepareSecured(dir_);
    for (size_t i = 0; i < kServers; ++i) StartNats(i);
    for (size_t i = 0; i < nodes_; ++i) ASSERT_TRUE(StartRelay(i)) << "relay node " << i;
  }

  void TearDown() override {
    for (auto& client : clients_) {
      if (client.reader) client.reader->Stop();
      platform::CloseSocket(client.socket);
    }
    for (size_t i = 0; i < relays_.size(); ++i) {
      auto& relay = relays_[i];
      int status = 0;
      if (!relay || relay->Wait(0, &status)) continue;
      relay->Signal(SIGTERM);
      // An orderly stop, with no report from a sanitizer.
      EXPECT_TRUE(relay->Wait(kStopMs, &status));
      EXPECT_EQ(status, 0) << "relay node " << i;
    }
    for (auto& server : servers_) {
      if (server) server->Signal(SIGCONT);
    }
    if (dir_.empty()) return;
    if (HasFailure()) {
      for (size_t i = 0; i < relays_.size(); ++i) {
        std::ifstream log(RelayLog(i));
        std::cerr << "relay node " << i << "'s log:\n" << log.rdbuf() << "\n";
      }
      std::cerr << "the NATS servers' logs are kept in " << dir_ << "\n";
      return;
    }
    std::filesystem::remove_all(dir_);
  }

  // From the single-host configuration as shipped, run as it says: from one
  // working directory, which holds the stores (and, secured, what prepare made).
  void StartNats(size_t i) {
    std::string name = "node-" + std::to_string(i + 1);
    std::string config = std::string(VANTREL_SOURCE_DIR) + "/deploy/nats/" +
                         (secured_ ? "one-host-secure/" : "one-host/") + name + ".conf";
    if (servers_.size() <= i) servers_.resize(i + 1);
    servers_[i] = std::make_unique<testsupport::ChildProcess>();
    testsupport::ChildProcess::Options options;
    options.stdinFromNull = true;
    std::string command = "cd '" + dir_ + "' && " + (secured_ ? ". ./nats.env && " : "") +
                          "exec '" + NatsServer() + "' -c '" + config + "' >>" + name + ".log 2>&1";
    ASSERT_TRUE(Succeeded(servers_[i]->Start("/bin/sh", {"-c", command}, options)));
  }

  std::string StoreOf(size_t i) { return dir_ + "/node-" + std::to_string(i + 1); }

  void KillNats(size_t i) {
    servers_[i]->Signal(SIGKILL);
    int status = 0;
    EXPECT_TRUE(servers_[i]->Wait(kEndMs, &status));
  }

  void SignalAllNats(int signal) {
    for (auto& server : servers_) server->Signal(signal);
  }

  // All at once: killed, as a power cut would, or stopped in order
  // (SIGTERM); with `forget`, their stores go too, and the stream with them.
  void RestartAllNats(int signal, bool forget = false) {
    for (auto& server : servers_) server->Signal(signal);
    for (auto& server : servers_) {
      int status = 0;
      EXPECT_TRUE(server->Wait(kEndMs, &status));
    }
    for (size_t i = 0; i < kServers; ++i) {
      if (forget) std::filesystem::remove_all(StoreOf(i));
      StartNats(i);
    }
  }

  // Started once it listens; a node started before the NATS cluster has
  // elected its leaders cannot make the stream and exits, so it is tried again.
  bool StartRelay(size_t i) {
    if (relays_.size() <= i) relays_.resize(i + 1);
    uint16_t port = static_cast<uint16_t>(kRelayPort + i);
    uint64_t start = platform::NowNanoseconds();
    while (MillisecondsSince(start) < kReadyMs) {
      relays_[i] = std::make_unique<testsupport::ChildProcess>();
      testsupport::ChildProcess::Options options;
      options.stdinFromNull = true;
      // Its event log goes to a file, told when a test fails.
      std::string command = "cd '" + dir_ + "' && exec '" + BuiltProgram("vantrel-server") +
                            "' --service --log --port " + std::to_string(port) + " --cluster " +
                            (i < urls_.size() ? urls_[i] : ClusterUrls()) + " --cluster-name test" +
                            storage_ + (secured_ ? kSecuredArguments : "") + " 2>>" + RelayLog(i);
      if (platform::Status started = relays_[i]->Start("/bin/sh", {"-c", command}, options);
          !started) {
        ADD_FAILURE() << started.text();
        return false;
      }
      int status = 0;
      while (!relays_[i]->Wait(100, &status)) {
        platform::Socket probe = platform::kInvalidSocket;
        if (platform::ConnectTcp("127.0.0.1", port, &probe)) {
          platform::CloseSocket(probe);
          return true;
        }
      }
      platform::Sleep(500);
    }
    ADD_FAILURE() << "relay node " << i << " never started";
    return false;
  }

  Client* AddClient(size_t node) {
    platform::Socket socket = Connect(static_cast<uint16_t>(kRelayPort + node));
    if (socket == platform::kInvalidSocket) return nullptr;
    // A node that never reads again fails the test rather than hanging it;
    // one that holds its senders back while NATS is away reads on later.
    platform::SetSendTimeout(socket, kDeliveredMs);
    clients_.push_back(Client{node, socket, std::make_unique<StreamReader>(socket)});
    return &clients_.back();
  }

  // Once a marker sent through `via` has reached every live client, every one
  // of them is registered and the stream carries frames to all nodes. A node
  // that takes a client in only after a marker went by never gives it that
  // one, so markers go until one reaches them all, each waited for longer.
  bool Sync(Client* via) {
    uint64_t start = platform::NowNanoseconds();
    for (uint64_t round = 1000;; round *= 2) {
      uint32_t tag = ++markers_;
      if (!SendBytes(via->socket, InboundFrame(kMarkerKind, tag, {'m'}))) return false;
      uint64_t spent = MillisecondsSince(start);
      auto wait = static_cast<uint32_t>(std::min(round, spent < kSyncMs ? kSyncMs - spent : 1));
      bool reached = WaitUntil(
          [&] {
            for (auto& client : clients_) {
              if (!client.reader->Ended() && !client.reader->Has(kMarkerKind, tag)) return false;
            }
            return true;
          },
          wait);
      if (reached) return true;
      if (MillisecondsSince(start) >= kSyncMs) return false;
    }
  }

  // Each sender sends `count` frames of mixed sizes, paced by `pauseMs`
  // between frames; `midway` runs once a third of them have gone.
  std::vector<Sent> SendFrames(const std::vector<Client*>& senders, size_t count, uint32_t pauseMs,
                               const std::function<void()>& midway = {}, size_t largeEvery = 0) {
    static const size_t kSizes[] = {1, 64, 700, 1024, 5000, 33, 16384, 3, 1500, 100000};
    std::vector<Sent> sent(senders.size());
    std::atomic<size_t> total{0};
    std::vector<std::thread> threads;
    for (size_t s = 0; s < senders.size(); ++s) {
      threads.emplace_back([&, s] {
        auto kind = static_cast<uint8_t>(s + 1);
        for (size_t i = 0; i < count; ++i) {
          size_t size = kSizes[(i + s) % std::size(kSizes)];
          // Larger than a read-ahead: the path of one frame with its own buffer.
          if (largeEvery != 0 && i % largeEvery == largeEvery - 1) size = 5 << 20;
          auto user = static_cast<uint32_t>(i);
          Bytes frame = InboundFrame(kind, user, PatternPayload(size, user * 7 + kind));
          if (!SendBytes(senders[s]->socket, frame)) {
            // A node killed ends its senders' connections; one alive that
            // holds a sender back past the bound is a fault.
            if (platform::LastErrorWasTimeout()) {
              ADD_FAILURE() << "sender of kind " << int{kind} << ": frame " << i
                            << " not taken by its node in " << kDeliveredMs << " ms";
            }
            return;
          }
          sent[s].push_back(DigestOf(Outbound(frame)));
          ++total;
          if (pauseMs != 0) platform::Sleep(pauseMs);
        }
      });
    }
    if (midway) {
      WaitUntil([&] { return total.load() >= senders.size() * count / 3; }, kDeliveredMs);
      midway();
    }
    for (auto& thread : threads) thread.join();
    return sent;
  }

  // Every live client got the frames expected, whole, once, and all in the
  // one order; in that order each sender's frames stand as it sent them.
  void ExpectDelivered(const std::vector<Expected>& expected, const std::vector<Client*>& readers) {
    size_t least = 0;
    for (const auto& from : expected) least += from.whole ? from.sent.size() : 0;
    uint64_t start = platform::NowNanoseconds();
    for (Client* client : readers) {
      uint64_t spent = MillisecondsSince(start);
      WithoutMarkers(client, least, spent < kDeliveredMs ? kDeliveredMs - spent : 1);
    }
    // A repeat would come after the last frame: give it the time to.
    platform::Sleep(500);
    std::vector<Digest> first;
    for (Client* client : readers) {
      auto frames = WithoutMarkers(client, 0);
      EXPECT_FALSE(client->reader->Corrupt()) << "node " << client->node;
      size_t count = 0;
      for (const auto& from : expected) {
        Sent got;
        for (const auto& frame : frames) {
          if (frame.header.kind == from.kind) got.push_back(frame);
        }
        count += got.size();
        bool fits = from.whole ? got == from.sent
                               : got.size() <= from.sent.size() &&
                                     std::equal(got.begin(), got.end(), from.sent.begin());
        EXPECT_TRUE(fits) << "node " << client->node << ", sender of kind " << int{from.kind}
                          << ": " << got.size() << " of " << from.sent.size()
                          << " frames, or repeated, or not in the order sent"
                          << FirstDifference(got, from.sent);
      }
      EXPECT_EQ(count, frames.size()) << "node " << client->node << ": frames nobody sent";
      if (client == readers.front()) {
        first = frames;
      } else if (frames != first) {
        ADD_FAILURE() << "node " << client->node << " has another order than node "
                      << readers.front()->node << " (" << frames.size() << " and " << first.size()
                      << " frames)";
      }
    }
  }

  // Where what a reader got first parts from what was sent, in words.
  static std::string FirstDifference(const Sent& got, const Sent& sent) {
    for (size_t i = 0; i < std::max(got.size(), sent.size()); ++i) {
      if (i < got.size() && i < sent.size() && got[i] == sent[i]) continue;
      auto told = [&](const Sent& frames) {
        return i < frames.size() ? Describe(frames[i]) + " (payload hash " +
                                       std::to_string(frames[i].payloadHash) + ")"
                                 : std::string("none");
      };
      return "; frame " + std::to_string(i) + " got: " + told(got) + ", sent: " + told(sent);
    }
    return "";
  }

  // A reader's frames after the latest marker it has, markers left out;
  // waits for `count` of them first.
  std::vector<Digest> WithoutMarkers(Client* client, size_t count,
                                     uint32_t milliseconds = kDeliveredMs) {
    std::vector<Digest> frames;
    auto collect = [&] {
      frames.clear();
      for (const auto& frame : client->reader->Frames()) {
        if (frame.header.kind == kMarkerKind) {
          frames.clear();
        } else {
          frames.push_back(frame);
        }
      }
      return frames.size() >= count;
    };
    if (count != 0) WaitUntil(collect, milliseconds);
    collect();
    return frames;
  }

  std::vector<Client*> LiveClients() {
    std::vector<Client*> live;
    for (auto& client : clients_) {
      if (!client.reader->Ended()) live.push_back(&client);
    }
    return live;
  }

  std::string RelayLog(size_t i) { return dir_ + "/relay" + std::to_string(i + 1) + ".log"; }

  std::vector<std::string> LogLines(size_t i) {
    std::ifstream log(RelayLog(i));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  size_t LinesWith(size_t i, const std::string& text) {
    size_t count = 0;
    for (const auto& line : LogLines(i)) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // The relay nodes' arguments for their stream's storage; empty: the default.
  std::string storage_;
  // Where the first relay nodes find NATS; the others, and all without
  // any, at the cluster's own URLs.
  std::vector<std::string> urls_;
  // Relay nodes started in SetUp.
  size_t nodes_ = kNodes;
  // The NATS servers of deploy/nats/one-host-secure/, the nodes with the
  // files prepare made; the password the nodes' credentials file holds.
  bool secured_ = false;
  std::string password_;
  static constexpr const char* kSecuredArguments =
      " --cluster-tls-ca tls/ca.pem --cluster-tls-cert tls/relay.pem"
      " --cluster-tls-key tls/relay.key --cluster-creds vantrel.creds";

  std::string dir_;
  std::vector<std::unique_ptr<testsupport::ChildProcess>> servers_;
  std::vector<std::unique_ptr<testsupport::ChildProcess>> relays_;
  std::deque<Client> clients_;
  uint32_t markers_ = 0;
};

TEST_F(ClusterTest, EveryClientOfEveryNodeGetsEveryFrameInOneOrder) {
  std::vector<Client*> senders;
  for (size_t node = 0; node < kNodes; ++node) {
    senders.push_back(AddClient(node));
    AddClient(node);
    ASSERT_NE(senders.back(), nullptr);
  }
  ASSERT_TRUE(Sync(senders[0]));
  auto sent = SendFrames(senders, 300, 0, {}, 150);
  ExpectDelivered(AllOf(sent), LiveClients());
}

TEST_F(ClusterTest, ANatsServerKilledMidStreamLosesAndRepeatsNothing) {
  std::vector<Client*> senders;
  for (size_t node = 0; node < kNodes; ++node) {
    senders.push_back(AddClient(node));
    AddClient(node);
  }
  ASSERT_TRUE(Sync(senders[0]));
  auto sent = SendFrames(senders, 600, 5, [&] { KillNats(0); });
  ExpectDelivered(AllOf(sent), LiveClients());
  // Back with two servers' worth of the stream, the cluster carries on.
  StartNats(0);
  ASSERT_TRUE(Sync(senders[1]));
  ExpectDelivered(AllOf(SendFrames(senders, 50, 1)), LiveClients());
}

constexpr const char* kConnectedTo = "cluster: connected to the NATS server at ";
constexpr const char* kReconnectedTo = "cluster: reconnected to the NATS server at ";

// What follows `prefix` on the last of `lines` that holds it, from `from` on;
// empty when none does.
std::string LastAfter(const std::vector<std::string>& lines, const std::string& prefix,
                      size_t from = 0) {
  std::string found;
  for (size_t i = from; i < lines.size(); ++i) {
    size_t at = lines[i].find(prefix);
    if (at != std::string::npos) found = lines[i].substr(at + prefix.size());
  }
  return found;
}

// The library's errors name the place in its code they come from, such as
// "(conn.c:2088)"; a node's lines never do.
void ExpectOwnWords(const std::vector<std::string>& lines, const std::string& whose) {
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(".c:"), std::string::npos) << whose << ": " << line;
  }
}

TEST_F(ClusterTest, ANodeTellsWhichNatsServerItIsOnAndWhenThatChanges) {
  Client* sender = AddClient(0);
  ASSERT_NE(AddClient(1), nullptr);
  ASSERT_TRUE(Sync(sender));
  // Of a node started more than once, the last start's line.
  auto lines = LogLines(0);
  size_t started = lines.size();
  while (started > 0 && lines[started - 1].find(kConnectedTo) == std::string::npos) --started;
  ASSERT_GT(started, 0u) << "node 0 never told which server it joined";
  std::string joined = LastAfter(lines, kConnectedTo, started - 1);
  size_t on = 0;
  while (on < kServers && NatsUrl(on) != joined) ++on;
  ASSERT_LT(on, kServers) << "node 0 names no server it joined: \"" << joined << "\"";

  KillNats(on);
  const std::string lost =
      "cluster: disconnected from the NATS server at " + joined + "; reconnecting";
  std::string now;
  EXPECT_TRUE(WaitUntil(
      [&] {
        lines = LogLines(0);
        size_t at = started;
        while (at < lines.size() && lines[at].find(lost) == std::string::npos) ++at;
        now = at < lines.size() ? LastAfter(lines, kReconnectedTo, at + 1) : "";
        return !now.empty();
      },
      kSyncMs))
      << "node 0 never told it lost " << joined << " and went to another server";
  EXPECT_NE(now, joined);
  EXPECT_TRUE(now == NatsUrl((on + 1) % kServers) || now == NatsUrl((on + 2) % kServers)) << now;
  // And it goes on relaying from there.
  ASSERT_TRUE(Sync(sender));
  for (size_t i = 0; i < kNodes; ++i) ExpectOwnWords(LogLines(i), "node " + std::to_string(i));
}

TEST_F(ClusterTest, ARelayNodeKilledCostsOnlyItsOwnClients) {
  Client* first = AddClient(0);
  Client* second = AddClient(1);
  AddClient(0);
  AddClient(1);
  Client* doomed = AddClient(2);
  Client* doomedSender = AddClient(2);
  ASSERT_TRUE(Sync(first));
  std::vector<Client*> survivors = {first, second, &clients_[2], &clients_[3]};
  auto sent = SendFrames({first, second, doomedSender}, 400, 5, [&] {
    relays_[2]->Signal(SIGKILL);
    int status = 0;
    EXPECT_TRUE(relays_[2]->Wait(kEndMs, &status));
  });
  EXPECT_TRUE(doomed->reader->WaitForEnd(kEndMs)) << "its clients see the end";
  EXPECT_TRUE(doomedSender->reader->WaitForEnd(kEndMs));
  // The killed node's sender got a first part of its frames into the stream
  // before it went; the others' frames must all be there.
  ExpectDelivered({{1, sent[0]}, {2, sent[1]}, {3, sent[2], false}}, survivors);

  // Started again, its new clients get the frames from then on.
  ASSERT_TRUE(StartRelay(2));
  Client* newcomer = AddClient(2);
  ASSERT_NE(newcomer, nullptr);
  ASSERT_TRUE(Sync(second));
  ExpectDelivered(AllOf(SendFrames({first, newcomer}, 100, 1)), LiveClients());
}

TEST_F(ClusterTest, NatsPausedHoldsSendersBackAndLosesNothing) {
  std::vector<Client*> senders;
  for (size_t node = 0; node < kNodes; ++node) {
    senders.push_back(AddClient(node));
    AddClient(node);
  }
  ASSERT_TRUE(Sync(senders[0]));
  // A pusher that sends as fast as the node reads: while NATS stands still,
  // the node has nowhere to put frames and must stop reading.
  Client* pusher = AddClient(0);
  ASSERT_TRUE(Sync(pusher));
  constexpr size_t kPushed = 1024;
  constexpr size_t kPushedSize = 64 * 1024;
  std::vector<uint64_t> pushTimes;
  Sent pushed;
  uint64_t paused = 0;
  uint64_t resumed = 0;
  auto sent = SendFrames(senders, 300, 10, [&] {
    SignalAllNats(SIGSTOP);
    paused = platform::NowNanoseconds();
    std::thread push([&] {
      for (uint32_t i = 0; i < kPushed; ++i) {
        Bytes frame = InboundFrame(9, i, PatternPayload(kPushedSize, i));
        if (!SendBytes(pusher->socket, frame)) return;
        pushed.push_back(DigestOf(Outbound(frame)));
        pushTimes.push_back(platform::NowNanoseconds());
      }
    });
    platform::Sleep(3000);
    SignalAllNats(SIGCONT);
    resumed = platform::NowNanoseconds();
    push.join();
  });
  // Held back: no more than the node keeps in flight and the sockets hold
  // went in while NATS was stopped.
  size_t duringPause = 0;
  for (uint64_t at : pushTimes) duringPause += at < resumed ? 1 : 0;
  EXPECT_LT(duringPause * kPushedSize, size_t{48} << 20) << "the node never stopped reading";
  EXPECT_GE(resumed - paused, uint64_t{2900} * 1000000);
  auto expected = AllOf(sent);
  expected.push_back({9, pushed});
  ExpectDelivered(expected, LiveClients());
}

constexpr const char* kMadeAnew = "was made anew";
constexpr const char* kPublishFailed = "a publish failed";
constexpr const char* kPublishingWorks = "publishing works again";

// A node asked to stop while it holds frames it could not publish stops in
// order all the same.
TEST_F(ClusterTest, ANodeHoldingUnpublishedFramesStopsInOrder) {
  Client* sender = AddClient(0);
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(Sync(sender));
  SignalAllNats(SIGSTOP);
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(SendBytes(sender->socket, InboundFrame(1, i, PatternPayload(100, i))));
  }
  // Its publishes time out: the frames wait in the node to go again.
  EXPECT_TRUE(WaitUntil([&] { return LinesWith(0, kPublishFailed) >= 1; }, kSyncMs));
  relays_[0]->Signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(relays_[0]->Wait(kStopMs, &status));
  EXPECT_EQ(status, 0) << "node 0 did not stop in order";
  relays_[0].reset();
  SignalAllNats(SIGCONT);
}

// A restart of every NATS server keeps a memory stream's name and making but
// not its messages, and numbers the new ones from 1 again: every node must
// start over on it, the same way, and not wait for the new numbers to pass
// the old. Then the stream is lost altogether, and made anew by a node.
TEST_F(ClusterTest, EveryNodeStartsOverOnAStreamMadeAnewByAFullNatsRestart) {
  std::vector<Client*> senders;
  for (size_t node = 0; node < kNodes; ++node) {
    senders.push_back(AddClient(node));
    AddClient(node);
    ASSERT_NE(senders.back(), nullptr);
  }
  ASSERT_TRUE(Sync(senders[0]));
  auto sent = SendFrames(senders, 100, 0);
  ExpectDelivered(AllOf(sent), LiveClients());

  RestartAllNats(SIGKILL);
  // Sent while the stream is not there: held by node 0, and published
  // again into the new stream, where they must all come out in their order.
  for (uint32_t i = 0; i < 50; ++i) {
    Bytes frame = InboundFrame(1, 1000 + i, PatternPayload(64 + i, i));
    ASSERT_TRUE(SendBytes(senders[0]->socket, frame));
    sent[0].push_back(DigestOf(Outbound(frame)));
  }
  ExpectDelivered(AllOf(sent), LiveClients());
  for (size_t i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(WaitUntil([&] { return LinesWith(i, kMadeAnew) == 1; }, kSyncMs)) << "node " << i;
  }
  // One line for the outage, however many tries failed in it, then one for its end.
  EXPECT_TRUE(WaitUntil([&] { return LinesWith(0, kPublishingWorks) >= 1; }, kSyncMs));
  size_t failedBeforeEnd = 0;
  for (const auto& line : LogLines(0)) {
    if (line.find(kPublishingWorks) != std::string::npos) break;
    failedBeforeEnd += line.find(kPublishFailed) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(failedBeforeEnd, 1u);

  // A sender new to the cluster, and the others, from the first frame on.
  Client* newcomer = AddClient(2);
  ASSERT_NE(newcomer, nullptr);
  ASSERT_TRUE(Sync(newcomer));
  senders.push_back(newcomer);
  ExpectDelivered(AllOf(SendFrames(senders, 300, 0)), LiveClients());

  // Stores gone too: no stream at all, until a node makes it again.
  RestartAllNats(SIGKILL, true);
  for (size_t i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(WaitUntil([&] { return LinesWith(i, kMadeAnew) == 2; }, kReadyMs)) << "node " << i;
  }
  ASSERT_TRUE(Sync(senders[1]));
  ExpectDelivered(AllOf(SendFrames(senders, 100, 1)), LiveClients());
}

class ClusterInFilesTest : public ClusterTest {
 protected:
  ClusterInFilesTest() { storage_ = " --cluster-storage file"; }
};

// A stream kept in files outlives a restart of every NATS server: frames
// sent across it all come out, once, in one order, with no node starting
// over. The servers stop in order: killed at once, they may lose the last
// messages they stored, which a node may have relayed already.
TEST_F(ClusterInFilesTest, AFullNatsRestartLosesAndRepeatsNothing) {
  std::vector<Client*> senders;
  for (size_t node = 0; node < kNodes; ++node) {
    senders.push_back(AddClient(node));
    AddClient(node);
    ASSERT_NE(senders.back(), nullptr);
  }
  ASSERT_TRUE(Sync(senders[0]));
  auto sent = SendFrames(senders, 300, 5, [&] { RestartAllNats(SIGTERM); });
  ExpectDelivered(AllOf(sent), LiveClients());
  for (size_t i = 0; i < kNodes; ++i) EXPECT_EQ(LinesWith(i, kMadeAnew), 0u) << "node " << i;

  // A node that asks for the stream in memory believes it lost in a
  // restart: it refuses to start, in one line naming the storage there is.
  // One that the cluster, busy on a loaded machine, did not answer in time
  // is started again, as a service manager would.
  std::string output;
  int status = 0;
  uint64_t start = platform::NowNanoseconds();
  do {
    testsupport::ChildProcess other;
    testsupport::ChildProcess::Options options;
    options.stdinFromNull = true;
    ASSERT_TRUE(Succeeded(
        other.Start(BuiltProgram("vantrel-server"),
                    {"--service", "--port", std::to_string(kRelayPort + kNodes), "--cluster",
                     ClusterUrls(), "--cluster-name", "test", "--cluster-storage", "memory"},
                    options)));
    ASSERT_TRUE(other.Wait(kReadyMs, &status)) << other.Output();
    output = other.Output();
  } while (output.find("no answer in time") != std::string::npos &&
           MillisecondsSince(start) < kReadyMs);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("exists with file storage, not memory"), std::string::npos) << output;
}

// Node 0 on one NATS server through a proxy that can make that server
// deliver another message than the stream holds; node 1 on the cluster.
class TamperedCopyTest : public ClusterTest {
 protected:
  TamperedCopyTest() {
    nodes_ = 2;
    urls_ = {proxy_.Url()};
  }

  // Each node's first client sends; every client is waited for.
  void SetUpClients() {
    sender0_ = AddClient(0);
    AddClient(0);
    sender1_ = AddClient(1);
    AddClient(1);
    ASSERT_EQ(LiveClients().size(), 4u);
    ASSERT_TRUE(Sync(sender0_));
  }

  // The altered message never reached a client, and node 0 alone said so, once.
  void ExpectTheLeadersCopy(const std::vector<Sent>& sent) {
    ExpectDelivered(AllOf(sent), LiveClients());
    EXPECT_TRUE(proxy_.Tampered());
    EXPECT_EQ(LinesWith(0, "holds another copy of it than its leader"), 1u);
    EXPECT_EQ(LinesWith(1, "holds another copy of it than its leader"), 0u);
  }

  TamperingProxy proxy_{kNatsPort};
  Client* sender0_ = nullptr;
  Client* sender1_ = nullptr;
};

// A node whose NATS server delivers, after a reconnection, another message
// than the stream's leader holds (as a server's copy can after all of them
// restart at once) relays the leader's, and says so once: every client of
// every node gets every frame whole, once and in one order, the altered one
// never.
TEST_F(TamperedCopyTest, ANodeRelaysTheLeadersMessageWhereItsServerDeliversAnother) {
  ASSERT_NO_FATAL_FAILURE(SetUpClients());
  proxy_.ArmAndCut(1, false);
  ASSERT_TRUE(WaitUntil(
      [&] { return LinesWith(0, "cluster: reconnected to the NATS server") >= 1; }, kReadyMs));
  ExpectTheLeadersCopy(SendFrames({sender0_}, 60, 0));
}

// The same where the altered message is not the first the node reads after
// an outage, but one of those stored while it was away.
TEST_F(TamperedCopyTest, ANodeBackFromAnOutageChecksWhatWasStoredMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(SetUpClients());
  proxy_.ArmAndCut(3, true);
  ASSERT_TRUE(WaitUntil(
      [&] { return LinesWith(0, "cluster: disconnected from the NATS server") >= 1; }, kReadyMs));
  auto sent = SendFrames({sender1_}, 60, 0);
  // Stored: node 1's own clients have them all.
  Client* reader1 = LiveClients().back();
  ASSERT_TRUE(WaitUntil([&] { return WithoutMarkers(reader1, 0).size() >= 60; }, kDeliveredMs));
  proxy_.Open();
  ExpectTheLeadersCopy(sent);
}

class SecuredClusterTest : public ClusterTest {
 protected:
  SecuredClusterTest() {
    secured_ = true;
    nodes_ = 2;
  }
};

// Over TLS, each side showing a certificate, with a password: the two nodes'
// clients get every frame in one order, and no log, the nodes' or the NATS
// servers', shows the password.
TEST_F(SecuredClusterTest, EveryClientGetsEveryFrameInOneOrderAndNoLogShowsThePassword) {
  std::vector<Client*> senders;
  for (size_t node = 0; node < nodes_; ++node) {
    senders.push_back(AddClient(node));
    AddClient(node);
    ASSERT_NE(senders.back(), nullptr);
  }
  ASSERT_TRUE(Sync(senders[0]));
  auto sent = SendFrames(senders, 200, 0, {}, 100);
  ExpectDelivered(AllOf(sent), LiveClients());
  ASSERT_FALSE(password_.empty());
  for (size_t i = 0; i < nodes_; ++i) {
    EXPECT_GE(LinesWith(i,
                        "cluster: TLS to the NATS servers, their certificates checked against "
                        "the CAs in tls/ca.pem, the node's own in tls/relay.pem"),
              1u)
        << "node " << i;
    EXPECT_GE(LinesWith(i, "cluster: the node's credentials are in vantrel.creds"), 1u);
    EXPECT_EQ(ReadAll(RelayLog(i)).find(password_), std::string::npos) << "node " << i;
  }
  for (size_t i = 0; i < kServers; ++i) {
    std::string log = ReadAll(dir_ + "/node-" + std::to_string(i + 1) + ".log");
    EXPECT_NE(log.find("TLS required for client connections"), std::string::npos) << log;
    EXPECT_EQ(log.find(password_), std::string::npos) << "NATS server " << i;
  }
}

// A node refused by a secured NATS server, or whose own TLS material or
// credentials are wrong, says why in one line naming the file at fault, and
// exits 1; neither the password nor a wrong one shows anywhere.
TEST(ClusterJoinTest, ANodeRefusedBySecuredNatsSaysWhyAndShowsNoPassword) {
  REQUIRE_PRIVATE_NETWORK();
  if (NatsServer().empty()) GTEST_SKIP() << "nats-server is not installed (scripts/setup)";
  const std::string dir = testing::TempDir() + "vantrel_cluster_secured_join_" +
                          std::to_string(platform::NowNanoseconds());
  std::filesystem::create_directories(dir);
  const std::string password = PrepareSecured(dir);
  const std::string wrongPassword = "not-" + password.substr(0, 12);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
  };
  write("wrong.creds", "vantrel\n" + wrongPassword + "\n");
  write("one-line.creds", "vantrel\n");
  write("three-lines.creds", "vantrel\n" + password + "\nmore\n");
  write("jwt-alone.creds",
        "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ.e30.c2ln\n------END NATS USER "
        "JWT------\n");
  // One server, on every address of the namespace's loopback, so that one
  // not in its certificate reaches it too.
  std::ofstream(dir + "/nats.conf")
      << "listen: 0.0.0.0:" << kNatsPort << "\nmax_payload: 32MB\n"
      << "tls { cert_file: tls/server.pem, key_file: tls/server.key, ca_file: tls/ca.pem, "
         "verify: true }\n"
      << "authorization { users: [ { user: vantrel, password: $VANTREL_NATS_PASSWORD_HASH } ] "
         "}\n"
      << "jetstream { store_dir: store }\n";
  testsupport::ChildProcess nats;
  testsupport::ChildProcess::Options options;
  options.stdinFromNull = true;
  ASSERT_TRUE(
      Succeeded(nats.Start("/bin/sh",
                           {"-c", "cd " + Quoted(dir) + " && . ./nats.env && exec " +
                                      Quoted(NatsServer()) + " -c nats.conf >nats.log 2>&1"},
                           options)));
  ASSERT_TRUE(WaitUntil(
      [] {
        platform::Socket probe = platform::kInvalidSocket;
        if (!platform::ConnectTcp("127.0.0.1", kNatsPort, &probe)) return false;
        platform::CloseSocket(probe);
        return true;
      },
      kReadyMs));

  const std::vector<std::string> ca = {"--cluster-tls-ca", "tls/ca.pem"};
  const std::vector<std::string> mine = {"--cluster-tls-cert", "tls/relay.pem", "--cluster-tls-key",
                                         "tls/relay.key"};
  auto with = [](std::vector<std::string> arguments,
                 const std::vector<std::vector<std::string>>& more) {
    for (const auto& part : more) arguments.insert(arguments.end(), part.begin(), part.end());
    return arguments;
  };
  auto creds = [](const std::string& file) {
    return std::vector<std::string>{"--cluster-creds", file};
  };
  struct Case {
    const char* name;
    const char* host;
    std::vector<std::string> arguments;
    // What the one line says, in this order.
    std::vector<std::string> said;
  };
  const std::string refusedAll = "cannot connect to the NATS servers nats://127.0.0.1:4222: ";
  const std::vector<Case> cases = {
      {"another CA",
       "127.0.0.1",
       with({"--cluster-tls-ca", "tls/other-ca.pem"}, {mine, creds("vantrel.creds")}),
       {refusedAll, "the TLS handshake failed (unable to get local issuer certificate",
        "must chain to a CA in tls/other-ca.pem and name the host of its URL"}},
      {"a host its certificate does not name",
       "127.0.0.2",
       with(ca, {mine, creds("vantrel.creds")}),
       {"the TLS handshake failed (IP address mismatch", "name the host of its URL"}},
      {"no CA given",
       "127.0.0.1",
       creds("vantrel.creds"),
       {refusedAll, "the TLS handshake failed", "give the CAs", "--cluster-tls-ca"}},
      {"no certificate of its own",
       "127.0.0.1",
       with(ca, {creds("vantrel.creds")}),
       {refusedAll, "the server broke the connection off", "--cluster-tls-cert"}},
      {"a wrong password",
       "127.0.0.1",
       with(ca, {mine, creds("wrong.creds")}),
       {refusedAll, "refused by the server (Authorization Violation)",
        "check the credentials in wrong.creds"}},
      {"no credentials", "127.0.0.1", with(ca, {mine}), {"give credentials with --cluster-creds"}},
      {"a credentials file missing",
       "127.0.0.1",
       with(ca, {mine, creds("missing.creds")}),
       {"cannot read the credentials file missing.creds"}},
      {"a credentials file without a password",
       "127.0.0.1",
       with(ca, {mine, creds("one-line.creds")}),
       {"the credentials file one-line.creds has no password on its second line"}},
      {"a credentials file of three lines",
       "127.0.0.1",
       with(ca, {mine, creds("three-lines.creds")}),
       {"the credentials file three-lines.creds has more than two lines"}},
      {"a JWT without its seed",
       "127.0.0.1",
       with(ca, {mine, creds("jwt-alone.creds")}),
       {"jwt-alone.creds holds a NATS user JWT but no nkey seed"}},
      {"a CA file missing",
       "127.0.0.1",
       with({"--cluster-tls-ca", "tls/none.pem"}, {mine, creds("vantrel.creds")}),
       {"cannot read the CAs file tls/none.pem (--cluster-tls-ca)"}},
      {"a key not the certificate's",
       "127.0.0.1",
       with(ca, {{"--cluster-tls-cert", "tls/relay.pem", "--cluster-tls-key", "tls/server.key"},
                 creds("vantrel.creds")}),
       {"cannot load the certificate tls/relay.pem with the key tls/server.key", "mismatch"}},
  };
  for (const auto& test : cases) {
    std::string command = "cd " + Quoted(dir) + " && exec " +
                          Quoted(BuiltProgram("vantrel-server")) + " --service --log --port " +
                          std::to_string(kRelayPort) + " --cluster nats://" + test.host + ":" +
                          std::to_string(kNatsPort);
    for (const auto& argument : test.arguments) {
      command += ' ';
      command += Quoted(argument);
    }
    std::string output;
    EXPECT_EQ(Shell(command, &output), 1) << test.name << ": " << output;
    std::vector<std::string> lines;
    std::istringstream split(output);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << test.name;
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind("vantrel-server: ", 0), 0u) << test.name << ": " << last;
    size_t at = 0;
    for (const auto& part : test.said) {
      size_t found = last.find(part, at);
      EXPECT_NE(found, std::string::npos) << test.name << ": \"" << part << "\" in " << last;
      if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_EQ(output.find(password), std::string::npos) << test.name;
    EXPECT_EQ(output.find(wrongPassword), std::string::npos) << test.name;
    ExpectOwnWords(lines, test.name);
  }
  nats.Signal(SIGTERM);
  int status = 0;
  EXPECT_TRUE(nats.Wait(kEndMs, &status));
  std::string log = ReadAll(dir + "/nats.log");
  EXPECT_EQ(log.find(password), std::string::npos);
  if (!testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// Every NATS configuration shipped parses as nats-server reads it, the
// secured ones with the files prepare makes (the multi-host ones' paths
// under /etc/nats/tls/ put there).
TEST(NatsConfigurationTest, EveryShippedOneIsValid) {
  if (NatsServer().empty()) GTEST_SKIP() << "nats-server is not installed (scripts/setup)";
  const std::string dir = testing::TempDir() + "vantrel_nats_configurations_" +
                          std::to_string(platform::NowNanoseconds());
  std::filesystem::create_directories(dir);
  PrepareSecured(dir);
  const std::filesystem::path shipped = std::string(VANTREL_SOURCE_DIR) + "/deploy/nats";
  size_t checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(shipped)) {
    if (entry.path().extension() != ".conf") continue;
    std::string text = ReadAll(entry.path());
    std::string name = entry.path().lexically_relative(shipped).string();
    for (const char* file : {"node-1", "node-2", "node-3"}) {
      for (const char* kind : {".pem", ".key"}) {
        std::string from = std::string("/etc/nats/tls/") + file + kind;
        for (size_t at; (at = text.find(from)) != std::string::npos;) {
          text.replace(at, from.size(), dir + "/tls/nats" + kind);
        }
      }
    }
    const std::string caFrom = "/etc/nats/tls/ca.pem";
    for (size_t at; (at = text.find(caFrom)) != std::string::npos;) {
      text.replace(at, caFrom.size(), dir + "/tls/ca.pem");
    }
    std::string copy = dir + "/" + std::to_string(checked) + ".conf";
    std::ofstream(copy) << text;
    std::string output;
    int status = Shell("cd " + Quoted(dir) + " && . ./nats.env && " + Quoted(NatsServer()) +
                           " -c " + Quoted(copy) + " -t 2>&1",
                       &output);
    EXPECT_EQ(status, 0) << name << ": " << output;
    EXPECT_NE(output.find("is valid"), std::string::npos) << name << ": " << output;
    ++checked;
  }
  // node-1..3 on three machines and on one, plain and secured.
  EXPECT_EQ(checked, 12u);
  if (!testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// A credentials file is a NATS user's JWT with its seed, or a user and a
// password on two lines; anything else is refused naming the file and the
// fault, never what it holds.
TEST(CredentialsTest, TakesAJwtOrAUserAndPasswordAndNamesWhatIsWrong) {
  const std::string jwt =
      "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ.e30.c2ln\n------END NATS USER JWT------\n";
  const std::string seed =
      "-----BEGIN USER NKEY SEED-----\nSUAGIEYODKBBTUMOB666Z5KA4FCWAZV7HWSGRHOD7MK6UM5IYLWLACH7DQ\n"
      "------END USER NKEY SEED------\n";
  struct Case {
    const char* name;
    std::string text;
    // Empty: taken, as these.
    std::string wrong;
    cluster::Credentials::Kind kind = cluster::Credentials::Kind::kPassword;
    std::string user;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"user and password", "relay\ns3cret: with spaces\n", "", {}, "relay", "s3cret: with spaces"},
      {"no last line end", "relay\ns3cret", "", {}, "relay", "s3cret"},
      {"CRLF lines", "relay\r\ns3cret\r\n", "", {}, "relay", "s3cret"},
      {"empty lines after", "relay\ns3cret\n\n\n", "", {}, "relay", "s3cret"},
      {"a JWT and its seed", jwt + "\n" + seed, "", cluster::Credentials::Kind::kNatsUser, "", ""},
      {"empty", "", "is empty", {}, "", ""},
      {"only empty lines", "\n\n", "is empty", {}, "", ""},
      {"no user", "\ns3cret\n", "has no user on its first line", {}, "", ""},
      {"no password", "relay\n", "has no password on its second line", {}, "", ""},
      {"an empty password", "relay\n\n", "has no password on its second line", {}, "", ""},
      {"three lines", "relay\ns3cret\nrelay2\n", "has more than two lines", {}, "", ""},
      {"a JWT alone", jwt, "holds a NATS user JWT but no nkey seed", {}, "", ""},
      {"some other PEM",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
       "holds no NATS user JWT",
       {},
       "",
       ""},
      {"too large",
       "relay\n" + std::string(70000, 'x') + "\n",
       "is larger than credentials are",
       {},
       "",
       ""},
  };
  const std::string dir =
      testing::TempDir() + "vantrel_credentials_" + std::to_string(platform::NowNanoseconds());
  std::filesystem::create_directories(dir);
  for (const auto& test : cases) {
    std::string path = dir + "/node.creds";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << test.text;
    cluster::Credentials credentials;
    platform::Status read = cluster::ReadCredentials(path, &credentials);
    const std::string& error = read.text();
    // What was refused leaves the credentials as they were.
    EXPECT_TRUE(credentials.kind == test.kind) << test.name;
    EXPECT_EQ(credentials.user, test.user) << test.name;
    EXPECT_EQ(credentials.password, test.password) << test.name;
    if (test.wrong.empty()) {
      EXPECT_TRUE(read.ok()) << test.name << ": " << error;
    } else {
      EXPECT_FALSE(read.ok()) << test.name;
      EXPECT_EQ(error.rfind("the credentials file " + path + " ", 0), 0u)
          << test.name << ": " << error;
      EXPECT_NE(error.find(test.wrong), std::string::npos) << test.name << ": " << error;
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << test.name << ": " << error;
    }
  }
  cluster::Credentials none;
  platform::Status missing = cluster::ReadCredentials(dir + "/none.creds", &none);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.text(), "cannot read the credentials file " + dir + "/none.creds");
  std::filesystem::remove_all(dir);
}

// A node that cannot join says why in one line of its own and exits 1,
// whatever the library or the server answered it.
TEST(ClusterJoinTest, ANodeThatCannotJoinSaysWhyInItsOwnWords) {
  REQUIRE_PRIVATE_NETWORK();
  if (NatsServer().empty()) GTEST_SKIP() << "nats-server is not installed (scripts/setup)";
  enum class Nats { kNone, kWithoutJetStream, kLittleMemory };
  struct Case {
    const char* name;
    Nats nats;
    // How the one line starts, and what it says after that.
    const char* said;
    const char* because;
  };
  const std::vector<Case> cases = {
      {"nothing listens", Nats::kNone,
       "vantrel-server: cannot connect to the NATS servers nats://127.0.0.1:4222: ",
       "no server answers"},
      {"no JetStream", Nats::kWithoutJetStream,
       "vantrel-server: cannot look the stream vantrel up: ",
       "nothing answers the request; is JetStream enabled?"},
      // Refused by the server, which says why.
      {"too little memory for the stream", Nats::kLittleMemory,
       "vantrel-server: cannot make the stream vantrel with ", "insufficient memory"},
  };
  const std::string dir =
      testing::TempDir() + "vantrel_cluster_join_" + std::to_string(platform::NowNanoseconds());
  std::filesystem::create_directories(dir);
  for (const auto& test : cases) {
    testsupport::ChildProcess nats;
    testsupport::ChildProcess::Options options;
    options.stdinFromNull = true;
    if (test.nats != Nats::kNone) {
      std::string config = dir + "/nats.conf";
      std::ofstream file(config);
      file << "listen: 127.0.0.1:" << kNatsPort << "\nmax_payload: 32MB\n"
           << "log_file: " << dir << "/nats.log\n";
      // Less than the stream's 512 MiB.
      if (test.nats == Nats::kLittleMemory) {
        file << "jetstream { store_dir: " << dir << "/store, max_memory_store: 64MB }\n";
      }
      file.close();
      ASSERT_TRUE(Succeeded(nats.Start(NatsServer(), {"-c", config}, options)));
      ASSERT_TRUE(WaitUntil(
          [] {
            platform::Socket probe = platform::kInvalidSocket;
            if (!platform::ConnectTcp("127.0.0.1", kNatsPort, &probe)) return false;
            platform::CloseSocket(probe);
            return true;
          },
          kReadyMs))
          << test.name;
    }
    testsupport::ChildProcess node;
    ASSERT_TRUE(Succeeded(node.Start(
        BuiltProgram("vantrel-server"),
        {"--service", "--log", "--port", std::to_string(kRelayPort), "--cluster", NatsUrl(0)},
        options)));
    int status = 0;
    ASSERT_TRUE(node.Wait(kReadyMs, &status)) << test.name;
    EXPECT_EQ(status, 1) << test.name << ": " << node.Output();
    std::vector<std::string> lines;
    std::istringstream output(node.Output());
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << test.name;
    EXPECT_EQ(lines.back().rfind(test.said, 0), 0u) << test.name << ": " << lines.back();
    EXPECT_NE(lines.back().find(test.because), std::string::npos)
        << test.name << ": " << lines.back();
    if (test.nats != Nats::kNone) {
      EXPECT_EQ(LastAfter(lines, kConnectedTo), NatsUrl(0)) << test.name << ": " << node.Output();
    }
    ExpectOwnWords(lines, test.name);
    if (test.nats != Nats::kNone) {
      nats.Signal(SIGTERM);
      EXPECT_TRUE(nats.Wait(kEndMs, &status)) << test.name;
    }
  }
  if (!testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// The rules every node runs on the stream to put each publisher's messages
// back in the order it sent them.
TEST(SequencerTest, PutsEachPublishersMessagesBackInOrder) {
  struct Offered {
    const char* publisher;
    uint64_t counter;
    int64_t time;
  };
  struct Case {
    const char* name;
    std::vector<Offered> offered;
    std::vector<uint64_t> delivered;  // counters, in the order they went out
  };
  const std::vector<Case> cases = {
      {"in order", {{"a", 1, 0}, {"a", 2, 0}, {"a", 3, 0}}, {1, 2, 3}},
      {"first seen anywhere", {{"a", 7, 0}, {"a", 8, 0}}, {7, 8}},
      {"repeats dropped",
       {{"a", 1, 0}, {"a", 2, 0}, {"a", 1, 0}, {"a", 2, 0}, {"a", 3, 0}},
       {1, 2, 3}},
      {"a republish behind later ones",
       {{"a", 1, 0}, {"a", 3, 0}, {"a", 4, 0}, {"a", 2, 0}},
       {1, 2, 3, 4}},
      {"a republish landing twice",
       {{"a", 1, 0}, {"a", 3, 0}, {"a", 2, 0}, {"a", 2, 0}, {"a", 3, 0}},
       {1, 2, 3}},
      {"publishers apart",
       {{"a", 1, 0}, {"b", 5, 0}, {"a", 3, 0}, {"b", 6, 0}, {"a", 2, 0}},
       {1, 5, 6, 2, 3}},
      {"a gap given up after its time",
       {{"a", 1, 0}, {"a", 3, 10}, {"b", 1, 200}, {"a", 2, 201}},
       {1, 3, 1}},
      {"a gap kept within its time",
       {{"a", 1, 0}, {"a", 3, 10}, {"b", 1, 50}, {"a", 2, 51}},
       {1, 1, 2, 3}},
  };
  for (const auto& test : cases) {
    cluster::Sequencer<uint64_t> sequencer(100);
    std::vector<uint64_t> delivered;
    for (const auto& offer : test.offered) {
      sequencer.Offer(offer.publisher, offer.counter, offer.time, offer.counter,
                      [&](uint64_t counter) { delivered.push_back(counter); });
    }
    EXPECT_EQ(delivered, test.delivered) << test.name;
  }
}

}  // namespace
