// Building request documents for the central server. Every request is a fixed text with
// values put into attribute values or element text; the values (from tablets and
// settings) are XML-escaped on the way in, so no value can change the structure of the
// request, while values without the five special characters give exactly the plain text.
#ifndef DINERVA_VELK7_XML_REQUEST_H_
#define DINERVA_VELK7_XML_REQUEST_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/log.h"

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

// What MakeXmlCharactersValid changed.
struct XmlCharacterRepair {
  size_t dropped = 0;   // characters XML cannot carry, left out
  size_t replaced = 0;  // byte sequences that are not UTF-8, each now U+FFFD
  bool changed() const { return dropped != 0 || replaced != 0; }
};

// Makes the UTF-8 text `text` hold only characters an XML 1.0 document may carry: control
// characters other than tab, line feed and carriage return, and U+FFFE and U+FFFF, are
// dropped; every byte sequence that is not UTF-8 (a stray byte, a cut or overlong sequence,
// an encoded surrogate) becomes U+FFFD, one per maximal ill-formed part. Text that is
// already fit is left byte for byte as it is. For requests in UTF-8 only.
XmlCharacterRepair MakeXmlCharactersValid(std::string& text);

// MakeXmlCharactersValid on a UTF-8 request about to be sent for `operation`, so that the
// POS never receives a document it cannot read for a stray byte from a tablet. When anything
// changed, one line: "<operation>: the request held characters XML cannot carry: N dropped,
// M sequences that are not UTF-8 replaced by U+FFFD".
void MakeRequestWellFormed(std::string& request, std::string_view operation, Log& log);

}  // namespace dinerva

#endif  // DINERVA_VELK7_XML_REQUEST_H_
