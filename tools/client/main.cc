// vantrel-client: sends, prints and chats over a Vantrel relay from a shell.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/commands.h"

namespace {

constexpr char kHelp[] =
    "Usage: vantrel-client [OPTION]... COMMAND [ARGUMENT]...\n"
    "Talks to a Vantrel relay, to try, script and debug it from a shell.\n"
    "\n"
    "Commands:\n"
    "  send [MESSAGE]...  send frames, and wait until the relay has passed them on\n"
    "  listen             print every frame the relay passes on\n"
    "  chat               a line chat over the relay\n"
    "'vantrel-client COMMAND --help' tells more about each.\n"
    "\n"
    "Options, before or after the command:\n"
    "      --host=HOST    the relay's host name or IPv4 address (default 127.0.0.1)\n"
    "  -p, --port=PORT    the relay's TCP port (default 1958)\n"
    "  -v, --verbose      report the connection on standard error\n"
    "  -h, --help         show this help\n"
    "  -V, --version      show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when the relay sends something that is no\n"
    "relay frame, 2 on a usage or connection error.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace client;
  const std::vector<std::string> args(argv, argv + argc);
  Common common;
  ParsedArguments parsed;
  std::string error;
  // The parsed options point into it.
  const std::vector<OptionSpec> known = CommonOptions();
  if (!ParseArguments(args, 1, known, true, &parsed, &error)) {
    return UsageError(error, "");
  }
  for (const auto& option : parsed.options) {
    bool handled;
    if (!ApplyCommonOption(option, &common, &handled, &error)) return UsageError(error, "");
  }
  if (AnswersHelpOrVersion(common, kHelp)) return kExitSuccess;
  if (parsed.next >= args.size()) return UsageError("missing command: send, listen or chat", "");
  const std::string& command = args[parsed.next];
  if (command == "send") return RunSend(common, args, parsed.next + 1);
  if (command == "listen") return RunListen(common, args, parsed.next + 1);
  if (command == "chat") return RunChat(common, args, parsed.next + 1);
  return UsageError("unknown command '" + command + "': expected send, listen or chat", "");
}
