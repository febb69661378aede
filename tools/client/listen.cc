/*
 * Implements the listen command: it connects to the relay and prints each frame that arrives.
 * RunListen parses the options, then loops: WaitForWork blocks until the relay or an interrupt
 * needs attention, Read decodes what has come into a batch, and WriteFrame prints it. The outcome
 * of a read is judged only after its batch is printed. The loop ends on the requested count, an
 * interrupt, a failed write, corrupt input or a lost connection, each with its exit status.
 */
#include <cerrno>
#include <cstdio>

#include "platform/error_text.h"
#include "platform/interrupt.h"
#include "tools/client/commands.h"
#include "tools/client/format.h"

namespace client {

using platform::Status;

const char kListenHelp[] =
    "Usage: vantrel-client listen [OPTION]...\n"
    "Prints every frame the relay passes on, until N frames have come (--count),\n"
    "the relay closes the connection, or Ctrl+C.\n"
    "\n"
    "  -n, --count=N          stop after N frames\n"
    "  -F, --format=FORMAT    how to print each frame (default text):\n"
    "      text  one line: kind=7 user=0x12345678 length=5 \"hello\", the payload\n"
    "            as text, with \\\\, \\\", \\n, \\r, \\t and \\xHH for what is no printable\n"
    "            text (UTF-8 is shown as it is)\n"
    "      hex   that line without the payload, then the whole frame as received,\n"
    "            header included, as a hex dump\n"
    "      json  one object a line, the payload in base64:\n"
    "            {\"kind\":7,\"user\":305419896,\"length\":5,\"payload\":\"aGVsbG8=\"}\n"
    "      raw   the payloads alone, byte for byte, nothing between them\n"
    "      --host=HOST        the relay's host (default 127.0.0.1)\n"
    "  -p, --port=PORT        the relay's TCP port (default 1958)\n"
    "  -t, --timeout=SECONDS  give up connecting after this long (default 10)\n"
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
    "The relay passes frames on only to the clients it has registered, and in\n"
    "its console it registers at most one new connection every 100 ms; frames\n"
    "relayed before that are not seen.\n"
    "\n"
    "Exit status: 0 once N frames have come, or on Ctrl+C; 1 when the relay\n"
    "sends something that is no relay frame; 2 on a usage or connection error,\n"
    "the relay closing the connection included, even between frames.\n";

int RunListen(Common common, const std::vector<std::string>& args, size_t start) {
  // 0 means no limit. The option accepts only 1 and up, so a user cannot ask for 0 and get an
  // endless run.
  uint64_t count = 0;
  Format format = Format::kText;
  std::vector<std::string> operands;
  int ended = StartCommand("listen", kListenHelp, {{"count", 'n', true}, {"format", 'F', true}},
                           args, start, &common, &operands, [&](const GivenOption& option) {
                             const std::string name = option.definition->name;
                             if (name == "count") {
                               return NumberOption(option, 1, 0xFFFFFFFF, &count);
                             }
                             // A name that ParseFormat rejects becomes an error status here, which
                             // names the value and the accepted ones.
                             if (name == "format" && !ParseFormat(option.value, &format)) {
                               return Status::Error("invalid --format '" + option.value +
                                                    "': expected text, hex, json or raw");
                             }
                             return Status();
                           });
  // A value of 0 or more is a finished exit status; a negative one means the command should go on.
  if (ended >= 0) return ended;
  if (!operands.empty()) {
    return UsageError("unexpected argument '" + operands.front() + "'", "listen");
  }

  // Set up before connecting, so the descriptor is ready for the first wait in the loop.
  const platform::Descriptor interrupt = platform::CatchInterrupts();
  RelayConnection connection(common.host, common.port);
  if (Status status = Connect(common, &connection); !status) {
    Complain(status.text());
    return kExitUsageOrConnection;
  }
  uint64_t printed = 0;
  std::vector<protocol::Frame> frames;
  for (;;) {
    Readiness ready;
    // The -1 takes the place where send passes its wait in milliseconds: a quiet relay is normal
    // here, so no limit is computed.
    if (Status status = WaitForWork(connection, false, interrupt, -1, &ready); !status) {
      Complain(status.text());
      return kExitUsageOrConnection;
    }
    // Tested before reading, so frames that arrive together with Ctrl+C are not printed.
    if (ready.interrupted) return kExitSuccess;
    if (!ready.relayReadable) continue;
    // Read is handed the same vector each round; without this, frames of an earlier batch could be
    // printed and counted again.
    frames.clear();
    Status failure;
    const RelayConnection::ReadResult result = connection.Read(&frames, &failure);
    // Printed before the result is looked at, so frames decoded ahead of a close or corrupt data
    // still reach the user.
    for (const auto& frame : frames) {
      if (!WriteFrame(stdout, format, frame)) {
        Complain("cannot write to standard output: " + platform::SystemErrorText(errno));
        return kExitUsageOrConnection;
      }
      // With a count of 2 and three frames in the batch, the third is dropped and the exit is a
      // success, even if this read also saw the connection end. With a count of 0 the test does
      // not match, as printed is already 1 at the first comparison.
      if (++printed == count) return kExitSuccess;
    }
    switch (result) {
      case RelayConnection::ReadResult::kData:
        break;
      case RelayConnection::ReadResult::kCorrupt:
        Complain(failure.text());
        return kExitProtocol;
      // Even between frames: a relay that stops in order closes the same way
      // as one that cut this client off or refused it, frames lost.
      case RelayConnection::ReadResult::kEnded:
      case RelayConnection::ReadResult::kFailed:
        // With a count given, the message also tells how far it got, such as "after 3 of 5
        // frames".
        Complain(count == 0 ? failure.text()
                            : failure.text() + " after " + std::to_string(printed) + " of " +
                                  std::to_string(count) + " frames");
        return kExitUsageOrConnection;
    }
  }
}

}  // namespace client
