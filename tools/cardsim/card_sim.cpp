/*
 * Simulates a card information server for tests and tools. It reads one request per connection:
 * header lines ending in a blank line, then a body of Content-Length bytes. It checks the headers
 * and the XML Message, records the request under mu_, waits the configured delay unless the server
 * is stopping, and answers as options_.mode says. Cards come from DemoCards or from LoadCards,
 * which reads a semicolon-separated file. Requests that fail the checks are recorded through Fail
 * and get a 400 head.
 */
#include "cardsim/card_sim.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "common/dom_document.h"
#include "common/strings.h"
#include "velk7/xml_request.h"

namespace dinerva::cardsim {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bound on buffered bytes while a request is still incomplete; ReadRequest fails once the buffer
// passes 1 MiB.
constexpr size_t kMaxRequest = 1 << 20;

// The header block the answers use. "Response " keeps the trailing space that the request check
// also expects on Message-Type.
std::string AnswerHead(uint64_t id, std::string_view status, size_t length) {
  return "Message-ID: " + std::to_string(id) +
         "\r\nMessage-Type: Response \r\nStatus: " + std::string(status) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>";

std::string ContactTypesXml() {
  return std::string(kDecl) +
         "<Contacts_Types>"
         "<Contact_Type><Type_ID>3</Type_ID><Name>Phone</Name></Contact_Type>"
         "<Contact_Type><Type_ID>4</Type_ID><Name>E-mail</Name></Contact_Type>"
         "<Contact_Type><Type_ID>5</Type_ID><Name>Fax</Name></Contact_Type>"
         "</Contacts_Types>";
}

// Holder_ID is always 1. Holders and Holders_Contacts appear only when the card has a holder or
// contacts.
std::string CardXml(const SimCard& c) {
  std::string x = std::string(kDecl) + "<Cards><Card><Card_Code>" + XmlEscape(c.code) +
                  "</Card_Code><Status>" + XmlEscape(c.status) + "</Status>";
  if (!c.holder.empty()) {
    x += "<Holders><Holder><Holder_ID>1</Holder_ID><Full_Name>" + XmlEscape(c.holder) +
         "</Full_Name></Holder></Holders>";
  }
  if (!c.contacts.empty()) {
    x += "<Holders_Contacts><Holder_Contact>";
    for (const auto& [type, value] : c.contacts) {
      x += "<Contact><Type_ID>" + std::to_string(type) + "</Type_ID><Value>" + XmlEscape(value) +
           "</Value></Contact>";
    }
    x += "</Holder_Contact></Holders_Contacts>";
  }
  return x + "</Card></Cards>";
}

// The value of header line `name` ("Name: value"), or nullopt.
std::optional<std::string> HeaderValue(std::string_view head, std::string_view name) {
  // Lines are checked in order and the first match wins. A line must be exactly the name followed
  // by ": ", so "Time:" with no space does not match, while "Time: " yields an empty value.
  for (const std::string& line : SplitAt(head, '\n')) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > name.size() + 1 && l.substr(0, name.size()) == name &&
        l.substr(name.size(), 2) == ": ") {
      return std::string(l.substr(name.size() + 2));
    }
  }
  return std::nullopt;
}

}  // namespace

// Three cards: an active one with three contact types, a blocked one with one phone, and an active
// one without holder or contacts.
std::vector<SimCard> DemoCards() {
  return {
      {"1001",
       "Active",
       "Anna Petrova",
       {{3, "+7 900 111-22-33"}, {4, "anna@example.org"}, {5, "fax 12"}}},
      {"1002", "Blocked", "Ivan Sidorov", {{3, "+7 900 444-55-66"}}},
      {"1003", "Active", "", {}},
  };
}

bool LoadCards(const std::string& file, std::vector<SimCard>* cards, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read " + file;
    return false;
  }
  // Cleared first, so a file that fails midway leaves the cards read before the bad line.
  cards->clear();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = SplitAt(line, ';');
    if (f.size() < 3 || f[0].empty()) {
      *error =
          file + ":" + std::to_string(number) + ": expected code;status;holder[;type=value...]";
      return false;
    }
    SimCard c{f[0], f[1], f[2], {}};
    for (size_t i = 3; i < f.size(); ++i) {
      const size_t eq = f[i].find('=');
      // Parses the part before '='; the npos check below turns a field with no '=' into an error.
      // The value keeps any further '=', so "4=a=b" gives type 4 and value "a=b".
      const auto type = ParseInt(f[i].substr(0, eq));
      if (eq == std::string::npos || !type) {
        *error = file + ":" + std::to_string(number) + ": bad contact " + f[i];
        return false;
      }
      c.contacts.emplace_back(*type, f[i].substr(eq + 1));
    }
    cards->push_back(std::move(c));
  }
  return true;
}

CardSim::CardSim(CardSimOptions options)
    : options_(std::move(options)),
      server_(options_.address, options_.port, [this](Socket& s) { Serve(s); }) {}

std::vector<CardSimRequest> CardSim::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> CardSim::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void CardSim::Fail(const std::string& what) {
  std::fprintf(stderr, "dinerva-cardsim: unexpected request: %s\n", what.c_str());
  std::lock_guard lock(mu_);
  errors_.push_back(what);
}

bool CardSim::ReadRequest(const Socket& s, CardSimRequest* r, std::string* error) {
  // Bytes go straight into r->bytes, so the recorded request holds exactly what was received.
  std::string& buf = r->bytes;
  char chunk[4096];
  size_t head_end = std::string::npos;
  size_t body_length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The head keeps the "\r\n" of its last line, so HeaderValue and the "\r\nMessage-Type..."
        // search below see every line ended.
        const std::string_view head = std::string_view(buf).substr(0, head_end + 2);
        const auto length = HeaderValue(head, "Content-Length");
        const auto parsed = length ? ParseInt(*length) : std::nullopt;
        if (!parsed || *parsed < 0) {
          *error = "no valid Content-Length";
          return false;
        }
        body_length = static_cast<size_t>(*parsed);
      }
    }
    // Complete once the body is there. For example, a blank line ending at head_end 40 with
    // Content-Length 10 needs 40 + 4 + 10 = 54 bytes.
    if (head_end != std::string::npos && buf.size() >= head_end + 4 + body_length) break;
    if (buf.size() > kMaxRequest) {
      *error = "request too long";
      return false;
    }
    size_t got = 0;
    const IoStatus st = RecvSome(s, chunk, sizeof chunk, options_.read_timeout, &got);
    if (st != IoStatus::kOk || server_.stopping()) {
      *error = buf.empty() ? "" : "request incomplete";
      return false;
    }
    buf.append(chunk, got);
  }
  // Extra bytes after the body fail the request rather than being dropped.
  if (buf.size() != head_end + 4 + body_length) {
    *error = "more bytes than Content-Length";
    return false;
  }
  const std::string_view head = std::string_view(buf).substr(0, head_end + 2);
  const std::string_view body = std::string_view(buf).substr(head_end + 4);
  const auto id = HeaderValue(head, "Message-ID");
  if (!id || id->empty() || id->find_first_not_of("0123456789") != std::string::npos) {
    *error = "no numeric Message-ID";
    return false;
  }
  r->message_id = std::stoull(*id);
  // Needs a preceding "\r\n", so Message-Type cannot be the first header line; Time only has to be
  // present.
  if (head.find("\r\nMessage-Type: Request \r\n") == std::string_view::npos ||
      !HeaderValue(head, "Time")) {
    *error = "header lines Message-Type or Time missing";
    return false;
  }
  const auto term = HeaderValue(head, "Terminal-Type");
  // An empty term_type option accepts any terminal, but the header must still be there, since the
  // body is matched against it below.
  if (!term || (!options_.term_type.empty() && *term != options_.term_type)) {
    *error = "unexpected Terminal-Type";
    return false;
  }
  DomDocument doc;
  if (!doc.LoadText(body)) {
    *error = "body is not XML: " + doc.error();
    return false;
  }
  const DomNode root = doc.RootElement();
  r->action = root.AttrValue("Action").value_or("");
  if (root.Name() != "Message" || root.AttrValue("Terminal_Type") != *term) {
    *error = "body is not a Message of this terminal";
    return false;
  }
  if (r->action == "Get card info") {
    const DomNodeList children = root.Children();
    for (int i = 0; i < children.Count(); ++i) {
      // If there are several Card_Code children, the last one wins.
      if (children.Item(i).Name() == "Card_Code") r->card_code = children.Item(i).InnerText();
    }
  } else if (r->action != "Get contacts types info") {
    *error = "unknown action " + r->action;
    return false;
  }
  return true;
}

std::string CardSim::Answer(const CardSimRequest& request) const {
  std::string xml;
  std::string status = "200 OK";
  if (request.action == "Get contacts types info") {
    xml = ContactTypesXml();
  } else {
    // Starts from an empty Cards list with 404 and switches to the first card whose code matches.
    xml = std::string(kDecl) + "<Cards></Cards>";
    status = "404 Not Found";
    for (const SimCard& c : options_.cards) {
      if (c.code == request.card_code) {
        xml = CardXml(c);
        status = "200 OK";
        break;
      }
    }
  }
  return AnswerHead(request.message_id, status, xml.size()) + xml;
}

void CardSim::Serve(Socket& s) {
  CardSimRequest r;
  std::string error;
  if (!ReadRequest(s, &r, &error)) {
    if (!error.empty()) {
      Fail(error);
      const std::string head = "Message-Type: Response \r\nStatus: 400 Bad Request\r\n\r\n";
      // The 400 head has no Message-ID, since the request may not have had a valid one.
      SendAll(s, head, milliseconds(2000));
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  if (options_.print) {
    std::printf("dinerva-cardsim: %s %s\n", r.action.c_str(), r.card_code.c_str());
    std::fflush(stdout);
  }
  // Sleeps in steps of at most 20 ms so that stopping cuts the delay short. The extra 1 ms makes a
  // remainder under 1 ms, which casts to 0, still sleep past the deadline instead of looping with
  // zero sleeps.
  const auto until = steady_clock::now() + options_.delay;
  while (steady_clock::now() < until && !server_.stopping()) {
    std::this_thread::sleep_for(std::min<milliseconds>(
        milliseconds(20),
        std::chrono::duration_cast<milliseconds>(until - steady_clock::now()) + milliseconds(1)));
  }
  switch (options_.mode) {
    case CardSimMode::kNormal:
      SendAll(s, Answer(r), milliseconds(5000));
      break;
    case CardSimMode::kNoXml:
      // Claims success with an empty body.
      SendAll(s, AnswerHead(r.message_id, "200 OK", 0), milliseconds(5000));
      break;
    case CardSimMode::kOverlong: {
      // A holder name of 20000 characters, for clients that limit the field length.
      std::string xml = std::string(kDecl) + "<Cards><Card><Status>Active</Status><Holders>" +
                        "<Holder><Full_Name>" + std::string(20000, 'A') +
                        "</Full_Name></Holder></Holders></Card></Cards>";
      SendAll(s, AnswerHead(r.message_id, "200 OK", xml.size()) + xml, milliseconds(5000));
      break;
    }
    case CardSimMode::kSilent: {
      // Keep the connection open, without a word, until the client gives up or we stop.
      char c;
      size_t got = 0;
      while (!server_.stopping()) {
        // Reads in 100 ms slices so that stopping is noticed while the client stays silent.
        const IoStatus st = RecvSome(s, &c, 1, milliseconds(100), &got);
        if (st == IoStatus::kClosed || st == IoStatus::kError) break;
      }
      break;
    }
    // Closes without sending anything once Serve returns.
    case CardSimMode::kClose:
      break;
  }
}

}  // namespace dinerva::cardsim
