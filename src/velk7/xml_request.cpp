#include "velk7/xml_request.h"

#include <stdexcept>

namespace dinerva {

std::string XmlEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FormatRequest(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    const char spec = i + 1 < format.size() ? format[i + 1] : '\0';
    ++i;
    if (spec == '%') {
      out += '%';
    } else if (spec == 's') {
      if (next == values.end()) throw std::invalid_argument("FormatRequest: too few values");
      out += XmlEscape(*next++);
    } else {
      throw std::invalid_argument("FormatRequest: bad format sequence");
    }
  }
  if (next != values.end()) throw std::invalid_argument("FormatRequest: too many values");
  return out;
}

}  // namespace dinerva
