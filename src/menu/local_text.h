// Multi-language texts of the menu files: one string of pieces "<" + language identifier +
// "|" + text + ">", concatenated with nothing between them, nothing escaped. The text of
// language L is the attribute named base + L ("genname0419"); the language list is the one
// the reference download derived from the stored menu items. The bytes are those of the
// stored file, so the central server's UTF-8 reaches the tablets unchanged.
//
// Thread-compatible: pure functions.
#ifndef DINERVA_MENU_LOCAL_TEXT_H_
#define DINERVA_MENU_LOCAL_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/xml_document.h"
#include "core/log.h"

namespace dinerva {

// Four-digit language identifiers ("0419"), each once, in order of first appearance.
using LanguageList = std::vector<std::string>;

// The multi-language text of `base` on `element`: with an empty list "<0419|" + the
// attribute base + "0419" (empty when missing) + ">"; otherwise one piece per listed
// language whose attribute is present and not empty (the result may be empty). An error
// is logged as "GetUTF8LocalValue: Error: <message>" and gives the empty text.
std::string GetUTF8LocalValue(const LanguageList& languages, Log& log, std::string_view base,
                              TXmlNode element);

// The modifier name: for each listed language L whose "genname" + L is present, one piece
// holding that text, or the element's Name when the text is empty and Name is not. Without
// any piece: "<0419|" + genname0419 + ">" when that attribute is present and not empty,
// otherwise the empty text.
std::string GetLocalValueOrName(const LanguageList& languages, TXmlNode element);

// The first `max` bytes of `s` (cut anywhere, as the 255-byte fields of the menu file are).
std::string_view CutBytes(std::string_view s, size_t max);

}  // namespace dinerva

#endif  // DINERVA_MENU_LOCAL_TEXT_H_
