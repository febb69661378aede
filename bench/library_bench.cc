// vantrel-library-bench: one sender and one receiver on libvantrel through a
// running relay, to measure the library against vantrel-bench's own path.
// Prints one JSON line: frames/s sent and received in the measured seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "platform/status.h"
#include "vantrel/client.h"

namespace {

struct Settings {
  std::string host = "127.0.0.1";
  uint16_t port = 1958;
  size_t size = 64;
  uint64_t measureMs = 2000;
  uint64_t warmupMs = 300;
  // The most bytes the sender runs ahead of the receiver: a relay cuts off a
  // reader that falls too far behind.
  uint64_t window = 1 << 20;
  size_t batch = 0;  // frames per Send; 0: 256 KiB of them, as vantrel-bench sends
};

const char kUsage[] =
    "usage: vantrel-library-bench [--host H] [--port P] [--size BYTES] [--seconds S]\n"
    "                             [--warmup S] [--window BYTES] [--batch N]\n";

platform::Status Parse(int argc, char** argv, Settings* settings) {
  const std::vector<cli::OptionDefinition> known = {
      {"host", 0, true},   {"port", 0, true},   {"size", 0, true},  {"seconds", 0, true},
      {"warmup", 0, true}, {"window", 0, true}, {"batch", 0, true},
  };
  cli::ParsedArguments parsed;
  if (platform::Status status = cli::ParseArguments({argv, argv + argc}, 1, known, false, &parsed);
      !status) {
    return status;
  }
  for (const cli::GivenOption& given : parsed.options) {
    const std::string name = given.definition->name;
    uint64_t value = 0;
    bool good = true;
    if (name == "host") {
      settings->host = given.value;
    } else if (name == "port") {
      good = cli::ParseNumber(given.value, 65535, &value) && value > 0;
      settings->port = static_cast<uint16_t>(value);
    } else if (name == "size") {
      good = cli::ParseBytes(given.value, vantrel::kMaxPayload, &value) && value > 0;
      settings->size = value;
    } else if (name == "seconds") {
      good = cli::ParseMilliseconds(given.value, 3600000, &settings->measureMs);
    } else if (name == "warmup") {
      good = cli::ParseMilliseconds(given.value, 3600000, &settings->warmupMs);
    } else if (name == "window") {
      good = cli::ParseBytes(given.value, uint64_t{1} << 34, &settings->window);
    } else if (name == "batch") {
      good = cli::ParseNumber(given.value, 1024, &value) && value > 0;
      settings->batch = value;
    }
    if (!good) return platform::Status::Error("bad value for --" + name + ": " + given.value);
  }
  if (!parsed.operands.empty()) {
    return platform::Status::Error("unexpected argument '" + parsed.operands.front() + "'");
  }
  return platform::Status();
}

using Clock = std::chrono::steady_clock;

struct Shared {
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> broken{false};
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (platform::Status status = Parse(argc, argv, &settings); !status) {
    std::fprintf(stderr, "vantrel-library-bench: %s\n%s", status.text().c_str(), kUsage);
    return 2;
  }
  vantrel::ConnectOptions options;
  options.timeoutMilliseconds = 5000;
  vantrel::Connection receiver, sender;
  for (vantrel::Connection* connection : {&receiver, &sender}) {
    if (vantrel::Result result = connection->Connect(settings.host, settings.port, options);
        !result) {
      std::fprintf(stderr, "vantrel-library-bench: %s\n", result.text().c_str());
      return 2;
    }
  }
  // The relay registers clients in turns: the receiver counts once it sees
  // a frame the sender sent after both had connected.
  std::vector<uint8_t> payload(settings.size, 0x5A);
  Shared shared;
  std::string problem;
  std::thread reading([&] {
    std::vector<vantrel::FrameView> frames;
    uint64_t expected = 0;
    bool started = false;
    while (!shared.stop.load(std::memory_order_relaxed)) {
      frames.clear();
      vantrel::Result result = receiver.ReceiveAll(&frames, 100);
      if (result.status() == vantrel::Status::kTimedOut) continue;
      if (!result) {
        problem = result.text();
        shared.broken = true;
        return;
      }
      for (const vantrel::FrameView& frame : frames) {
        if (frame.payload.size() != settings.size ||
            (started && frame.user != static_cast<uint32_t>(expected))) {
          problem = "a frame out of order or of the wrong size";
          shared.broken = true;
          return;
        }
        started = true;
        expected = frame.user + uint64_t{1};
      }
      shared.received.fetch_add(frames.size(), std::memory_order_relaxed);
    }
  });

  if (settings.batch == 0) settings.batch = std::max<size_t>((256 << 10) / (settings.size + 12), 1);
  const uint64_t windowFrames = std::max<uint64_t>(settings.window / (settings.size + 12), 1);
  std::vector<vantrel::FrameView> run(settings.batch);
  uint64_t sent = 0, sentAtStart = 0, receivedAtStart = 0;
  const auto began = Clock::now();
  const auto measureFrom = began + std::chrono::milliseconds(settings.warmupMs);
  const auto measureUntil = measureFrom + std::chrono::milliseconds(settings.measureMs);
  bool measuring = false;
  std::vector<vantrel::FrameView> echoes;
  while (!shared.broken.load(std::memory_order_relaxed)) {
    const auto now = Clock::now();
    if (!measuring && now >= measureFrom) {
      measuring = true;
      sentAtStart = sent;
      receivedAtStart = shared.received.load();
    }
    if (now >= measureUntil) break;
    // Frames sent before the receiver was registered never reach it.
    const uint64_t received = shared.received.load(std::memory_order_relaxed);
    // Ahead by the window: wait on the socket for the sender's own frames
    // (a millisecond at most), rather than spin on it against the relay.
    const bool ahead = received > 0 && sent - received >= windowFrames;
    if (ahead) {
      echoes.clear();
      sender.ReceiveAll(&echoes, 1);
    } else {
      for (size_t i = 0; i < run.size(); ++i) {
        run[i].user = static_cast<uint32_t>(sent + i);
        run[i].payload = payload;
      }
      if (vantrel::Result result = sender.Send(run); !result) {
        problem = result.text();
        break;
      }
      sent += run.size();
      if (received == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The sender's own frames come back to it too.
    do {
      echoes.clear();
    } while (sender.ReceiveAll(&echoes, 0));
  }
  const uint64_t sentMeasured = sent - sentAtStart;
  const uint64_t receivedMeasured = shared.received.load() - receivedAtStart;
  shared.stop = true;
  reading.join();
  if (!problem.empty() || !measuring) {
    std::fprintf(stderr, "vantrel-library-bench: %s\n",
                 problem.empty() ? "the run ended before it was measured" : problem.c_str());
    return 1;
  }
  const double seconds = static_cast<double>(settings.measureMs) / 1000;
  std::printf("{\"size\":%zu,\"sent_fps\":%.0f,\"received_fps\":%.0f}\n", settings.size,
              static_cast<double>(sentMeasured) / seconds,
              static_cast<double>(receivedMeasured) / seconds);
  return 0;
}
