#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/transport.h"

namespace relay {

// What a WebSocket listener's connections share; immutable once made.
struct WebSocketOptions {
  // Origins a browser's upgrade may come from ("https://chat.example.net");
  // none: only the request's own host. An upgrade without an Origin is no
  // browser's and is taken.
  std::vector<std::string> origins;
  // Answers a plain GET of `path` (no upgrade): true with the content's
  // type and body; false, or unset: 404. Called on clients' threads.
  std::function<bool(std::string_view path, std::string* type, std::string* body)> pages;
  // A client that has sent nothing for this long is pinged; one that
  // answers no ping within its receive timeout is let go.
  uint32_t pingMilliseconds = 30000;
  // A frame's payload may be at most this long (the relay's --max-payload).
  uint32_t maxPayloadLength = 0;
};

// The relay's frames over WebSocket, on top of `inner` (plain or TLS): its
// Open answers the upgrade, or a page, or refuses with the HTTP status the
// request earned. Each binary message a client sends must hold exactly one
// frame; the bytes received are those frames, whole frames only once their
// message has ended as it should. Each frame sent goes as one binary
// message. A text message, a message that is not one frame, or a broken
// protocol ends the connection with the fitting close code.
std::unique_ptr<Transport> WebSocketTransport(std::unique_ptr<Transport> inner,
                                              std::shared_ptr<const WebSocketOptions> options);

}  // namespace relay
