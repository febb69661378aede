/*
 * Turns the bench's command line into an Options struct and supplies its help text. ParseOptions
 * builds two tables, one of options that take a value and one of plain flags, then walks the
 * arguments once, letting each table entry check its text and write straight into the caller's
 * struct. Rules that depend on the chosen target wait until the walk is over, so options may come
 * in any order. On failure the message is set and the struct may already hold the values parsed
 * before the bad one.
 */
#include "tools/bench/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "relay/frame.h"
#include "tools/bench/payload.h"

namespace bench {

// The ranges and defaults in this text are typed by hand, so a change to a limit or to the
// fallback duration in ParseOptions has to be repeated here.
std::string Usage() {
  return R"(usage: vantrel-bench [options]
Fans frames out through a relay and measures what its receivers get.
  --target T         vantrel (default), ncat (ncat --broker), nats (nats-server),
                     redis (redis-server), direct (no relay: the bench writes to its
                     receivers itself)
  --host H           target address (default 127.0.0.1)
  --port P           target port (default 1958, ncat 31337, nats 4222, redis 6379)
  --receivers R      receiving connections (default 1)
  --senders K        sending connections (default 1; direct takes 1)
  --size S           payload bytes per frame, 16 to 16M; K and M suffixes (default 64)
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
  --json             one JSON object on standard output instead of the summary
  --quiet            no progress lines on standard error
  --progress         progress lines on standard error even on a short run
Exit status: 0 when every frame arrived once and in order, 1 when frames were lost,
duplicated, out of order or corrupt, 2 when the run could not be made.
)";
}

namespace {

// Plain decimals for times and rates, without suffixes: "1.5" passes, "5s" fails because strtod
// stops at the "s". The output is written only on success.
bool ParseNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double parsed = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan"; NaN would slip past the test for negatives, hence
  // isfinite. errno catches overflow such as 1e999.
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0) return false;
  *value = parsed;
  return true;
}

// 64, 1K, 1KiB, 64k, 4M, 4MiB: binary multiples.
bool ParseSize(const std::string& text, uint64_t* value) {
  std::string digits = text;
  uint64_t scale = 1;
  for (const char* suffix : {"KiB", "K", "k", "MiB", "M", "m"}) {
    std::string s = suffix;
    // The strict size comparison keeps at least one character in front of the suffix, so a bare
    // "K" is left whole and fails the digit test below.
    if (digits.size() > s.size() && digits.compare(digits.size() - s.size(), s.size(), s) == 0) {
      scale = (s[0] == 'K' || s[0] == 'k') ? 1024 : 1024 * 1024;
      digits.resize(digits.size() - s.size());
      break;
    }
  }
  // strtoull would take leading blanks and a sign, wrapping "-1" to a huge number; allowing digits
  // alone rules that out.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, 10);
  // Capping the count at 2^40 before scaling keeps the product within 2^60, so the multiplication
  // cannot overflow 64 bits.
  if (errno != 0 || parsed > (1ULL << 40)) return false;
  *value = parsed * scale;
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* options, std::string* message, bool* help) {
  *help = false;
  // Remembers an explicit port, so that the target's default does not replace it later.
  bool portGiven = false;
  using Setter = std::function<bool(const std::string&)>;
  auto seconds = [](double* field) {
    return Setter([field](const std::string& v) { return ParseNumber(v, field); });
  };
  // Builds a setter with an inclusive range, tested after the suffix is applied: --receivers 4K
  // gives 4096 and passes, 5K gives 5120 and fails.
  auto count = [](size_t* field, uint64_t low, uint64_t high) {
    return Setter([field, low, high](const std::string& v) {
      uint64_t parsed = 0;
      if (!ParseSize(v, &parsed) || parsed < low || parsed > high) return false;
      *field = static_cast<size_t>(parsed);
      return true;
    });
  };
  std::map<std::string, Setter> valued = {
      {"--target",
       [&](const std::string& v) {
         const TargetInfo* target = FindTarget(v);
         if (target != nullptr) options->target = target->target;
         return target != nullptr;
       }},
      {"--host",
       [&](const std::string& v) {
         options->host = v;
         return !v.empty();
       }},
      {"--port",
       [&](const std::string& v) {
         uint64_t parsed = 0;
         if (!ParseSize(v, &parsed) || parsed == 0 || parsed > 65535) return false;
         options->port = static_cast<uint16_t>(parsed);
         portGiven = true;
         return true;
       }},
      {"--receivers", count(&options->receivers, 1, 4096)},
      {"--senders", count(&options->senders, 1, 256)},
      {"--size", count(&options->payloadSize, kMinPayload, relay::kMaxPayloadLength)},
      {"--window", count(&options->windowBytes, 1, uint64_t{1} << 34)},
      {"--duration", seconds(&options->durationSeconds)},
      {"--warmup", seconds(&options->warmupSeconds)},
      {"--rate", seconds(&options->rate)},
      {"--drain", seconds(&options->drainSeconds)},
      {"--connect-wait", seconds(&options->connectWaitSeconds)},
      {"--timeout", seconds(&options->timeoutSeconds)},
      {"--slow-readers", count(&options->slowReaders, 0, 256)},
      {"--slow-rate",
       [&](const std::string& v) {
         // Read as a size so that "2K" works (2048); a fraction such as "0.5" is refused.
         uint64_t parsed = 0;
         if (!ParseSize(v, &parsed)) return false;
         options->slowRate = static_cast<double>(parsed);
         return true;
       }},
      {"--slow-hold", seconds(&options->slowHoldSeconds)},
      {"--frames",
       [&](const std::string& v) {
         // Zero is accepted and counts as no frame limit.
         uint64_t parsed = 0;
         if (!ParseSize(v, &parsed)) return false;
         options->frames = parsed;
         return true;
       }},
  };
  std::map<std::string, bool*> flags = {
      {"--json", &options->json}, {"--quiet", &options->quiet}, {"--progress", &options->progress}};

  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Help ends parsing at once and skips the target checks, but a bad option before it has
    // already failed.
    if (argument == "--help" || argument == "-h") {
      *help = true;
      return true;
    }
    std::string value;
    bool inlineValue = false;
    // Splits at the first equals sign, so --host=a=b yields the value "a=b".
    if (size_t equals = argument.find('='); equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
      inlineValue = true;
    }
    // A flag written with a value, such as --json=1, is not matched here and ends up as an unknown
    // option.
    if (auto flag = flags.find(argument); flag != flags.end() && !inlineValue) {
      *flag->second = true;
      continue;
    }
    auto setter = valued.find(argument);
    if (setter == valued.end()) {
      *message = "unknown option " + argument;
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        *message = argument + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, even one starting with dashes; the
      // increment keeps the loop from reading it again as an option.
      value = argv[++i];
    }
    if (!setter->second(value)) {
      *message = "bad value for " + argument + ": " + value;
      return false;
    }
  }
  // From here on the target is final, so its default port and limits can be applied whether
  // --target came first or last.
  const TargetInfo& target = TargetOf(options->target);
  if (!portGiven) options->port = target.defaultPort;
  if (!target.severalSenders && options->senders != 1) {
    *message = std::string("--target ") + target.name + " writes one stream: it takes --senders 1";
    return false;
  }
  if (!target.slowReaders && options->slowReaders > 0) {
    *message = std::string("--target ") + target.name +
               " has no relay to cut a slow reader off: it takes no --slow-readers";
    return false;
  }
  // A run needs some bound. With --frames alone the duration stays 0, which makes the run count
  // frames instead of time.
  if (options->durationSeconds == 0 && options->frames == 0) options->durationSeconds = 5;
  return true;
}

}  // namespace bench
