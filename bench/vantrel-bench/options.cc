/*
 * Turns the command line into an Options value, or into a usage error. A table tells the cli
 * parser which options exist, and two maps tie their names to the fields they fill. Values are
 * checked one at a time as they are applied; rules that span several options follow once all are
 * in, because the options may come in any order. Defaults that depend on the target, such as the
 * port and the thread count, are settled in that last step.
 */
#include "bench/vantrel-bench/options.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bench/vantrel-bench/direct.h"
#include "bench/vantrel-bench/payload.h"
#include "cli/options.h"
#include "platform/address.h"
#include "protocol/frame.h"

namespace bench {

using platform::Status;

// The limits and defaults in this text are typed by hand. They repeat the initial values in
// Options and the bounds in ParseOptions, so a change there needs one here.
std::string Usage() {
  return R"(usage: vantrel-bench [options]
Fans frames out through a relay and measures what its receivers get.
  --target T         vantrel (default), ncat (ncat --broker), nats (nats-server),
                     redis (redis-server), direct (no relay: the bench writes to its
                     receivers itself)
  --host H           target address (default 127.0.0.1); IPv6 bare or in brackets
  --port P           target port (default 1958, ncat 31337, nats 4222, redis 6379)
  --receivers R      receiving connections (default 1)
  --receiver-ports P[,P...]
                     receivers connect to these ports in turn, senders to --port
                     (several relays of one cluster)
  --senders K        sending connections (default 1; direct takes 1)
  --threads N        direct only: threads writing its stream to the receivers (default:
                     as many as the relay's fan-out may use, one a core up to 8; never
                     more than the receivers)
  --size S           payload bytes per frame, 16 to 16777215; K and M suffixes
                     (default 64)
  --duration SEC     length of the measured phase (default 5 when --frames is not given)
  --frames N         measured frames per sender; with --duration, whichever ends first
  --warmup SEC       sending before the measured phase, not counted (default 1)
  --rate F           frames/s per sender; without it a sender goes as fast as the
                     target takes frames
  --window BYTES     most bytes a sender may be ahead of its slowest receiver (default 4M)
  --drain SEC        after the last send, how long receivers may stay silent (default 3)
  --connect-wait SEC how long to retry connecting to a target still starting (default 5)
  --timeout SEC      bound on the whole run (default: from the other bounds)
  --slow-readers N   extra receivers with a 4 KiB receive buffer that, once the run has
                     started, read only --slow-rate bytes/s; reported apart (default 0)
  --slow-rate B      bytes/s a slow reader reads, K suffix allowed; 0 (default): none
  --slow-hold SEC    how long after the start slow readers stay slow, so the target can
                     cut them off; then they read the rest to see if it did (default 12)
  --tls              every connection speaks TLS (vantrel, nats, redis)
  --tls-ca FILE      CAs the server's certificate must chain to, for the address in
                     --host; without it the certificate is taken unchecked, which only
                     suits a measurement on one's own machine
  --tls-cert FILE    with --tls-key: a client certificate for a server that asks for one
  --tls-key FILE
  --websocket        every connection speaks WebSocket to the target's WebSocket listener
                     on --port (vantrel, nats): each frame one binary message, or the
                     NATS protocol inside messages
  --json             one JSON object on standard output instead of the summary
  --quiet            no progress lines on standard error
  --progress         progress lines on standard error even on a short run
  --plan             run nothing: print, as one JSON line, the target's port and the
                     longest this run may take, for a caller that bounds it from outside
Exit status: 0 when every frame arrived once and in order, 1 when frames were lost,
duplicated, out of order or corrupt, 2 when the run could not be made.
)";
}

namespace {

// Each entry gives the long name, the short letter or 0, and whether a value follows. An option
// added here also needs an entry in `valued` or `flags` below, or a branch of its own like help
// and host: valued.at throws for a name it lacks.
const std::vector<cli::OptionDefinition> kOptions = {
    {"target", 0, true},       {"host", 0, true},           {"port", 0, true},
    {"receivers", 0, true},    {"senders", 0, true},        {"size", 0, true},
    {"duration", 0, true},     {"frames", 0, true},         {"warmup", 0, true},
    {"rate", 0, true},         {"window", 0, true},         {"drain", 0, true},
    {"connect-wait", 0, true}, {"timeout", 0, true},        {"slow-readers", 0, true},
    {"slow-rate", 0, true},    {"slow-hold", 0, true},      {"json", 0, false},
    {"quiet", 0, false},       {"progress", 0, false},      {"plan", 0, false},
    {"help", 'h', false},      {"receiver-ports", 0, true}, {"threads", 0, true},
    {"tls", 0, false},         {"tls-ca", 0, true},         {"tls-cert", 0, true},
    {"tls-key", 0, true},      {"websocket", 0, false},
};

// A count or a byte count: 64, 1K, 1KiB, 64k, 4M, 4MiB (binary multiples).
bool ParseCount(std::string_view text, uint64_t low, uint64_t high, uint64_t* value) {
  // Cuts "iB" so that 4MiB is parsed as 4M. The length test requires something before the unit, so
  // a bare "KiB" is not shortened to "K".
  if (text.size() > 3 && (text.ends_with("KiB") || text.ends_with("MiB"))) text.remove_suffix(2);
  return cli::ParseBytes(text, high, value) && *value >= low;
}

// Seconds, or frames per second, to a thousandth: 5, 0.25.
bool ParseDecimal(std::string_view text, double* value) {
  // Caps the value at 1000000000 whole units. Parsing goes through an integer count of
  // thousandths: 0.25 is read as 250 and divided back.
  constexpr uint64_t kMostThousandths = uint64_t{1000000000} * 1000;
  uint64_t thousandths = 0;
  if (!cli::ParseMilliseconds(text, kMostThousandths, &thousandths)) return false;
  *value = static_cast<double>(thousandths) / 1000;
  return true;
}

}  // namespace

// Besides the reason ParseHost gives, the message points to --port when the value was a host with
// a port attached.
Status ParseHostOption(const std::string& value, std::string* host) {
  platform::Status failure;
  const platform::HostCheck check = platform::ParseHost(value, host, &failure);
  if (check == platform::HostCheck::kHost) return Status();
  return Status::Error(
      "bad value for --host: " + value + " (it " + failure.text() +
      (check == platform::HostCheck::kWithPort ? "; give the port with --port)" : ")"));
}

// Applies the options in the order given, then checks how they fit together. On an error `options`
// may already be partly filled, so the caller should not use it.
Status ParseOptions(int argc, char** argv, Options* options, bool* help) {
  *help = false;
  // Kept apart from the port's value because --websocket must know whether the user chose the
  // port, even after the default has been filled in.
  bool portGiven = false;
  using Setter = std::function<bool(const std::string&)>;
  // This helper and the two below build setters that hold a pointer into `options` and return
  // false for a bad value, which the loop turns into one common error message.
  auto decimal = [](double* field) {
    return Setter([field](const std::string& v) { return ParseDecimal(v, field); });
  };
  // The bounds are inclusive. `high` must fit the field's type, since the cast would otherwise cut
  // the number: 65535 is the most that the uint16_t port can hold.
  auto count = [](auto* field, uint64_t low, uint64_t high) {
    return Setter([field, low, high](const std::string& v) {
      uint64_t parsed = 0;
      if (!ParseCount(v, low, high, &parsed)) return false;
      *field = static_cast<std::remove_pointer_t<decltype(field)>>(parsed);
      return true;
    });
  };
  // An empty path is refused because the TLS checks below read an empty string as "not given".
  auto file = [](std::string* field) {
    return Setter([field](const std::string& v) {
      *field = v;
      return !v.empty();
    });
  };
  // For fields with no upper limit of their own beyond what 64 bits hold.
  const uint64_t kAny = std::numeric_limits<uint64_t>::max();
  std::map<std::string, Setter> valued = {
      {"target",
       [&](const std::string& v) {
         // FindTarget returns null for an unknown name; the field then keeps its value and the
         // option is reported as bad.
         const TargetInfo* target = FindTarget(v);
         if (target != nullptr) options->target = target->target;
         return target != nullptr;
       }},
      {"port",
       [&](const std::string& v) {
         portGiven = true;
         // Builds a setter and calls it at once, so the port goes through the same check as the
         // other counts.
         return count(&options->port, 1, 65535)(v);
       }},
      {"receivers", count(&options->receivers, 1, 4096)},
      {"receiver-ports",
       [&](const std::string& v) {
         // A repeated --receiver-ports replaces the earlier list instead of adding to it.
         options->receiverPorts.clear();
         // `<=` lets a trailing comma yield one more, empty item, which is refused. For
         // "1958,1959" the first comma is at 4, so the next item starts at 5; no comma follows, so
         // `comma` becomes 9, `start` becomes 10, and the loop ends.
         for (size_t start = 0; start <= v.size();) {
           size_t comma = std::min(v.find(',', start), v.size());
           uint64_t port = 0;
           if (!cli::ParseNumber(std::string_view(v).substr(start, comma - start), 65535, &port) ||
               port == 0) {
             return false;
           }
           // The limit of 65535 passed to ParseNumber makes this narrowing lossless.
           options->receiverPorts.push_back(static_cast<uint16_t>(port));
           start = comma + 1;
         }
         return true;
       }},
      {"senders", count(&options->senders, 1, 256)},
      {"threads", count(&options->threads, 1, 256)},
      {"size", count(&options->payloadSize, kMinPayload, protocol::kMaxPayloadLength)},
      {"window", count(&options->windowBytes, 1, uint64_t{1} << 34)},
      {"frames", count(&options->frames, 0, kAny)},
      {"slow-readers", count(&options->slowReaders, 0, 256)},
      {"slow-rate", count(&options->slowRate, 0, kAny)},
      {"duration", decimal(&options->durationSeconds)},
      {"warmup", decimal(&options->warmupSeconds)},
      {"rate", decimal(&options->rate)},
      {"drain", decimal(&options->drainSeconds)},
      {"connect-wait", decimal(&options->connectWaitSeconds)},
      {"timeout", decimal(&options->timeoutSeconds)},
      {"slow-hold", decimal(&options->slowHoldSeconds)},
      {"tls-ca", file(&options->tlsCa)},
      {"tls-cert", file(&options->tlsCertificate)},
      {"tls-key", file(&options->tlsKey)},
  };
  // Options without a value: being named sets the field to true, and no option sets one back to
  // false.
  std::map<std::string, bool*> flags = {
      {"json", &options->json}, {"quiet", &options->quiet}, {"progress", &options->progress},
      {"plan", &options->plan}, {"tls", &options->tls},     {"websocket", &options->websocket}};

  std::vector<std::string> args(argv, argv + argc);
  cli::ParsedArguments parsed;
  if (Status status = cli::ParseArguments(args, 1, kOptions, false, &parsed); !status) {
    return status;
  }
  // A later option overwrites an earlier one of the same name, so the last value given counts.
  for (const cli::GivenOption& given : parsed.options) {
    const std::string name = given.definition->name;
    // Help ends the work at once: the values after it are not looked at and the checks below do
    // not run, so --help succeeds beside options that do not fit together.
    if (name == "help") {
      *help = true;
      return Status();
    }
    if (auto flag = flags.find(name); flag != flags.end()) {
      *flag->second = true;
    } else if (name == "host") {
      if (Status status = ParseHostOption(given.value, &options->host); !status) return status;
    } else if (!valued.at(name)(given.value)) {
      return Status::Error("bad value for --" + name + ": " + given.value);
    }
  }
  if (!parsed.operands.empty()) {
    return Status::Error("unexpected argument '" + parsed.operands.front() + "'");
  }
  // Looked up after the loop because --target may come after the options it restricts.
  const TargetInfo& target = TargetOf(options->target);
  if (!portGiven) options->port = target.defaultPort;
  if (!target.severalSenders && options->senders != 1) {
    return Status::Error(std::string("--target ") + target.name +
                         " writes one stream: it takes --senders 1");
  }
  if (target.benchIsRelay && !options->receiverPorts.empty()) {
    return Status::Error(std::string("--target ") + target.name +
                         " is no relay: it takes no --receiver-ports");
  }
  // Zero stands for "not given" here, which holds because the setter refuses --threads 0.
  if (!target.benchIsRelay && options->threads != 0) {
    return Status::Error(std::string("--target ") + target.name +
                         " is a relay: only --target direct takes --threads");
  }
  // The default is filled in first and then capped, so both a given and a derived count obey the
  // limit: 8 threads with 3 receivers become 3. The result cannot be 0 through the cap, as
  // --receivers is at least 1.
  if (target.benchIsRelay) {
    if (options->threads == 0) options->threads = RelayFanOutThreads();
    options->threads = std::min(options->threads, options->receivers);
  }
  if (!target.slowReaders && options->slowReaders > 0) {
    return Status::Error(std::string("--target ") + target.name +
                         " has no relay to cut a slow reader off: it takes no --slow-readers");
  }
  // File options without --tls are refused, not ignored, so that nobody measures a plain
  // connection believing it was encrypted.
  if (!options->tls &&
      !(options->tlsCa.empty() && options->tlsCertificate.empty() && options->tlsKey.empty())) {
    return Status::Error("--tls-ca, --tls-cert and --tls-key go with --tls");
  }
  // The two differ exactly when one of the files was given without the other.
  if (options->tlsCertificate.empty() != options->tlsKey.empty()) {
    return Status::Error("--tls-cert and --tls-key go together");
  }
  if (options->tls && !target.tls) {
    return Status::Error(std::string("--target ") + target.name + " takes no --tls");
  }
  if (options->websocket) {
    if (!target.websocket) {
      return Status::Error(std::string("--target ") + target.name + " takes no --websocket");
    }
    // By now the port field holds the target's default, which belongs to its ordinary listener, so
    // the test has to use portGiven.
    if (!portGiven) {
      return Status::Error("--websocket needs --port: a WebSocket listener has no usual port");
    }
    if (options->tls || options->slowReaders > 0) {
      return Status::Error("--websocket takes neither --tls nor --slow-readers");
    }
  }
  // Without a time or a frame count the measured phase would have no end. An explicit --duration 0
  // without --frames gets 5 seconds too; with --frames alone the duration stays 0, which leaves
  // the phase bounded by the frame count.
  if (options->durationSeconds == 0 && options->frames == 0) options->durationSeconds = 5;
  return Status();
}

}  // namespace bench
