#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/poll.h"
#include "platform/status.h"
#include "tools/client/connection.h"

namespace client {

using cli::GivenOption;
using cli::OptionDefinition;
using cli::ParseArguments;
using cli::ParsedArguments;
using cli::ParseNumber;

inline constexpr uint16_t kDefaultPort = 1958;
inline constexpr uint32_t kDefaultTimeoutSeconds = 10;

// What every command takes: where the relay is, how long it may take to
// answer, and how talkative to be.
struct Common {
  std::string host = "127.0.0.1";
  uint16_t port = kDefaultPort;
  // Bounds connecting, and in send and chat the wait for frames due back.
  uint32_t timeoutSeconds = kDefaultTimeoutSeconds;
  bool verbose = false;
  bool help = false;
  bool version = false;
  // --tls and its files; checked together by CheckTls once all are given.
  vantrel::TlsOptions tls;
};

// The options above, as accepted before and after the command.
std::vector<OptionDefinition> CommonOptions();
// Sets `handled` when `option` is one of them; fails when its value is bad.
platform::Status ApplyCommonOption(const GivenOption& option, Common* common, bool* handled);

// The --tls-* options need --tls, and a certificate its key.
platform::Status CheckTls(const Common& common);

// Prints "vantrel-client: MESSAGE; try 'vantrel-client COMMAND --help'" and
// gives the usage exit status.
int UsageError(const std::string& message, const std::string& command);
void PrintVersion();
// Prints the help or the version when asked for; true when it did.
bool AnswersHelpOrVersion(const Common& common, const char* help);

// The start of every command: parses its own options (`own`) and the
// common ones together, applies the common ones to `common`, hands each of
// its own to `apply` (which fails on a bad value), and answers
// --help with `help` and --version. Returns -1 to go on, with the operands
// in `operands`; else the status to exit with, the usage error or the
// answer already printed.
using ApplyOption = std::function<platform::Status(const GivenOption& option)>;
int StartCommand(const char* command, const char* help, std::vector<OptionDefinition> own,
                 const std::vector<std::string>& args, size_t start, Common* common,
                 std::vector<std::string>* operands, const ApplyOption& apply);

// A number option's value; fails with a message naming the option.
platform::Status NumberOption(const GivenOption& option, uint64_t min, uint64_t max,
                              uint64_t* value);

// Connects, telling about success when verbose.
platform::Status Connect(const Common& common, RelayConnection* connection);

// What is ready after a wait on the relay connection (for writing only while
// something is unsent), standard input when `withInput`, and Ctrl+C when
// `interrupt` is not -1.
struct Readiness {
  bool relayReadable = false;
  bool relayWritable = false;
  bool input = false;
  bool interrupted = false;
};
// Fails when the wait itself failed.
platform::Status WaitForWork(const RelayConnection& connection, bool withInput,
                             platform::Descriptor interrupt, int milliseconds, Readiness* ready);

// What --help shows for the program and for each command.
extern const char kProgramHelp[];
extern const char kSendHelp[];
extern const char kListenHelp[];
extern const char kChatHelp[];

// Each takes the arguments after the command's name.
int RunSend(Common common, const std::vector<std::string>& args, size_t start);
int RunListen(Common common, const std::vector<std::string>& args, size_t start);
int RunChat(Common common, const std::vector<std::string>& args, size_t start);

}  // namespace client
