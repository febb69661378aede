/*
 * Decides once, at construction, whether a run deserves progress lines, then prints them to
 * standard error as the caller polls. Registering and Phase share lastAt_, so a call within a
 * second of the last printed line returns silently, whichever of the two printed it.
 */
#include "bench/vantrel-bench/progress.h"

#include <cinttypes>
#include <cstdio>

#include "platform/time.h"

namespace bench {

namespace {

bool WantsProgress(const Options& options) {
  if (options.quiet) return false;
  if (options.progress) return true;
  double planned = options.warmupSeconds + options.durationSeconds;
  // A run without a duration is estimated from its frame count: 8000 frames at a rate of 1000
  // after 1 s of warm-up plan 9 s, over the threshold of 5.
  if (options.durationSeconds == 0 && options.rate > 0) {
    planned = options.warmupSeconds + static_cast<double>(options.frames) / options.rate;
  }
  return planned >= 5 || (options.durationSeconds == 0 && options.rate == 0) ||
         options.receivers >= 20;
}

}  // namespace

Progress::Progress(const Options& options, const Connections& connections)
    : connections_(connections), shown_(WantsProgress(options)) {}

void Progress::Registering(size_t registered, size_t total) {
  if (!shown_ || platform::NowNanoseconds() - lastAt_ < kSecond) return;
  lastAt_ = platform::NowNanoseconds();
  std::fprintf(stderr, "[%5.1fs] registering: %zu of %zu readers see the probes\n",
               NanosToSeconds(lastAt_ - startedAt_), registered, total);
}

void Progress::Phase(const char* phase) {
  uint64_t now = platform::NowNanoseconds();
  if (!shown_ || now - lastAt_ < kSecond) return;
  uint64_t frames = connections_.ReceiverFrames();
  uint64_t sent = connections_.Sent();
  // Until a first line is printed, there is no interval to divide by.
  double rate =
      lastAt_ == 0 ? 0 : static_cast<double>(frames - lastFrames_) / NanosToSeconds(now - lastAt_);
  std::fprintf(stderr, "[%5.1fs] %s: sent %" PRIu64 ", delivered %" PRIu64 " (%.0f frames/s)\n",
               NanosToSeconds(now - startedAt_), phase, sent, frames, rate);
  lastAt_ = now;
  lastFrames_ = frames;
}

}  // namespace bench
