/*
 * Implements the send command: it turns arguments, a file or standard input into frames, sends
 * them, and waits for the relay to return them. RunSend works in strict phases: parse the options,
 * pick one source, build every payload, check them all, and only then connect and queue. The final
 * loop flushes and reads until the connection awaits no more frames, and gives up when nothing has
 * moved for the timeout. ReadStream serves both the file and standard input.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/error_text.h"
#include "platform/time.h"
#include "tools/client/commands.h"

namespace client {

using platform::Status;

const char kSendHelp[] =
    "Usage: vantrel-client send [OPTION]... [MESSAGE]...\n"
    "Sends one frame per MESSAGE; with --file, the file's bytes as one frame; with\n"
    "neither, one frame per line of standard input, read to its end first (with\n"
    "--raw, all of it as one frame): lines end at LF or CR LF, neither of which is\n"
    "sent, and empty lines are skipped. Then waits until its own frames have come\n"
    "back from the relay, which passes them on to every client in the same round,\n"
    "and exits 0. Every payload is checked first: when one is empty or longer\n"
    "than 16777215 bytes, nothing is sent.\n"
    "\n"
    "  -k, --kind=N           kind byte of every frame, 0 to 255 (default 0)\n"
    "  -u, --user=N           user word of every frame, 0 to 4294967295 (default 0)\n"
    "  -f, --file=FILE        send the bytes of FILE as one frame\n"
    "  -r, --raw              send standard input as one frame\n"
    "      --host=HOST        the relay's host (default 127.0.0.1)\n"
    "  -p, --port=PORT        the relay's TCP port (default 1958)\n"
    "  -t, --timeout=SECONDS  give up connecting after this long, and when nothing\n"
    "                         moves to or from the relay for this long while\n"
    "                         frames are due back (default 10)\n"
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
    "Numbers are decimal or 0x followed by hex digits. A MESSAGE that starts with\n"
    "'-' goes after '--'.\n"
    "\n"
    "Exit status: 0 once every frame has come back; 1 when the relay sends\n"
    "something that is no relay frame; 2 on a usage or connection error, the\n"
    "relay closing the connection included, when a payload is refused or cannot\n"
    "be read, and when it gives up after --timeout.\n";

namespace {

// Where the payloads come from. Exactly one source is used per run; kInputLines is the fallback
// when no option or argument chooses another.
enum class Source { kMessages, kFile, kRawInput, kInputLines };

// The whole stream, or up to one byte past `limit` when it is longer.
bool ReadStream(std::FILE* stream, size_t limit, std::vector<uint8_t>* bytes) {
  uint8_t buffer[64 * 1024];
  // A stream that is too long is not read to its end; the caller sees a size above the limit and
  // refuses it. With a limit of 16777215, 256 full buffers make 16777216 bytes and stop the loop.
  while (bytes->size() <= limit) {
    size_t got = std::fread(buffer, 1, sizeof buffer, stream);
    bytes->insert(bytes->end(), buffer, buffer + got);
    // A short count means end of stream or an error; ferror below tells the two apart.
    if (got < sizeof buffer) break;
  }
  return std::ferror(stream) == 0;
}

}  // namespace

int RunSend(Common common, const std::vector<std::string>& args, size_t start) {
  uint8_t kind = 0;
  uint32_t user = 0;
  std::string file;
  // Kept apart from the name, so that --file with an empty value still counts as given.
  bool haveFile = false;
  bool raw = false;
  std::vector<std::string> messages;
  int ended = StartCommand(
      "send", kSendHelp,
      {{"kind", 'k', true}, {"user", 'u', true}, {"file", 'f', true}, {"raw", 'r', false}}, args,
      start, &common, &messages, [&](const GivenOption& option) {
        const std::string name = option.definition->name;
        uint64_t number = 0;
        if (name == "kind") {
          if (Status status = NumberOption(option, 0, 0xFF, &number); !status) return status;
          // Cannot lose bits, as NumberOption was given 0xFF as the upper bound; the user word is
          // bounded by 0xFFFFFFFF in the same way.
          kind = static_cast<uint8_t>(number);
        } else if (name == "user") {
          if (Status status = NumberOption(option, 0, 0xFFFFFFFF, &number); !status) return status;
          user = static_cast<uint32_t>(number);
        } else if (name == "file") {
          file = option.value;
          haveFile = true;
        } else if (name == "raw") {
          raw = true;
        }
        return Status();
      });
  if (ended >= 0) return ended;
  if (haveFile && !messages.empty()) {
    return UsageError("give MESSAGE arguments or --file, not both", "send");
  }
  if (raw && (haveFile || !messages.empty())) {
    return UsageError("--raw sends standard input; it goes with neither --file nor MESSAGE",
                      "send");
  }
  // The checks above leave at most one of the three conditions true, so their order here does not
  // decide anything.
  const Source source = haveFile            ? Source::kFile
                        : !messages.empty() ? Source::kMessages
                        : raw               ? Source::kRawInput
                                            : Source::kInputLines;

  // Every payload is read and checked before the relay is even contacted.
  std::vector<OutgoingFrame> frames;
  auto add = [&](std::vector<uint8_t> payload) {
    frames.push_back(OutgoingFrame{kind, user, std::move(payload)});
  };
  // Runs parallel to frames: each add is followed by one push here, so names[i] says where
  // frames[i] came from in the error messages below.
  std::vector<std::string> names;
  switch (source) {
    case Source::kMessages:
      for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& message = messages[i];
        add(std::vector<uint8_t>(message.begin(), message.end()));
        names.push_back("MESSAGE " + std::to_string(i + 1));
      }
      break;
    case Source::kFile: {
      std::FILE* stream = std::fopen(file.c_str(), "rb");
      std::vector<uint8_t> bytes;
      if (stream == nullptr || !ReadStream(stream, protocol::kMaxPayloadLength, &bytes)) {
        // Saved first, because fclose may overwrite errno.
        int code = errno;
        if (stream != nullptr) std::fclose(stream);
        Complain("cannot read '" + file + "': " + platform::SystemErrorText(code));
        return kExitUsageOrConnection;
      }
      std::fclose(stream);
      add(std::move(bytes));
      names.push_back("file '" + file + "'");
      break;
    }
    case Source::kRawInput:
    case Source::kInputLines: {
      std::vector<uint8_t> bytes;
      // Raw input becomes a single payload, so reading can stop once it is too long. Line input
      // has in effect no limit, as only each line by itself must fit a frame.
      const size_t limit = source == Source::kRawInput ? protocol::kMaxPayloadLength : SIZE_MAX - 1;
      if (!ReadStream(stdin, limit, &bytes)) {
        Complain("cannot read standard input: " + platform::SystemErrorText(errno));
        return kExitUsageOrConnection;
      }
      if (source == Source::kRawInput) {
        add(std::move(bytes));
        names.push_back("standard input");
        break;
      }
      size_t line = 0;
      for (size_t begin = 0; begin < bytes.size();) {
        size_t end = begin;
        while (end < bytes.size() && bytes[end] != '\n') ++end;
        ++line;
        // The payload is the range from begin up to stop. A last line without LF keeps a trailing
        // CR, as only a CR right before an LF is dropped.
        size_t stop = end;
        // The CR of a CR LF is part of the line end.
        if (end < bytes.size() && stop > begin && bytes[stop - 1] == '\r') --stop;
        // Skipped, as an empty payload is no frame.
        if (stop > begin) {
          add(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(stop)));
          names.push_back("line " + std::to_string(line) + " of standard input");
        }
        // Steps over the LF. After a last line without one, this is one past the size, which the
        // loop condition allows for.
        begin = end + 1;
      }
      // Without this, an empty list would pass the checks below and the run would connect, await
      // nothing and report success.
      if (frames.empty()) {
        Complain("standard input holds no line to send; nothing was sent");
        return kExitUsageOrConnection;
      }
      break;
    }
  }
  // Goes through all frames before connecting, so one bad payload stops the good ones too. An
  // empty MESSAGE, file or raw input ends up here; empty lines were already skipped.
  for (size_t i = 0; i < frames.size(); ++i) {
    const size_t size = frames[i].payload.size();
    if (size == 0) {
      Complain(names[i] + " is empty: a frame carries 1 to 16777215 bytes; nothing was sent");
      return kExitUsageOrConnection;
    }
    if (size > protocol::kMaxPayloadLength) {
      Complain(names[i] + " is too long: a frame carries at most 16777215 bytes; nothing was sent");
      return kExitUsageOrConnection;
    }
  }

  RelayConnection connection(common.host, common.port);
  if (Status status = Connect(common, &connection); !status) {
    Complain(status.text());
    return kExitUsageOrConnection;
  }
  const size_t total = frames.size();
  for (auto& frame : frames) connection.Queue(std::move(frame));

  // Until every frame has come back: the relay sends a frame back to its
  // sender in the same round in which it passes it to every other client.
  auto comeBack = [&] {
    // With 5 frames sent and 2 still awaited, this gives "3 of 5 frames had come back".
    return std::to_string(total - connection.AwaitedFrames()) + " of " + std::to_string(total) +
           " frames had come back";
  };
  const uint64_t limit = uint64_t{common.timeoutSeconds} * 1000000000;
  // The limit runs from the last movement, not from the start, so a long transfer may take more
  // than the timeout as long as it keeps moving.
  uint64_t lastProgress = platform::NowNanoseconds();
  std::vector<protocol::Frame> received;
  while (connection.AwaitedFrames() > 0) {
    const uint64_t now = platform::NowNanoseconds();
    // Also keeps the subtraction below from wrapping, as past this point less than the limit has
    // gone by.
    if (now - lastProgress >= limit) {
      Complain("nothing moved to or from " + connection.Name() + " for " +
               std::to_string(common.timeoutSeconds) + " s; " + comeBack());
      return kExitUsageOrConnection;
    }
    Readiness ready;
    // Whole milliseconds, rounded up: with 500000 ns left the division gives 0 and the wait is 1
    // ms. Without the added one, the loop would spin on zero waits just before the limit.
    const int wait = static_cast<int>((limit - (now - lastProgress)) / 1000000) + 1;
    if (Status status = WaitForWork(connection, false, -1, wait, &ready); !status) {
      Complain(status.text());
      return kExitUsageOrConnection;
    }
    bool flushed = false;
    if (ready.relayWritable) {
      bool progressed;
      if (Status status = connection.Flush(&progressed); !status) {
        Complain(status.text());
        return kExitUsageOrConnection;
      }
      // Only a flush that moved something counts; a writable socket alone must not put off the
      // timeout.
      if (progressed) lastProgress = platform::NowNanoseconds();
      flushed = true;
    }
    // A flush reads ahead into the library's buffer: what it took in is
    // taken now, as the socket may never be readable for it again.
    if (ready.relayReadable || flushed) {
      // The frames read are dropped here. What matters is AwaitedFrames, which the connection
      // keeps and the loop condition checks.
      received.clear();
      Status failure;
      switch (connection.Read(&received, &failure)) {
        case RelayConnection::ReadResult::kData:
          // A read made only because of a flush may find nothing, and that is no progress.
          // Counting it would let repeated empty reads hold off the timeout.
          if (ready.relayReadable || !received.empty()) lastProgress = platform::NowNanoseconds();
          break;
        case RelayConnection::ReadResult::kCorrupt:
          Complain(failure.text());
          return kExitProtocol;
        case RelayConnection::ReadResult::kEnded:
        case RelayConnection::ReadResult::kFailed:
          // Frames were still awaited when this round began, so a close by the relay is a failure
          // even if it was orderly.
          Complain(failure.text() + "; " + comeBack());
          return kExitUsageOrConnection;
      }
    }
  }
  if (common.verbose) {
    Complain(std::to_string(total) + (total == 1 ? " frame" : " frames") + " relayed by " +
             connection.Name());
  }
  return kExitSuccess;
}

}  // namespace client
