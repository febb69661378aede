// vantrel-client: sends, prints and chats over a Vantrel relay from a shell.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/commands.h"

namespace client {

const char kProgramHelp[] =
    "Usage: vantrel-client [OPTION]... COMMAND [ARGUMENT]...\n"
    "Talks to a Vantrel relay, to try, script and debug it from a shell.\n"
    "\n"
    "Commands:\n"
    "  send [MESSAGE]...  send frames, and wait until the relay has passed them on\n"
    "  listen             print every frame the relay passes on\n"
    "  chat               a line chat over the relay\n"
    "  help [COMMAND]     show this help, or that command's\n"
    "'vantrel-client help COMMAND' or 'vantrel-client --help COMMAND' tells more\n"
    "about each.\n"
    "\n"
    "Options, before or after the command:\n"
    "      --host=HOST    the relay's host name, IPv4 address, or IPv6 address\n"
    "                     bare or in brackets (::1 or [::1]); never with a port\n"
    "                     (default 127.0.0.1)\n"
    "  -p, --port=PORT    the relay's TCP port (default 1958)\n"
    "  -t, --timeout=SECONDS\n"
    "                     give up connecting after this long; send and chat\n"
    "                     also give up when nothing moves for this long while\n"
    "                     frames are due back (default 10)\n"
    "  -v, --verbose      report the connection on standard error\n"
    "      --tls          speak TLS to the relay (at its TLS port, such as 1959)\n"
    "      --tls-ca=FILE  trust the CAs in FILE (PEM) for the relay's certificate\n"
    "                     (default: the system's trusted CAs)\n"
    "      --tls-cert=FILE\n"
    "                     show the relay this client certificate (PEM); with\n"
    "                     --tls-key\n"
    "      --tls-key=FILE the client certificate's key (PEM)\n"
    "      --tls-server-name=NAME\n"
    "                     the name the relay's certificate must carry (default:\n"
    "                     the host)\n"
    "  -h, --help         show this help\n"
    "  -V, --version      show the version\n"
    "\n"
    "A short option means the same in every command.\n"
    "\n"
    "Exit status: 0 on success; 1 when the relay sends something that is no\n"
    "relay frame; 2 on a usage or connection error, the relay closing the\n"
    "connection included, and when send or chat gives up after --timeout.\n";

}  // namespace client

namespace {

using namespace client;

// One entry of the command table. The run function takes the common options by value, the full
// argument list and the index just after the command name, and returns the exit status of the
// process.
struct Command {
  const char* name;
  const char* help;
  int (*run)(Common, const std::vector<std::string>&, size_t);
};

const Command kCommands[] = {
    {"send", kSendHelp, RunSend}, {"listen", kListenHelp, RunListen}, {"chat", kChatHelp, RunChat}};

// "help" has no run of its own; its help is the program's.
const Command kHelpCommand = {"help", kProgramHelp, nullptr};

// Returns a pointer into static tables, so it stays valid and can be compared by address, as main
// does for help. Null means that no command has this exact name.
const Command* FindCommand(const std::string& name) {
  if (name == kHelpCommand.name) return &kHelpCommand;
  for (const auto& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int UnknownCommand(const std::string& name) {
  return UsageError("unknown command '" + name + "': expected send, listen, chat or help", "");
}

int ShowHelp(const Command& command) {
  // fputs adds no line end; each help text brings its own.
  std::fputs(command.help, stdout);
  return kExitSuccess;
}

// vantrel-client help [COMMAND]
int RunHelp(const std::vector<std::string>& args, size_t start) {
  // Only the operands are used below. Options are parsed so that unknown ones are refused, but
  // their values are not applied.
  ParsedArguments parsed;
  // The common options are let through, so that "help send --help" still helps.
  const std::vector<OptionDefinition> known = CommonOptions();
  if (platform::Status status = ParseArguments(args, start, known, false, &parsed); !status) {
    return UsageError(status.text(), "");
  }
  if (parsed.operands.empty()) return ShowHelp(kHelpCommand);
  // The second operand is the one reported: "help send chat" complains about chat.
  if (parsed.operands.size() > 1) {
    return UsageError("unexpected argument '" + parsed.operands[1] + "'", "");
  }
  const Command* command = FindCommand(parsed.operands.front());
  return command == nullptr ? UnknownCommand(parsed.operands.front()) : ShowHelp(*command);
}

}  // namespace

int main(int argc, char** argv) {
  // Keeps the program name at index 0, which is why parsing starts at 1. The vector lives until
  // main returns, so references into it stay good.
  const std::vector<std::string> args(argv, argv + argc);
  Common common;
  ParsedArguments parsed;
  std::string error;
  // The parsed options point into it.
  const std::vector<OptionDefinition> known = CommonOptions();
  // Handles the options in front of the command. Afterwards parsed.next is the index of the
  // command name, or past the end when there is none; what follows the name is left to the
  // command's own parsing.
  if (platform::Status status = ParseArguments(args, 1, known, true, &parsed); !status) {
    return UsageError(status.text(), "");
  }
  for (const auto& option : parsed.options) {
    bool handled;
    // The handled flag is not looked at, since the list parsed against holds nothing but common
    // options.
    if (platform::Status status = ApplyCommonOption(option, &common, &handled); !status) {
      return UsageError(status.text(), "");
    }
  }
  // Without a command, --help and --version are still complete requests; anything else is a usage
  // error.
  if (parsed.next >= args.size()) {
    if (AnswersHelpOrVersion(common, kProgramHelp)) return kExitSuccess;
    return UsageError("missing command: send, listen or chat", "");
  }
  const std::string& name = args[parsed.next];
  const Command* command = FindCommand(name);
  // Comes before the help test, so "--help" with an unknown command is an error and does not show
  // the program's help.
  if (command == nullptr) return UnknownCommand(name);
  // --help before a command asks for that command's help, whatever follows it.
  if (common.help) return ShowHelp(*command);
  // Reached only without --help, so help wins when both are given before a command.
  if (common.version) {
    PrintVersion();
    return kExitSuccess;
  }
  // Must come before the call through run, which is null for the help entry.
  if (command == &kHelpCommand) return RunHelp(args, parsed.next + 1);
  // The command starts from the common options gathered so far, and its own parsing goes on right
  // after its name.
  return command->run(common, args, parsed.next + 1);
}
