/*
 * Holds what the commands share: the common options, usage errors, connecting and waiting.
 * StartCommand merges the common options with a command's own, parses them in one go, offers each
 * one to ApplyCommonOption first and leaves the rest to the command's callback. Checks that
 * involve several options run only after all have been applied. Failures travel up as a Status and
 * become a printed message and an exit status in StartCommand.
 */
#include <cstdio>

#include "platform/address.h"
#include "platform/error_text.h"
#include "tools/client/commands.h"
#include "version.h"

namespace client {

using platform::Status;

// Each entry is the long name, the short letter (0 for none) and whether it takes a value. A name
// added here also needs its branch in ApplyCommonOption, or it would be passed on to the command's
// own callback.
std::vector<OptionDefinition> CommonOptions() {
  return {{"host", 0, true},       {"port", 'p', true},         {"timeout", 't', true},
          {"verbose", 'v', false}, {"help", 'h', false},        {"version", 'V', false},
          {"tls", 0, false},       {"tls-ca", 0, true},         {"tls-cert", 0, true},
          {"tls-key", 0, true},    {"tls-server-name", 0, true}};
}

// Compares the long name even when the short letter was given. On a bad value `handled` is true as
// well, so the status has to be looked at first. A repeated option overwrites the earlier value.
Status ApplyCommonOption(const GivenOption& option, Common* common, bool* handled) {
  *handled = true;
  const std::string name = option.definition->name;
  if (name == "host") {
    platform::Status failure;
    switch (platform::ParseHost(option.value, &common->host, &failure)) {
      case platform::HostCheck::kHost:
        break;
      case platform::HostCheck::kWithPort:
        return Status::Error("invalid --host '" + option.value + "': it " + failure.text() +
                             "; give the port with --port");
      case platform::HostCheck::kMalformed:
        return Status::Error("invalid --host '" + option.value + "': it " + failure.text());
    }
  } else if (name == "port") {
    uint64_t port;
    if (Status status = NumberOption(option, 1, 65535, &port); !status) return status;
    common->port = static_cast<uint16_t>(port);
  } else if (name == "timeout") {
    uint64_t seconds;
    // The upper bound also keeps later arithmetic in range: Connect turns 86400 s into 86400000
    // ms, which fits an int.
    if (Status status = NumberOption(option, 1, 86400, &seconds); !status) return status;
    common->timeoutSeconds = static_cast<uint32_t>(seconds);
  } else if (name == "verbose") {
    common->verbose = true;
  } else if (name == "help") {
    common->help = true;
  } else if (name == "version") {
    common->version = true;
  } else if (name == "tls") {
    common->tls.enabled = true;
  } else if (name == "tls-ca" || name == "tls-cert" || name == "tls-key" ||
             name == "tls-server-name") {
    // CheckTls reads an empty string as "not given", so an empty value has to be refused here or
    // it would go unnoticed.
    if (option.value.empty()) {
      return Status::Error("invalid --" + name + " '': expected " +
                           (name == "tls-server-name" ? "a name" : "a file"));
    }
    (name == "tls-ca"     ? common->tls.caFile
     : name == "tls-cert" ? common->tls.certificateFile
     : name == "tls-key"  ? common->tls.keyFile
                          : common->tls.serverName) = option.value;
  } else {
    *handled = false;
  }
  return Status();
}

// Runs after all options are in, so --tls may come before or after the options that need it. When
// several are given without --tls, the message names the first in the order tested here.
Status CheckTls(const Common& common) {
  const vantrel::TlsOptions& tls = common.tls;
  if (!tls.enabled) {
    const char* given = !tls.caFile.empty()            ? "--tls-ca"
                        : !tls.certificateFile.empty() ? "--tls-cert"
                        : !tls.keyFile.empty()         ? "--tls-key"
                        : !tls.serverName.empty()      ? "--tls-server-name"
                                                       : nullptr;
    if (given != nullptr) return Status::Error(std::string(given) + " needs --tls");
  }
  // Unequal means that just one of the two was given; both or neither passes.
  if (tls.certificateFile.empty() != tls.keyFile.empty()) {
    return Status::Error(tls.keyFile.empty() ? "--tls-cert needs --tls-key, the certificate's key"
                                             : "--tls-key needs --tls-cert, the key's certificate");
  }
  return Status();
}

int UsageError(const std::string& message, const std::string& command) {
  std::string help =
      command.empty() ? "vantrel-client --help" : "vantrel-client " + command + " --help";
  Complain(message + "; try '" + help + "'");
  return kExitUsageOrConnection;
}

void PrintVersion() { std::printf("vantrel-client %s\n", kVersion); }

// Help wins when both were asked for.
bool AnswersHelpOrVersion(const Common& common, const char* help) {
  if (common.help) {
    std::fputs(help, stdout);
  } else if (common.version) {
    PrintVersion();
  } else {
    return false;
  }
  return true;
}

int StartCommand(const char* command, const char* help, std::vector<OptionDefinition> own,
                 const std::vector<std::string>& args, size_t start, Common* common,
                 std::vector<std::string>* operands, const ApplyOption& apply) {
  for (const auto& definition : CommonOptions()) own.push_back(definition);
  ParsedArguments parsed;
  std::string error;
  // Parsing and values are checked before --help is answered, so a bad option is reported even
  // when --help stands beside it.
  if (platform::Status status = ParseArguments(args, start, own, false, &parsed); !status) {
    return UsageError(status.text(), command);
  }
  for (const auto& option : parsed.options) {
    bool handled;
    if (Status status = ApplyCommonOption(option, common, &handled); !status) {
      return UsageError(status.text(), command);
    }
    if (handled) continue;
    if (Status status = apply(option); !status) return UsageError(status.text(), command);
  }
  // Comes before CheckTls, so that "--tls-ca=FILE --help" shows the help instead of complaining
  // about --tls.
  if (AnswersHelpOrVersion(*common, help)) return kExitSuccess;
  if (Status status = CheckTls(*common); !status) return UsageError(status.text(), command);
  *operands = std::move(parsed.operands);
  // Negative, so that it cannot be mistaken for one of the exit statuses, which are 0 to 2.
  return -1;
}

// ParseNumber enforces the maximum and the minimum is checked here: port 0 parses but is then
// refused, while 0x7a6 gives 1958. `value` may have been written even on failure, so callers use
// it only after success.
Status NumberOption(const GivenOption& option, uint64_t min, uint64_t max, uint64_t* value) {
  if (ParseNumber(option.value, max, value) && *value >= min) return Status();
  return Status::Error("invalid --" + std::string(option.definition->name) + " '" + option.value +
                       "': expected " + std::to_string(min) + " to " + std::to_string(max) +
                       ", in decimal or as 0x and hex digits");
}

Status Connect(const Common& common, RelayConnection* connection) {
  if (Status status =
          connection->Connect(static_cast<int>(common.timeoutSeconds) * 1000, common.tls);
      !status) {
    return status;
  }
  if (common.verbose) {
    Complain("connected to " + connection->Name() + (common.tls.enabled ? " over TLS" : ""));
  }
  return Status();
}

Status WaitForWork(const RelayConnection& connection, bool withInput,
                   platform::Descriptor interrupt, int milliseconds, Readiness* ready) {
  platform::WaitItem items[3];
  size_t count = 0;
  // Writability is asked for only while something is unsent; an idle socket is nearly always
  // writable, and the wait would return at once each time.
  items[count++] = {connection.socket(), true, connection.UnsentBytes() > 0};
  // The items are packed, so the interrupt sits at index 2 with input and at 1 without. An index
  // of 0 stands for "not waited for" and is really the socket's, which is why the results below
  // test withInput and interrupt again before using it.
  const size_t inputAt = withInput ? count++ : 0;
  if (withInput) items[inputAt] = {platform::kStandardInput, true, false};
  const size_t interruptAt = interrupt != -1 ? count++ : 0;
  if (interrupt != -1) items[interruptAt] = {interrupt, true, false};
  if (platform::WaitReady(items, count, milliseconds) < 0) {
    // Fetched first, since building the message could change the last error.
    const int code = platform::LastSocketError();
    return Status::Error("cannot wait for the relay: " + platform::SystemErrorText(code), code);
  }
  *ready = Readiness{};
  ready->relayReadable = items[0].readable;
  ready->relayWritable = items[0].writable;
  ready->input = withInput && items[inputAt].readable;
  ready->interrupted = interrupt != -1 && items[interruptAt].readable;
  return Status();
}

}  // namespace client
