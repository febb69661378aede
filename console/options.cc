/*
 * Turns the server's command line into a filled ServerOptions and a verdict: run, show the help,
 * show the version, or wrong with a message. ParseServerOptions has the shared cli parser split
 * the arguments by the kOptions table, passes the given options except help and version to Apply
 * one at a time, and checks combinations only once all are in. Those later checks read an empty
 * string, a negative TLS port or a zero handshake timeout as "not given", so Apply refuses such
 * values from the user. ServerHelp stands apart and builds the usage text from the program's own
 * constants.
 */
#include "console/options.h"

#include "cluster/node.h"
#include "platform/address.h"
#include "relay/frame.h"
#include "relay/gateway.h"
#include "tools/common/options.h"

namespace {
// Whole seconds, as the options take them.
std::string Seconds(uint64_t milliseconds) { return std::to_string(milliseconds / 1000); }
// In the largest unit of K, M or G that divides it.
std::string Bytes(uint64_t bytes) {
  // Tries G, then M, then K, so the first unit that divides evenly is the largest. 67108864 gives
  // "64M"; 1572864 is no whole number of M and gives "1536K"; 1500 fits none of them and is
  // printed as plain bytes. Nothing is ever rounded.
  for (const char* unit = "GMK"; *unit != 0; ++unit) {
    // The unit's place in the string sets the shift: G at 0 gives 30 bits, M at 1 gives 20, K at 2
    // gives 10. Reordering the letters would break both this and the largest-first search.
    uint64_t scale = uint64_t{1} << (10 * (3 - (unit - "GMK")));
    if (bytes % scale == 0) return std::to_string(bytes / scale) + *unit;
  }
  return std::to_string(bytes);
}
}  // namespace

// Built from the constants the program runs with, so the two cannot part.
std::string ServerHelp() {
  // The first literal is wrapped in a std::string because two plain literals cannot be joined with
  // +. Each value is spliced between literals, so the text around it must leave room on the line
  // for a number that may grow.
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
      "      --service             no console: standard input is not read, nothing is\n"
      "                            printed but errors; SIGTERM or SIGINT stops it in order\n"
      "      --log                 one line per event on standard error, UTC timestamps\n"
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
      std::to_string(relay::kMaxPayloadLength) +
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

// Each entry holds the long name, the short letter or 0 for none, and whether a value follows. A
// name here needs a branch in Apply, or in the loop of ParseServerOptions as help and version
// have: Apply ends in success for a name it does not know, so a forgotten one would be accepted
// and do nothing.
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
    {"help", 'h', false},
    {"version", 'V', false},
};

// One day, 86400000 ms. It fits in 32 bits, which is what lets Apply narrow the handshake timeout
// and the send deadline to uint32_t without losing anything.
constexpr uint64_t kMostMilliseconds = 24ull * 3600 * 1000;
constexpr uint64_t kMostClients = 1000000000;

// Returns false in every case, so that a branch of Apply can set the message and fail in one
// statement. --port=70000 gives "invalid value '70000' for --port: 0 to 65535, or 'none'".
bool Wrong(const std::string& name, const std::string& value, const std::string& expected,
           std::string* error) {
  *error = "invalid value '" + value + "' for --" + name + ": " + expected;
  return false;
}

// Checks one option's value and stores it. Options arrive in the order they were parsed, so a
// repeated one generally overwrites its earlier value. What depends on other options is left to
// ParseServerOptions, as those may still follow. After a failure the fields set by earlier options
// stay set, so the caller must not run with them.
bool Apply(const cli::GivenOption& given, ServerOptions* options, std::string* error) {
  const std::string name = given.definition->name;
  const std::string& value = given.value;
  uint64_t number = 0;
  if (name == "port") {
    // Set anew by every --port, so a number after an earlier 'none' brings the plain listener
    // back. With 'none' the port field keeps its former value; whoever reads it must look at
    // noPlainPort first.
    options->noPlainPort = value == "none";
    if (options->noPlainPort) return true;
    if (!cli::ParseNumber(value, 65535, &number)) {
      return Wrong(name, value, "0 to 65535, or 'none'", error);
    }
    options->port = static_cast<int32_t>(number);
  } else if (name == "tls-port") {
    // 0 is a valid choice here and still turns TLS on, since the later checks take any port from 0
    // up as given.
    if (!cli::ParseNumber(value, 65535, &number)) return Wrong(name, value, "0 to 65535", error);
    options->tlsPort = static_cast<int32_t>(number);
  } else if (name == "tls-cert" || name == "tls-key" || name == "tls-client-ca" ||
             name == "allow-file" || name.rfind("cluster-tls-", 0) == 0 ||
             name == "cluster-creds") {
    // Only an empty name is refused here; the file is not opened. The choice below yields the
    // field itself, so the value is assigned straight into it. Its last arm catches whatever is
    // left, today only cluster-creds: a new file option let in by the condition above needs its
    // own arm, or it would overwrite the credentials. The prefix test lets in any cluster-tls-
    // name.
    if (value.empty()) return Wrong(name, value, "a file", error);
    (name == "tls-cert"           ? options->tlsCertificate
     : name == "tls-key"          ? options->tlsKey
     : name == "tls-client-ca"    ? options->tlsClientCa
     : name == "allow-file"       ? options->allowFile
     : name == "cluster-tls-ca"   ? options->clusterTlsCa
     : name == "cluster-tls-cert" ? options->clusterTlsCertificate
     : name == "cluster-tls-key"  ? options->clusterTlsKey
                                  : options->clusterCredentials) = value;
  } else if (name == "tls-handshake-timeout") {
    // 0 is refused because the field's zero means "not given" when ParseServerOptions looks for
    // TLS options without a TLS port.
    if (!cli::ParseMilliseconds(value, kMostMilliseconds, &number) || number == 0) {
      return Wrong(name, value, "seconds, more than 0 (such as 10 or 0.5)", error);
    }
    options->tlsHandshakeTimeout = static_cast<uint32_t>(number);
  } else if (name == "bind") {
    std::string why;
    // ParseHost fills the bind address and, when it refuses, the reason, worded to follow "it". A
    // host with a port in it gets its own answer, which points to --port. A good host leaves the
    // switch and reaches the common success at the end.
    switch (platform::ParseHost(value, &options->bind, &why)) {
      case platform::HostCheck::kHost:
        break;
      case platform::HostCheck::kWithPort:
        return Wrong(name, value, "it " + why + "; give the port with --port", error);
      case platform::HostCheck::kMalformed:
        return Wrong(name, value, "it " + why, error);
    }
  } else if (name == "allow") {
    std::string why;
    // The parser's own reason takes the place of the fixed hint, so the message can say what is
    // wrong with the list.
    if (!options->allow.Parse(value, &why)) return Wrong(name, value, why, error);
  } else if (name == "service") {
    options->service = true;
  } else if (name == "log") {
    options->log = true;
  } else if (name == "accept-interval") {
    if (!cli::ParseNumber(value, 60000, &number)) {
      return Wrong(name, value, "milliseconds, 0 to 60000", error);
    }
    options->acceptInterval = static_cast<int64_t>(number);
  } else if (name == "max-clients") {
    if (!cli::ParseNumber(value, kMostClients, &number) || number == 0) {
      return Wrong(name, value, "a count from 1", error);
    }
    options->maxClients = static_cast<int64_t>(number);
  } else if (name == "max-payload") {
    // A frame's payload has at least one byte, so a limit of 0 would refuse every frame. The upper
    // bound is the protocol's own, 24 bits of length, and fits the 32-bit field.
    if (!cli::ParseBytes(value, relay::kMaxPayloadLength, &number) || number == 0) {
      return Wrong(name, value, "1 to 16777215 bytes", error);
    }
    options->maxPayload = static_cast<uint32_t>(number);
  } else if (name == "send-deadline") {
    if (!cli::ParseMilliseconds(value, kMostMilliseconds, &number) || number == 0) {
      return Wrong(name, value, "seconds, more than 0 (such as 10 or 0.5)", error);
    }
    options->sendDeadlineMilliseconds = static_cast<uint32_t>(number);
  } else if (name == "max-pending" || name == "max-pending-total") {
    // One branch serves both limits, the single client's and the total. The ceiling is 2 to the
    // 50th bytes, and the name picks the field to store into.
    if (!cli::ParseBytes(value, uint64_t{1} << 50, &number) || number == 0) {
      return Wrong(name, value, "a byte count from 1, such as 64M", error);
    }
    (name == "max-pending" ? options->maxPending : options->maxPendingTotal) =
        static_cast<size_t>(number);
  } else if (name == "half-closed-timeout") {
    // Unlike the send deadline, 0 passes here: it stands for never.
    if (!cli::ParseMilliseconds(value, kMostMilliseconds, &number)) {
      return Wrong(name, value, "seconds, 0 for never (such as 30 or 0.5)", error);
    }
    options->halfClosedTimeout = static_cast<int64_t>(number);
  } else if (name == "max-receiving-total") {
    if (!cli::ParseBytes(value, uint64_t{1} << 50, &number) || number == 0) {
      return Wrong(name, value, "a byte count from 1, such as 1G", error);
    }
    options->maxReceivingTotal = static_cast<size_t>(number);
  } else if (name == "send-buffer") {
    // The word is stored as -1, which no byte count can collide with, as accepted counts start at
    // 4096. The size is compared only after ParseBytes has succeeded, so number is set by then: 4K
    // passes as 4096, 4095 is refused.
    if (value == "system") {
      options->sendBuffer = -1;
    } else if (!cli::ParseBytes(value, 1 << 30, &number) || number < 4096) {
      return Wrong(name, value, "4K to 1G bytes, or 'system'", error);
    } else {
      options->sendBuffer = static_cast<int64_t>(number);
    }
  } else if (name == "cluster") {
    // A later --cluster replaces the whole list instead of adding to it.
    options->cluster.clear();
    // Cuts the value at its commas. For "a,b" the first round takes "a" and moves start to 2; the
    // second finds no comma, takes the rest, "b", and ends.
    for (size_t start = 0;;) {
      size_t comma = value.find(',', start);
      std::string url = value.substr(start, comma == std::string::npos ? comma : comma - start);
      // Tested before the loop can end, so "a,,b", a trailing comma and an empty value all fail.
      // After a trailing comma start equals the length, for which substr gives an empty string
      // rather than throwing. A success thus leaves at least one URL, which is how the later
      // checks know that --cluster was given.
      if (url.empty()) return Wrong(name, value, "NATS server URLs, separated by commas", error);
      options->cluster.push_back(url);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (name == "cluster-name") {
    // A stream's name: no dots, spaces or wildcards.
    bool plain = !value.empty() && value.size() <= 64;
    // One bad character makes plain false for good. The ranges are spelled out so that the locale
    // has no say in what counts as a letter.
    for (char c : value) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    if (!plain) return Wrong(name, value, "letters, digits, '-' and '_', at most 64", error);
    options->clusterName = value;
  } else if (name == "monitor") {
    // "PORT", "HOST:PORT" or "[IPV6]:PORT".
    const size_t colon = value.rfind(':');
    // Splits at the last colon, as an IPv6 host has colons of its own. "9100" is a port with no
    // host; "[::1]:9100" gives "[::1]" and 9100; "::1:9100" gives the host "::1", refused below
    // for its missing brackets.
    std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
    std::string host = colon == std::string::npos ? "" : value.substr(0, colon);
    // The length is tested first because front and back need a string that is not empty. The
    // brackets are dropped, so the host is stored as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      return Wrong(name, value, "an IPv6 host goes in brackets, such as [::1]:9100", error);
    }
    // Catches ":9100" and also "[]:9100", whose host is empty once the brackets are gone. It must
    // therefore come after they are stripped.
    if (colon != std::string::npos && host.empty()) {
      return Wrong(name, value, "a host before the colon, or the port alone", error);
    }
    // No free port can be asked for here: 0 is refused, unlike with --port and --tls-port.
    if (!cli::ParseNumber(port, 65535, &number) || number == 0) {
      return Wrong(name, value, "[HOST:]PORT, a port from 1 to 65535", error);
    }
    options->monitorPort = static_cast<int32_t>(number);
    // A port alone leaves the host field as it was.
    if (!host.empty()) options->monitorHost = host;
  } else if (name == "cluster-storage") {
    // The word itself is kept; an empty field goes on meaning that the option was not given.
    if (value != "memory" && value != "file") return Wrong(name, value, "memory or file", error);
    options->clusterStorage = value;
  }
  return true;
}

}  // namespace

// Works in three stages: split the arguments, apply each option, then check how they go together.
// The first problem found sets the error and ends the work, so a user sees one message at a time.
// The options may be partly filled on any return; only kRun means they passed every check.
Parsed ParseServerOptions(const std::vector<std::string>& args, ServerOptions* options,
                          std::string* error) {
  cli::ParsedArguments parsed;
  if (!cli::ParseArguments(args, 1, kOptions, false, &parsed, error)) return Parsed::kWrong;
  if (!parsed.operands.empty()) {
    *error = "unexpected argument '" + parsed.operands.front() + "'";
    return Parsed::kWrong;
  }
  // Help and version are noted rather than answered at once, so a bad value elsewhere is still an
  // error: --help --port=x is wrong, whichever comes first.
  bool help = false;
  bool version = false;
  for (const auto& given : parsed.options) {
    std::string name = given.definition->name;
    if (name == "help") {
      help = true;
    } else if (name == "version") {
      version = true;
    } else if (!Apply(given, options, error)) {
      return Parsed::kWrong;
    }
  }
  // Help wins over version whatever their order, and comes before the combination checks, so
  // --help with a lone --cluster-name still shows the help.
  if (help) return Parsed::kHelp;
  // Names the first given option, in this order, that makes sense only in a cluster, or null if
  // there is none. It works because Apply never stores an empty value in these fields. A new
  // cluster option belongs in this chain, or it would be silently ignored without --cluster.
  const char* needsCluster = !options->clusterName.empty()             ? "--cluster-name"
                             : !options->clusterStorage.empty()        ? "--cluster-storage"
                             : !options->clusterTlsCa.empty()          ? "--cluster-tls-ca"
                             : !options->clusterTlsCertificate.empty() ? "--cluster-tls-cert"
                             : !options->clusterTlsKey.empty()         ? "--cluster-tls-key"
                             : !options->clusterCredentials.empty()    ? "--cluster-creds"
                                                                       : nullptr;
  // A version request is let through here and answered just below, ahead of the remaining checks.
  if (options->cluster.empty() && needsCluster != nullptr && !version) {
    *error = std::string(needsCluster) + " needs --cluster";
    return Parsed::kWrong;
  }
  if (version) return Parsed::kVersion;
  // Unequal means that exactly one of the pair was given; the empty one decides which is named as
  // missing.
  if (options->clusterTlsCertificate.empty() != options->clusterTlsKey.empty()) {
    *error = options->clusterTlsKey.empty() ? "--cluster-tls-cert needs --cluster-tls-key"
                                            : "--cluster-tls-key needs --cluster-tls-cert";
    return Parsed::kWrong;
  }
  // A certificate is shown only inside TLS.
  if (!options->clusterTlsCertificate.empty() && options->clusterTlsCa.empty()) {
    *error = "--cluster-tls-cert needs --cluster-tls-ca";
    return Parsed::kWrong;
  }
  // The field must start out negative for this to tell "not given" from port 0.
  const bool tls = options->tlsPort >= 0;
  // The TLS counterpart of needsCluster. --port none is among them because without a TLS port
  // there would be nothing left to listen on.
  const char* needsTls = !options->tlsCertificate.empty() ? "--tls-cert"
                         : !options->tlsKey.empty()       ? "--tls-key"
                         : !options->tlsClientCa.empty()  ? "--tls-client-ca"
                         : options->tlsHandshakeTimeout   ? "--tls-handshake-timeout"
                         : options->noPlainPort           ? "--port none"
                                                          : nullptr;
  if (!tls && needsTls != nullptr) {
    *error = std::string(needsTls) + " needs --tls-port";
    return Parsed::kWrong;
  }
  // A client CA stays optional, but a TLS server cannot do without its certificate and key.
  if (tls && (options->tlsCertificate.empty() || options->tlsKey.empty())) {
    *error = "--tls-port needs --tls-cert and --tls-key";
    return Parsed::kWrong;
  }
  // Both listeners share the same addresses, so one port cannot serve both: --port=5000 with
  // --tls-port=5000 is refused. Two zeros are fine, as each asks for a free port of its own, and
  // with --port none the plain port is not used at all.
  if (tls && !options->noPlainPort && options->port != 0 && options->port == options->tlsPort) {
    *error = "--tls-port and --port are both " + std::to_string(options->port);
    return Parsed::kWrong;
  }
  // Both say who may connect, and there is no rule for merging the two.
  if (!options->allow.Empty() && !options->allowFile.empty()) {
    *error = "--allow and --allow-file exclude each other";
    return Parsed::kWrong;
  }
  return Parsed::kRun;
}
