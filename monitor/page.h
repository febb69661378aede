#pragma once

#include <string_view>

namespace monitor {

// What "/" serves: the monitoring page.
inline constexpr std::string_view kPage =
    "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Vantrel "
    "Server</title></head>\n<body></body>\n</html>\n";

}  // namespace monitor
