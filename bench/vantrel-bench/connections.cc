/*
 * Dials every connection of a run and hands each to the reader or sender that will use it, then
 * reports on their progress and winds them down. Open builds everything on the calling thread,
 * Start sets the threads going, and the counting methods poll the readers and senders while they
 * run. A sender and the reader of its echoes share one Link. The sockets are listed apart from the
 * links, so that a shutdown can reach them whatever their threads are doing.
 */
#include "bench/vantrel-bench/connections.h"

#include "platform/address.h"
#include "platform/time.h"
#include "protocol/frame.h"

namespace bench {

using platform::Status;

namespace {

// A slow reader's receive buffer.
constexpr int kSlowReceiveBuffer = 4096;
// Threads that mask a WebSocket sender's messages beside it: with them one
// sender keeps ahead of the relay on a few cores.
constexpr size_t kFramingHelpers = 2;

// Only the last refusal counts: the earlier ones meant the target was still starting.
Status ConnectWithRetry(const Options& options, uint16_t port, uint64_t until, int receiveBuffer,
                        platform::Socket* connected) {
  // The deadline is looked at only after a refusal, so even a call made past `until` gets one
  // attempt.
  for (;;) {
    platform::Socket socket = platform::kInvalidSocket;
    Status status = platform::ConnectTcp(options.host, port, &socket, receiveBuffer);
    if (status) {
      platform::SetNoDelay(socket);
      *connected = socket;
      return Status();
    }
    if (platform::NowNanoseconds() >= until) return status;
    platform::Sleep(50);
  }
}

}  // namespace

// The flags go up before the sockets are shut down, so that a thread woken by the shutdown finds
// them set. Closing comes after every join: a descriptor closed earlier could be reused while a
// thread still held its number.
Connections::~Connections() {
  shared_->stop.store(true);
  shared_->abort.store(true);
  for (platform::Socket socket : sockets_) platform::ShutdownBoth(socket);
  for (auto& sender : senders_) sender->Join();
  for (auto& reader : readers_) reader->Join();
  for (auto& reader : slowReaders_) reader->Join();
  for (platform::Socket socket : sockets_) platform::CloseSocket(socket);
}

Status Connections::Dial(uint16_t port, uint64_t until, bool subscribe, std::string* leftover,
                         Link** dialed, int receiveBuffer) {
  const Options& options = *shared_->options;
  platform::Socket socket = platform::kInvalidSocket;
  if (Status status = ConnectWithRetry(options, port, until, receiveBuffer, &socket); !status) {
    return status;
  }
  // Listed before TLS, the upgrade and the handshake: if one of them fails, the destructor still
  // closes the socket.
  sockets_.push_back(socket);
  // The Link lives on the heap, so the pointer stays good when links_ grows.
  Link* link = links_.emplace_back(std::make_unique<Link>(socket)).get();
  if (tls_) {
    link->AskForTls(tls_, options.host);
    if (!shared_->target->greetsInClear) {
      if (Status status = link->StartTls(); !status) return status;
    }
  }
  // The order is that of the layers: TLS where it starts at once, then the WebSocket upgrade, then
  // the target's handshake over both.
  if (options.websocket) {
    // A frame target sends each frame as one message of its own.
    const size_t messageSize =
        shared_->target->wire == Wire::kFrames ? protocol::kHeaderSize + options.payloadSize : 0;
    if (Status status =
            link->UpgradeToWebSocket(platform::HostAndPort(options.host, port), messageSize);
        !status) {
      return status;
    }
  }
  if (const Handshake handshake = shared_->target->handshake; handshake != nullptr) {
    if (Status status = handshake(link, subscribe, leftover); !status) return status;
  }
  *dialed = link;
  return Status();
}

// All connections share one deadline: with a wait of 5 seconds, a first dial that takes 4 leaves 1
// second of retries for the rest. A failure returns at once and leaves what was opened to the
// destructor.
Status Connections::Open() {
  const Options& options = *shared_->options;
  const TargetInfo& target = *shared_->target;
  const uint64_t until = platform::NowNanoseconds() + SecondsToNanos(options.connectWaitSeconds);
  uint16_t port = options.port;
  if (options.tls) {
    // Without a CA the bench takes the server's certificate unchecked.
    std::shared_ptr<platform::TlsClientContext> loaded;
    if (Status status = platform::TlsClientContext::Load(
            options.tlsCa, options.tlsCertificate, options.tlsKey, !options.tlsCa.empty(), &loaded);
        !status) {
      return status;
    }
    tls_ = std::move(loaded);
  }
  if (target.benchIsRelay) {
    if (Status status = hub_.Listen(options.receivers); !status) return status;
    port = hub_.port();
  }
  for (size_t r = 0; r < options.slowReaders; ++r) {
    std::string leftover;
    // Asked before connecting: a buffer made smaller afterwards wedges
    // loopback TCP, the peer keeping its segments as large as the window first offered.
    Link* link = nullptr;
    if (Status status = Dial(port, until, true, &leftover, &link, kSlowReceiveBuffer); !status) {
      return status;
    }
    slowReaders_.push_back(std::make_unique<Reader>(shared_, link, -1, leftover));
    slowReaders_.back()->MakeSlow(options.slowRate);
  }
  std::vector<platform::Socket> directOutputs;
  for (size_t r = 0; r < options.receivers; ++r) {
    std::string leftover;
    // Ports are dealt out in turn: three receivers over two ports get the first, the second and
    // the first again.
    uint16_t receiverPort = options.receiverPorts.empty()
                                ? port
                                : options.receiverPorts[r % options.receiverPorts.size()];
    Link* link = nullptr;
    if (Status status = Dial(receiverPort, until, true, &leftover, &link); !status) return status;
    if (target.benchIsRelay) {
      // The system completes a loopback connect while it waits in the listen queue, so one thread
      // can dial first and accept afterwards.
      platform::Socket accepted = platform::kInvalidSocket;
      if (Status status = hub_.Accept(&accepted); !status) return status;
      sockets_.push_back(accepted);
      directOutputs.push_back(accepted);
    }
    readers_.push_back(std::make_unique<Reader>(shared_, link, -1, leftover));
  }
  if (target.benchIsRelay) {
    // A single sender, index 0, writes to all the accepted ends; options.senders plays no part
    // here.
    senders_.push_back(std::make_unique<Sender>(shared_, 0, directOutputs));
  } else {
    for (size_t k = 0; k < options.senders; ++k) {
      std::string leftover;
      Link* link = nullptr;
      if (Status status = Dial(port, until, false, &leftover, &link); !status) return status;
      if (!link->SpreadFraming(kFramingHelpers)) {
        return Status::Error("cannot start the threads that frame a sender's messages");
      }
      senders_.push_back(std::make_unique<Sender>(shared_, k, link));
      // The echo readers follow the receivers in readers_: with three receivers, readers_[3]
      // belongs to sender 0. It reads the link its sender writes to.
      readers_.push_back(std::make_unique<Reader>(shared_, link, static_cast<int>(k), leftover));
      senders_.back()->SetEchoReader(readers_.back().get());
    }
  }
  // Left until last, as it needs the complete lists of senders and readers.
  Watch();
  return Status();
}

// Who must see each sender's frames: every receiver, and the senders' own
// connections as far as the target passes frames to them.
void Connections::Watch() {
  const TargetInfo& target = *shared_->target;
  for (size_t k = 0; k < senders_.size(); ++k) {
    for (auto& reader : readers_) {
      // An index of -1 becomes the largest size_t, which no k equals. With two receivers, two
      // senders, echo on and crossToSenders off, each sender watches three readers: both receivers
      // and its own.
      bool own = static_cast<size_t>(reader->ownSender()) == k;
      if (reader->IsReceiver() || (own ? target.echo : target.crossToSenders)) {
        senders_[k]->Watch(reader.get());
      }
    }
  }
}

// Readers start first, so that they are there to drain the sockets when the first frames arrive.
void Connections::Start() {
  for (auto& reader : readers_) reader->Start();
  for (auto& reader : slowReaders_) reader->Start();
  for (auto& sender : senders_) sender->Start();
}

// Counts pairs of sender and reader, not readers: two senders with three watchers each and one
// slow reader make a total of 8. Slow readers are added here because Watch leaves them out.
size_t Connections::Unregistered(size_t* total) const {
  size_t pending = 0;
  *total = 0;
  for (size_t k = 0; k < senders_.size(); ++k) {
    for (const Reader* reader : senders_[k]->watchers()) {
      ++*total;
      if (reader->Next(k) == 0) ++pending;
    }
    for (const auto& reader : slowReaders_) {
      ++*total;
      if (reader->Next(k) == 0) ++pending;
    }
  }
  return pending;
}

const Status* Connections::SenderFailure() const {
  for (const auto& sender : senders_) {
    // Done is asked first, so the error of a sender still at work is not read. The pointer leads
    // into the sender and lasts as long as it does.
    if (sender->Done() && !sender->error().ok()) return &sender->error();
  }
  return nullptr;
}

bool Connections::SendersDone() const {
  for (const auto& sender : senders_) {
    if (!sender->Done()) return false;
  }
  return true;
}

// The counters are read one after another, so while senders run the sum is no snapshot of one
// moment.
uint64_t Connections::Sent() const {
  uint64_t sent = 0;
  for (const auto& sender : senders_) sent += sender->Sent();
  return sent;
}

uint64_t Connections::ReceiverFrames() const {
  uint64_t frames = 0;
  for (const auto& reader : readers_) {
    // Echoes on the senders' own connections are left out, and so are the slow readers.
    if (reader->IsReceiver()) frames += reader->DataFrames();
  }
  return frames;
}

// With 100 frames sent and two watchers at 100 and 97, `seen` is 197 and the result false. The
// loop goes on after the first reader found behind, to keep the sum whole. Slow readers do not
// hold it up.
bool Connections::Delivered(uint64_t* seen) const {
  bool complete = true;
  *seen = 0;
  for (size_t k = 0; k < senders_.size(); ++k) {
    uint64_t sent = senders_[k]->Sent();
    for (const Reader* reader : senders_[k]->watchers()) {
      uint64_t next = reader->Next(k);
      *seen += next;
      if (next < sent) complete = false;
    }
  }
  return complete;
}

// Only waits; it does not tell the senders to stop.
void Connections::JoinSenders() {
  for (auto& sender : senders_) sender->Join();
}

// The sockets stay open, still listed for the destructor to close.
void Connections::ShutdownAll() {
  for (platform::Socket socket : sockets_) platform::ShutdownBoth(socket);
}

// This takes in the senders' connections too, through their echo readers, but not the slow
// readers.
void Connections::ShutdownReaders() {
  for (auto& reader : readers_) platform::ShutdownBoth(reader->socket());
}

void Connections::JoinReaders() {
  for (auto& reader : readers_) reader->Join();
}

void Connections::JoinSlowReaders() {
  for (auto& reader : slowReaders_) reader->Join();
}

}  // namespace bench
