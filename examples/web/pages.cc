/*
 * Finds a request path in a fixed table of the chat page and its scripts, and copies out the
 * content type and the embedded text.
 */
#include "examples/web/pages.h"

#include "web/errors.js.h"
#include "web/frame.js.h"
#include "web/index.html.h"
#include "web/index.js.h"

namespace web {

bool Page(std::string_view path, std::string* type, std::string* body) {
  struct Served {
    std::string_view path;
    std::string_view type;
    std::string_view body;
  };
  static constexpr Served kServed[] = {
      {"/chat", "text/html; charset=utf-8", kChatHtml},
      {"/js/index.js", "text/javascript; charset=utf-8", kIndexJs},
      {"/js/frame.js", "text/javascript; charset=utf-8", kFrameJs},
      {"/js/errors.js", "text/javascript; charset=utf-8", kErrorsJs},
  };
  for (const Served& each : kServed) {
    // The match is exact, so "/chat/" is not found; type and body then stay untouched.
    if (each.path != path) continue;
    *type = each.type;
    *body = each.body;
    return true;
  }
  return false;
}

}  // namespace web
