/*
 * Brings a node into a NATS JetStream cluster, hands its frames to publishing and takes it out
 * again. Join connects, finds or makes the stream, subscribes and starts the retrying thread;
 * StartConsuming later starts the thread that fans the stream out through the gateway. Both
 * threads and the library's callbacks share one State, which has to outlive them, so Leave joins
 * the threads before the node goes. The helpers at the top turn library errors into one readable
 * line and check the ids and frames that the consuming side takes from the stream.
 */
#include "cluster/node.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "cluster/credentials.h"
#include "cluster/sequencer.h"
#include "cluster/state.h"
#include "protocol/frame.h"
#include "relay/event_log.h"
#include "relay/gateway.h"

using namespace cluster_internal;
using platform::Status;

namespace cluster_internal {

namespace {

// Without the place in the library's code an error of its starts with
// ("(conn.c:2088): ").
std::string WithoutPlace(std::string text) {
  if (!text.empty() && text.front() == '(') {
    size_t end = text.find("): ");
    if (end != std::string::npos) text.erase(0, end + 3);
  }
  return text;
}

// The library's last error on this thread, if it is about `status`.
std::string LastErrorAbout(natsStatus status) {
  // The library keeps one last error per thread, and it may be left from an earlier call. Text
  // recorded for another status is dropped rather than shown as the cause of this one.
  natsStatus lastStatus = NATS_OK;
  const char* last = nats_GetLastError(&lastStatus);
  if (last == nullptr || lastStatus != status) return "";
  return last;
}

bool SameWords(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Gives the status in plain words, with the server's own text in brackets behind it when that adds
// something. The text comes from `told` when the caller has it at hand, otherwise from this
// thread's last error, so without `told` it has to be called on the thread where the failure
// happened, before another library call.
std::string Reason(natsStatus status, const char* told) {
  std::string server = WithoutPlace(told != nullptr ? told : LastErrorAbout(status));
  std::string text;
  switch (status) {
    case NATS_NO_SERVER:
      text = "no server answers";
      break;
    case NATS_TIMEOUT:
      text = "no answer in time";
      break;
    case NATS_NO_RESPONDERS:
      text = "nothing answers the request";
      break;
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NOT_YET_CONNECTED:
      text = "not connected";
      break;
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
      text = "refused by the server";
      break;
    case NATS_SLOW_CONSUMER:
      text = "messages dropped as they were read too slowly";
      break;
    case NATS_MISMATCH:
      text = "the consumer lost its place";
      break;
    case NATS_MISSED_HEARTBEAT:
      text = "the consumer's heartbeats stopped";
      break;
    case NATS_SSL_ERROR: {
      // "SSL handshake error: 20:unable to get local issuer certificate:depth=0:..."
      static const std::string kHandshake = "SSL handshake error: ";
      if (server.rfind(kHandshake, 0) == 0) {
        server.erase(0, kHandshake.size());
        size_t digits = 0;
        while (digits < server.size() && std::isdigit(static_cast<unsigned char>(server[digits])))
          ++digits;
        // The number goes only when a colon follows it: "20:unable to get local issuer
        // certificate" loses "20:", while a text that merely starts with digits stays whole.
        if (digits > 0 && digits < server.size() && server[digits] == ':')
          server.erase(0, digits + 1);
      }
      text = "the TLS handshake failed";
      break;
    }
    case NATS_SECURE_CONNECTION_REQUIRED:
      text = "the server asks for TLS";
      break;
    case NATS_PROTOCOL_ERROR:
      text = "the server broke the connection off";
      break;
    case NATS_SECURE_CONNECTION_WANTED:
      text = "the server offers no TLS";
      break;
    case NATS_ERR:
      // A refusal: the server's own reason is the one worth telling.
      if (!server.empty()) return server;
      text = "an error";
      break;
    default:
      text = natsStatus_GetText(status);
      if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  // For many errors the library's text is just the status's name, perhaps in other case; it would
  // only repeat what `text` says.
  if (!server.empty() && !SameWords(server, natsStatus_GetText(status))) {
    text += " (" + server + ")";
  }
  return text;
}

// Sixteen hex digits for 64 random bits, lowest four bits first, leading zeros kept. The clock is
// mixed in so that ids do not rest on the random device alone. The id holds no dash, which
// ParseMessageId counts on to part it from the counter.
std::string NewNodeId() {
  std::random_device device;
  std::mt19937_64 mix(
      (uint64_t{device()} << 32) ^ device() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  uint64_t value = mix();
  for (int i = 0; i < 16; ++i, value >>= 4) id += kHex[value & 0xF];
  return id;
}

// "<node>-<counter>"; false when the id is not one of ours.
bool ParseMessageId(const char* id, std::string* publisher, uint64_t* counter) {
  // "ab12-7" gives "ab12" and 7. An id with nothing before or after its last dash, or with
  // anything but digits after it, is refused, and both outputs are then left as they were.
  const char* dash = std::strrchr(id, '-');
  if (dash == nullptr || dash == id || dash[1] == '\0') return false;
  uint64_t value = 0;
  for (const char* digit = dash + 1; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*digit - '0');
  }
  publisher->assign(id, dash);
  *counter = value;
  return true;
}

// Zero stands for a message without an id header or with an id that does not parse.
uint64_t CounterOf(natsMsg* message) {
  const char* id = nullptr;
  std::string publisher;
  uint64_t counter = 0;
  if (natsMsgHeader_Get(message, kMsgIdHeader, &id) == NATS_OK) {
    ParseMessageId(id, &publisher, &counter);
  }
  return counter;
}

// True when the bytes are whole outbound frames and nothing else.
bool WholeOutboundFrames(const uint8_t* data, size_t size) {
  // Steps from header to header by each one's payload length. A last frame that is cut short
  // carries `at` past `size`, which ends the loop and fails the final comparison. Zero bytes pass
  // as no frames at all, so Take tests for an empty message itself.
  size_t at = 0;
  while (at < size) {
    if (size - at < protocol::kHeaderSize) return false;
    if (protocol::CheckHeader(data + at, protocol::kOutboundSignature) !=
        protocol::HeaderCheck::kAccepted) {
      return false;
    }
    at += protocol::kHeaderSize + protocol::HeaderPayloadLength(data + at);
  }
  return at == size;
}

}  // namespace cluster_internal

namespace {

// What the library said it could not load, after its own "... 'FILE': ".
std::string LoadFailure(natsStatus status) {
  std::string said = LastErrorAbout(status);
  // The last "': " is searched for, as the file's name may hold one too. When nothing usable
  // follows it, the status's general text is given instead.
  size_t quote = said.rfind("': ");
  std::string why = quote == std::string::npos ? "" : said.substr(quote + 3);
  return why.empty() || why == "(null)" ? natsStatus_GetText(status) : why;
}

// Tried before the library loads a file, so that a missing or unreadable one is told by its path
// and option instead of by a TLS error.
bool Readable(const std::string& path) { return static_cast<bool>(std::ifstream(path)); }

// TLS and credentials as the settings ask; on failure one line naming the
// file at fault, never what it holds.
Status Secure(natsOptions* options, const ClusterSettings& settings) {
  natsStatus status = NATS_OK;
  // Naming a CAs file is what turns TLS on here; without it the options keep the library's
  // default.
  if (!settings.tlsCa.empty()) {
    if (!Readable(settings.tlsCa)) {
      return Status::Error("cannot read the CAs file " + settings.tlsCa + " (--cluster-tls-ca)");
    }
    status = natsOptions_SetSecure(options, true);
    if (status == NATS_OK)
      status = natsOptions_LoadCATrustedCertificates(options, settings.tlsCa.c_str());
    if (status != NATS_OK) {
      return Status::Error("cannot load the CAs in " + settings.tlsCa +
                           " (--cluster-tls-ca): " + LoadFailure(status));
    }
  }
  if (!settings.tlsCertificate.empty()) {
    for (const auto* file : {&settings.tlsCertificate, &settings.tlsKey}) {
      // The addresses are compared, not the paths, so the right option is named even when both
      // settings hold the same path.
      if (!Readable(*file)) {
        return Status::Error(
            "cannot read " + *file +
            (file == &settings.tlsKey ? " (--cluster-tls-key)" : " (--cluster-tls-cert)"));
      }
    }
    status = natsOptions_LoadCertificatesChain(options, settings.tlsCertificate.c_str(),
                                               settings.tlsKey.c_str());
    if (status != NATS_OK) {
      return Status::Error("cannot load the certificate " + settings.tlsCertificate +
                           " with the key " + settings.tlsKey +
                           " (--cluster-tls-cert, --cluster-tls-key): " + LoadFailure(status));
    }
  }
  if (!settings.credentialsFile.empty()) {
    // The file is read here for both kinds, so that a malformed one is reported before connecting.
    // For a NATS user just the kind is used, and the library gets the path.
    cluster::Credentials credentials;
    if (Status read = cluster::ReadCredentials(settings.credentialsFile, &credentials); !read) {
      return read;
    }
    if (credentials.kind == cluster::Credentials::Kind::kNatsUser) {
      // The library reads the file again on each connect.
      status = natsOptions_SetUserCredentialsFromFiles(options, settings.credentialsFile.c_str(),
                                                       nullptr);
    } else {
      status =
          natsOptions_SetUserInfo(options, credentials.user.c_str(), credentials.password.c_str());
    }
    if (status != NATS_OK) {
      return Status::Error("cannot use the credentials in " + settings.credentialsFile + ": " +
                           natsStatus_GetText(status));
    }
  }
  return Status();
}

// What to look at when the servers refused the node.
std::string Hint(natsStatus status, const ClusterSettings& settings) {
  // Each hint starts with its own "; " so that Connect can append it straight after the reason; an
  // empty one adds nothing.
  switch (status) {
    case NATS_SSL_ERROR:
      return settings.tlsCa.empty() ? "; give the CAs of the servers' certificates with "
                                      "--cluster-tls-ca"
                                    : "; the server's certificate must chain to a CA in " +
                                          settings.tlsCa + " and name the host of its URL";
    case NATS_PROTOCOL_ERROR:
      // A server that wants a certificate ends the connection after the handshake.
      return !settings.tlsCa.empty() && settings.tlsCertificate.empty()
                 ? "; does it ask for a client certificate (--cluster-tls-cert)?"
                 : "";
    case NATS_SECURE_CONNECTION_REQUIRED:
      return "; give its CAs with --cluster-tls-ca";
    case NATS_SECURE_CONNECTION_WANTED:
      return "; connect without --cluster-tls-ca, or give the server TLS";
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
      return settings.credentialsFile.empty()
                 ? "; give credentials with --cluster-creds"
                 : "; check the credentials in " + settings.credentialsFile;
    default:
      return "";
  }
}

}  // namespace

// Sets the options, connects, checks the server's payload limit and opens JetStream, in that
// order. On failure whatever was created stays in the State's fields, for the State to deal with.
Status CClusterNode::State::Connect() {
  // These point into the strings of `settings.urls`, which must stay unchanged while they are
  // used.
  std::vector<const char*> urls;
  std::string joined;
  for (const auto& url : settings.urls) {
    urls.push_back(url.c_str());
    joined += (joined.empty() ? "" : ",") + url;
  }
  natsStatus status = natsOptions_Create(&options);
  if (status == NATS_OK) {
    status = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
  }
  // Never give up on the cluster: while it is away, senders wait.
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 100);
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, 1000);
  // A server that stops answering is left within about two seconds.
  if (status == NATS_OK) status = natsOptions_SetPingInterval(options, 1000);
  if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(options, 2);
  // Up to 64 MiB written during a disconnection is buffered and sent after reconnecting.
  if (status == NATS_OK) status = natsOptions_SetReconnectBufSize(options, 64 << 20);
  if (status == NATS_OK) status = natsOptions_SetName(options, ("vantrel " + nodeId).c_str());
  if (status == NATS_OK) {
    if (Status secured = Secure(options, settings); !secured) return secured;
  }
  // The files, never what they hold.
  if (!settings.tlsCa.empty()) {
    Log("cluster: TLS to the NATS servers, their certificates checked against the CAs in " +
        settings.tlsCa +
        (settings.tlsCertificate.empty() ? "" : ", the node's own in " + settings.tlsCertificate));
  }
  if (!settings.credentialsFile.empty()) {
    Log("cluster: the node's credentials are in " + settings.credentialsFile);
  }
  if (status == NATS_OK) {
    // The callbacks get this State as a bare pointer and run on the library's threads, so it may
    // not move or go away while the connection can still call them.
    status = natsOptions_SetDisconnectedCB(options, &State::OnDisconnected, this);
  }
  if (status == NATS_OK)
    status = natsOptions_SetReconnectedCB(options, &State::OnReconnected, this);
  if (status == NATS_OK) status = natsOptions_SetClosedCB(options, &State::OnClosed, this);
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
  if (status != NATS_OK) {
    return Status::Error("cannot connect to the NATS servers " + joined + ": " + Reason(status) +
                         Hint(status, settings));
  }
  std::string url;
  {
    // `server` is shared and touched under its mutex, as callbacks may already be running. The
    // local `url` is kept for the error below, where the lock is no longer held.
    std::lock_guard lock(serverMutex);
    url = server = ConnectedUrl(connection);
    Log("cluster: connected to the NATS server at " + url);
  }
  int64_t mostPayload = natsConnection_GetMaxPayload(connection);
  // A message carries NATS headers besides the frame, and they count towards the server's limit.
  // Checking at the start makes a limit that is too low fail the join instead of the first large
  // frame.
  int64_t needed = int64_t{settings.largestMessage} + kHeaderAllowance;
  if (mostPayload < needed) {
    return Status::Error("the NATS server at " + url + " takes messages of at most " +
                         std::to_string(mostPayload) +
                         " bytes, fewer than the largest frame needs (" + std::to_string(needed) +
                         "): set max_payload: 32MB in its configuration");
  }
  jsOptions jsOptions;
  jsOptions_Init(&jsOptions);
  // The library's own bound stays above ours, so a publish never stalls in it.
  jsOptions.PublishAsync.MaxPending = static_cast<int64_t>(kMostInFlight) * 4;
  // Publishing does not wait for the server's answer; each one arrives later at OnAck, with this
  // State as its closure.
  jsOptions.PublishAsync.AckHandler = &State::OnAck;
  jsOptions.PublishAsync.AckHandlerClosure = this;
  status = natsConnection_JetStream(&js, connection, &jsOptions);
  if (status != NATS_OK) {
    return Status::Error("cannot use JetStream: " + Reason(status));
  }
  return Status();
}

// Looks the stream up and makes it only when it is surely absent, going round again when another
// node was faster. On success the caller owns `*stream` and must destroy it; on failure it is left
// untouched. A wait of 0 leaves the lookup to the library's own timeout. BindStream uses it that
// way at joining, while FollowStream passes a short wait.
Status CClusterNode::State::FindOrMakeStream(int64_t waitMilliseconds, jsStreamInfo** stream) {
  const char* subjects[] = {subject.c_str()};
  jsOptions lookOptions;
  jsOptions_Init(&lookOptions);
  lookOptions.Wait = waitMilliseconds;
  for (int64_t replicas = kReplicas;;) {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, js, settings.name.c_str(),
                                         waitMilliseconds > 0 ? &lookOptions : nullptr, &code);
    if (status == NATS_OK) {
      *stream = info;
      return Status();
    }
    // A timeout or a lost leader does not show that the stream is missing, so nothing is made
    // after such an answer.
    if (status != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
      return Status::Error("cannot look the stream " + settings.name + " up: " + Reason(status) +
                           (status == NATS_NO_RESPONDERS ? "; is JetStream enabled?" : ""));
    }
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = settings.name.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = settings.fileStorage ? js_FileStorage : js_MemoryStorage;
    config.Replicas = replicas;
    config.MaxAge = kRetentionSeconds * kNanosecondsPerSecond;
    config.MaxBytes = kRetainedBytes;
    // When the age or size limit is reached the oldest messages go, and new ones are still
    // accepted.
    config.Discard = js_DiscardOld;
    // Within this window the server stores a message id once, so a publish repeated with the same
    // id adds no second copy.
    config.Duplicates = kDuplicateWindowSeconds * kNanosecondsPerSecond;
    // The lookup may have left its "not found" code here, and the tests below must see only what
    // making the stream answered.
    code = static_cast<jsErrCode>(0);
    status = js_AddStream(&info, js, &config, nullptr, &code);
    if (status == NATS_OK) {
      Log("cluster: made the stream " + settings.name + " with " + std::to_string(replicas) +
          (replicas == 1 ? " replica" : " replicas") +
          (settings.fileStorage ? ", in files" : ", in memory"));
      *stream = info;
      return Status();
    }
    // Made by another node meanwhile: bind it.
    if (code == JSStreamNameExistErr) continue;
    // A single server holds one replica. A cluster that has not all its
    // servers yet is not taken for one: the node fails and is started again.
    if (code == JSStreamReplicasNotSupportedErr && replicas > 1) {
      // `replicas` outlives the turn, so the next one asks for a single replica. If that is
      // refused too, the condition no longer holds and the error is returned instead of looping.
      replicas = 1;
      continue;
    }
    return Status::Error("cannot make the stream " + settings.name + " with " +
                         std::to_string(replicas) + (replicas == 1 ? " replica: " : " replicas: ") +
                         Reason(status) +
                         (code == JSClusterNoPeersErr || code == JSInsufficientResourcesErr
                              ? "; a cluster needs three NATS servers with JetStream up"
                              : ""));
  }
}

// Takes a stream that is already there only if it carries this node's subject and has the storage
// asked for. Its other settings, such as replicas and retention, are accepted as found.
Status CClusterNode::State::BindStream() {
  jsStreamInfo* info = nullptr;
  if (Status found = FindOrMakeStream(0, &info); !found) return found;
  bool ours = false;
  for (int i = 0; i < info->Config->SubjectsLen; ++i) {
    // The subject must be listed word for word; a wildcard that would cover it does not count.
    ours = ours || subject == info->Config->Subjects[i];
  }
  const jsStorageType wanted = settings.fileStorage ? js_FileStorage : js_MemoryStorage;
  auto where = [](jsStorageType storage) { return storage == js_FileStorage ? "file" : "memory"; };
  Status bound;
  if (!ours) {
    bound = Status::Error("the stream " + settings.name + " exists without the subject " + subject);
  } else if (info->Config->Storage != wanted) {
    // Nodes that asked for other storage than the stream has would each
    // believe another thing of what survives a restart.
    bound =
        Status::Error("the stream " + settings.name + " exists with " +
                      where(info->Config->Storage) + " storage, not " + where(wanted) +
                      " storage as asked: remove the stream to change its storage, or ask for " +
                      where(info->Config->Storage));
  }
  // FollowStream compares this time with the stream's later ones to notice that it was deleted and
  // made again under the same name. It is copied before `info` is destroyed.
  streamCreated = info->Created;
  jsStreamInfo_Destroy(info);
  return bound;
}

// `*node` is set only when every step succeeded. The stream must exist before Subscribe can read
// it, and the retrying thread starts last, so a failed step returns with no thread running on the
// State about to be destroyed.
Status CClusterNode::Join(const ClusterSettings& settings, CClusterNode** node) {
  auto state = std::make_unique<State>();
  state->settings = settings;
  state->subject = "vantrel." + settings.name;
  // Wall-clock time, since Take compares it with the stamps the servers give messages. It is taken
  // before connecting, so messages stored while the node is still joining count as live and are
  // relayed.
  state->startTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (Status connected = state->Connect(); !connected) return connected;
  if (Status bound = state->BindStream(); !bound) return bound;
  // Read only once the gateway is there; until then the library queues.
  if (Status subscribed = state->Subscribe(0); !subscribed) return subscribed;
  // The thread keeps the State's address, which stays the same when the unique_ptr is moved into
  // the node.
  State* raw = state.get();
  raw->retrier = std::thread([raw] { raw->RetryLoop(); });
  *node = new CClusterNode(std::move(state));
  return Status();
}

CClusterNode::CClusterNode(std::unique_ptr<State> state) : state(std::move(state)) {}

// Does not wait for publishes in flight. After an earlier Leave the threads are no longer
// joinable, so this second call does little more than set the flags again.
CClusterNode::~CClusterNode() { Leave(0); }

void CClusterNode::Relay(const CClient*, const uint8_t* header, int32_t headerLength,
                         const uint8_t* payload, int32_t payloadLength) {
  // A frame without payload is already one run of bytes and needs no copy; otherwise header and
  // payload are joined, as one message must hold the whole frame.
  if (payloadLength == 0) {
    state->Publish(header, static_cast<size_t>(headerLength));
    return;
  }
  std::vector<uint8_t> frame(header, header + headerLength);
  frame.insert(frame.end(), payload, payload + payloadLength);
  state->Publish(frame.data(), frame.size());
}

void CClusterNode::StartConsuming(CGateway* gateway) {
  // Set before the thread starts, since Take relays through it without a null test. The gateway
  // has to live until Leave has joined the consumer. Call this once: assigning over a running
  // std::thread ends the program.
  state->gateway = gateway;
  State* raw = state.get();
  raw->consumer = std::thread([raw] { raw->ConsumeLoop(); });
}

// The consumer stops first, so nothing reaches the gateway any more. The retrying thread runs on
// through the wait and is told to leave only afterwards.
void CClusterNode::Leave(uint32_t milliseconds) {
  state->stopConsuming.store(true);
  if (state->consumer.joinable()) state->consumer.join();
  // What is in flight may still be stored, and fanned out by the other nodes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  {
    std::unique_lock lock(state->windowMutex);
    // The count is tested again after each slice, so a missed or needless wake-up does no harm.
    // With 0 milliseconds the deadline has already passed and there is no wait; otherwise the wait
    // may run over it by up to one slice.
    while (state->inFlight > 0 && std::chrono::steady_clock::now() < deadline) {
      state->windowFreed.wait_for(lock, kWaitSlice);
    }
  }
  state->leaving.store(true);
  // The flag is set before both conditions are signalled, so that a thread woken here finds it
  // set. Without the signals the join below could wait for a sleeping retrier to wake by itself.
  state->windowFreed.notify_all();
  state->retryWaiting.notify_all();
  if (state->retrier.joinable()) state->retrier.join();
}
