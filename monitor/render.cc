/*
 * Turns snapshots of the gateway and the cluster node, and facts about the process, into the text
 * the monitor answers with: metrics in the Prometheus text format, JSON counters, a JSON page of
 * clients and a reason for being unhealthy. The renderers work on data gathered beforehand and
 * keep no state between calls. JSON is put together by hand, with numbers going through Field and
 * outside text through JsonEscaped. For the client list, ParseClientsQuery first turns the
 * request's parameters into the ClientsQuery that RenderClients takes.
 */
#include "monitor/render.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/memory.h"
#include "platform/process.h"

namespace monitor {
namespace {

// Label values in CGateway::Removal's and Refusal's order.
constexpr const char* kRemovalLabels[kRemovalCount] = {
    "send_failed", "too_slow",          "over_limit",           "total_over_limit",
    "no_memory",   "receive_stalled",   "receiving_over_total", "half_closed_timeout",
    "slot_needed", "descriptor_needed", "connection_ended",     "shutdown",
};
// The position is the index into gateway.refused, as it is for the removals above. A new reason
// needs its label at the same place: a list that is too short still compiles and leaves a null
// pointer, which Sample must not be given.
constexpr const char* kRefusalLabels[kRefusalCount] = {
    "not_allowed", "too_many_clients", "handshake_failed",
    "no_memory",   "no_thread",        "shutting_down",
};

// Collects metrics text. Family has to be called before its samples, and the samples of one family
// must follow one another, as the format wants them in one group.
class Exposition {
 public:
  // Starts a family: its help and type lines.
  void Family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // Writes a line such as vantrel_clients{listener="tls"} 3. The label's value is not escaped, so
  // it must hold no quote, backslash or line break, and it must not be null when a label is given.
  void Sample(const char* name, uint64_t value, const char* label = nullptr,
              const char* labelValue = nullptr) {
    text_ += name;
    if (label != nullptr) {
      text_ += '{';
      text_ += label;
      text_ += "=\"";
      text_ += labelValue;
      text_ += "\"}";
    }
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
  }
  // A family of one sample.
  void One(const char* name, const char* type, const char* help, uint64_t value) {
    Family(name, type, help);
    Sample(name, value);
  }
  // Moves the text out, so it is the last call on an object.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Rounds to milliseconds: 1234567890 becomes 1.235. The largest 64-bit count takes 15 characters,
// so the buffer has room to spare.
std::string Seconds(uint64_t nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(nanoseconds) / 1e9);
  return text;
}

const char* StateName(ClientSnapshot::State state) {
  switch (state) {
    case ClientSnapshot::State::kHalfClosed:
      return "half closed";
    case ClientSnapshot::State::kNotRead:
      return "not read";
    case ClientSnapshot::State::kReading:
      // Leaves the switch for the return below, which also serves a value outside the enumeration.
      // There is no default case, so compilers that warn of unhandled enumerators can point out a
      // new state.
      break;
  }
  return "reading";
}

// Starts with a comma, so the first member of an object has to be written by other means. The name
// is not escaped.
void Field(std::string* out, const char* name, uint64_t value) {
  *out += ", \"";
  *out += name;
  *out += "\": ";
  *out += std::to_string(value);
}

void AppendCode(std::string* out, unsigned code) {
  char escaped[8];
  // Six characters and the terminator for the codes passed here, which are at most 0xFF; the
  // buffer holds eight.
  std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
  *out += escaped;
}

// The length of the well-formed UTF-8 sequence `text` starts with; 0 if none.
size_t Utf8Length(std::string_view text) {
  // Reads the first byte unchecked, so text must not be empty.
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // Leads above 0xF4 fall through to the length 3 in the line above, so they are turned away here.
  // Continuation bytes, 0xC0 and 0xC1 already have length 0.
  if (lead > 0xF4 || length == 0 || text.size() < length) return 0;
  // Strips the length bits from the lead: the mask is 0x1F for two bytes, 0x0F for three and 0x07
  // for four. For E2 82 AC the code grows from 0x2 to 0x82 to 0x20AC.
  uint32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3F);
  }
  // Overlong forms, surrogates and past the last code point are not UTF-8.
  constexpr uint32_t kFewest[5] = {0, 0, 0x80, 0x800, 0x10000};
  // E0 80 AF, for example, decodes to 0x2F, which is below the 0x800 that three bytes start at, so
  // it is refused as overlong.
  if (code < kFewest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

// Takes digits only: no sign, no space, nothing after the number, and no number too large for
// size_t. For "12x" it stores 12 and still returns false, so a caller must not use the value after
// a failure.
bool ParseCount(const std::string& text, size_t* value) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && at == end && !text.empty();
}

}  // namespace

// Asks the platform anew on each call, unlike the renderers, which see only what they are handed.
ProcessFacts LookAtProcess() {
  ProcessFacts facts;
  facts.descriptors = platform::OpenDescriptorCount();
  facts.descriptorLimit = platform::DescriptorLimit();
  facts.residentBytes = platform::ResidentBytes();
  return facts;
}

// Returns what goes between the quotes; the caller writes the quotes themselves.
std::string JsonEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // Valid UTF-8 passes as it is; any other byte stands as its Latin-1
      // character, so the document stays valid whatever a subject holds.
      const size_t length = Utf8Length(text.substr(i));
      if (length > 0) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
      // Only one byte is consumed, and the next is judged afresh. A sequence cut off after E2 82
      // thus becomes two characters, U+00E2 and U+0082.
      AppendCode(&out, byte);
      ++i;
      continue;
    }
    ++i;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // JSON forbids raw control characters below 0x20. 0x7F would be allowed, but is escaped as
        // well.
        if (byte < 0x20 || byte == 0x7F) {
          AppendCode(&out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  return out;
}

std::string RenderMetrics(const GatewaySnapshot& gateway, const CClusterNode::Snapshot* cluster,
                          const ProcessFacts& process) {
  Exposition out;
  out.One("vantrel_listening", "gauge", "Whether the relay listens for clients (0 or 1).",
          gateway.listening ? 1 : 0);
  // One sample for each listener. RenderStats adds up the same three counts, so a new kind of
  // listener has to be added in both places.
  out.Family("vantrel_clients", "gauge", "Clients registered now, by listener.");
  out.Sample("vantrel_clients", gateway.plainClients, "listener", "plain");
  out.Sample("vantrel_clients", gateway.tlsClients, "listener", "tls");
  out.Sample("vantrel_clients", gateway.websocketClients, "listener", "websocket");
  out.One("vantrel_clients_taken_in_total", "counter", "Clients taken in.", gateway.takenIn);
  out.Family("vantrel_clients_refused_total", "counter", "Connections refused, by reason.");
  // Reasons with a count of zero are written too, so each series is there from the first scrape
  // and a later rise shows.
  for (size_t i = 0; i < kRefusalCount; ++i) {
    out.Sample("vantrel_clients_refused_total", gateway.refused[i], "reason", kRefusalLabels[i]);
  }
  out.Family("vantrel_clients_removed_total", "counter", "Clients removed, by reason.");
  for (size_t i = 0; i < kRemovalCount; ++i) {
    out.Sample("vantrel_clients_removed_total", gateway.removed[i], "reason", kRemovalLabels[i]);
  }
  out.One("vantrel_frames_received_total", "counter", "Frames received from clients.",
          gateway.framesIn);
  out.One("vantrel_bytes_received_total", "counter", "Bytes of frames received from clients.",
          gateway.bytesIn);
  out.One("vantrel_frames_sent_total", "counter",
          "Frames relayed to clients (sent, or pending for them).", gateway.framesOut);
  out.One("vantrel_bytes_sent_total", "counter", "Bytes that clients' sockets took.",
          gateway.bytesOut);
  out.One("vantrel_pending_bytes", "gauge", "Output bytes pending for clients.",
          gateway.pendingBytes);
  out.One("vantrel_pending_clients", "gauge", "Clients with output pending.",
          gateway.pendingClients);
  out.One("vantrel_largest_pending_bytes", "gauge", "The most output pending for one client.",
          gateway.largestPending);
  out.One("vantrel_accept_turns_total", "counter", "Turns of the listeners' accept loops.",
          gateway.acceptTurns);
  out.One("vantrel_open_descriptors", "gauge", "Descriptors the process has open.",
          process.descriptors);
  out.One("vantrel_descriptor_limit", "gauge", "The most descriptors the process may open.",
          process.descriptorLimit);
  out.One("vantrel_resident_memory_bytes", "gauge", "The process's resident memory.",
          process.residentBytes);
  // Without a cluster these families are left out, rather than reported as zeros that would look
  // like a node cut off.
  if (cluster != nullptr) {
    out.One("vantrel_cluster_connected", "gauge", "Whether the node is connected to NATS (0 or 1).",
            cluster->connected ? 1 : 0);
    out.One("vantrel_cluster_reading", "gauge",
            "Whether the node is subscribed to the stream and reading it (0 or 1).",
            cluster->reading ? 1 : 0);
    out.One("vantrel_cluster_publish_failing", "gauge",
            "Whether publishing fails and messages wait to go again (0 or 1).",
            cluster->failing ? 1 : 0);
    out.One("vantrel_cluster_published_total", "counter", "Messages published to the stream.",
            cluster->published);
    out.One("vantrel_cluster_in_flight", "gauge", "Messages published and not yet stored.",
            cluster->inFlight);
    out.One("vantrel_cluster_republished_total", "counter", "Messages published again.",
            cluster->republished);
    out.One("vantrel_cluster_last_sequence", "gauge",
            "The stream's sequence of the last message relayed.", cluster->lastSequence);
    out.One("vantrel_cluster_held_messages", "gauge",
            "Messages held until a gap before them fills.", cluster->held);
  }
  return out.Take();
}

std::string RenderStats(const GatewaySnapshot& gateway) {
  // The time comes from the snapshot and not from the clock now, so it belongs to the counters
  // beside it. A reader can divide the difference of two counts by the difference of their times
  // to get a rate.
  std::string out = "{\"time\": " + Seconds(gateway.time);
  Field(&out, "clients", gateway.plainClients + gateway.tlsClients + gateway.websocketClients);
  Field(&out, "frames_in", gateway.framesIn);
  Field(&out, "bytes_in", gateway.bytesIn);
  Field(&out, "frames_out", gateway.framesOut);
  Field(&out, "bytes_out", gateway.bytesOut);
  Field(&out, "pending_bytes", gateway.pendingBytes);
  Field(&out, "pending_clients", gateway.pendingClients);
  Field(&out, "largest_pending", gateway.largestPending);
  out += "}\n";
  return out;
}

// A null pointer stands for a parameter that was not given, which keeps the default in
// ClientsQuery. The result is built in a local and stored at the end, so *query is untouched when
// an error is returned.
platform::Status ParseClientsQuery(const std::string* offset, const std::string* limit,
                                   const std::string* sort, ClientsQuery* query) {
  ClientsQuery parsed;
  if (offset != nullptr && !ParseCount(*offset, &parsed.offset)) {
    return platform::Status::Error("offset must be a count");
  }
  if (limit != nullptr && !ParseCount(*limit, &parsed.limit)) {
    return platform::Status::Error("limit must be a count");
  }
  // A limit that is too high is lowered without an error, so the answer can hold fewer clients
  // than were asked for.
  parsed.limit = std::min(parsed.limit, kMostClientsLimit);
  if (sort != nullptr && *sort != "id" && *sort != "pending") {
    return platform::Status::Error("sort must be id or pending");
  }
  parsed.byPending = sort != nullptr && *sort == "pending";
  *query = parsed;
  return {};
}

// Reorders snapshot->clients in place, which is why the snapshot is not const.
std::string RenderClients(GatewaySnapshot* snapshot, const ClientsQuery& query) {
  auto& clients = snapshot->clients;
  auto order = [&](const ClientSnapshot& a, const ClientSnapshot& b) {
    // Largest pending first. Clients with equal pending fall back to the id, which keeps their
    // order from changing between requests for neighbouring pages.
    if (query.byPending && a.pending != b.pending) return a.pending > b.pending;
    return a.id < b.id;
  };
  const size_t first = std::min(query.offset, clients.size());
  // With 250 clients, offset 200 and limit 100 give first 200 and last 250; offset 300 gives 250
  // for both and an empty list. The limit is held against what remains, because offset plus limit
  // could overflow. Sorting has to start at the front and not at first, as the clients before the
  // page decide which ones are on it.
  const size_t last = first + std::min(query.limit, clients.size() - first);
  // Only the page asked for is put in order.
  std::partial_sort(clients.begin(), clients.begin() + static_cast<std::ptrdiff_t>(last),
                    clients.end(), order);
  // Counts all clients in the snapshot, not those on this page, so that a reader knows how many
  // pages there are.
  std::string out = "{\"total\": " + std::to_string(clients.size());
  Field(&out, "offset", query.offset);
  Field(&out, "limit", query.limit);
  out += ", \"clients\": [";
  for (size_t i = first; i < last; ++i) {
    const ClientSnapshot& client = clients[i];
    out += i == first ? "\n" : ",\n";
    out += "{\"id\": " + std::to_string(client.id);
    // The peer and the subject are text from outside this function, so they are escaped; the
    // listener and state names are fixed words that need no escaping.
    out += ", \"peer\": \"" + JsonEscaped(client.peer) + "\"";
    out += client.kind == relay::Transport::Kind::kWebSocket
               ? (client.tls ? ", \"listener\": \"wss\"" : ", \"listener\": \"websocket\"")
           : client.tls ? ", \"listener\": \"tls\""
                        : ", \"listener\": \"plain\"";
    out += ", \"subject\": \"" + JsonEscaped(client.subject) + "\"";
    out += ", \"since\": " + Seconds(client.since);
    Field(&out, "frames_in", client.framesIn);
    Field(&out, "bytes_in", client.bytesIn);
    Field(&out, "frames_out", client.framesOut);
    Field(&out, "bytes_out", client.bytesOut);
    Field(&out, "pending", client.pending);
    out += ", \"state\": \"";
    out += StateName(client.state);
    out += "\"}";
  }
  out += "]}\n";
  return out;
}

// Returns the first reason found, or an empty string when healthy. The connection is checked
// before reading and publishing, since both depend on it and would only name a consequence.
std::string Unhealthy(const GatewaySnapshot& gateway, const CClusterNode::Snapshot* cluster) {
  if (!gateway.listening) return "not listening for clients";
  // A relay without a cluster is healthy once it listens.
  if (cluster == nullptr) return {};
  if (!cluster->connected) return "not connected to NATS";
  if (!cluster->reading) return "not reading the cluster's stream";
  if (cluster->failing) return "publishing to the cluster's stream fails";
  return {};
}

}  // namespace monitor
