#pragma once

#include <string_view>

namespace monitor {

// What "/" serves: the monitoring page, monitor/page/index.html as the build embeds it.
extern const std::string_view kPage;

}  // namespace monitor
