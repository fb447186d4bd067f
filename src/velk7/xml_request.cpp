/*
 * Makes request documents from fixed texts and values, and repairs UTF-8 request text so an XML
 * 1.0 reader accepts it. FormatRequest passes every value through XmlEscape. MakeRequestWellFormed
 * runs MakeXmlCharactersValid, which reads the text one sequence at a time with Utf8SequenceAt,
 * and writes a log line only when something changed.
 */
#include "velk7/xml_request.h"

#include <stdexcept>

namespace dinerva {

// Works byte by byte. Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so such
// sequences never match the five ASCII cases and pass through unchanged.
std::string XmlEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FormatRequest(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // A "%" as the last character gets spec '\0' and so throws as a bad sequence. The ++i skips
    // the spec character in every case.
    const char spec = i + 1 < format.size() ? format[i + 1] : '\0';
    ++i;
    if (spec == '%') {
      out += '%';
    } else if (spec == 's') {
      if (next == values.end()) throw std::invalid_argument("FormatRequest: too few values");
      out += XmlEscape(*next++);
    } else {
      throw std::invalid_argument("FormatRequest: bad format sequence");
    }
  }
  // Values left over after the whole format has been read mean there were more values than "%s".
  if (next != values.end()) throw std::invalid_argument("FormatRequest: too many values");
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when it
// is ill-formed, with *bad set to the length of its maximal ill-formed part (at least 1).
// Ranges as in the Unicode standard's table of well-formed byte sequences.
size_t Utf8SequenceAt(std::string_view s, size_t* bad) {
  // s must not be empty. MakeXmlCharactersValid passes substr(i) with i < size.
  const auto b0 = static_cast<unsigned char>(s[0]);
  *bad = 1;
  if (b0 < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 would start overlong two-byte forms, so they fall through to return 0 with *bad 1,
  // as do continuation bytes 0x80-0xBF and bytes F5 and above.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs A0 or above to rule out overlong forms. ED stops at 9F to rule out the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < lo || b > hi) return 0;
    // Only the second byte has narrowed bounds. Example: E0 A0 41 gives *bad 2, so E0 A0 become
    // one U+FFFD and 41 is read next.
    lo = 0x80;
    hi = 0xBF;
    *bad = k + 1;
  }
  return need + 1;
}

}  // namespace

XmlCharacterRepair MakeXmlCharactersValid(std::string& text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  XmlCharacterRepair repair;
  std::string out;
  bool copying = false;  // `out` is in use once the first change is met
  const std::string_view in = text;
  for (size_t i = 0; i < in.size();) {
    size_t bad = 0;
    const size_t n = Utf8SequenceAt(in.substr(i), &bad);
    const auto b0 = static_cast<unsigned char>(in[i]);
    const bool control = n == 1 && b0 < 0x20 && b0 != '\t' && b0 != '\n' && b0 != '\r';
    // U+FFFE and U+FFFF: EF BF BE, EF BF BF.
    const bool non_character = n == 3 && b0 == 0xEF &&
                               static_cast<unsigned char>(in[i + 1]) == 0xBF &&
                               static_cast<unsigned char>(in[i + 2]) >= 0xBE;
    if (n != 0 && !control && !non_character) {
      if (copying) out.append(in.substr(i, n));
      i += n;
      continue;
    }
    // The copy starts at the first change, so text that is already fit is never copied. The bytes
    // before it are taken over at that point.
    if (!copying) {
      out.reserve(in.size() + 8);
      out.assign(in.substr(0, i));
      copying = true;
    }
    if (n == 0) {
      out += kReplacement;
      ++repair.replaced;
      // Skips the whole maximal ill-formed part, so each part yields exactly one U+FFFD.
      i += bad;
    } else {
      ++repair.dropped;
      i += n;
    }
  }
  if (copying) text = std::move(out);
  return repair;
}

void MakeRequestWellFormed(std::string& request, std::string_view operation, Log& log) {
  const XmlCharacterRepair repair = MakeXmlCharactersValid(request);
  if (!repair.changed()) return;
  log.WriteLog(std::string(operation) + ": the request held characters XML cannot carry: " +
               std::to_string(repair.dropped) + " dropped, " + std::to_string(repair.replaced) +
               " sequences that are not UTF-8 replaced by U+FFFD");
}

}  // namespace dinerva
