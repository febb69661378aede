#pragma once

#include <string>
#include <string_view>

namespace web {

// What the WebSocket listener serves to a plain GET: the chat page at /chat
// (examples/web/index.html) and the JavaScript client it imports at
// /js/NAME.js (js/src/), as the build embeds them. False for other paths.
bool Page(std::string_view path, std::string* type, std::string* body);

}  // namespace web
