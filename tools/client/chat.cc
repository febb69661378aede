/*
 * Runs a line chat over the relay in one loop. Bytes from standard input are cut into lines, each
 * line is queued behind the name prefix as one frame, and frames that arrive are printed escaped.
 * A pass waits, takes input, flushes and then reads, so a line typed now can leave in the same
 * pass. Once input has ended, the loop goes on until no queued frame is awaited, the idle limit
 * runs out, an interrupt comes or the connection fails.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/error_text.h"
#include "platform/interrupt.h"
#include "platform/time.h"
#include "tools/client/commands.h"
#include "tools/client/format.h"

namespace client {

using platform::Status;

const char kChatHelp[] =
    "Usage: vantrel-client chat [OPTION]...\n"
    "A line chat over the relay. Each line read from standard input is sent as a\n"
    "frame \"NAME: line\"; every frame the relay passes on is printed as a line,\n"
    "your own ones too, once they have come back from the relay (the terminal\n"
    "already shows what you type). Ends at the end of input, once your last\n"
    "lines have come back, or on Ctrl+C.\n"
    "\n"
    "  -N, --name=NAME        who you are (default: $USER)\n"
    "      --host=HOST        the relay's host (default 127.0.0.1)\n"
    "  -p, --port=PORT        the relay's TCP port (default 1958)\n"
    "  -t, --timeout=SECONDS  give up connecting after this long, and, at the end\n"
    "                         of input, when nothing moves to or from the relay\n"
    "                         for this long while your lines are due back\n"
    "                         (default 10)\n"
    "  -v, --verbose          report the connection on standard error\n"
    "      --tls              speak TLS to the relay (at its TLS port, such as 1959)\n"
    "      --tls-ca=FILE      trust the CAs in FILE (PEM) for the relay's\n"
    "                         certificate (default: the system's trusted CAs)\n"
    "      --tls-cert=FILE    show the relay this client certificate (PEM)\n"
    "      --tls-key=FILE     the client certificate's key (PEM)\n"
    "      --tls-server-name=NAME\n"
    "                         the name the relay's certificate must carry\n"
    "                         (default: the host)\n"
    "  -h, --help             show this help\n"
    "\n"
    "Lines end at LF or CR LF, and empty lines are not sent. Bytes that are no\n"
    "printable text are shown as \\n, \\r, \\t, \\\\ or \\xHH.\n"
    "\n"
    "Exit status: 0 at the end of input once your lines have come back, or on\n"
    "Ctrl+C; 1 when the relay sends something that is no relay frame; 2 on a\n"
    "usage or connection error, the relay closing the connection included, and\n"
    "when it gives up after --timeout.\n";

namespace {

// Input is read no further while this much waits to be sent.
constexpr size_t kUnsentLimit = 256 * 1024;

// getenv gives null for an unset USER and an empty string for an empty one; both fall back to the
// fixed name.
std::string DefaultName() {
  const char* user = std::getenv("USER");
  return user != nullptr && *user != '\0' ? user : "anonymous";
}

// Turns standard input into lines; a line too long for a frame is dropped
// with a message.
class LineSplitter {
 public:
  explicit LineSplitter(size_t limit) : limit_(limit) {}

  // A line may span several reads, so line_ and overlong_ carry over between calls. Past the limit
  // further bytes are dropped until the line ends, which bounds the memory one line can take.
  template <typename OnLine>
  void Feed(const char* data, size_t size, OnLine onLine) {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        End(onLine);
      } else if (line_.size() < limit_) {
        line_.push_back(data[i]);
      } else {
        overlong_ = true;
      }
    }
  }

  // The last line, when the input did not end with a line end.
  template <typename OnLine>
  void Finish(OnLine onLine) {
    if (!line_.empty() || overlong_) End(onLine);
  }

 private:
  template <typename OnLine>
  void End(OnLine onLine) {
    // The CR goes before the test for emptiness, so that a bare CR LF counts as an empty line and
    // is not sent.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (overlong_) {
      Complain("line too long for a frame; not sent");
    } else if (!line_.empty()) {
      onLine(line_);
    }
    // Reset however the line ended; an overlong_ left set would make the next line be dropped too.
    line_.clear();
    overlong_ = false;
  }

  size_t limit_;
  std::string line_;
  bool overlong_ = false;
};

}  // namespace

int RunChat(Common common, const std::vector<std::string>& args, size_t start) {
  std::string name = DefaultName();
  std::vector<std::string> operands;
  int ended = StartCommand("chat", kChatHelp, {{"name", 'N', true}}, args, start, &common,
                           &operands, [&](const GivenOption& option) {
                             if (std::string(option.definition->name) == "name") {
                               name = option.value;
                             }
                             return Status();
                           });
  if (ended >= 0) return ended;
  if (!operands.empty()) {
    return UsageError("unexpected argument '" + operands.front() + "'", "chat");
  }
  // "ann" gives the 5 bytes "ann: ". An empty --name is accepted and sends the lines bare.
  const std::string prefix = name.empty() ? "" : name + ": ";
  // Refusing the equal size too leaves room for at least one byte of text, and keeps the
  // subtraction for the line limit below from wrapping around.
  if (prefix.size() >= protocol::kMaxPayloadLength) return UsageError("--name is too long", "chat");

  const platform::Descriptor interrupt = platform::CatchInterrupts();
  RelayConnection connection(common.host, common.port);
  if (Status status = Connect(common, &connection); !status) {
    Complain(status.text());
    return kExitUsageOrConnection;
  }

  LineSplitter lines(protocol::kMaxPayloadLength - prefix.size());
  // The splitter has capped the line at what the prefix leaves free, so the payload fits a frame,
  // as Queue expects of its callers.
  auto send = [&](const std::string& line) {
    OutgoingFrame frame;
    frame.payload.assign(prefix.begin(), prefix.end());
    frame.payload.insert(frame.payload.end(), line.begin(), line.end());
    connection.Queue(std::move(frame));
  };
  bool inputOpen = true;
  // Widened before multiplying: in 32 bits, 5 s in nanoseconds would already overflow.
  const uint64_t limit = uint64_t{common.timeoutSeconds} * 1000000000;
  uint64_t lastProgress = 0;
  std::vector<protocol::Frame> frames;
  for (;;) {
    int wait = -1;
    if (!inputOpen) {
      // Frames not yet sent are awaited as well, so zero means that the queued lines have both
      // left and come back.
      if (connection.AwaitedFrames() == 0) return kExitSuccess;
      const uint64_t waited = platform::NowNanoseconds() - lastProgress;
      if (waited >= limit) {
        Complain("nothing moved to or from " + connection.Name() + " for " +
                 std::to_string(common.timeoutSeconds) + " s; " +
                 std::to_string(connection.AwaitedFrames()) + " of your lines had not come back");
        return kExitUsageOrConnection;
      }
      // Rounded up, so that the wait does not end just short of the limit: with 500000 ns left the
      // division gives 0, and the loop would spin instead of sleeping 1 ms.
      wait = static_cast<int>((limit - waited) / 1000000) + 1;
    }
    Readiness ready;
    // Only input pauses at the limit; the relay is still read, so the connection keeps draining.
    // The test comes before the read, so one read's lines may take the queue past the limit.
    const bool readInput = inputOpen && connection.UnsentBytes() < kUnsentLimit;
    if (Status status = WaitForWork(connection, readInput, interrupt, wait, &ready); !status) {
      Complain(status.text());
      return kExitUsageOrConnection;
    }
    if (ready.interrupted) return kExitSuccess;
    if (ready.input) {
      char buffer[16 * 1024];
      long got = platform::ReadDescriptor(platform::kStandardInput, buffer, sizeof buffer);
      if (got > 0) {
        lines.Feed(buffer, static_cast<size_t>(got), send);
      } else {
        if (got < 0) {
          Complain("cannot read standard input: " + platform::SystemErrorText(errno));
        }
        // A read error ends the input just as its end does: the unfinished last line is still
        // sent, and the loop waits for what is due back.
        lines.Finish(send);
        inputOpen = false;
        // The idle time counts from here at the earliest, not from the last traffic before the
        // input ended.
        lastProgress = platform::NowNanoseconds();
      }
    }
    bool flushed = false;
    // Lines queued just above are tried at once, without waiting to be told that the socket is
    // writable.
    if (ready.relayWritable || connection.UnsentBytes() > 0) {
      bool progressed;
      if (Status status = connection.Flush(&progressed); !status) {
        Complain(status.text());
        return kExitUsageOrConnection;
      }
      if (progressed) lastProgress = platform::NowNanoseconds();
      flushed = true;
    }
    // A flush reads ahead into the library's buffer: what it took in is
    // taken now, as the socket may never be readable for it again.
    if (!ready.relayReadable && !flushed) continue;
    frames.clear();
    Status failure;
    const RelayConnection::ReadResult result = connection.Read(&frames, &failure);
    // Printed before the result is looked at, since frames completed ahead of a failure are
    // delivered along with it.
    for (const auto& frame : frames) {
      const std::string line = EscapeText(frame.payload.data(), frame.payload.size(), 0) + "\n";
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
          std::fflush(stdout) != 0) {
        Complain("cannot write to standard output: " + platform::SystemErrorText(errno));
        return kExitUsageOrConnection;
      }
    }
    if (result == RelayConnection::ReadResult::kData) {
      // Bytes that do not complete a frame yet count as progress too, so a large frame arriving
      // slowly does not run into the limit.
      if (ready.relayReadable || !frames.empty()) lastProgress = platform::NowNanoseconds();
      continue;
    }
    Complain(failure.text());
    return result == RelayConnection::ReadResult::kCorrupt ? kExitProtocol : kExitUsageOrConnection;
  }
}

}  // namespace client
