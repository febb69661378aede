/*
 * Gives kPage its value, the monitoring page's embedded HTML.
 */
#include "monitor/page.h"

#include "monitor/page_html.h"

namespace monitor {

extern const std::string_view kPage = kPageHtml;

}  // namespace monitor
