#pragma once

#include <string_view>

namespace monitor {

// The page the monitor serves at /: HTML with its styles and script inline, fetching
// nothing but the monitor's own JSON.
std::string_view PageHtml();

}  // namespace monitor
