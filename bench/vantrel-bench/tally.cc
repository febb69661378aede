/*
 * Turns the counters left by finished connections into one set of totals, notes and rates. What
 * senders sent is first compared with what their watching readers saw, then the readers add their
 * own frames, latencies and ends, and slow readers get entries of their own. All passes add to the
 * same results, so a second tally into the same object would count everything twice. Rates come
 * last, since they divide the finished totals by a measured time that may depend on the latest
 * arrival the readers' pass returns.
 */
#include "bench/vantrel-bench/tally.h"

#include <algorithm>
#include <limits>
#include <string>

namespace bench {

namespace {

// Loss, duplicates and disorder are counted per pair of sender and watcher: one frame missed by
// three watchers adds three to the lost total.
void TallySenders(const Connections& connections, Results* results) {
  const auto& senders = connections.senders();
  for (size_t k = 0; k < senders.size(); ++k) {
    const Sender& sender = *senders[k];
    if (!sender.error().ok()) {
      results->notes.push_back("sender " + std::to_string(k) + ": " + sender.error().text());
      ++results->sendersEnded;
    }
    results->probes += sender.probes();
    results->senderHeldAtEnd = results->senderHeldAtEnd || sender.heldAtEnd();
    uint64_t sent = sender.Sent();
    results->framesSentTotal += sent - sender.dataStart();
    results->framesSent += sender.measuredSent();
    for (const Reader* reader : sender.watchers()) {
      const SequenceCheck& check = reader->Check(k);
      if (!check.Started()) {
        // This watcher saw nothing of the sender, so First() and Next() have no stream to describe
        // and every data frame sent counts as lost.
        results->lost += sent - sender.dataStart();
        continue;
      }
      results->lost += check.Lost();
      results->duplicated += check.Duplicated();
      results->outOfOrder += check.OutOfOrder();
      // The first frame seen must be a probe, so data frames before it are lost.
      if (check.First() > sender.dataStart()) results->lost += check.First() - sender.dataStart();
      // Frames missing at the tail leave no gap for the check to notice, so they are added here.
      // With data from 10, 110 sent, First() 12 and Next() 108, two are lost in front and two at
      // the end, on top of Lost().
      if (check.Next() < sent) results->lost += sent - check.Next();
      if (check.Next() > sent) ++results->corrupt;  // numbers never sent
    }
  }
}

// The latest arrival of a measured frame.
uint64_t TallyReaders(const Shared& shared, const Connections& connections, Results* results) {
  const auto& senders = connections.senders();
  const auto& readers = connections.readers();
  uint64_t lastArrival = 0;
  for (size_t i = 0; i < readers.size(); ++i) {
    const Reader& reader = *readers[i];
    std::string name = reader.IsReceiver() ? "receiver " + std::to_string(i)
                                           : "sender " + std::to_string(reader.ownSender());
    results->corrupt += reader.corrupt();
    if (!reader.firstCorruption().empty()) {
      results->notes.push_back(name + ": " + reader.firstCorruption());
    }
    results->foreignFrames += reader.foreign();
    // A reader with a corruption has its note already, so its end adds neither a second note nor a
    // count.
    if (!reader.ended().empty() && reader.firstCorruption().empty()) {
      results->notes.push_back(name + ": " + reader.ended());
      // A sender whose send failed has its connection's end counted already.
      if (reader.IsReceiver()) {
        ++results->receiversEnded;
      } else if (senders[reader.ownSender()]->error().ok()) {
        ++results->sendersEnded;
      }
    }
    // Frames from a sender this reader should never get (an echo where there is none).
    for (size_t k = 0; k < senders.size(); ++k) {
      const auto& watchers = senders[k]->watchers();
      if (reader.Check(k).Started() &&
          std::find(watchers.begin(), watchers.end(), &reader) == watchers.end()) {
        ++results->corrupt;
        results->notes.push_back(name + ": got frames of sender " + std::to_string(k) +
                                 " that this target must not send it");
      }
    }
    // A sender's own connection is done here: its frames are echo, cross traffic or replies, and
    // must not enter the delivered totals, latency or last arrival, which describe receivers.
    if (!reader.IsReceiver()) {
      results->echoFrames += reader.echo();
      results->crossFrames += reader.cross();
      results->replies += reader.replies();
      continue;
    }
    results->deliveredTotal += reader.DataFrames();
    results->delivered += reader.measured();
    results->latency.Merge(reader.latency());
    lastArrival = std::max(lastArrival, reader.lastMeasuredAt());
    results->longestGap = std::max(results->longestGap, reader.longestGap());
    if (!shared.byFrameCount) {
      // A receiver that got nothing more until the end: that gap counts too.
      uint64_t last = std::max(reader.lastMeasuredAt(), shared.measureFrom);
      // The tail is measured from the later of the last measured frame and the start of the
      // interval, so a receiver that got no measured frame is charged from the start, not from
      // time zero.
      uint64_t end = shared.measureUntil.load();
      if (end > last) results->longestGap = std::max(results->longestGap, end - last);
    }
  }
  return lastArrival;
}

void TallySlowReaders(const Shared& shared, const Connections& connections, Results* results) {
  const auto& slowReaders = connections.slowReaders();
  const size_t senders = connections.senders().size();
  // Seconds from the start of the measured interval.
  auto since = [&](uint64_t at) {
    // The times are unsigned, so the smaller is taken from the larger and the sign put on
    // afterwards; a moment two seconds before the interval gives -2, not a huge number.
    return at >= shared.measureFrom ? NanosToSeconds(at - shared.measureFrom)
                                    : -NanosToSeconds(shared.measureFrom - at);
  };
  for (size_t i = 0; i < slowReaders.size(); ++i) {
    const Reader& reader = *slowReaders[i];
    std::string name = "slow reader " + std::to_string(i);
    // Damage is damage even on a slow reader's stream; what it misses is not.
    results->corrupt += reader.corrupt();
    if (!reader.firstCorruption().empty()) {
      results->notes.push_back(name + ": " + reader.firstCorruption());
    }
    Results::SlowReader slow;
    slow.rate = reader.slowRate();
    slow.frames = reader.slowFrames();
    slow.bytes = reader.slowBytes();
    for (size_t k = 0; k < senders; ++k) {
      // What a slow reader misses goes into its own entry and stays out of the run's lost total,
      // while duplicates and disorder still count for the run.
      slow.skipped += reader.Check(k).Lost();
      results->duplicated += reader.Check(k).Duplicated();
      results->outOfOrder += reader.Check(k).OutOfOrder();
    }
    slow.cutOff = !reader.end().empty();
    slow.end = reader.end();
    slow.lastFrameSeconds = since(reader.lastFrameSentAt());
    // Without an end there is no time to convert, so the field keeps its initial value.
    if (slow.cutOff) slow.endSeenSeconds = since(reader.endSeenAt());
    results->slowReaders.push_back(slow);
  }
}

}  // namespace

void Tally(const Shared& shared, const Connections& connections, Results* results) {
  TallySenders(connections, results);
  uint64_t lastArrival = TallyReaders(shared, connections, results);
  TallySlowReaders(shared, connections, results);
  // A run by frame count has no fixed end, so its interval closes with the last measured frame at
  // a receiver. That is 0 when none arrived, which the next test turns away.
  uint64_t until = shared.byFrameCount ? lastArrival : shared.measureUntil.load();
  // An end still at the largest value, or not after the start, gives no usable interval; measured
  // time and rates then stay as they were, and nothing is divided by zero.
  if (until > shared.measureFrom && until != std::numeric_limits<uint64_t>::max()) {
    results->measuredSeconds = NanosToSeconds(until - shared.measureFrom);
  }
  if (results->measuredSeconds > 0) {
    results->deliveredRate = static_cast<double>(results->delivered) / results->measuredSeconds;
    // Megabytes per second, counting payload alone: 1,000,000 frames in 5 seconds are 200,000 a
    // second, and at 500 bytes each that makes 100.
    results->deliveredMegabytes =
        results->deliveredRate * static_cast<double>(shared.options->payloadSize) / 1e6;
    results->sentRate = static_cast<double>(results->framesSent) / results->measuredSeconds;
  }
}

}  // namespace bench
