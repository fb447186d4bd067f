/*
 * Answers the exchange's request documents from a directory of XML files: Load reads the reference
 * lists, prices, hall plans, employees, waiter lists, starting visits with their orders, and bill
 * layouts into maps that stay constant afterwards. Answer parses a request, checks its
 * Velk7Query/Velk7CMD envelope and passes the command to Dispatch, which picks the method by the
 * CMD attribute. Commands that read or change visits and orders lock mu_, which also guards the id
 * counter shared by new visits, orders and sessions. Each method returns a complete
 * Velk7QueryResult document, with an error number when the command fails.
 */
#include "possim/restaurant.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/dom_document.h"
#include "common/file_util.h"
#include "common/strings.h"
#include "velk7/xml_request.h"

namespace dinerva {

namespace {

namespace fs = std::filesystem;

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// A missing attribute reads as "", so later lookups simply find nothing rather than failing.
std::string Attr(const DomNode& n, std::string_view name) { return n.AttrValue(name).value_or(""); }

// Only element children are kept; text and other nodes are skipped.
std::vector<DomNode> ChildList(const DomNode& n) {
  std::vector<DomNode> out;
  const DomNodeList list = n.Children();
  for (int i = 0; i < list.Count(); ++i) {
    if (list.Item(i).IsElement()) out.push_back(list.Item(i));
  }
  return out;
}

// Returns an empty DomNode when no child has that name; Answer tests such a node with `!cmd`.
DomNode FirstChild(const DomNode& n, std::string_view name) {
  for (const DomNode& c : ChildList(n)) {
    if (c.Name() == name) return c;
  }
  return DomNode();
}

// A reply document as the server writes it: comments and the blanks between tags dropped.
std::string Compact(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 4, "<!--") == 0) {
      const size_t end = text.find("-->", i);
      i = end == std::string_view::npos ? text.size() : end + 3;
      continue;
    }
    if (text[i] == '>') {
      out += '>';
      size_t j = i + 1;
      while (j < text.size() &&
             (text[j] == ' ' || text[j] == '\n' || text[j] == '\r' || text[j] == '\t')) {
        ++j;
      }
      if (j < text.size() && text[j] == '<') {
        i = j;
        continue;
      }
      ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Requests may run an attribute straight after the previous value's closing quote
// (PropMask="..."WithMacroProp="1"); the server reads that as two attributes. This puts
// the missing blank in, leaving everything else as it is.
std::string SeparateAttributes(std::string_view text) {
  std::string out;
  bool in_tag = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (std::isalpha(static_cast<unsigned char>(next)) || next == '_') out += ' ';
      }
    } else if (in_tag) {
      if (c == '"' || c == '\'') quote = c;
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    }
  }
  return out;
}

// Unlike OkReply, the error form always carries ErrorText and Velk7ErrorN.
std::string ErrorReply(std::string_view text, int number) {
  return std::string(kDeclaration) + "<Velk7QueryResult Status=\"Error\" ErrorText=\"" +
         XmlEscape(text) + "\" Velk7ErrorN=\"" + std::to_string(number) + "\"/>";
}

// `attributes` is appended right after Status="Ok", so it must start with a blank; empty content
// gives a self-closing element.
std::string OkReply(std::string_view attributes, std::string_view content) {
  std::string out = std::string(kDeclaration) + "<Velk7QueryResult Status=\"Ok\"";
  out += attributes;
  if (content.empty()) return out + "/>";
  return out + ">" + std::string(content) + "</Velk7QueryResult>";
}

// Prices are whole hundredths: 12345 becomes "123.45" and 50 becomes "0.50".
std::string Money(long long kopecks) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", kopecks / 100, std::llabs(kopecks % 100));
  return buf;
}

class FileRestaurant : public Restaurant {
 public:
  bool Load(const fs::path& dir, std::string* error);
  std::string Answer(const std::string& request) override;

 private:
  struct Line {
    std::string kind;  // Dish or Combo
    std::string id;
    std::string quantity;
    // Each pair is the child element's name and its id attribute; ToPaySum prices only the "Modi"
    // parts.
    std::vector<std::pair<std::string, std::string>> parts;  // (Modi|Component, id)
  };
  struct Session {
    std::string id;
    std::vector<Line> lines;
  };
  struct Order {
    std::string id, table_id, table_code, name, waiter_id, waiter_code, comment;
    // Raised by every SaveOrder and UpdateOrder, and reported by GetOrderList.
    int version = 1;
    std::vector<Session> sessions;
  };
  struct Visit {
    std::string id;
    bool finished = false;
    std::vector<Order> orders;
  };
  struct Table {
    std::string ident, code, name;
  };

  std::string Dispatch(const DomNode& cmd);
  std::string GetRefData(const DomNode& cmd);
  std::string GetOrderMenu();
  std::string GetOrderList(const DomNode& cmd);
  std::string GetWaiterList(const DomNode& cmd);
  std::string CreateOrder(const DomNode& cmd);
  std::string SaveOrder(const DomNode& cmd);
  std::string UpdateOrder(const DomNode& cmd);
  std::string WaiterMessage(const DomNode& cmd);
  std::string GetDocByLayout(const DomNode& cmd);

  static std::vector<Session> ReadSessions(const DomNode& order);
  long long ToPaySum(const Order& o) const;
  Order* FindOrderLocked(std::string_view visit, std::string_view order);

  // Constant after Load.
  std::map<std::string, std::string> references_;  // RefName, lower case → reply
  // Kept as text in file order for GetOrderMenu, which repeats them exactly as they were read.
  std::vector<std::pair<std::string, std::string>> dish_prices_, modifier_prices_;
  // Numeric prices of dishes and modifiers in one map, so an id listed in both ends up with the
  // modifier price.
  std::map<std::string, long long> price_of_;
  std::map<std::string, std::string> dish_names_;
  std::map<std::string, Table> tables_;  // by code
  std::set<std::string> active_employees_;
  std::map<std::string, std::vector<std::string>> waiter_lists_;  // table code or "*"
  std::map<std::string, std::string> layouts_;

  std::mutex mu_;
  std::vector<Visit> visits_;  // guarded by mu_
  // Every new visit, order and session takes the next value, so ids never repeat within one run.
  long next_id_ = 10000;       // guarded by mu_
};

bool FileRestaurant::Load(const fs::path& dir, std::string* error) {
  // Any failure throws, and the catch below turns it into *error; when `text` is given it receives
  // the compacted file to be served as is.
  auto load = [&](const char* name, DomDocument& doc, std::string* text) {
    const std::optional<std::string> bytes = ReadWholeFile(dir / name);
    if (!bytes) throw std::runtime_error((dir / name).string() + ": cannot be read");
    if (!doc.LoadText(*bytes)) throw std::runtime_error(std::string(name) + ": " + doc.error());
    if (text) *text = Compact(*bytes);
  };
  try {
    const std::pair<const char*, const char*> refs[] = {
        {"menuitems", "menuitems.xml"},  {"selectorgroups", "menuselectorgroups.xml"},
        {"modigroups", "modifiers.xml"}, {"modischemes", "modischemes.xml"},
        {"employees", "personal.xml"},   {"hallplans", "hallplans.xml"},
        {"kurses", "kurses.xml"}};
    // Each reference file is kept whole as the reply to GetRefData with that RefName, and some of
    // them are read for the lookups below as well.
    for (const auto& [ref, file] : refs) {
      DomDocument doc;
      load(file, doc, &references_[ref]);
      const DomNode items = FirstChild(FirstChild(doc.RootElement(), "Velk7Reference"), "Items");
      if (std::string_view(ref) == "menuitems") {
        for (const DomNode& item : ChildList(items)) {
          dish_names_[Attr(item, "Ident")] = Attr(item, "genname0419");
        }
      } else if (std::string_view(ref) == "employees") {
        for (const DomNode& e : ChildList(items)) {
          // Only employees whose Status is "3" count as active for CreateOrder, WaiterMessage and
          // the registered-only waiter list.
          if (Attr(e, "Status") == "3") active_employees_.insert(Attr(e, "Ident"));
        }
      } else if (std::string_view(ref) == "hallplans") {
        for (const DomNode& hall : ChildList(items)) {
          // Tables are nested two Items levels deep inside each hall and are keyed by their Code.
          const DomNode inner = FirstChild(FirstChild(hall, "Items"), "Items");
          for (const DomNode& t : ChildList(inner)) {
            tables_[Attr(t, "Code")] = Table{Attr(t, "Ident"), Attr(t, "Code"), Attr(t, "Name")};
          }
        }
      }
    }
    DomDocument prices;
    load("prices.xml", prices, nullptr);
    for (const char* kind : {"Dishes", "Modifiers"}) {
      for (const DomNode& p : ChildList(FirstChild(prices.RootElement(), kind))) {
        auto& list = std::string_view(kind) == "Dishes" ? dish_prices_ : modifier_prices_;
        list.emplace_back(Attr(p, "Ident"), Attr(p, "Price"));
        // A price that does not parse as an integer counts as 0.
        price_of_[Attr(p, "Ident")] = ParseInt(Attr(p, "Price")).value_or(0);
      }
    }
    DomDocument orders;
    load("orders.xml", orders, nullptr);
    for (const DomNode& n : ChildList(orders.RootElement())) {
      if (n.Name() == "WaiterList") {
        // Several lists for the same TableCode are merged into one.
        auto& list = waiter_lists_[Attr(n, "TableCode")];
        for (const DomNode& w : ChildList(n)) list.push_back(Attr(w, "ID"));
      } else if (n.Name() == "Visit") {
        Visit v{Attr(n, "VisitID"), Attr(n, "Finished") == "1", {}};
        for (const DomNode& o : ChildList(FirstChild(n, "Orders"))) {
          Order order{Attr(o, "OrderID"),
                      Attr(o, "TableID"),
                      Attr(o, "TableCode"),
                      Attr(o, "OrderName"),
                      Attr(o, "WaiterID"),
                      Attr(o, "WaiterCode"),
                      "",
                      ParseInt(Attr(o, "Version")).value_or(1),
                      ReadSessions(o)};
          v.orders.push_back(std::move(order));
        }
        visits_.push_back(std::move(v));
      }
    }
    DomDocument layouts;
    load("layouts.xml", layouts, nullptr);
    for (const DomNode& l : ChildList(layouts.RootElement())) {
      // Each layout's text becomes the header of the bills printed by GetDocByLayout.
      layouts_[Attr(l, "Code")] = l.InnerText();
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

std::vector<FileRestaurant::Session> FileRestaurant::ReadSessions(const DomNode& order) {
  std::vector<Session> sessions;
  for (const DomNode& s : ChildList(order)) {
    // Only Session children count, and within them only Dish and Combo lines; every element under
    // a line becomes a part.
    if (s.Name() != "Session") continue;
    Session session{Attr(s, "sessionID"), {}};
    for (const DomNode& item : ChildList(s)) {
      if (item.Name() != "Dish" && item.Name() != "Combo") continue;
      Line line{item.Name(), Attr(item, "id"), Attr(item, "quantity"), {}};
      for (const DomNode& part : ChildList(item))
        line.parts.emplace_back(part.Name(), Attr(part, "id"));
      session.lines.push_back(std::move(line));
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

long long FileRestaurant::ToPaySum(const Order& o) const {
  long long sum = 0;
  for (const Session& s : o.sessions) {
    for (const Line& l : s.lines) {
      double qty = std::atof(l.quantity.c_str());
      // A quantity that is missing, unparsable, zero or negative counts as 1.
      if (qty <= 0) qty = 1;
      auto price = [&](const std::string& id) {
        auto it = price_of_.find(id);
        return it == price_of_.end() ? 0LL : it->second;
      };
      long long line = price(l.id);
      for (const auto& [kind, id] : l.parts) {
        if (kind == "Modi") line += price(id);
      }
      // Line price = dish price plus each modifier price, times the quantity, rounded: dish 15000
      // with a 500 modifier and quantity "2" gives 31000. Ids without a price add 0.
      sum += std::llround(static_cast<double>(line) * qty);
    }
  }
  return sum;
}

// The caller must hold mu_; the pointer is good only while the lock is held, since CreateOrder can
// grow visits_ and move its elements.
FileRestaurant::Order* FileRestaurant::FindOrderLocked(std::string_view visit,
                                                       std::string_view order) {
  for (Visit& v : visits_) {
    if (v.id != visit) continue;
    for (Order& o : v.orders) {
      if (o.id == order) return &o;
    }
  }
  return nullptr;
}

std::string FileRestaurant::Answer(const std::string& request) {
  try {
    DomDocument doc;
    // A request that does not parse is tried once more with separated attributes; the error text
    // reported is the one from the second attempt.
    if (!doc.LoadText(request) && !doc.LoadText(SeparateAttributes(request))) {
      return ErrorReply("Malformed request: " + doc.error(), 2);
    }
    const DomNode root = doc.RootElement();
    const DomNode cmd = FirstChild(root, "Velk7CMD");
    if (root.Name() != "Velk7Query" || !cmd) return ErrorReply("Not a Velk7Query", 2);
    return Dispatch(cmd);
  } catch (const std::exception& e) {
    // Any exception from a command becomes an error reply with number 99 instead of reaching the
    // connection thread.
    return ErrorReply(std::string("Internal error: ") + e.what(), 99);
  }
}

std::string FileRestaurant::Dispatch(const DomNode& cmd) {
  // CMD names are compared exactly, case included; an unknown one gets error number 1.
  const std::string name = Attr(cmd, "CMD");
  if (name == "GetRefData") return GetRefData(cmd);
  if (name == "GetOrderMenu") return GetOrderMenu();
  if (name == "GetOrderList") return GetOrderList(cmd);
  if (name == "GetWaiterList") return GetWaiterList(cmd);
  if (name == "CreateOrder") return CreateOrder(cmd);
  if (name == "SaveOrder") return SaveOrder(cmd);
  if (name == "UpdateOrder") return UpdateOrder(cmd);
  if (name == "WaiterMessage") return WaiterMessage(cmd);
  if (name == "GetDocByLayout") return GetDocByLayout(cmd);
  return ErrorReply("Unknown command " + name, 1);
}

std::string FileRestaurant::GetRefData(const DomNode& cmd) {
  // RefName is lowercased, so any capitalisation finds the same stored reference.
  const std::string ref = AsciiLower(Attr(cmd, "RefName"));
  if (ref == "visits") {
    const std::string visit = Attr(cmd, "RefItemIdent");
    std::lock_guard<std::mutex> lock(mu_);
    for (const Visit& v : visits_) {
      // Only a visit with at least one order can be found; its table name comes from the first
      // order's table code, or is the code itself when no table has it.
      if (v.id != visit || v.orders.empty()) continue;
      auto t = tables_.find(v.orders.front().table_code);
      const std::string table = t == tables_.end() ? v.orders.front().table_code : t->second.name;
      return OkReply("", "<Velk7Reference><Items><Item Ident=\"" + XmlEscape(v.id) +
                             "\"><VisitOrders><Items><Item TableName=\"" + XmlEscape(table) +
                             "\"/></Items></VisitOrders></Item></Items></Velk7Reference>");
    }
    return ErrorReply("Visit " + visit + " not found", 104);
  }
  auto it = references_.find(ref);
  if (it == references_.end()) return ErrorReply("Unknown reference " + ref, 3);
  // Returned as the compacted file, not wrapped by OkReply.
  return it->second;
}

std::string FileRestaurant::GetOrderMenu() {
  std::string body = "<Dishes>";
  for (const auto& [id, price] : dish_prices_) {
    body += "<Item Ident=\"" + XmlEscape(id) + "\" Price=\"" + XmlEscape(price) + "\"/>";
  }
  body += "</Dishes><Modifiers>";
  for (const auto& [id, price] : modifier_prices_) {
    body += "<Item Ident=\"" + XmlEscape(id) + "\" Price=\"" + XmlEscape(price) + "\"/>";
  }
  return OkReply("", body + "</Modifiers>");
}

std::string FileRestaurant::GetOrderList(const DomNode& cmd) {
  const bool only_opened = Attr(cmd, "OnlyOpened") == "1";
  std::lock_guard<std::mutex> lock(mu_);
  std::string body;
  for (const Visit& v : visits_) {
    // With OnlyOpened="1", finished visits are left out; the pay sum is computed fresh for every
    // order while the lock is held.
    if (only_opened && v.finished) continue;
    body += "<Visit VisitID=\"" + XmlEscape(v.id) + "\" Finished=\"" + (v.finished ? "1" : "0") +
            "\"><Orders>";
    for (const Order& o : v.orders) {
      body += "<Order OrderID=\"" + XmlEscape(o.id) + "\" TableID=\"" + XmlEscape(o.table_id) +
              "\" TableCode=\"" + XmlEscape(o.table_code) + "\" OrderName=\"" + XmlEscape(o.name) +
              "\" WaiterID=\"" + XmlEscape(o.waiter_id) + "\" WaiterCode=\"" +
              XmlEscape(o.waiter_code) + "\" ToPaySum=\"" + std::to_string(ToPaySum(o)) +
              "\" Version=\"" + std::to_string(o.version) + "\"/>";
    }
    body += "</Orders></Visit>";
  }
  return OkReply("", body);
}

std::string FileRestaurant::GetWaiterList(const DomNode& cmd) {
  const std::string table = Attr(cmd, "TableCode");
  // Tables and waiter lists are constant after Load, so this command needs no lock.
  if (tables_.count(table) == 0) return ErrorReply("Table " + table + " not found", 101);
  const bool registered_only = Attr(cmd, "RegisteredOnly") == "1";
  auto it = waiter_lists_.find(table);
  // A table with no list of its own falls back to the "*" list; if neither exists the reply is an
  // empty Waiters element.
  if (it == waiter_lists_.end()) it = waiter_lists_.find("*");
  std::string body = "<Waiters>";
  if (it != waiter_lists_.end()) {
    for (const std::string& id : it->second) {
      if (registered_only && active_employees_.count(id) == 0) continue;
      body += "<Waiter ID=\"" + XmlEscape(id) + "\"/>";
    }
  }
  return OkReply("", body + "</Waiters>");
}

std::string FileRestaurant::CreateOrder(const DomNode& cmd) {
  const DomNode order = FirstChild(cmd, "Order");
  const std::string table = Attr(order, "TableCode");
  const std::string waiter = Attr(order, "WaiterID");
  auto t = tables_.find(table);
  if (t == tables_.end()) return ErrorReply("Table " + table + " not found", 101);
  // Both the table and the waiter are checked against constant data before the lock is taken.
  if (active_employees_.count(waiter) == 0) {
    return ErrorReply("Employee " + waiter + " not found", 103);
  }
  std::lock_guard<std::mutex> lock(mu_);
  Visit v;
  // The visit and the order take two consecutive ids: the first call after Load gets visit 10001
  // and order 10002, named "<table name> / 10002".
  v.id = std::to_string(++next_id_);
  Order o;
  o.id = std::to_string(++next_id_);
  o.table_id = t->second.ident;
  o.table_code = table;
  o.name = t->second.name + " / " + o.id;
  o.waiter_id = waiter;
  v.orders.push_back(o);
  visits_.push_back(v);
  return OkReply(" VisitID=\"" + v.id + "\" OrderID=\"" + o.id + "\"", "");
}

std::string FileRestaurant::SaveOrder(const DomNode& cmd) {
  const DomNode order = FirstChild(cmd, "Order");
  std::lock_guard<std::mutex> lock(mu_);
  // Looks the order up by the lowercase visit and orderIdent attributes of the Order element.
  Order* o = FindOrderLocked(Attr(order, "visit"), Attr(order, "orderIdent"));
  if (o == nullptr) return ErrorReply("Order not found", 102);
  std::vector<Session> sessions = ReadSessions(cmd);
  if (sessions.empty()) return ErrorReply("No session in the order", 105);
  for (Session& s : sessions) {
    // Each saved session gets a fresh id, whatever sessionID the request carried; one save raises
    // the version once, for example from 1 to 2.
    s.id = std::to_string(++next_id_);
    o->sessions.push_back(s);
  }
  ++o->version;
  return OkReply("", "<Order visit=\"" + XmlEscape(Attr(order, "visit")) + "\" orderIdent=\"" +
                         XmlEscape(Attr(order, "orderIdent")) + "\"/><Session sessionID=\"" +
                         sessions.back().id + "\"/>");
}

std::string FileRestaurant::UpdateOrder(const DomNode& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  // This command carries Visit and OrderIdent on the command element itself, capitalised.
  Order* o = FindOrderLocked(Attr(cmd, "Visit"), Attr(cmd, "OrderIdent"));
  if (o == nullptr) return ErrorReply("Order not found", 102);
  // Each update replaces the comment and raises the version; the SessionID in the reply is a fresh
  // id that is not stored anywhere.
  o->comment = Attr(cmd, "NonPersistentComment");
  ++o->version;
  return OkReply("", "<Session SessionID=\"" + std::to_string(++next_id_) + "\"/>");
}

std::string FileRestaurant::WaiterMessage(const DomNode& cmd) {
  // Only the employee is checked; the message itself is not kept.
  if (active_employees_.count(Attr(cmd, "EmployeeID")) == 0) {
    return ErrorReply("Employee " + Attr(cmd, "EmployeeID") + " not found", 103);
  }
  return OkReply("", "");
}

std::string FileRestaurant::GetDocByLayout(const DomNode& cmd) {
  auto layout = layouts_.find(Attr(cmd, "LayoutCode"));
  // The layout is checked first, so an unknown layout gets error 106 even when the order does not
  // exist.
  if (layout == layouts_.end()) return ErrorReply("Layout not found", 106);
  std::lock_guard<std::mutex> lock(mu_);
  const Order* o = FindOrderLocked(Attr(cmd, "visit"), Attr(cmd, "orderIdent"));
  if (o == nullptr) return ErrorReply("Order not found", 102);
  std::string bill = layout->second + "\r\n" + o->name + "\r\n";
  for (const Session& s : o->sessions) {
    for (const Line& l : s.lines) {
      auto name = dish_names_.find(l.id);
      auto price = price_of_.find(l.id);
      // Each line shows the unit price of the dish alone; quantities and modifiers count only in
      // the total below.
      bill += (name == dish_names_.end() ? l.id : name->second) + " x " +
              (l.quantity.empty() ? "1" : l.quantity) + "  " +
              Money(price == price_of_.end() ? 0 : price->second) + "\r\n";
    }
  }
  bill += "Total: " + Money(ToPaySum(*o)) + "\r\n";
  // The bill's lines end in "\r\n", and the whole bill is XML-escaped inside LayoutResult.
  return OkReply("", "<LayoutResult>" + XmlEscape(bill) + "</LayoutResult>");
}

}  // namespace

std::unique_ptr<Restaurant> Restaurant::Load(const std::filesystem::path& dir, std::string* error) {
  auto r = std::make_unique<FileRestaurant>();
  // On failure *error holds the reason and no restaurant is returned.
  if (!r->Load(dir, error)) return nullptr;
  return r;
}

}  // namespace dinerva
