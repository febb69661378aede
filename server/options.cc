/*
 * Turns the command line and an optional configuration file into one ServerOptions, and renders
 * the help text and the list of settings in effect. ParseServerOptions drives the work: it parses
 * the arguments, reads the file, passes the file's options through Apply first and the command
 * line's after them, then checks which options need or exclude one another. Fields hold what was
 * given, with an empty string, a zero or a negative number standing for "not given", depending on
 * the field. The ...Of functions and SettingsOf put defaults in place of those marks only when a
 * value is asked for. On a reload, TakeLiveSettings copies the part of a freshly parsed
 * ServerOptions that may change without a restart.
 */
#include "server/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

#include "cli/options.h"
#include "cluster/node.h"
#include "platform/address.h"
#include "protocol/frame.h"
#include "relay/gateway.h"

using platform::Status;

namespace {
// Whole seconds, as the options take them.
std::string Seconds(uint64_t milliseconds) { return std::to_string(milliseconds / 1000); }
// In the largest unit of K, M or G that divides it.
std::string Bytes(uint64_t bytes) {
  for (const char* unit = "GMK"; *unit != 0; ++unit) {
    uint64_t scale = uint64_t{1} << (10 * (3 - (unit - "GMK")));
    if (bytes % scale == 0) return std::to_string(bytes / scale) + *unit;
  }
  return std::to_string(bytes);
}
}  // namespace

// Built from the constants the program runs with, so the two cannot part.
std::string ServerHelp() {
  // Defaults are spliced in between runs of adjacent literals, with the line breaks set by hand
  // around them, so a much longer number shifts the text after it. Seconds drops any fraction: a
  // constant of 1500 milliseconds would read as 1 here, so the constants shown through it should
  // be whole seconds.
  return std::string(
      "Usage: vantrel-server [OPTION]...\n"
      "Relays every frame a client sends to every connected client, the sender included.\n"
      "Without options it runs in the console: any visible character and Enter, or the\n"
      "end of standard input, stops it in order, as SIGTERM and SIGINT (Ctrl+C) do.\n"
      "\n"
      "  -p, --port=N              TCP port (default " +
      std::to_string(kDefaultPort) +
      "; 0: a free one, named in the\n"
      "                            log; 'none': no plain listener, TLS alone)\n"
      "  -b, --bind=ADDR           IPv4 or IPv6 address or host name to listen on\n"
      "                            (default 0.0.0.0; '::' for both families); an\n"
      "                            IPv6 address bare or in brackets, never a port\n"
      "      --allow=CIDR[,CIDR...]\n"
      "                            take connections only from these networks or\n"
      "                            addresses, IPv4 or IPv6 (such as 10.0.0.0/8,::1);\n"
      "                            any other is closed at once (default: anywhere)\n"
      "      --allow-file=FILE     the same from a file (entries separated by commas,\n"
      "                            spaces or lines; '#' comments), re-read on SIGHUP\n"
      "      --tls-port=N          also listen for TLS on this port, on the same\n"
      "                            addresses; needs --tls-cert and --tls-key\n"
      "      --tls-cert=FILE       the server's certificate (PEM; may hold its chain)\n"
      "      --tls-key=FILE        its private key (PEM, not encrypted)\n"
      "      --tls-client-ca=FILE  ask every TLS client for a certificate that chains\n"
      "                            to one of these CAs (PEM); refuse it otherwise\n"
      "      --tls-handshake-timeout=SEC\n"
      "                            drop a TLS connection whose handshake is not done\n"
      "                            by then (default " +
      Seconds(kHandshakeTimeoutMilliseconds) +
      "); SIGHUP re-reads the\n"
      "                            certificate, key and client CAs\n"
      "      --websocket=[HOST:]PORT\n"
      "                            also take clients over WebSocket on this port,\n"
      "                            each binary message one frame, on the --bind\n"
      "                            addresses unless a host is given; a chat page is\n"
      "                            at /chat\n"
      "      --websocket-tls       wss:// there, with --tls-cert and --tls-key\n"
      "      --websocket-origin=ORIGIN[,ORIGIN...]\n"
      "                            the pages a browser may connect from (such as\n"
      "                            https://example.net; default: the listener's own)\n"
      "      --websocket-ping=SEC  ping a WebSocket client quiet this long (default " +
      Seconds(kWebSocketPingMilliseconds) +
      ");\n"
      "                            one that answers none within the send deadline\n"
      "                            is removed\n"
      "      --service             no console: standard input is not read, nothing is\n"
      "                            printed but errors; SIGTERM or SIGINT stops it in order\n"
      "      --log                 one line per event on standard error, UTC timestamps;\n"
      "                            of a kind, the first in a second is written and the\n"
      "                            rest summed up in one line when the second is over\n"
      "      --log-level=LEVEL     error, warning, info (default) or debug, which adds\n"
      "                            each client's taken in and closed; turns the log on\n"
      "      --config=FILE         options from FILE, one a line, named without their\n"
      "                            dashes ('port 1958', 'service'); '#' begins a\n"
      "                            comment; the command line overrides it. SIGHUP\n"
      "                            reads it again: the log level, the allow list, the\n"
      "                            TLS files and the limits take effect, other changes\n"
      "                            are named as needing a restart\n"
      "      --accept-interval=MS  wait between taking connections in (console " +
      std::to_string(kConsoleAcceptIntervalMilliseconds) +
      ",\n"
      "                            service 0: every waiting one at once)\n"
      "      --max-clients=N       refuse connections beyond N clients (service " +
      std::to_string(kServiceMaxClients) +
      ";\n"
      "                            console: no limit)\n"
      "      --max-payload=N       refuse a header announcing more (default and most\n"
      "                            " +
      std::to_string(protocol::kMaxPayloadLength) +
      ")\n"
      "      --send-deadline=SEC   remove a client whose pending output takes nothing\n"
      "                            for this long (default " +
      Seconds(kSendDeadlineMilliseconds) +
      ")\n"
      "      --max-pending=BYTES   remove a client with more pending output (default " +
      Bytes(kClientPendingLimit) +
      ")\n"
      "      --max-pending-total=BYTES\n"
      "                            past this over all clients, remove the one with the\n"
      "                            most stalled (default " +
      Bytes(kTotalPendingLimit) +
      "); counts what each\n"
      "                            socket still holds unacknowledged\n"
      "      --half-closed-timeout=SEC\n"
      "                            let a client that ended its sending side go after\n"
      "                            this long with nothing pending (service " +
      Seconds(kServiceHalfClosedMilliseconds) +
      "; console\n"
      "                            and 0: never)\n"
      "      --max-receiving-total=BYTES\n"
      "                            past this over all clients' partial frames, cut the\n"
      "                            client with the largest (default " +
      Bytes(kReceivingTotalLimit) +
      ")\n"
      "      --send-buffer=BYTES   each client socket's send buffer (default " +
      Bytes(kSendBufferBytes) +
      ";\n"
      "                            'system': the system's own, which grows)\n"
      "      --cluster=URL[,URL...]\n"
      "                            a node of a cluster: frames go through a NATS\n"
      "                            JetStream stream on these servers, in one order\n"
      "                            for every client of every node\n"
      "      --cluster-name=NAME   the cluster's stream, subject vantrel.NAME\n"
      "                            (default " +
      ClusterSettings{}.name +
      ")\n"
      "      --cluster-storage=memory|file\n"
      "                            where a stream the node makes keeps its frames:\n"
      "                            memory (default) is lost when every NATS server\n"
      "                            restarts at once, file outlives that\n"
      "      --cluster-tls-ca=FILE TLS to the NATS servers, each one's certificate\n"
      "                            checked against these CAs (PEM) and the host of\n"
      "                            its URL\n"
      "      --cluster-tls-cert=FILE\n"
      "                            the node's own certificate, for NATS servers that\n"
      "                            ask for one (PEM; may hold its chain); needs\n"
      "                            --cluster-tls-key and --cluster-tls-ca\n"
      "      --cluster-tls-key=FILE\n"
      "                            its private key (PEM, not encrypted)\n"
      "      --cluster-creds=FILE  the node's NATS credentials: a NATS user's\n"
      "                            credentials file (JWT and nkey seed), or a user\n"
      "                            on its first line and the password on its second\n"
      "      --monitor=[HOST:]PORT serve HTTP on this port for monitoring: /metrics\n"
      "                            (Prometheus), /healthz, /clients, /stats, and a\n"
      "                            page at /; on " +
      std::string(kDefaultMonitorHost) +
      " unless a host is given (IPv6\n"
      "                            in brackets: [::1]:9100); HTTPS with the TLS\n"
      "                            certificate when --tls-port is given. It asks\n"
      "                            for no password: keep it off untrusted networks\n"
      "  -h, --help                show this help\n"
      "  -V, --version             show the version\n"
      "\n"
      "Numbers are decimal or 0x and hex digits; BYTES may end in K, M or G.\n"
      "Exit status: 0 after an orderly stop (in the console also when it could not\n"
      "listen); 1 when a service cannot listen; 2 on a usage error.\n");
}

namespace {

// Each entry is a long name, a short letter or 0 for none, and whether a value must follow. The
// command line parser and ReadConfigFile both work from this table. A new entry also needs a
// branch in Apply, which accepts a name it has no branch for and does nothing. Parsed file options
// point into the table, so it must stay unchanged while they are in use.
const std::vector<cli::OptionDefinition> kOptions = {
    {"port", 'p', true},
    {"bind", 'b', true},
    {"allow", 0, true},
    {"allow-file", 0, true},
    {"tls-port", 0, true},
    {"tls-cert", 0, true},
    {"tls-key", 0, true},
    {"tls-client-ca", 0, true},
    {"tls-handshake-timeout", 0, true},
    {"service", 0, false},
    {"log", 0, false},
    {"log-level", 0, true},
    {"config", 0, true},
    {"accept-interval", 0, true},
    {"max-clients", 0, true},
    {"max-payload", 0, true},
    {"send-deadline", 0, true},
    {"max-pending", 0, true},
    {"max-pending-total", 0, true},
    {"half-closed-timeout", 0, true},
    {"max-receiving-total", 0, true},
    {"send-buffer", 0, true},
    {"cluster", 0, true},
    {"cluster-name", 0, true},
    {"cluster-storage", 0, true},
    {"cluster-tls-ca", 0, true},
    {"cluster-tls-cert", 0, true},
    {"cluster-tls-key", 0, true},
    {"cluster-creds", 0, true},
    {"monitor", 0, true},
    {"websocket", 0, true},
    {"websocket-tls", 0, false},
    {"websocket-origin", 0, true},
    {"websocket-ping", 0, true},
    {"help", 'h', false},
    {"version", 'V', false},
};

// One day, 86,400,000 milliseconds. It fits in 32 bits, so the casts to uint32_t in Apply lose
// nothing.
constexpr uint64_t kMostMilliseconds = 24ull * 3600 * 1000;
// Also below the 32-bit limit, because MaxClientsOf narrows the count to uint32_t.
constexpr uint64_t kMostClients = 1000000000;

// The order must match the values of LogLevel: Apply turns a position here into a level, and
// LogLevelName turns a level back into a position.
constexpr const char* kLevelNames[] = {"error", "warning", "info", "debug"};

// Checks one option and writes it to its field. It serves both sources; dashes is "--" for the
// command line and empty for the file, so that messages spell the option as the user wrote it.
// Given twice, an option usually keeps its later value, while the text of allow grows. A failure
// can leave options partly changed, so the caller should not run with them then.
Status Apply(const cli::GivenOption& given, ServerOptions* options, const char* dashes) {
  const std::string name = given.definition->name;
  const std::string& value = given.value;
  // With dashes "--", a port of 70000 gives "invalid value '70000' for --port: 0 to 65535, or
  // 'none'"; from the file the same message says "port" without dashes.
  auto Wrong = [dashes](const std::string& option, const std::string& text,
                        const std::string& expected) {
    return Status::Error("invalid value '" + text + "' for " + dashes + option + ": " + expected);
  };
  uint64_t number = 0;
  if (name == "port") {
    // Assigned on every pass, not just set for 'none', so that in "--port none --port 80" the
    // second option brings the plain listener back.
    options->noPlainPort = value == "none";
    if (options->noPlainPort) return {};
    if (!cli::ParseNumber(value, 65535, &number)) {
      return Wrong(name, value, "0 to 65535, or 'none'");
    }
    options->port = static_cast<int32_t>(number);
  } else if (name == "tls-port") {
    // Port 0 counts as given. Only a negative tlsPort means that there is no TLS listener, which
    // is what the later checks test for.
    if (!cli::ParseNumber(value, 65535, &number)) return Wrong(name, value, "0 to 65535");
    options->tlsPort = static_cast<int32_t>(number);
  } else if (name == "tls-cert" || name == "tls-key" || name == "tls-client-ca" ||
             name == "allow-file" || name.rfind("cluster-tls-", 0) == 0 ||
             name == "cluster-creds") {
    // An empty path has to be refused, since an empty field is how the later checks recognise an
    // option that was not given. The last arm of the choice below takes whatever is left, so a
    // further "cluster-tls-" option without an arm of its own would land in clusterCredentials.
    if (value.empty()) return Wrong(name, value, "a file");
    (name == "tls-cert"           ? options->tlsCertificate
     : name == "tls-key"          ? options->tlsKey
     : name == "tls-client-ca"    ? options->tlsClientCa
     : name == "allow-file"       ? options->allowFile
     : name == "cluster-tls-ca"   ? options->clusterTlsCa
     : name == "cluster-tls-cert" ? options->clusterTlsCertificate
     : name == "cluster-tls-key"  ? options->clusterTlsKey
                                  : options->clusterCredentials) = value;
  } else if (name == "tls-handshake-timeout") {
    // Zero is refused because a zero in this field stands for the default, as SettingsOf shows it;
    // accepting it would quietly give the user the default timeout.
    if (!cli::ParseMilliseconds(value, kMostMilliseconds, &number) || number == 0) {
      return Wrong(name, value, "seconds, more than 0 (such as 10 or 0.5)");
    }
    options->tlsHandshakeTimeout = static_cast<uint32_t>(number);
  } else if (name == "bind") {
    platform::Status failure;
    // ParseHost receives the bind field itself to fill in. An address that carries a port is told
    // apart from a malformed one so that the message can point to the option that takes the port.
    switch (platform::ParseHost(value, &options->bind, &failure)) {
      case platform::HostCheck::kHost:
        break;
      case platform::HostCheck::kWithPort:
        return Wrong(name, value, "it " + failure.text() + "; give the port with --port");
      case platform::HostCheck::kMalformed:
        return Wrong(name, value, "it " + failure.text());
    }
  } else if (name == "allow") {
    if (platform::Status parsed = options->allow.Parse(value); !parsed) {
      return Wrong(name, value, parsed.text());
    }
    options->allowText += (options->allowText.empty() ? "" : ",") + value;
  } else if (name == "service") {
    options->service = true;
  } else if (name == "log") {
    options->log = true;
  } else if (name == "log-level") {
    // The position found is the level: "warning" is at 1 and becomes the LogLevel with value 1. An
    // unknown word ends at std::end and is refused before the cast.
    const auto* found = std::find(std::begin(kLevelNames), std::end(kLevelNames), value);
    if (found == std::end(kLevelNames)) return Wrong(name, value, "error, warning, info or debug");
    // Naming a level is enough to turn the log on, without a separate log option.
    options->log = true;
    options->logLevel = static_cast<LogLevel>(found - std::begin(kLevelNames));
  } else if (name == "accept-interval") {
    // Zero is a real choice here, so "not given" is a negative value, which AcceptIntervalOf
    // replaces by the default of the mode.
    if (!cli::ParseNumber(value, 60000, &number)) {
      return Wrong(name, value, "milliseconds, 0 to 60000");
    }
    options->acceptInterval = static_cast<int64_t>(number);
  } else if (name == "max-clients") {
    // Zero is refused because MaxClientsOf uses it for "no limit". That state is reached only by
    // leaving the option out in console mode.
    if (!cli::ParseNumber(value, kMostClients, &number) || number == 0) {
      return Wrong(name, value, "a count from 1");
    }
    options->maxClients = static_cast<int64_t>(number);
  } else if (name == "max-payload") {
    // The upper bound is the largest payload the protocol allows, so this option can only tighten
    // the limit. Zero is kept for "not given".
    if (!cli::ParseBytes(value, protocol::kMaxPayloadLength, &number) || number == 0) {
      return Wrong(name, value, "1 to 16777215 bytes");
    }
    options->maxPayload = static_cast<uint32_t>(number);
  } else if (name == "send-deadline") {
    if (!cli::ParseMilliseconds(value, kMostMilliseconds, &number) || number == 0) {
      return Wrong(name, value, "seconds, more than 0 (such as 10 or 0.5)");
    }
    options->sendDeadlineMilliseconds = static_cast<uint32_t>(number);
  } else if (name == "max-pending" || name == "max-pending-total") {
    // Both limits share one range, from 1 to 2 to the power of 50 bytes. Zero is refused because
    // SettingsOf reads it as "use the default".
    if (!cli::ParseBytes(value, uint64_t{1} << 50, &number) || number == 0) {
      return Wrong(name, value, "a byte count from 1, such as 64M");
    }
    (name == "max-pending" ? options->maxPending : options->maxPendingTotal) =
        static_cast<size_t>(number);
  } else if (name == "half-closed-timeout") {
    // Unlike the other timeouts this one accepts zero, meaning never. HalfClosedTimeoutOf
    // therefore recognises a missing option by a negative value.
    if (!cli::ParseMilliseconds(value, kMostMilliseconds, &number)) {
      return Wrong(name, value, "seconds, 0 for never (such as 30 or 0.5)");
    }
    options->halfClosedTimeout = static_cast<int64_t>(number);
  } else if (name == "max-receiving-total") {
    if (!cli::ParseBytes(value, uint64_t{1} << 50, &number) || number == 0) {
      return Wrong(name, value, "a byte count from 1, such as 1G");
    }
    options->maxReceivingTotal = static_cast<size_t>(number);
  } else if (name == "send-buffer") {
    // The field has three states: -1 leaves the buffer to the system, 0 means not given and so the
    // default, and anything from 4096 up is a size. The lower bound keeps a given size apart from
    // the other two.
    if (value == "system") {
      options->sendBuffer = -1;
    } else if (!cli::ParseBytes(value, 1 << 30, &number) || number < 4096) {
      return Wrong(name, value, "4K to 1G bytes, or 'system'");
    } else {
      options->sendBuffer = static_cast<int64_t>(number);
    }
  } else if (name == "cluster") {
    // A repeated option replaces the earlier list instead of adding to it.
    options->cluster.clear();
    // Cuts the value at its commas. For "a,b" the first pass takes "a" and moves start to 2; the
    // second finds no comma, takes the rest, "b", and ends. After a trailing comma start equals
    // the length, which substr still accepts, and the empty piece is refused.
    for (size_t start = 0;;) {
      size_t comma = value.find(',', start);
      std::string url = value.substr(start, comma == std::string::npos ? comma : comma - start);
      if (url.empty()) return Wrong(name, value, "NATS server URLs, separated by commas");
      options->cluster.push_back(url);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (name == "cluster-name") {
    // A stream's name: no dots, spaces or wildcards.
    bool plain = !value.empty() && value.size() <= 64;
    // The ranges are compared directly instead of through the locale-dependent character
    // functions, so a byte outside ASCII fails whatever the locale or the sign of char.
    for (char c : value) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    // An empty name is refused too: an empty clusterName means that none was given, and the
    // default name would be shown in its place.
    if (!plain) return Wrong(name, value, "letters, digits, '-' and '_', at most 64");
    options->clusterName = value;
  } else if (name == "websocket-tls") {
    options->websocketTls = true;
  } else if (name == "websocket-origin") {
    // As with cluster, a later list replaces an earlier one, and the same cutting at commas
    // follows.
    options->websocketOrigins.clear();
    for (size_t start = 0;;) {
      size_t comma = value.find(',', start);
      std::string origin = value.substr(start, comma == std::string::npos ? comma : comma - start);
      const bool web = origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0;
      if (!web || origin.find('/', origin.find("//") + 2) != std::string::npos) {
        return Wrong(name, value, "origins such as https://example.net, separated by commas");
      }
      options->websocketOrigins.push_back(origin);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (name == "websocket-ping") {
    // Zero would read as "not given" later, both in the check that this option needs --websocket
    // and in SettingsOf, so it is refused.
    if (!cli::ParseMilliseconds(value, kMostMilliseconds, &number) || number == 0) {
      return Wrong(name, value, "seconds, more than 0 (such as 30 or 0.5)");
    }
    options->websocketPing = static_cast<uint32_t>(number);
  } else if (name == "monitor" || name == "websocket") {
    // "PORT", "HOST:PORT" or "[IPV6]:PORT".
    const size_t colon = value.rfind(':');
    // The split is at the last colon, because an IPv6 host has colons of its own: "[::1]:9100"
    // gives the host "[::1]" and the port "9100". Without a colon the whole value is the port.
    std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
    std::string host = colon == std::string::npos ? "" : value.substr(0, colon);
    // The brackets only mark where the host ends and are not stored. A colon in a host without
    // them is ambiguous: "::1" would split into the host ":" and the port "1", so it is refused
    // with a hint.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      return Wrong(name, value, "an IPv6 host goes in brackets, such as [::1]:9100");
    }
    // Catches ":9100" and also "[]:9100", whose host is empty once its brackets are gone. Left
    // alone, either would pass for a port without a host.
    if (colon != std::string::npos && host.empty()) {
      return Wrong(name, value, "a host before the colon, or the port alone");
    }
    // The WebSocket listener, like the relay's, may take a free port, named in the log.
    const uint64_t lowest = name == "websocket" ? 0 : 1;
    // The monitor must have a port from 1, as SettingsOf takes a monitorPort of 0 for no monitor
    // at all, whereas a websocketPort of 0 is a listener on a free port.
    if (!cli::ParseNumber(port, 65535, &number) || number < lowest) {
      return Wrong(name, value,
                   name == "websocket" ? "[HOST:]PORT, a port from 0 to 65535"
                                       : "[HOST:]PORT, a port from 1 to 65535");
    }
    (name == "monitor" ? options->monitorPort : options->websocketPort) =
        static_cast<int32_t>(number);
    // A port alone leaves the host field as it was. For the WebSocket listener an empty host means
    // the --bind addresses, which the check for clashing ports relies on.
    if (!host.empty()) (name == "monitor" ? options->monitorHost : options->websocketHost) = host;
  } else if (name == "cluster-storage") {
    if (value != "memory" && value != "file") return Wrong(name, value, "memory or file");
    options->clusterStorage = value;
  }
  // An empty Status means success. A name that matched no branch ends here too; help, version and
  // config never do, as the callers filter them out beforehand.
  return {};
}

// An option of the configuration file, and where it was.
struct FileOption {
  // Its definition points into kOptions, so it stays valid after ReadConfigFile has returned.
  cli::GivenOption given;
  // The path and line number, such as "server.conf:3", kept so that a value refused later by Apply
  // can still be traced to its line.
  std::string where;
};

// Text of nothing but blanks gives an empty string. The carriage return is among the blanks, so
// files with Windows line ends read the same.
std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// One option a line, named as on the command line without its dashes and in
// full, its value after a blank; '#' at the start of a line or after a blank
// begins a comment.
Status ReadConfigFile(const std::string& path, std::vector<FileOption>* read) {
  // Only the form of each line is checked here: a known name, and a value present or absent as the
  // table says. Whether the value is valid is left to Apply, so that an option overridden on the
  // command line is never judged.
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    return Status::Error(path + ": cannot read it: " + std::strerror(errno));
  }
  // Starting with one empty line means lines.back() always exists, even before the first
  // character. An empty file, or the end after a last newline, just leaves an empty line that is
  // skipped below.
  std::vector<std::string> lines(1);
  // The character is held in an int because EOF lies outside the range of a byte; in a char, the
  // byte 0xFF could pass for the end of the file.
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += static_cast<char>(c);
    }
  }
  // The error flag and errno are both taken before fclose, which may change errno and after which
  // the stream may no longer be used.
  const bool failed = std::ferror(file) != 0;
  const int code = errno;
  std::fclose(file);
  if (failed) {
    return Status::Error(path + ": cannot read it: " + std::strerror(code));
  }
  // Counted from 1, and with blank and comment lines included, so that the number matches what an
  // editor shows.
  for (size_t number = 1; number <= lines.size(); ++number) {
    std::string line = lines[number - 1];
    // Looks for the first '#' that begins a comment and passes over those inside a word. "port
    // 1958 # main" is cut to "port 1958 ", while a path such as "/etc/a#b" stays whole.
    for (size_t hash = line.find('#'); hash != std::string::npos; hash = line.find('#', hash + 1)) {
      if (hash == 0 || line[hash - 1] == ' ' || line[hash - 1] == '\t') {
        line.resize(hash);
        break;
      }
    }
    line = Trimmed(line);
    if (line.empty()) continue;
    const std::string where = path + ":" + std::to_string(number);
    // The name ends at the first blank, and everything after it is the value, trimmed only at its
    // ends, so a file path may contain spaces. A line of one word has no blank, and substr then
    // takes all of it as the name.
    const size_t blank = line.find_first_of(" \t");
    const std::string name = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : Trimmed(line.substr(blank));
    const cli::OptionDefinition* definition = nullptr;
    for (const auto& known : kOptions) {
      if (name == known.name) definition = &known;
    }
    // These three exist in the table but make sense only on the command line. Refusing config also
    // means that one file cannot pull in another.
    if (definition == nullptr || name == "help" || name == "version" || name == "config") {
      return Status::Error(where + ": unknown option '" + name + "'");
    }
    // This catches a missing value for every option that takes one, so Apply gets no empty value
    // from a file.
    if (definition->takesValue && value.empty()) {
      return Status::Error(where + ": option '" + name + "' needs a value");
    }
    if (!definition->takesValue && !value.empty()) {
      return Status::Error(where + ": option '" + name + "' takes no value");
    }
    read->push_back({{definition, value}, where});
  }
  return {};
}

}  // namespace

// The result tells the caller what to do next: run, show the help or the version, or report
// failure. kBadConfig covers a file that cannot be read or has a bad line; kWrong covers the
// command line and combinations that do not fit, even when part of such a combination came from
// the file.
Parsed ParseServerOptions(const std::vector<std::string>& args, ServerOptions* options,
                          Status* failure) {
  // Stores the message and yields kWrong, so that each check below can fail in a single return
  // statement.
  auto wrong = [failure](const std::string& text) {
    *failure = Status::Error(text);
    return Parsed::kWrong;
  };
  cli::ParsedArguments parsed;
  if (Status arguments = cli::ParseArguments(args, 1, kOptions, false, &parsed); !arguments) {
    *failure = arguments;
    return Parsed::kWrong;
  }
  if (!parsed.operands.empty()) {
    return wrong("unexpected argument '" + parsed.operands.front() + "'");
  }
  bool help = false;
  bool version = false;
  std::set<std::string> onCommandLine;
  // The first pass applies nothing. It only learns whether help or version was asked for, which
  // file to read and which names the command line uses, all of which must be known before the
  // file's options are applied. Of several --config options the last one counts.
  for (const auto& given : parsed.options) {
    std::string name = given.definition->name;
    help = help || name == "help";
    version = version || name == "version";
    if (name == "config") {
      // An empty path would look the same as no --config at all, and the file would be skipped
      // without a word.
      if (given.value.empty()) {
        return wrong("invalid value '' for --config: a file");
      }
      options->config = given.value;
    }
    onCommandLine.insert(name);
  }
  // Help and version do not touch the file, so they still work when it is missing or broken.
  if (!help && !version && !options->config.empty()) {
    std::vector<FileOption> fromFile;
    if (Status read = ReadConfigFile(options->config, &fromFile); !read) {
      *failure = read;
      return Parsed::kBadConfig;
    }
    for (const FileOption& each : fromFile) {
      // An overridden option is left out altogether, not applied and then overwritten, because the
      // text of allow would otherwise collect both lists. The match is by name alone: --allow does
      // not displace the file's allow-file, and the two then meet the exclusion check at the end.
      // An option without a value, such as service, can be added on the command line but not
      // turned off there.
      if (onCommandLine.count(each.given.definition->name) != 0) continue;
      if (Status applied = Apply(each.given, options, ""); !applied) {
        *failure = applied.Within(each.where);
        return Parsed::kBadConfig;
      }
    }
  }
  // The command line comes after the file and reports its errors with dashes and as kWrong.
  for (const auto& given : parsed.options) {
    std::string name = given.definition->name;
    if (name == "help" || name == "version" || name == "config") continue;
    if (Status applied = Apply(given, options, "--"); !applied) {
      *failure = applied;
      return Parsed::kWrong;
    }
  }
  // Help comes after the values have been applied, so a malformed value beside --help is still
  // reported, but before the checks on combinations, which do not matter to someone asking for
  // help.
  if (help) return Parsed::kHelp;
  // Picks the first cluster option that was given, to name it in the message. It relies on an
  // empty field meaning "not given", which is why Apply refuses empty values for these options.
  const char* needsCluster = !options->clusterName.empty()             ? "--cluster-name"
                             : !options->clusterStorage.empty()        ? "--cluster-storage"
                             : !options->clusterTlsCa.empty()          ? "--cluster-tls-ca"
                             : !options->clusterTlsCertificate.empty() ? "--cluster-tls-cert"
                             : !options->clusterTlsKey.empty()         ? "--cluster-tls-key"
                             : !options->clusterCredentials.empty()    ? "--cluster-creds"
                                                                       : nullptr;
  if (options->cluster.empty() && needsCluster != nullptr && !version) {
    return wrong(std::string(needsCluster) + " needs --cluster");
  }
  if (version) return Parsed::kVersion;
  // A certificate and its key come together or not at all. As exactly one of them is missing here,
  // the empty one tells which message fits.
  if (options->clusterTlsCertificate.empty() != options->clusterTlsKey.empty()) {
    return wrong(options->clusterTlsKey.empty() ? "--cluster-tls-cert needs --cluster-tls-key"
                                                : "--cluster-tls-key needs --cluster-tls-cert");
  }
  // A certificate is shown only inside TLS.
  if (!options->clusterTlsCertificate.empty() && options->clusterTlsCa.empty()) {
    return wrong("--cluster-tls-cert needs --cluster-tls-ca");
  }
  // Zero counts as given and stands for a free port; only a negative value means that there is no
  // WebSocket listener.
  const bool websocket = options->websocketPort >= 0;
  const char* needsWebSocket = options->websocketTls                ? "--websocket-tls"
                               : !options->websocketOrigins.empty() ? "--websocket-origin"
                               : options->websocketPing != 0        ? "--websocket-ping"
                                                                    : nullptr;
  if (!websocket && needsWebSocket != nullptr) {
    return wrong(std::string(needsWebSocket) + " needs --websocket");
  }
  // Tested before the general TLS check below, so that the message names the option the user gave
  // and not --tls-port.
  if (options->websocketTls && (options->tlsCertificate.empty() || options->tlsKey.empty())) {
    return wrong("--websocket-tls needs --tls-cert and --tls-key");
  }
  // Looks for a clash only when the WebSocket listener shares the --bind addresses, that is, when
  // it has no host of its own. With --port 1958 and --websocket 1958 the result is "--websocket
  // and --port are both 1958". Zeros are passed over because each listener then gets its own free
  // port, and the -1 for a missing plain port cannot equal a given one.
  for (int32_t other : {options->noPlainPort ? -1 : options->port, options->tlsPort}) {
    if (websocket && options->websocketHost.empty() && other != 0 &&
        other == options->websocketPort) {
      return wrong("--websocket and " +
                   std::string(other == options->tlsPort ? "--tls-port" : "--port") + " are both " +
                   std::to_string(other));
    }
  }
  // TLS material for wss:// alone needs no TLS listener of its own.
  const bool tls = options->tlsPort >= 0 || options->websocketTls;
  // Options that mean nothing without TLS. '--port none' is among them because it would otherwise
  // leave no relay listener but a plain WebSocket one; with --websocket-tls it is accepted even
  // without --tls-port.
  const char* needsTls = !options->tlsCertificate.empty() ? "--tls-cert"
                         : !options->tlsKey.empty()       ? "--tls-key"
                         : !options->tlsClientCa.empty()  ? "--tls-client-ca"
                         : options->tlsHandshakeTimeout   ? "--tls-handshake-timeout"
                         : options->noPlainPort           ? "--port none"
                                                          : nullptr;
  if (!tls && needsTls != nullptr) {
    return wrong(std::string(needsTls) + " needs --tls-port");
  }
  // A --websocket-tls lacking its files has already returned above, so only --tls-port can bring
  // us here and the message fits.
  if (tls && (options->tlsCertificate.empty() || options->tlsKey.empty())) {
    return wrong("--tls-port needs --tls-cert and --tls-key");
  }
  // Two zeros do not clash, as each asks for a free port. A tlsPort that was not given is negative
  // and so never equals a valid port.
  if (tls && !options->noPlainPort && options->port != 0 && options->port == options->tlsPort) {
    return wrong("--tls-port and --port are both " + std::to_string(options->port));
  }
  if (!options->allow.Empty() && !options->allowFile.empty()) {
    return wrong("--allow and --allow-file exclude each other");
  }
  return Parsed::kRun;
}

// A given interval wins, zero included, so a console can be told not to wait. Only a negative
// value falls back to the default of the mode.
int64_t AcceptIntervalOf(const ServerOptions& options) {
  return options.acceptInterval >= 0 ? options.acceptInterval
         : options.service           ? 0
                                     : kConsoleAcceptIntervalMilliseconds;
}

// A result of zero means no limit, which is the console's default. Callers must test for it before
// comparing a count with it.
uint32_t MaxClientsOf(const ServerOptions& options) {
  return static_cast<uint32_t>(options.maxClients >= 0 ? options.maxClients
                               : options.service       ? kServiceMaxClients
                                                       : 0);
}

// Zero in the result means never, whether it was given or is the console's default.
uint32_t HalfClosedTimeoutOf(const ServerOptions& options) {
  return static_cast<uint32_t>(options.halfClosedTimeout >= 0 ? options.halfClosedTimeout
                               : options.service              ? kServiceHalfClosedMilliseconds
                                                              : 0);
}

// There is no range check, so the level must be one of the four that kLevelNames covers.
const char* LogLevelName(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

namespace {
// Seconds as the options take them, with the decimals there are.
std::string Duration(uint64_t milliseconds) {
  // Works in integers to avoid rounding: 10500 gives "10", then the remainder 500 gives ".5", and
  // the result is "10.5".
  std::string text = std::to_string(milliseconds / 1000);
  if (milliseconds % 1000 != 0) {
    // Adding 1000 and dropping the first digit keeps leading zeros: 50 becomes 1050, then "050",
    // and without its trailing zero "05", so 50 milliseconds read as "0.05". The remainder is not
    // zero here, so a digit other than '0' is always found.
    std::string thousandths = std::to_string(1000 + milliseconds % 1000).substr(1);
    text += "." + thousandths.substr(0, thousandths.find_last_not_of('0') + 1);
  }
  return text;
}
std::string OrNone(const std::string& text) { return text.empty() ? "(none)" : text; }
std::string Joined(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}
}  // namespace

// Lists the settings as they take effect, with defaults filled in, under the names the options
// have. The last member of each entry says whether the setting can change while the server runs,
// and must agree with what TakeLiveSettings copies: an entry marked true but not copied would be
// announced as changed without being so.
std::vector<Setting> SettingsOf(const ServerOptions& options) {
  std::string cluster;
  for (const auto& url : options.cluster) cluster += (cluster.empty() ? "" : ",") + url;
  // The test for "not given" follows each field's own mark. For example, a monitorPort of 0 shows
  // as "(none)" but a websocketPort of 0 shows as 0, and a sendBuffer of -1 is "system" while 0
  // becomes the default size. Files appear by path only, never by content.
  return {
      {"port", options.noPlainPort ? "none" : std::to_string(options.port), false},
      {"bind", options.bind.empty() ? "0.0.0.0" : options.bind, false},
      {"allow", OrNone(options.allowText), true},
      {"allow-file", OrNone(options.allowFile), true},
      {"tls-port", options.tlsPort < 0 ? "(none)" : std::to_string(options.tlsPort), false},
      {"tls-cert", OrNone(options.tlsCertificate), true},
      {"tls-key", OrNone(options.tlsKey), true},
      {"tls-client-ca", OrNone(options.tlsClientCa), true},
      {"tls-handshake-timeout",
       Duration(options.tlsHandshakeTimeout != 0 ? options.tlsHandshakeTimeout
                                                 : kHandshakeTimeoutMilliseconds),
       false},
      {"service", options.service ? "on" : "off", false},
      // Only a log that is on can change its level.
      {"log-level", options.log ? LogLevelName(options.logLevel) : "off", options.log},
      {"accept-interval", std::to_string(AcceptIntervalOf(options)), false},
      {"max-clients",
       MaxClientsOf(options) == 0 ? "no limit" : std::to_string(MaxClientsOf(options)), true},
      {"max-payload",
       std::to_string(options.maxPayload != 0 ? options.maxPayload : protocol::kMaxPayloadLength),
       false},
      {"send-deadline",
       Duration(options.sendDeadlineMilliseconds != 0 ? options.sendDeadlineMilliseconds
                                                      : kSendDeadlineMilliseconds),
       true},
      {"max-pending", Bytes(options.maxPending != 0 ? options.maxPending : kClientPendingLimit),
       true},
      {"max-pending-total",
       Bytes(options.maxPendingTotal != 0 ? options.maxPendingTotal : kTotalPendingLimit), true},
      {"half-closed-timeout", Duration(HalfClosedTimeoutOf(options)), true},
      {"max-receiving-total",
       Bytes(options.maxReceivingTotal != 0 ? options.maxReceivingTotal : kReceivingTotalLimit),
       true},
      {"send-buffer",
       options.sendBuffer < 0
           ? "system"
           : Bytes(static_cast<uint64_t>(options.sendBuffer != 0 ? options.sendBuffer
                                                                 : kSendBufferBytes)),
       false},
      {"monitor",
       options.monitorPort <= 0
           ? "(none)"
           : platform::HostAndPort(options.monitorHost, static_cast<uint16_t>(options.monitorPort)),
       false},
      {"websocket",
       options.websocketPort < 0 ? "(none)"
       : options.websocketHost.empty()
           ? std::to_string(options.websocketPort)
           : platform::HostAndPort(options.websocketHost,
                                   static_cast<uint16_t>(options.websocketPort)),
       false},
      {"websocket-tls", options.websocketTls ? "on" : "off", false},
      {"websocket-origin", OrNone(Joined(options.websocketOrigins)), false},
      {"websocket-ping",
       Duration(options.websocketPing != 0 ? options.websocketPing : kWebSocketPingMilliseconds),
       false},
      {"cluster", OrNone(cluster), false},
      {"cluster-name", options.clusterName.empty() ? ClusterSettings{}.name : options.clusterName,
       false},
      {"cluster-storage", options.clusterStorage.empty() ? "memory" : options.clusterStorage,
       false},
      {"cluster-tls-ca", OrNone(options.clusterTlsCa), false},
      {"cluster-tls-cert", OrNone(options.clusterTlsCertificate), false},
      {"cluster-tls-key", OrNone(options.clusterTlsKey), false},
      {"cluster-creds", OrNone(options.clusterCredentials), false},
  };
}

// Whatever is not copied keeps the value the server started with, so the target goes on describing
// the running process. Fields are copied raw, marks for "not given" included: removing max-clients
// from the file restores the default, which MaxClientsOf then picks by the target's own service
// mode, not by that of the new options.
void TakeLiveSettings(const ServerOptions& from, ServerOptions* to) {
  // The parsed list and its text go together, or SettingsOf would show networks other than those
  // in the list.
  to->allow = from.allow;
  to->allowText = from.allowText;
  to->allowFile = from.allowFile;
  // Certificate and key move as a pair, so that neither is left pointing to the file of an earlier
  // configuration.
  to->tlsCertificate = from.tlsCertificate;
  to->tlsKey = from.tlsKey;
  to->tlsClientCa = from.tlsClientCa;
  // A reload changes the level of a log that is already on, but does not turn the log on or off.
  // This is the same condition that SettingsOf gives for the log-level entry.
  if (to->log) to->logLevel = from.logLevel;
  to->maxClients = from.maxClients;
  to->sendDeadlineMilliseconds = from.sendDeadlineMilliseconds;
  to->maxPending = from.maxPending;
  to->maxPendingTotal = from.maxPendingTotal;
  to->halfClosedTimeout = from.halfClosedTimeout;
  to->maxReceivingTotal = from.maxReceivingTotal;
}
