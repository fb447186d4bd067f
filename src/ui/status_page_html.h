// The status page's HTML document, with its script and style inline; embedded in the
// binary from status_page.html at build time.
#ifndef DINERVA_UI_STATUS_PAGE_HTML_H_
#define DINERVA_UI_STATUS_PAGE_HTML_H_

#include <string_view>

namespace dinerva {

extern const std::string_view kStatusPageHtml;

}  // namespace dinerva

#endif  // DINERVA_UI_STATUS_PAGE_HTML_H_
