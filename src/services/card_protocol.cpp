/*
 * Builds the card server's requests and reads its answers. A request is a header of Message-ID,
 * Message-Type, Time, Terminal-Type and Content-Length lines, then a blank line, then an XML
 * Message body; an answer's XML part begins at "<?xml". ReadCardDocument walks the first card
 * under a Cards root for its status, its first holder's full name and its contact values.
 * CardResultText joins these texts into "<a|b|...>". The two mask functions replace personal
 * values with "***" before logging.
 */
#include "services/card_protocol.h"

#include <algorithm>
#include <optional>

#include "common/dom_document.h"
#include "common/strings.h"
#include "velk7/request_helpers.h"
#include "velk7/xml_request.h"

namespace dinerva {
namespace {

constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>";
// The length CardResultText passes to CutUtf8 for the joined text.
constexpr size_t kResultTextMax = 1022;

std::string MessageStart(std::string_view action, std::string_view term_type,
                         std::string_view global_type) {
  // Only the terminal and global types are escaped; the action is always one of the fixed texts
  // below.
  std::string s(kXmlDeclaration);
  s += "<Message Action=\"";
  s += action;
  s += "\" Terminal_Type=\"";
  s += XmlEscape(term_type);
  s += "\" Global_Type=\"";
  s += XmlEscape(global_type);
  s += "\">";
  return s;
}

// Every child of `node` named `name`, in document order.
template <typename Fn>
void ForEachChild(const DomNode& node, std::string_view name, Fn&& fn) {
  // Looks only at direct children, not deeper descendants.
  const DomNodeList children = node.Children();
  for (int i = 0; i < children.Count(); ++i) {
    const DomNode child = children.Item(i);
    if (child.Name() == name) fn(child);
  }
}

std::optional<DomNode> FirstChild(const DomNode& node, std::string_view name) {
  const DomNodeList children = node.Children();
  for (int i = 0; i < children.Count(); ++i) {
    const DomNode child = children.Item(i);
    if (child.Name() == name) return child;
  }
  return std::nullopt;
}

void ReadContact(const DomNode& contact, std::vector<std::string>& texts) {
  // A Value counts only once a Type_ID of 3 or 4 has come before it in the same contact. A Value
  // before any Type_ID, or after an unreadable one (read as 0), is skipped.
  int type = 0;
  const DomNodeList children = contact.Children();
  for (int i = 0; i < children.Count(); ++i) {
    const DomNode child = children.Item(i);
    const std::string name = child.Name();
    if (name == "Type_ID") {
      type = ParseInt(child.InnerText()).value_or(0);
    } else if (name == "Value" && (type == 3 || type == 4)) {
      texts.push_back(child.InnerText());
    }
  }
}

}  // namespace

// Traced with id 7 and body length 42: "Message-ID: 7\r\nMessage-Type: Request \r\nTime:
// ...\r\nTerminal-Type: ...\r\nContent-Length: 42\r\n\r\n" followed by the body. Content-Length
// counts the body's bytes.
std::string BuildCardRequest(uint64_t message_id, std::string_view time_text,
                             std::string_view term_type, std::string_view body) {
  std::string s;
  s.reserve(160 + body.size());
  s += "Message-ID: " + std::to_string(message_id) + "\r\n";
  s += "Message-Type: Request \r\n";
  s += "Time: ";
  s += time_text;
  s += "\r\nTerminal-Type: ";
  s += term_type;
  s += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  s += body;
  return s;
}

std::string ContactTypesBody(std::string_view term_type, std::string_view global_type) {
  return MessageStart("Get contacts types info", term_type, global_type) + "</Message>";
}

std::string CardInfoBody(std::string_view term_type, std::string_view global_type,
                         std::string_view card_code) {
  return MessageStart("Get card info", term_type, global_type) + "<Card_Code>" +
         XmlEscape(card_code) + "</Card_Code>" +
         "<Include>Holder, Holder_Contact, Holder_Address</Include>" + "</Message>";
}

std::string_view AnswerXml(std::string_view answer) {
  const size_t at = answer.find("<?xml");
  // The returned view points into `answer` and is valid only while it lives.
  return at == std::string_view::npos ? std::string_view() : answer.substr(at);
}

CardDocument ReadCardDocument(std::string_view xml) {
  CardDocument out;
  DomDocument doc;
  // A document that does not load comes back with loaded false and the parser's error. GetCardInfo
  // treats that as the card server's failure.
  if (!doc.LoadText(xml)) {
    out.error = doc.error();
    return out;
  }
  out.loaded = true;
  const DomNode root = doc.RootElement();
  // A root other than Cards, or a root with no children, is loaded but has no texts.
  if (root.Name() != "Cards") return out;
  const DomNodeList cards = root.Children();
  if (cards.Count() == 0) return out;
  // Only the first child of the root is read as the card.
  const DomNode card = cards.Item(0);
  const DomNodeList children = card.Children();
  for (int i = 0; i < children.Count(); ++i) {
    const DomNode child = children.Item(i);
    const std::string name = child.Name();
    if (name == "Status") {
      // A non-Active status also drops any name or contacts collected from elements before it.
      if (child.InnerText() != "Active") {
        out.not_active = true;
        out.texts.clear();
        return out;
      }
    } else if (name == "Holders") {
      if (auto holder = FirstChild(child, "Holder")) {
        if (auto full_name = FirstChild(*holder, "Full_Name")) {
          out.texts.push_back(full_name->InnerText());
        }
      }
    } else if (name == "Holders_Contacts") {
      ForEachChild(child, "Holder_Contact", [&](const DomNode& holder_contact) {
        ForEachChild(holder_contact, "Contact",
                     [&](const DomNode& contact) { ReadContact(contact, out.texts); });
      });
    }
  }
  return out;
}

// Traced: {"Ann","+7"} builds "<Ann|+7|", and the last '|' becomes '>', giving "<Ann|+7>". An
// empty list gives an empty text.
std::string CardResultText(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  std::string s = "<";
  for (const std::string& t : texts) s += t + "|";
  s.back() = '>';
  return std::string(CutUtf8(s, kResultTextMax));
}

std::string MaskCardPersonalData(std::string_view text) {
  static constexpr std::string_view kPersonal[] = {"Full_Name", "Value", "Holder_Address"};
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    // A start tag of a personal element: "<Name" then ">", "/" or a blank.
    std::string_view name;
    for (std::string_view n : kPersonal) {
      const size_t after = lt + 1 + n.size();
      // The name must be followed by '>', '/' or a blank. So "<Values>" is not masked while
      // "<Value>" and "<Value attr=...>" are.
      if (text.substr(lt + 1, n.size()) == n && after < text.size() &&
          (text[after] == '>' || text[after] == '/' || text[after] == ' ' || text[after] == '\t' ||
           text[after] == '\r' || text[after] == '\n')) {
        name = n;
        break;
      }
    }
    // A '<' that starts no personal element is copied with everything before it, and the scan goes
    // on after it.
    if (name.empty()) {
      out.append(text.substr(pos, lt + 1 - pos));
      pos = lt + 1;
      continue;
    }
    const size_t gt = text.find('>', lt);
    if (gt == std::string_view::npos) {  // a cut start tag: its attributes go too
      out.append(text.substr(pos, lt - pos));
      out += "<***";
      return out;
    }
    out.append(text.substr(pos, gt + 1 - pos));
    pos = gt + 1;
    // "<Value/>" has no content to hide and is copied unchanged.
    if (text[gt - 1] == '/') continue;  // an empty element
    const std::string end_tag = "</" + std::string(name) + ">";
    const size_t end = text.find(end_tag, pos);
    out += "***";
    // Without an end tag, everything after the start tag is replaced by the single "***".
    if (end == std::string_view::npos) return out;
    out += end_tag;
    pos = end + end_tag.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string MaskCardResultText(std::string_view info) {
  if (info.empty()) return {};
  // Traced: "<Ann|+7>" has one '|', so two pieces, giving "<***|***>".
  const size_t pieces = static_cast<size_t>(std::count(info.begin(), info.end(), '|')) + 1;
  std::string out = "<";
  for (size_t i = 0; i < pieces; ++i) out += i == 0 ? "***" : "|***";
  return out + ">";
}

}  // namespace dinerva
