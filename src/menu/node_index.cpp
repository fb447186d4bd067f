/*
 * Answers "first child whose integer attribute equals a value" by building one map from value to
 * the first matching child and its position. It also records the position of the first child whose
 * attribute does not parse. Find then throws exactly when a walk in order would have met that bad
 * child first, either before the match or when there is no match.
 */
#include "menu/node_index.h"

#include <exception>

namespace dinerva {

IdentIndex::IdentIndex(TXmlNode container, std::string_view attr) {
  TXmlNodeList kids = container.Children();
  const int count = kids.Count();
  first_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    TXmlNode kid = kids.Item(i);
    int32_t value = 0;
    try {
      value = kid.AttrInt(attr, 0);
    } catch (const XmlError& e) {
      if (first_bad_ == UINT32_MAX) {
        first_bad_ = static_cast<uint32_t>(i);
        bad_message_ = e.what();
      }
      continue;
    }
    // try_emplace keeps the earliest child per value, so later duplicates never replace it.
    first_.try_emplace(value, Entry{kid, static_cast<uint32_t>(i)});
  }
}

TXmlNode IdentIndex::Find(int32_t value) const {
  auto it = first_.find(value);
  const uint32_t position = it == first_.end() ? UINT32_MAX : it->second.position;
  // With no match the position is UINT32_MAX, so any bad child counts as earlier. For example,
  // with the bad child at 3, a match at 5 throws and a match at 2 returns.
  if (first_bad_ != UINT32_MAX && first_bad_ < position) throw XmlError(bad_message_, 0);
  return it == first_.end() ? TXmlNode() : it->second.node;
}

TXmlNode FindNodeByIdent(TXmlNode container, std::string_view attr, int32_t value, Log& log) {
  try {
    TXmlNodeList kids = container.Children();
    for (int i = 0; i < kids.Count(); ++i) {
      TXmlNode kid = kids.Item(i);
      // A child whose attribute does not parse ends the walk, and the result is none after the log
      // line.
      if (kid.AttrInt(attr, 0) == value) return kid;
    }
  } catch (const std::exception& e) {
    log.WriteLog(std::string("FindNodeByIdent: Error: ") + e.what());
  }
  return TXmlNode();
}

TXmlNode FindNodeByIdent(const IdentIndex& index, int32_t value, Log& log) {
  try {
    return index.Find(value);
  } catch (const std::exception& e) {
    log.WriteLog(std::string("FindNodeByIdent: Error: ") + e.what());
    return TXmlNode();
  }
}

}  // namespace dinerva
