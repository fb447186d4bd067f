// A tablet's order line as order saving turns it into the POS document, and the field
// split of the message commands. Nothing may crash; a line of valid UTF-8 text always
// gives a well-formed document whose Order element carries the line's visit exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/dom_document.h"
#include "orders/order_messages.h"
#include "orders/order_saving.h"

namespace {

// Valid UTF-8 without the control characters XML 1.0 cannot carry at all.
bool IsXmlText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
    if (n == 0 || c > 0xF4 || i + n >= s.size()) return false;
    uint32_t cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dinerva;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (size_t n : {3, 5, 8}) SplitFields(line, n);
  WaiterIdOfLine(line);
  for (bool seat : {false, true}) {
    const std::string request = BuildSaveOrderRequest(line, seat, true, "1");
    if (!IsXmlText(line)) continue;
    DomDocument doc;
    if (!doc.LoadText(request)) std::abort();
    const std::string visit(line.substr(0, line.find(';')));
    const DomNode order = doc.RootElement().Children().Item(0).Children().Item(0);
    // Attribute values of a parsed document have their line breaks normalised.
    if (visit.find_first_of("\t\r\n") == std::string::npos && order.AttrValue("visit") != visit) {
      std::abort();
    }
  }
  return 0;
}
