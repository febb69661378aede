// Publishes messages to a JetStream stream made as a cluster node makes its
// own, and reads them back through as many consumers as the cluster has
// nodes: what the engine alone carries on this machine, for bench/compare.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "platform/status.h"

namespace {

// main sets up the connection, stream and subscriptions, then starts one reader thread per
// subscription while it publishes from its own thread. Each payload starts with its send time, so
// a reader gets the latency by subtracting that from its own clock reading. Publisher and ack
// callback share an in-flight counter that caps outstanding messages; readers share only the
// measuring window and the stop flag. Readers must be subscribed before the first publish and
// joined before their samples are merged, sorted and printed.
const char kUsage[] =
    "usage: vantrel-jetstream-bench --servers URL[,URL...] [--consumers N] [--size S]\n"
    "       [--duration SEC] [--warmup SEC] [--rate F] [--replicas N]\n"
    "Publishes S-byte messages (asynchronously, 128 in flight) to a fresh stream and\n"
    "reads them back through N consumers; prints one JSON line: messages/s per\n"
    "consumer and the latency from publish to receipt.\n";

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock. The values have meaning only within this process, which is
// enough because the same process stamps and receives the messages.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The mutex guards inFlight, with freed signalling that a slot came back. The window bounds are
// atomics because readers check them without the lock; while both are zero no message counts.
struct Shared {
  std::mutex mutex;
  std::condition_variable freed;
  int inFlight = 0;
  std::atomic<int64_t> measureFrom{0};
  std::atomic<int64_t> measureTo{0};
};

// Gives back the slot that the publish loop took. The handler owns the message, so it destroys it
// whether the publish was acknowledged or failed.
void OnAck(jsCtx*, natsMsg* message, jsPubAck*, jsPubAckErr*, void* closure) {
  auto* shared = static_cast<Shared*>(closure);
  natsMsg_Destroy(message);
  std::lock_guard lock(shared->mutex);
  --shared->inFlight;
  shared->freed.notify_one();
}

// Turns a library status into a platform one prefixed with the step's name, so main can chain
// steps and stop at the first error.
platform::Status Check(natsStatus status, const char* what) {
  if (status == NATS_OK) return platform::Status();
  return platform::Status::Error(std::string(what) + ": " + natsStatus_GetText(status));
}

// Says why a step failed; what main then returns.
int Failed(const platform::Status& status) {
  std::fprintf(stderr, "vantrel-jetstream-bench: %s\n", status.text().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<cli::OptionDefinition> known = {
      {"servers", 0, true}, {"consumers", 0, true}, {"size", 0, true},     {"duration", 0, true},
      {"warmup", 0, true},  {"rate", 0, true},      {"replicas", 0, true}, {"help", 'h', false}};
  cli::ParsedArguments parsed;
  std::vector<std::string> args(argv, argv + argc);
  if (platform::Status status = cli::ParseArguments(args, 1, known, false, &parsed); !status) {
    std::fprintf(stderr, "vantrel-jetstream-bench: %s\n%s", status.text().c_str(), kUsage);
    return 2;
  }
  std::vector<std::string> servers;
  uint64_t consumers = 1, size = 64, durationMs = 3000, warmupMs = 500, rate = 0, replicas = 3;
  for (const auto& given : parsed.options) {
    std::string name = given.definition->name;
    const std::string& v = given.value;
    bool ok = true;
    if (name == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (name == "servers") {
      // Splits at commas; min turns "not found" into the end of the string. For "a,b", start goes
      // 0, 2, 4 and the loop ends after pushing "a" and "b".
      for (size_t start = 0; start <= v.size();) {
        size_t comma = std::min(v.find(',', start), v.size());
        servers.push_back(v.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (name == "consumers") {
      ok = cli::ParseNumber(v, 64, &consumers) && consumers > 0;
    } else if (name == "size") {
      // The lower bound leaves room for the 8-byte send time at the front of the payload.
      ok = cli::ParseBytes(v, 16 << 20, &size) && size >= 16;
    } else if (name == "duration") {
      ok = cli::ParseMilliseconds(v, 3600000, &durationMs) && durationMs > 0;
    } else if (name == "warmup") {
      ok = cli::ParseMilliseconds(v, 3600000, &warmupMs);
    } else if (name == "rate") {
      ok = cli::ParseNumber(v, 10000000, &rate);
    } else if (name == "replicas") {
      ok = cli::ParseNumber(v, 5, &replicas) && replicas > 0;
    }
    if (!ok) {
      std::fprintf(stderr, "vantrel-jetstream-bench: bad value for --%s: %s\n", name.c_str(),
                   v.c_str());
      return 2;
    }
  }
  if (servers.empty()) {
    std::fprintf(stderr, "vantrel-jetstream-bench: --servers is needed\n%s", kUsage);
    return 2;
  }

  Shared shared;
  std::vector<const char*> urls;
  for (const auto& url : servers) urls.push_back(url.c_str());
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  platform::Status status = Check(natsOptions_Create(&options), "options");
  if (status) {
    status = Check(natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size())),
                   "servers");
  }
  if (status) status = Check(natsConnection_Connect(&connection, options), "connect");
  if (!status) return Failed(status);
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  // Higher than the 128 messages the publish loop lets out, so that loop's own cap is the one
  // reached first.
  jsOpts.PublishAsync.MaxPending = 512;
  jsOpts.PublishAsync.AckHandler = &OnAck;
  jsOpts.PublishAsync.AckHandlerClosure = &shared;
  status = Check(natsConnection_JetStream(&js, connection, &jsOpts), "JetStream");
  if (!status) return Failed(status);

  // As a cluster node makes its stream: memory, short retention, de-duplication.
  const std::string stream = "jsbench" + std::to_string(Now() % 1000000);
  const std::string subject = "vantrel." + stream;
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = stream.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_MemoryStorage;
  config.Replicas = static_cast<int64_t>(replicas);
  // Ages are in nanoseconds: messages live 60 seconds, the de-duplication window is 30 seconds,
  // and the stream holds at most 512 MiB.
  config.MaxAge = int64_t{60} * 1000000000;
  config.MaxBytes = int64_t{512} << 20;
  config.Duplicates = int64_t{30} * 1000000000;
  jsStreamInfo* info = nullptr;
  status = Check(js_AddStream(&info, js, &config, nullptr, nullptr), "stream");
  if (!status) return Failed(status);
  jsStreamInfo_Destroy(info);

  std::atomic<bool> stop{false};
  // Sized up front, one vector per reader, so threads append without a lock and no element moves
  // under them.
  std::vector<std::vector<int64_t>> latencies(consumers);
  std::vector<std::thread> readers;
  std::vector<natsSubscription*> subscriptions(consumers, nullptr);
  for (uint64_t c = 0; c < consumers; ++c) {
    jsSubOptions subOptions;
    jsSubOptions_Init(&subOptions);
    subOptions.Stream = stream.c_str();
    // Only messages published after subscribing are delivered, which is why all subscriptions
    // exist before publishing starts.
    subOptions.Config.DeliverPolicy = js_DeliverNew;
    subOptions.Config.AckPolicy = js_AckNone;
    // Flow control on a push consumer needs a heartbeat, here one second.
    subOptions.Config.FlowControl = true;
    subOptions.Config.Heartbeat = 1000000000;
    subOptions.Config.MemoryStorage = true;
    subOptions.Config.Replicas = 1;
    status = Check(
        js_SubscribeSync(&subscriptions[c], js, subject.c_str(), nullptr, &subOptions, nullptr),
        "subscribe");
    if (!status) return Failed(status);
    natsSubscription_SetPendingLimits(subscriptions[c], 65536, 256 << 20);
    // c is captured by value because the loop variable moves on while the thread runs.
    readers.emplace_back([&, c] {
      while (!stop.load()) {
        natsMsg* message = nullptr;
        // The 100 ms timeout lets an idle reader notice stop.
        if (natsSubscription_NextMsg(&message, subscriptions[c], 100) != NATS_OK) continue;
        int64_t sent = 0;
        std::memcpy(&sent, natsMsg_GetData(message), sizeof sent);
        int64_t now = Now();
        // Selects by send time, not receipt time, so a message sent inside the window counts even
        // if it arrives after the window closes.
        if (sent >= shared.measureFrom.load() && sent < shared.measureTo.load()) {
          latencies[c].push_back(now - sent);
        }
        natsMsg_Destroy(message);
      }
    });
  }

  std::vector<char> payload(size, 'x');
  const int64_t start = Now();
  // With the defaults the window runs from 500 ms to 3500 ms after start, and publishing ends when
  // it does.
  shared.measureFrom = start + static_cast<int64_t>(warmupMs) * 1000000;
  shared.measureTo = shared.measureFrom + static_cast<int64_t>(durationMs) * 1000000;
  uint64_t published = 0;
  for (int64_t now = start; now < shared.measureTo.load(); now = Now()) {
    if (rate != 0) {
      // Due times come from the start, not from the previous send, so delays don't add up. At rate
      // 1000, message 5 is due 5 ms after start; a late one goes out at once.
      int64_t due = start + static_cast<int64_t>(published * 1000000000 / rate);
      if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    }
    {
      std::unique_lock lock(shared.mutex);
      // The slot is taken before publishing, since the acknowledgement may arrive on another
      // thread before the publish call returns.
      shared.freed.wait(lock, [&] { return shared.inFlight < 128; });
      ++shared.inFlight;
    }
    // Stamped after the pacing and the wait for a slot, so neither counts as latency.
    int64_t stamp = Now();
    std::memcpy(payload.data(), &stamp, sizeof stamp);
    natsMsg* message = nullptr;
    natsMsg_Create(&message, subject.c_str(), nullptr, payload.data(),
                   static_cast<int>(payload.size()));
    // On failure the message still belongs to the caller, so it is destroyed here and its slot
    // returned.
    if (js_PublishMsgAsync(js, &message, nullptr) != NATS_OK) {
      natsMsg_Destroy(message);
      std::lock_guard lock(shared.mutex);
      --shared.inFlight;
    }
    ++published;
  }
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = 5000;
  // Waits up to 5 seconds for outstanding acknowledgements; the further second lets readers drain
  // what is still on its way before stop is set.
  js_PublishAsyncComplete(js, &wait);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& reader : readers) reader.join();

  std::vector<int64_t> all;
  for (const auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
  std::sort(all.begin(), all.end());
  // Picks a sample by truncated rank and converts it to microseconds: with 10 samples, q 0.5 gives
  // index 4. The empty check also keeps size() - 1 from wrapping.
  auto at = [&](double q) {
    return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))] / 1000.0;
  };
  // Every consumer receives the whole stream, so the total is divided by their number: 600000
  // samples from 2 consumers over 3 seconds give 100000 per second.
  double perConsumer = static_cast<double>(all.size()) / static_cast<double>(consumers) /
                       (static_cast<double>(durationMs) / 1000);
  std::printf(
      "{\"consumers\": %llu, \"size\": %llu, \"rate\": %llu, \"messages_per_s\": %.1f, "
      "\"latency_us\": {\"p50\": %.1f, \"p99\": %.1f}}\n",
      static_cast<unsigned long long>(consumers), static_cast<unsigned long long>(size),
      static_cast<unsigned long long>(rate), perConsumer, at(0.5), at(0.99));
  // Torn down in reverse order of creation: the stream can only be deleted while the context and
  // connection still exist.
  for (auto* subscription : subscriptions) {
    natsSubscription_Unsubscribe(subscription);
    natsSubscription_Destroy(subscription);
  }
  js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  natsOptions_Destroy(options);
  nats_CloseAndWait(2000);
  return 0;
}
