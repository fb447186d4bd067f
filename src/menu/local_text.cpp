/*
 * Builds the multi-language strings of the menu files. For each language it reads the attribute
 * named base plus that language's identifier, and AppendPiece adds every accepted text to one
 * output string. GetLocalValueOrName can also take its text from the element's Name attribute.
 * Both fall back to "0419" when no listed language gives a piece.
 */
#include "menu/local_text.h"

#include <exception>

namespace dinerva {
namespace {

void AppendPiece(std::string& out, std::string_view language, std::string_view text) {
  out += '<';
  out += language;
  out += '|';
  out += text;
  out += '>';
}

}  // namespace

std::string GetUTF8LocalValue(const LanguageList& languages, Log& log, std::string_view base,
                              TXmlNode element) {
  try {
    std::string name(base);
    // One name buffer is reused: each pass cuts it back to base, so "genname" with "0419" gives
    // "genname0419".
    const size_t base_len = name.size();
    std::string out;
    if (languages.empty()) {
      name += "0419";
      // With no languages, the piece is written even when the attribute is missing or empty, which
      // gives "<0419|>".
      AppendPiece(out, "0419", element.AttrValue(name).value_or(std::string_view()));
      return out;
    }
    for (const std::string& language : languages) {
      name.resize(base_len);
      name += language;
      std::optional<std::string_view> text = element.AttrValue(name);
      if (text && !text->empty()) AppendPiece(out, language, *text);
    }
    return out;
  } catch (const std::exception& e) {
    log.WriteLog(std::string("GetUTF8LocalValue: Error: ") + e.what());
    return std::string();
  }
}

std::string GetLocalValueOrName(const LanguageList& languages, TXmlNode element) {
  std::string out;
  std::string name = "genname";
  for (const std::string& language : languages) {
    // 7 is the length of "genname".
    name.resize(7);
    name += language;
    std::optional<std::string_view> text = element.AttrValue(name);
    if (!text) continue;
    // A present but empty attribute still yields a piece: Name's text when that is non-empty,
    // otherwise "<L|>".
    if (text->empty()) {
      std::optional<std::string_view> fallback = element.AttrValue("Name");
      if (fallback && !fallback->empty()) text = fallback;
    }
    AppendPiece(out, language, *text);
  }
  // The fallback applies only when no listed language produced a piece.
  if (out.empty()) {
    std::optional<std::string_view> text = element.AttrValue("genname0419");
    if (text && !text->empty()) AppendPiece(out, "0419", *text);
  }
  return out;
}

std::string_view CutBytes(std::string_view s, size_t max) { return s.substr(0, max); }

}  // namespace dinerva
