/*
 * Speaks the client side of the NATS text protocol over a Link. The handshake reads the INFO line,
 * starts TLS if asked for, sends its commands and waits for PONG, handing over the bytes it read
 * too far. After that, publishers send a composed PUB message, while the prefix reader parses the
 * lines between payloads and counts PINGs, which AnswerPings can then answer.
 */
#include "bench/vantrel-bench/nats.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace bench {

using platform::Status;

namespace {

// Reads one CR LF line from a NATS server, keeping what follows it in `pending`.
bool ReadNatsLine(Link* link, std::string* pending, std::string* line) {
  // The buffer is searched before the link is read, since one receive may have brought several
  // lines. The CR LF is removed from `pending` but not returned in `line`.
  for (;;) {
    size_t end = pending->find("\r\n");
    if (end != std::string::npos) {
      *line = pending->substr(0, end);
      pending->erase(0, end + 2);
      return true;
    }
    // Gives up on a peer that sends more than 65536 bytes without ending a line, so the buffer
    // stays bounded.
    if (pending->size() > 1 << 16) return false;
    char buffer[4096];
    long received = link->Receive(buffer, sizeof buffer);
    if (received <= 0) return false;
    pending->append(buffer, static_cast<size_t>(received));
  }
}

}  // namespace

Status NatsHandshake(Link* link, bool subscribe, std::string* leftover) {
  link->SetReceiveTimeout(kHandshakeMilliseconds);
  std::string pending;
  std::string line;
  if (!ReadNatsLine(link, &pending, &line) || line.rfind("INFO ", 0) != 0) {
    return Status::Error("the NATS server sent no INFO line");
  }
  // The server says INFO in the clear, then waits for the client's TLS.
  if (!link->Secure()) {
    if (Status status = link->StartTls(); !status) return status;
  }
  // Set again because StartTls may have created a TLS connection, and the link then passes the
  // timeout to that instead of the socket.
  link->SetReceiveTimeout(kHandshakeMilliseconds);
  std::string hello = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";
  if (subscribe) hello += "SUB " + std::string(kSubject) + " 1\r\n";
  // PING goes last, so its PONG shows that the server has worked through the commands before it.
  hello += "PING\r\n";
  if (!link->SendAll(hello.data(), hello.size())) {
    return Status::Error("cannot greet the NATS server");
  }
  // Lines other than PONG and -ERR are skipped. A message may arrive right behind the PONG, so
  // what is left in `pending` goes to the caller, who must parse it before reading the link again.
  for (;;) {
    if (!ReadNatsLine(link, &pending, &line)) return Status::Error("the NATS server sent no PONG");
    if (line == "PONG") break;
    if (line.rfind("-ERR", 0) == 0) return Status::Error("the NATS server says: " + line);
  }
  *leftover = pending;
  return Status();
}

// The second field of the template is the length of the PUB line, which is the offset where the
// payload starts. The closing CR LF is not part of the size that the line announces.
MessageTemplate ComposeNatsPublish(const TargetInfo&, size_t, const std::vector<uint8_t>& payload) {
  std::string line = "PUB " + std::string(kSubject) + " " + std::to_string(payload.size()) + "\r\n";
  MessageTemplate message{{line.begin(), line.end()}, line.size()};
  message.bytes.insert(message.bytes.end(), payload.begin(), payload.end());
  message.bytes.push_back('\r');
  message.bytes.push_back('\n');
  return message;
}

void AnswerPings(Link* link, int pings) {
  for (; pings > 0; --pings) {
    if (!link->SendAll("PONG\r\n", 6)) return;
  }
}

namespace {

// Keeps a partly received line in line_ between calls, so a line may be split at any byte across
// reads.
class NatsPrefixReader : public PrefixReader {
 public:
  explicit NatsPrefixReader(size_t payloadSize)
      : PrefixReader(true), payloadSize_(std::to_string(payloadSize)) {}

  Step Read(const uint8_t*& at, const uint8_t* end, Message*, Status* failure) override {
    bool whole = TakeLine(at, end, &line_);
    // Checked before `whole`, so a line that never ends is refused too instead of growing without
    // bound.
    if (line_.size() > kMaxLine) return Fail("a NATS server line runs past 4096 bytes", failure);
    if (!whole) return Step::kMore;
    Step step = Line(failure);
    line_.clear();
    return step;
  }

 private:
  // Every payload comes after one of these lines: read without copying them.
  Step Line(Status* failure) {
    // The line still carries its LF here, so the CR is the second byte from the end; the size test
    // guards that index against a lone LF.
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
      return Fail("a NATS server line does not end in CR LF", failure);
    }
    const std::string_view line = std::string_view(line_).substr(0, line_.size() - 2);
    if (line.starts_with("MSG ")) {
      // MSG <subject> <sid> [reply-to] <size>
      std::string_view fields[6];
      // Six slots, one more than the longest valid line needs, so that surplus fields show in the
      // count. "MSG s 1 64" gives 4 with the size in fields[3]; a reply subject makes it 5.
      size_t count = 0;
      for (size_t at = 0; at < line.size() && count < std::size(fields);) {
        size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        // With no blank after the last field the search returns npos, which min turns into the end
        // of the line.
        size_t stop = std::min(line.find_first_of(" \t", start), line.size());
        fields[count++] = line.substr(start, stop - start);
        at = stop;
      }
      if (count != 4 && count != 5)
        return Fail("malformed NATS line: " + std::string(line), failure);
      // Compared as text, so no number has to be parsed for each message.
      if (fields[count - 1] != payloadSize_) {
        return Fail("a NATS message has " + std::string(fields[count - 1]) +
                        " payload bytes, expected " + payloadSize_,
                    failure);
      }
      return Step::kPayload;
    }
    // Only counted here, as the reader has no link to answer on.
    if (line == "PING") {
      ++pings_;
      return Step::kMore;
    }
    if (line == "PONG" || line == "+OK" || line.starts_with("INFO ")) return Step::kMore;
    // Tells an error the server reported itself from a line this reader did not expect.
    targetSaid_ = line.starts_with("-ERR");
    return Fail("NATS server says: " + std::string(line), failure);
  }

  std::string payloadSize_;
  std::string line_;
};

}  // namespace

std::unique_ptr<PrefixReader> MakeNatsPrefixReader(size_t payloadSize) {
  return std::make_unique<NatsPrefixReader>(payloadSize);
}

}  // namespace bench
