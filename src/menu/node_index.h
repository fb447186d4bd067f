// Look-ups of "the first child of a container whose integer attribute equals a value", the
// way the menu conversions find selector entries and menu items by identifier.
//
// FindNodeByIdent walks the child list; IdentIndex answers the same question from an index
// built in one pass, so a conversion that looks up every node stays linear. Both read the
// attribute as AttrInt(name, 0): a child without it counts as 0, and a child whose
// attribute is not a number is an error when it comes before the match (or there is no
// match), exactly as a walk in order would meet it.
//
// Thread-compatible; an index lives no longer than its document's content.
#ifndef DINERVA_MENU_NODE_INDEX_H_
#define DINERVA_MENU_NODE_INDEX_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/xml_document.h"
#include "core/log.h"

namespace dinerva {

class IdentIndex {
 public:
  // An index over the children of `container` (none gives an empty index that finds none).
  IdentIndex(TXmlNode container, std::string_view attr);

  // The first child whose attribute equals `value`, or none. Throws XmlError (the reader's
  // text for the offending attribute) when a child before that one, or any child when
  // there is no match, has an attribute that is not a number.
  TXmlNode Find(int32_t value) const;

 private:
  struct Entry {
    TXmlNode node;
    uint32_t position;
  };
  std::unordered_map<int32_t, Entry> first_;
  // The first child whose attribute is not a number, and the reader's error for it.
  uint32_t first_bad_ = UINT32_MAX;
  std::string bad_message_;
};

// Walks the children of `container` for the first whose AttrInt(attr, 0) equals `value`.
// None when there is none or `container` is none. An error is logged as
// "FindNodeByIdent: Error: <message>" and gives none.
TXmlNode FindNodeByIdent(TXmlNode container, std::string_view attr, int32_t value, Log& log);

// The same answer from an index, with the same error handling.
TXmlNode FindNodeByIdent(const IdentIndex& index, int32_t value, Log& log);

}  // namespace dinerva

#endif  // DINERVA_MENU_NODE_INDEX_H_
