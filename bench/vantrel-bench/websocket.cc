/*
 * Carries a byte stream over a client's WebSocket connection. Opening sends the HTTP upgrade and
 * checks the answer; bytes that came behind the head stay in the raw buffer for the first receive.
 * Receiving runs the protocol reader over that buffer, and the reader calls back into the channel
 * to fetch wire bytes and hand over payload. Sending cuts the data into binary messages, framed by
 * the calling thread or, for large batches, by a crew whose threads each frame a run of whole
 * messages. One mutex covers both the owner's sends and the reader's answers, as they share the
 * link.
 */
#include "bench/vantrel-bench/websocket.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "bench/vantrel-bench/link.h"
#include "bench/vantrel-bench/targets.h"

namespace bench {

using platform::Status;

namespace {

// Room for what the target sends after its 101 and for the bench's largest read.
constexpr size_t kRawBuffer = 1 << 20;
// Far above any message of a run: a frame's payload is at most 16 MiB.
constexpr uint64_t kLargestMessage = uint64_t{1} << 25;
// Fewer messages than this are framed on the sending thread alone.
constexpr size_t kCrewUnits = 16;

}  // namespace

// The framer, reader and key are made before anything is written, so a failed setup leaves the
// connection untouched. The caller's pointer is set only once every check has passed.
Status WebSocketChannel::Open(Link* link, const std::string& hostAndPort, size_t messageSize,
                              std::unique_ptr<WebSocketChannel>* opened) {
  std::unique_ptr<WebSocketChannel> channel(new WebSocketChannel(link, messageSize));
  channel->framer_ = platform::WebSocketFramer::Create(true);
  // The reader gets the channel's address for its callbacks. Handing the unique_ptr on later does
  // not move the object, so that address stays good.
  channel->reader_ = platform::WebSocketReader::Create(false, kLargestMessage, channel.get());
  const std::string key = platform::NewWebSocketKey();
  if (!channel->framer_ || !channel->reader_ || key.empty()) {
    return Status::Error("cannot set up a WebSocket client");
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: " + hostAndPort +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // Bounds each wait for the answer, so a silent target ends the loop below with an error. Open
  // does not set the timeout back.
  link->SetReceiveTimeout(kHandshakeMilliseconds);
  if (!link->SendAllRaw(request.data(), request.size())) {
    return Status::Error("cannot send the WebSocket upgrade request");
  }
  platform::HttpHead head(platform::HttpHead::Kind::kResponse);
  std::vector<uint8_t>& raw = channel->raw_;
  raw.resize(kRawBuffer);
  for (;;) {
    // The head may arrive in several reads. Each one overwrites the buffer, which works because
    // the parser is fed every read in full and keeps its own state.
    long received = link->ReceiveRaw(raw.data(), platform::HttpHead::kLargestHead);
    if (received <= 0) {
      return Status::Error("the target sent no answer to the WebSocket upgrade");
    }
    size_t used = 0;
    const auto state =
        head.Feed(reinterpret_cast<const char*>(raw.data()), static_cast<size_t>(received), &used);
    if (state == platform::HttpHead::State::kBad) {
      return Status::Error("the target's answer to the WebSocket upgrade is " + head.Error());
    }
    if (state == platform::HttpHead::State::kDone) {
      // Frames may follow the head in the same read.
      channel->rawAt_ = used;
      channel->rawEnd_ = static_cast<size_t>(received);
      break;
    }
  }
  if (head.Status() != 101) {
    return Status::Error("the target answered the WebSocket upgrade with status " +
                         std::to_string(head.Status()));
  }
  // A 101 alone is not enough: the accept value must be the one derived from the key just sent,
  // which shows that the answer belongs to this request.
  if (!head.Lists("upgrade", "websocket") || !head.Lists("connection", "upgrade") ||
      head.Header("sec-websocket-accept") != platform::WebSocketAccept(key)) {
    return Status::Error("the target's 101 does not accept this WebSocket upgrade");
  }
  *opened = std::move(channel);
  return Status();
}

WebSocketChannel::~WebSocketChannel() = default;

// Loops because wire bytes need not yield payload: a control frame or part of a header leaves
// nothing to return, and returning 0 would look like the end of the stream. Payload already
// written is returned before a fault or close is reported; the next call then gives 0.
long WebSocketChannel::Receive(uint8_t* buffer, size_t count) {
  // After a fault the stream ends; what came whole before it was given.
  if (!fault_.empty()) return 0;
  out_ = buffer;
  written_ = 0;
  for (;;) {
    if (rawAt_ < rawEnd_ && !closed_) {
      // The room left in the caller's buffer caps the wire bytes the reader may take, which is
      // what lets MessagePart copy without a bounds check of its own.
      budget_ = count - written_;
      const auto status = reader_->Receive();
      // A callback may have given a more exact reason already; the general one is for failures the
      // reader found itself.
      if (status == platform::WebSocketReader::Status::kFailed && fault_.empty()) {
        Refuse("the target broke the WebSocket protocol");
      }
      // After the target's close nothing more is read, whatever still comes.
      closed_ = status != platform::WebSocketReader::Status::kOpen;
      if (written_ > 0) return static_cast<long>(written_);
      if (!fault_.empty()) return 0;
      if (rawAt_ < rawEnd_ && !closed_) continue;
    }
    if (closed_) return 0;
    rawAt_ = rawEnd_ = 0;
    long received = link_->ReceiveRaw(raw_.data(), std::min(count, raw_.size()));
    if (received <= 0) return received;
    rawEnd_ = static_cast<size_t>(received);
  }
}

void WebSocketChannel::Refuse(std::string why) {
  // The first reason stands, so a message refused as too long is not reported again as the wrong
  // size when it ends.
  if (!fault_.empty()) return;
  fault_ = std::move(why);
  // The message it is in is none of the stream.
  written_ = messageStart_;
}

long WebSocketChannel::Read(uint8_t* buffer, size_t size) {
  if (!fault_.empty()) return 0;
  // With 4096 asked for, 1500 unread and a budget of 1000, the reader gets 1000. It gets 0 once
  // the buffer or the budget is used up.
  const size_t take = std::min({size, rawEnd_ - rawAt_, budget_});
  std::memcpy(buffer, raw_.data() + rawAt_, take);
  rawAt_ += take;
  budget_ -= take;
  return static_cast<long>(take);
}

void WebSocketChannel::MessageBegins(bool binary) {
  inMessage_ = 0;
  messageStart_ = written_;
  if (messageSize_ != 0 && !binary) Refuse("the target sent a text message");
}

void WebSocketChannel::MessagePart(const uint8_t* data, size_t size) {
  if (!fault_.empty()) return;
  inMessage_ += size;
  // Checked before the copy, so the part that crosses the limit is never written. With a size of
  // 100, parts of 60 and 50 are refused at the second.
  if (messageSize_ != 0 && inMessage_ > messageSize_) {
    return Refuse("the target sent a message longer than one frame of " +
                  std::to_string(messageSize_) + " bytes");
  }
  std::memcpy(out_ + written_, data, size);
  written_ += size;
}

void WebSocketChannel::MessageEnds() {
  if (messageSize_ == 0 || inMessage_ == messageSize_) return;
  Refuse("the target sent a message of " + std::to_string(inMessage_) +
         " bytes, not one frame of " + std::to_string(messageSize_));
}

void WebSocketChannel::Send(const uint8_t* data, size_t size) {
  // The reader's answers go out from the receiving thread; without the lock one could land in the
  // middle of a message the owner is sending.
  std::lock_guard<std::mutex> lock(sending_);
  link_->SendAllRaw(data, size);
}

bool WebSocketChannel::Send(const uint8_t* data, size_t size, size_t unit) {
  // A unit of 0 means one message for everything. The minimum of 1 keeps the rounding in Frame and
  // the loop step valid for an empty send.
  if (unit == 0) unit = std::max<size_t>(size, 1);
  std::lock_guard<std::mutex> lock(sending_);
  if (crew_ && size >= kCrewUnits * unit) {
    crew_->Frame(data, size, unit, &pieces_);
    for (const platform::Slice& piece : pieces_) {
      if (!link_->SendAllRaw(piece.data, piece.size)) return false;
    }
    return true;
  }
  framed_.clear();
  for (size_t at = 0; at < size; at += unit) {
    framer_->Append(platform::WebSocketOpcode::kBinary, data + at, std::min(unit, size - at),
                    &framed_);
  }
  return link_->SendAllRaw(framed_.data(), framed_.size());
}

bool WebSocketChannel::SpreadFraming(size_t helpers) {
  if (helpers == 0) return true;
  crew_ = std::make_unique<FramingCrew>();
  // On failure the crew is dropped, which stops and joins the helpers that did start, and sends go
  // on being framed by the caller alone. Call this from the sending thread or before it starts, as
  // crew_ is set without the lock.
  if (crew_->Start(helpers)) return true;
  crew_.reset();
  return false;
}

bool FramingCrew::Start(size_t helpers) {
  // Sized once, before any thread exists, because helpers keep using their parts by index. Part 0
  // is the caller's and part i belongs to helper i.
  parts_.resize(helpers + 1);
  for (Part& part : parts_) {
    part.framer = platform::WebSocketFramer::Create(true);
    if (!part.framer) return false;
  }
  for (size_t i = 1; i <= helpers; ++i) {
    try {
      helpers_.emplace_back([this, i] { Help(i); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  return true;
}

FramingCrew::~FramingCrew() {
  {
    // Set under the mutex so that a helper between testing its condition and going to sleep cannot
    // miss the wakeup, which would hang the join.
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  begin_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

// Runs without the lock: during a round each part, with its framer and output, is touched by one
// thread.
void FramingCrew::FrameOne(Part* part) {
  part->framed.clear();
  for (size_t at = 0; at < part->size; at += part->unit) {
    part->framer->Append(platform::WebSocketOpcode::kBinary, part->data + at,
                         std::min(part->unit, part->size - at), &part->framed);
  }
}

void FramingCrew::Help(size_t index) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Comparing round numbers keeps a quick helper from framing the same round twice, and lets
      // one that was not yet waiting at the notify still find its work.
      begin_.wait(lock, [&] { return quit_ || round_ != seen; });
      if (quit_) return;
      seen = round_;
    }
    FrameOne(&parts_[index]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --pending_;
    }
    end_.notify_one();
  }
}

void FramingCrew::Frame(const uint8_t* data, size_t size, size_t unit,
                        std::vector<platform::Slice>* pieces) {
  // Whole messages to each part; the caller takes the first.
  const size_t units = (size + unit - 1) / unit;
  // Rounded up, so the last parts may get less or nothing: 10 messages over 4 parts go 3, 3, 3 and
  // 1, and 5 go 2, 2, 1 and 0.
  const size_t each = (units + parts_.size() - 1) / parts_.size();
  size_t at = 0;
  for (Part& part : parts_) {
    part.data = data + at;
    part.size = std::min(each * unit, size - at);
    part.unit = unit;
    at += part.size;
  }
  {
    // The parts are filled in before the round advances under the lock, so a helper that sees the
    // new number sees its part too. Every helper is counted, even one whose part is empty.
    std::lock_guard<std::mutex> lock(mutex_);
    ++round_;
    pending_ = helpers_.size();
  }
  begin_.notify_all();
  FrameOne(&parts_[0]);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // No output may be read, and the caller's data may not be let go, until each helper has
    // finished.
    end_.wait(lock, [&] { return pending_ == 0; });
  }
  pieces->clear();
  for (const Part& part : parts_) {
    if (!part.framed.empty()) {
      // The pieces point into the parts' own strings, so they hold until the next Frame call or
      // the end of the crew.
      pieces->push_back({reinterpret_cast<const uint8_t*>(part.framed.data()), part.framed.size()});
    }
  }
}

}  // namespace bench
