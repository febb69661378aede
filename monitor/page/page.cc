#include "monitor/page/page.h"

#include "monitor/page_html.h"

namespace monitor {

std::string_view PageHtml() { return kPageHtml; }

}  // namespace monitor
