#pragma once

// Shared by the fuzz targets: a strict reference reading of an input stream,
// loopback connections, and failing loudly so that libFuzzer keeps the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "protocol/frame.h"
#include "tests/support/child_process.h"

namespace fuzzsupport {

using Bytes = std::vector<uint8_t>;

// Inputs larger than this could not be written ahead of the reading side
// without filling the connection's buffers.
inline constexpr size_t kMaxInput = 64 * 1024;

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "wrong relay: %s\n", what.c_str());
  std::abort();
}

inline void Check(bool holds, const char* what) {
  if (!holds) Fail(what);
}

// What a client must make of a peer's byte stream: the frames it accepts,
// in their outbound form, and where its reading stops.
struct Reading {
  std::vector<protocol::Frame> frames;
  // The outbound bytes of every accepted frame, back to back.
  Bytes outbound;
  // Bytes the client takes from the connection: the accepted frames, plus a
  // refused header when one ends the reading.
  size_t consumed = 0;
  bool refused = false;
  // The stream ends inside a header or payload.
  bool cutShort = false;
};

inline Reading ReferenceReading(const uint8_t* data, size_t size) {
  Reading reading;
  protocol::FrameParser parser(protocol::kInboundSignature);
  parser.Feed(data, size, &reading.frames);
  for (const auto& frame : reading.frames) {
    Bytes bytes = protocol::EncodeFrame(frame.header, frame.payload.data(), frame.payload.size());
    protocol::RewriteToOutbound(bytes.data());
    reading.outbound.insert(reading.outbound.end(), bytes.begin(), bytes.end());
    reading.consumed += bytes.size();
  }
  reading.refused = parser.IsCorrupt();
  if (reading.refused) reading.consumed += protocol::kHeaderSize;
  reading.cutShort = !reading.refused && reading.consumed < size;
  return reading;
}

// Fuzzing opens servers; keep them off every network but a private one.
inline void EnterPrivateNetworkIfPossible() {
  if (platform::Status status = testsupport::EnterPrivateNetwork(); !status) {
    std::fprintf(stderr, "fuzzing on the shared loopback: %s\n", status.text().c_str());
  }
}

inline platform::Socket ConnectTo(uint16_t port) {
  platform::Socket socket = platform::kInvalidSocket;
  if (platform::Status status = platform::ConnectTcp("127.0.0.1", port, &socket); !status) {
    Fail(status.text());
  }
  return socket;
}

// Exactly `count` bytes, or fewer when the connection ends or its receive
// timeout runs out first.
inline Bytes ReceiveExactly(platform::Socket socket, size_t count) {
  Bytes bytes(count);
  size_t have = 0;
  while (have < count) {
    long got = platform::Receive(socket, bytes.data() + have, count - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace fuzzsupport
