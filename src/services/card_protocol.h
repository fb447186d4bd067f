// The loyalty card server's request and answer texts, written once and shared by the card
// client and the card simulator.
//
// A request is a header block followed at once by an XML body:
//
//   Message-ID: <n>\r\n            n: the client's request counter, in decimal
//   Message-Type: Request \r\n     (a blank before the line end)
//   Time: dd.mm.yyyy hh:mm:ss\r\n
//   Terminal-Type: <term type>\r\n
//   Content-Length: <body bytes>\r\n
//   \r\n
//   <?xml version="1.0" encoding="utf-8" standalone="yes"?><Message Action="..." ...>...</Message>
//
// The answer is whatever the server sends (header lines, then an XML document from its
// first "<?xml" on). The card document the client reads:
//
//   <Cards><Card>
//     <Status>Active</Status>
//     <Holders><Holder><Full_Name>Ann</Full_Name></Holder></Holders>
//     <Holders_Contacts><Holder_Contact>
//       <Contact><Type_ID>3</Type_ID><Value>123</Value></Contact>
//     </Holder_Contact></Holders_Contacts>
//   </Card></Cards>
//
// Pure functions; safe from any thread.
#ifndef DINERVA_SERVICES_CARD_PROTOCOL_H_
#define DINERVA_SERVICES_CARD_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dinerva {

// The client's send and receive buffers: no request longer than this is sent, no answer
// is read beyond it.
inline constexpr size_t kCardBufferSize = 4096;

// The header block and the body, as laid out above.
std::string BuildCardRequest(uint64_t message_id, std::string_view time_text,
                             std::string_view term_type, std::string_view body);

// The contact-types body.
std::string ContactTypesBody(std::string_view term_type, std::string_view global_type);
// The card-information body; the card code is XML-escaped, so it can never change the
// document's structure.
std::string CardInfoBody(std::string_view term_type, std::string_view global_type,
                         std::string_view card_code);

// The XML part of an answer: from its first "<?xml" to the end; empty when there is none.
std::string_view AnswerXml(std::string_view answer);

// What the card document holds, as the client reads it.
struct CardDocument {
  bool loaded = false;             // false: not a well-formed document (error says why)
  std::string error;               // the parser's message
  bool not_active = false;         // a Status other than "Active" was met (texts are then empty)
  std::vector<std::string> texts;  // the holder's name and the contact values, UTF-8, in order
};
// Reads the first child of the document element "Cards": Status, the first Holder's first
// Full_Name, and every Value of types 3 and 4 under Holders_Contacts (a Value counts only
// after its Contact's Type_ID). Never throws; a missing element contributes nothing.
CardDocument ReadCardDocument(std::string_view xml);

// "<" + texts joined by "|" + ">", cut at a whole UTF-8 character to 1022 bytes; empty for
// no texts.
std::string CardResultText(const std::vector<std::string>& texts);

// `text` (an answer, or its XML part) with the content of every Full_Name, Value and
// Holder_Address element replaced by "***": the holder's name, phone, e-mail and address.
// Works on any bytes, cut or malformed documents included: an element whose end tag is
// missing is masked to the end of the text.
std::string MaskCardPersonalData(std::string_view text);

// A result text "<a|b|c>" as "<***|***|***>" (one "***" per text); empty stays empty.
std::string MaskCardResultText(std::string_view info);

}  // namespace dinerva

#endif  // DINERVA_SERVICES_CARD_PROTOCOL_H_
