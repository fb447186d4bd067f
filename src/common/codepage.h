// Code-page conversions between the encodings the server meets: windows-1251 (the host's
// single-byte code page, used for texts inside the server and the log), cp866 (the OEM
// code page of the older POS generation) and UTF-8 (tablets and files for tablets).
//
// windows-1251 is the Windows code page: every byte 0x80-0xFF has a character, byte 0x98
// (no letter) being U+0098, so any byte string survives windows-1251 -> UTF-8 -> windows-1251.
//
// Every function is thread-safe and never throws: a byte or character that cannot be
// converted becomes "?" and the conversion goes on.
#ifndef DINERVA_COMMON_CODEPAGE_H_
#define DINERVA_COMMON_CODEPAGE_H_

#include <string>
#include <string_view>

namespace dinerva {

// Converts `text` from the iconv encoding `from` to `to`.
std::string ConvertCodePage(std::string_view text, const char* from, const char* to);

inline std::string Cp1251ToUtf8(std::string_view s) {
  return ConvertCodePage(s, "WINDOWS-1251", "UTF-8");
}
inline std::string Utf8ToCp1251(std::string_view s) {
  return ConvertCodePage(s, "UTF-8", "WINDOWS-1251");
}
inline std::string Cp866ToCp1251(std::string_view s) {
  return ConvertCodePage(s, "CP866", "WINDOWS-1251");
}
inline std::string Cp1251ToCp866(std::string_view s) {
  return ConvertCodePage(s, "WINDOWS-1251", "CP866");
}
inline std::string Cp866ToUtf8(std::string_view s) { return ConvertCodePage(s, "CP866", "UTF-8"); }
inline std::string Utf8ToCp866(std::string_view s) { return ConvertCodePage(s, "UTF-8", "CP866"); }

// windows-1251 text as UTF-16 characters (every byte has one) and back; a character the
// code page lacks becomes "?". For drivers that take characters rather than bytes.
std::u16string Cp1251ToUtf16(std::string_view s);
std::string Utf16ToCp1251(std::u16string_view s);

// True when every byte of `s` is below 0x80 (then every conversion above is the identity).
bool IsAscii(std::string_view s);

}  // namespace dinerva

#endif  // DINERVA_COMMON_CODEPAGE_H_
