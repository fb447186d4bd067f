// Building request documents for the central server. Every request is a fixed text with
// values put into attribute values or element text; the values (from tablets and
// settings) are XML-escaped on the way in, so no value can change the structure of the
// request, while values without the five special characters give exactly the plain text.
#ifndef DINERVA_VELK7_XML_REQUEST_H_
#define DINERVA_VELK7_XML_REQUEST_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace dinerva {

// Replaces & < > " ' by &amp; &lt; &gt; &quot; &apos;; every other byte stays as it is
// (no code-page conversion).
std::string XmlEscape(std::string_view value);

// The request text `format` with each "%s" replaced, in order, by the next value escaped
// with XmlEscape; "%%" stands for "%". Throws std::invalid_argument when the number of
// "%s" and of values differ, or on any other "%" sequence (a fault of the caller's format).
//
//   FormatRequest("<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD "
//                 "CMD=\"GetWaiterList\" TableCode=\"%s\" RegisteredOnly=\"1\"/></Velk7Query>",
//                 {table})
std::string FormatRequest(std::string_view format, std::initializer_list<std::string_view> values);

}  // namespace dinerva

#endif  // DINERVA_VELK7_XML_REQUEST_H_
