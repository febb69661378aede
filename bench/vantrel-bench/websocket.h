#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/status.h"
#include "platform/websocket.h"

namespace bench {

class Link;

// Masks a batch of messages on several threads at once: a client's framing
// costs more than its write, and one sender's stream would otherwise be held
// to what one core can mask.
class FramingCrew {
 public:
  // The calling thread and `helpers` more; false when a thread or a framer
  // could not be had.
  bool Start(size_t helpers);
  ~FramingCrew();

  // Frames `size` bytes in messages of `unit` bytes each, split among the
  // crew at message bounds; the framed pieces, in order, in `pieces`.
  void Frame(const uint8_t* data, size_t size, size_t unit, std::vector<platform::Slice>* pieces);

 private:
  struct Part {
    std::unique_ptr<platform::WebSocketFramer> framer;
    std::string framed;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t unit = 0;
  };
  static void FrameOne(Part* part);
  void Help(size_t index);

  std::vector<Part> parts_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable begin_;
  std::condition_variable end_;
  uint64_t round_ = 0;  // under mutex_
  size_t pending_ = 0;  // helpers still framing this round, under mutex_
  bool quit_ = false;   // under mutex_
};

// The client's side of a WebSocket connection under a link: what the link
// sends goes out as binary messages, and what it receives is the payloads of
// the target's messages run together, for the target's own parser to read.
class WebSocketChannel : private platform::WebSocketReader::Hooks {
 public:
  // Upgrades the link's connection to `hostAndPort`; what the target sent
  // after its 101 stays to be read. With `messageSize` set, every message
  // the target sends must be binary and of exactly that size.
  static platform::Status Open(Link* link, const std::string& hostAndPort, size_t messageSize,
                               std::unique_ptr<WebSocketChannel>* channel);
  ~WebSocketChannel() override;

  // As a socket's receive: payload bytes, 0 at the end (Fault() then says
  // whether the target broke the rules), -1 as the link's own receive. A
  // refused message is left out, but for what an earlier call gave of it.
  long Receive(uint8_t* buffer, size_t count);
  // `size` bytes in messages of `unit` bytes each (the last may be shorter),
  // all in one write. Safe beside a thread that receives.
  bool Send(const uint8_t* data, size_t size, size_t unit);
  const std::string& Fault() const { return fault_; }
  // Large sends from now on are framed by `helpers` threads beside the caller.
  bool SpreadFraming(size_t helpers);

 private:
  explicit WebSocketChannel(Link* link, size_t messageSize)
      : link_(link), messageSize_(messageSize) {}

  // Ends the stream before the message being read.
  void Refuse(std::string why);
  long Read(uint8_t* buffer, size_t size) override;
  void MessageBegins(bool binary) override;
  void MessagePart(const uint8_t* data, size_t size) override;
  void MessageEnds() override;
  void Send(const uint8_t* data, size_t size) override;

  Link* link_;
  size_t messageSize_;
  std::unique_ptr<platform::WebSocketReader> reader_;
  // Bytes received from the wire and not yet read by reader_.
  std::vector<uint8_t> raw_;
  size_t rawAt_ = 0;
  size_t rawEnd_ = 0;
  // The caller's buffer during Receive. Payload never outgrows the wire bytes
  // that carry it, so handing reader_ no more than the room keeps it in bounds.
  uint8_t* out_ = nullptr;
  size_t written_ = 0;
  size_t budget_ = 0;
  size_t inMessage_ = 0;
  size_t messageStart_ = 0;  // where in out_ the message being read began
  bool closed_ = false;
  std::string fault_;
  // What goes out: the messages the owner sends and the reader's answers.
  std::mutex sending_;
  std::unique_ptr<platform::WebSocketFramer> framer_;
  std::string framed_;
  std::unique_ptr<FramingCrew> crew_;
  std::vector<platform::Slice> pieces_;
};

}  // namespace bench
