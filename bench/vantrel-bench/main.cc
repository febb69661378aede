// vantrel-bench: fans frames out through a relay (or a peer broker, or no
// relay at all) and reports what the receivers got: rate, latency, and every
// frame lost, duplicated or out of order.
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "bench/vantrel-bench/json.h"
#include "bench/vantrel-bench/options.h"
#include "bench/vantrel-bench/run.h"
#include "platform/address.h"

namespace {

using bench::JsonString;

// Latencies and gaps are held in nanoseconds; the division is done in floating point, so 1500
// gives 1.5, not 1.
double Micros(uint64_t nanos) { return static_cast<double>(nanos) / 1000.0; }

// Writes the options and results as one JSON object on one line. main calls it for failed runs
// too, so a caller that asked for JSON still gets an object, with the reason under "error".
void PrintJson(const bench::Options& o, const bench::Results& r) {
  std::ostringstream out;
  // Fixed notation with three decimals applies to the doubles streamed below: 0.25 prints as
  // 0.250, and large rates do not turn into exponents. Integers are unaffected.
  out.setf(std::ios::fixed);
  out.precision(3);
  out << "{\"target\":" << JsonString(bench::TargetOf(o.target).name)
      << ",\"receivers\":" << o.receivers << ",\"senders\":" << o.senders;
  // ParseOptions leaves threads at 0 for targets that are relays, so the key is absent for them.
  if (o.threads > 0) out << ",\"threads\":" << o.threads;
  out << ",\"size\":" << o.payloadSize
      << ",\"mode\":" << (o.rate > 0 ? "\"rate\"" : "\"saturated\"") << ",\"rate\":" << o.rate
      << ",\"window\":" << o.windowBytes << ",\"warmup_s\":" << o.warmupSeconds
      << ",\"registration_s\":" << r.registrationSeconds << ",\"measured_s\":" << r.measuredSeconds
      << ",\"probes\":" << r.probes << ",\"frames_sent\":" << r.framesSent
      << ",\"frames_sent_total\":" << r.framesSentTotal << ",\"delivered\":" << r.delivered
      << ",\"delivered_total\":" << r.deliveredTotal << ",\"sent_fps\":" << r.sentRate
      << ",\"delivered_fps\":" << r.deliveredRate << ",\"delivered_mbps\":" << r.deliveredMegabytes
      << ",\"latency_us\":{\"p50\":" << Micros(r.latency.Percentile(0.5))
      << ",\"p99\":" << Micros(r.latency.Percentile(0.99))
      << ",\"p999\":" << Micros(r.latency.Percentile(0.999))
      << ",\"max\":" << Micros(r.latency.Max()) << ",\"mean\":" << r.latency.Mean() / 1000.0
      << ",\"samples\":" << r.latency.Count() << "}"
      << ",\"longest_gap_us\":" << Micros(r.longestGap) << ",\"echo_frames\":" << r.echoFrames
      << ",\"cross_frames\":" << r.crossFrames << ",\"replies\":" << r.replies
      << ",\"lost\":" << r.lost << ",\"duplicated\":" << r.duplicated
      << ",\"out_of_order\":" << r.outOfOrder << ",\"corrupt\":" << r.corrupt
      << ",\"slow_rate\":" << o.slowRate << ",\"slow_hold_s\":" << o.slowHoldSeconds
      << ",\"slow_readers\":[";
  // The comma goes before each element but the first, which keeps the array valid for zero, one or
  // more readers.
  for (size_t i = 0; i < r.slowReaders.size(); ++i) {
    const auto& s = r.slowReaders[i];
    out << (i ? "," : "") << "{\"rate\":" << s.rate << ",\"frames\":" << s.frames
        << ",\"bytes\":" << s.bytes << ",\"skipped\":" << s.skipped
        << ",\"cut_off\":" << (s.cutOff ? "true" : "false") << ",\"end\":" << JsonString(s.end)
        << ",\"last_frame_s\":" << s.lastFrameSeconds;
    // The time the end was seen has a meaning only for a reader that was cut off, so the key is
    // left out otherwise.
    if (s.cutOff) out << ",\"end_seen_s\":" << s.endSeenSeconds;
    out << "}";
  }
  // "ok" joins the same three conditions that main tests for exit status 0: a good status, no
  // notes and clean counts. Change them together, or the JSON and the exit status will disagree.
  out << "],\"sender_held_at_end\":" << (r.senderHeldAtEnd ? "true" : "false")
      << ",\"tls\":" << (o.tls ? "true" : "false")
      << ",\"websocket\":" << (o.websocket ? "true" : "false")
      << ",\"ok\":" << (r.status.ok() && r.notes.empty() && r.Clean() ? "true" : "false");
  if (!r.status) out << ",\"error\":" << JsonString(r.status.text());
  out << ",\"notes\":[";
  for (size_t i = 0; i < r.notes.size(); ++i) out << (i ? "," : "") << JsonString(r.notes[i]);
  out << "]}";
  // The object is built in full first and written in one go; endl adds the newline and flushes it
  // to a waiting reader.
  std::cout << out.str() << std::endl;
}

// Prints the results for a person to read. main calls it only after a run that succeeded, so it
// does not print the status. Lines about threads, slow readers, replies and echoes appear only
// when there is something to tell.
void PrintSummary(const bench::Options& o, const bench::Results& r) {
  std::printf("vantrel-bench: %s%s%s %s, %zu receiver%s, %zu sender%s, ",
              bench::TargetOf(o.target).name, o.tls ? " over TLS" : "",
              o.websocket ? " over WebSocket" : "", platform::HostAndPort(o.host, o.port).c_str(),
              o.receivers, o.receivers == 1 ? "" : "s", o.senders, o.senders == 1 ? "" : "s");
  if (o.threads > 0) std::printf("%zu writing thread%s, ", o.threads, o.threads == 1 ? "" : "s");
  std::printf("%zu-byte payloads, ", o.payloadSize);
  if (o.slowReaders > 0) std::printf("%zu slow, ", o.slowReaders);
  if (o.rate > 0) {
    std::printf("%.0f frames/s per sender\n", o.rate);
  } else {
    // The shift gives whole KiB, rounded down: the default window of 4 << 20 bytes prints as 4096.
    std::printf("saturated (window %zu KiB)\n", o.windowBytes >> 10);
  }
  std::printf("registered in %.2f s; measured %.2f s after %.2f s of warm-up\n",
              r.registrationSeconds, r.measuredSeconds, o.warmupSeconds);
  std::printf("  sent        %12" PRIu64 " frames  %12.0f frames/s\n", r.framesSent, r.sentRate);
  std::printf("  delivered   %12" PRIu64 " frames  %12.0f frames/s  %9.1f MB/s payload\n",
              r.delivered, r.deliveredRate, r.deliveredMegabytes);
  std::printf("  latency     p50 %.1f us  p99 %.1f us  p99.9 %.1f us  max %.1f us  (%" PRIu64
              " samples)\n",
              Micros(r.latency.Percentile(0.5)), Micros(r.latency.Percentile(0.99)),
              Micros(r.latency.Percentile(0.999)), Micros(r.latency.Max()), r.latency.Count());
  // Nanoseconds to microseconds to milliseconds: a gap of 2500000 ns passes through 2500.0 and
  // prints as 2.5 ms.
  std::printf("  longest gap %.1f ms without a frame at a receiver\n",
              Micros(r.longestGap) / 1000.0);
  if (r.replies > 0) std::printf("  replies     %12" PRIu64 " to PUBLISH\n", r.replies);
  if (r.echoFrames > 0 || r.crossFrames > 0) {
    std::printf("  at senders  %" PRIu64 " own echoes, %" PRIu64 " from other senders\n",
                r.echoFrames, r.crossFrames);
  }
  std::printf("  lost %" PRIu64 "  duplicated %" PRIu64 "  out of order %" PRIu64
              "  corrupt %" PRIu64 "%s\n",
              r.lost, r.duplicated, r.outOfOrder, r.corrupt, r.Clean() ? "" : "  <-- NOT CLEAN");
  for (size_t i = 0; i < r.slowReaders.size(); ++i) {
    const auto& s = r.slowReaders[i];
    // A rate of 0 means the reader takes nothing while it is slow, hence "stuck". The cast drops
    // the decimals that to_string would print for a double.
    std::string pace =
        s.rate > 0 ? std::to_string(static_cast<uint64_t>(s.rate)) + " B/s" : "stuck";
    std::printf("  slow reader %zu (%s): %" PRIu64 " frames, last sent at %.2f s; ", i,
                pace.c_str(), s.frames, s.lastFrameSeconds);
    if (s.cutOff) {
      std::printf("cut off (%s, seen at %.2f s)\n", s.end.c_str(), s.endSeenSeconds);
    } else {
      std::printf("still connected\n");
    }
    if (s.skipped > 0) std::printf("    %" PRIu64 " frames skipped\n", s.skipped);
  }
  if (r.senderHeldAtEnd) std::printf("  the target still held a send up when the run ended\n");
  for (const auto& note : r.notes) std::printf("  note: %s\n", note.c_str());
}

}  // namespace

// Parses the options, then prints the help, prints the plan or runs the bench. Errors go to
// standard error, which leaves standard output to the JSON or the summary.
int main(int argc, char** argv) {
  bench::Options options;
  bool help = false;
  if (platform::Status status = bench::ParseOptions(argc, argv, &options, &help); !status) {
    std::cerr << "vantrel-bench: " << status.text() << "\n" << bench::Usage();
    return 2;
  }
  if (help) {
    std::cout << bench::Usage();
    return 0;
  }
  // This comes after parsing because the port and the bound depend on settled options: the
  // target's default port is filled in by then.
  if (options.plan) {
    std::printf("{\"target\":%s,\"port\":%u,\"bound_s\":%.3f}\n",
                JsonString(bench::TargetOf(options.target).name).c_str(), options.port,
                bench::BoundSeconds(options));
    return 0;
  }
  bench::Results results = bench::RunBench(options);
  if (!results.status) std::cerr << "vantrel-bench: " << results.status.text() << std::endl;
  // JSON is printed whatever the status; the summary needs a run that was made.
  if (options.json) {
    PrintJson(options, results);
  } else if (results.status) {
    PrintSummary(options, results);
  }
  // The order decides which status wins. A failed run gives 2 before its counts are looked at, and
  // a run with both lost frames and notes gives 1; notes alone give 2.
  if (!results.status) return 2;
  if (!results.Clean()) return 1;
  return results.notes.empty() ? 0 : 2;
}
