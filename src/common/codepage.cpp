/*
 * Converts text between code pages through iconv, writing one replacement for each character iconv
 * rejects and then carrying on. The UTF-16 helpers go through UTF-8 and do the UTF-8 to UTF-16
 * step by hand. ConvertCodePage opens a fresh descriptor through IconvHandle on each call, so
 * calls and threads share no conversion state. Utf8SequenceLength serves both the hand decoder and
 * the skip after a rejected UTF-8 character, and Replacement picks what is written in place of the
 * skipped bytes.
 */
#include "common/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace dinerva {
namespace {

// Owns one iconv descriptor.
class IconvHandle {
 public:
  // iconv_open takes the target encoding first, hence the swapped order. On failure cd_ holds
  // (iconv_t)-1, which ok() tests and the destructor skips.
  IconvHandle(const char* from, const char* to) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t Utf8SequenceLength(unsigned char lead) {
  // F0-F7 gives 4, E0-EF gives 3 and C0-DF gives 2. F8-FF and the continuation bytes 80-BF give 1,
  // so such a byte is consumed on its own. Example: D0 gives 2.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Windows maps byte 0x98 of windows-1251, which has no letter, to U+0098 and back; iconv's
// table lacks it. So the UTF-8 form of "И" (D0 98), read as windows-1251 bytes, survives
// the round trip. `input` is the character iconv refused.
std::string_view Replacement(std::string_view input, bool cp1251_to_utf8, bool utf8_to_cp1251) {
  static constexpr std::string_view kByte98 = "\x98";
  static constexpr std::string_view kU0098 = "\xC2\x98";
  if (cp1251_to_utf8 && input == kByte98) return kU0098;
  if (utf8_to_cp1251 && input == kU0098) return kByte98;
  return "?";
}

}  // namespace

std::u16string Cp1251ToUtf16(std::string_view s) {
  const std::string utf8 = Cp1251ToUtf8(s);
  std::u16string out;
  out.reserve(utf8.size());
  // n is clipped to the bytes left, so a truncated last sequence never reads past the end. The
  // lead keeps its low 7-n bits. Example: for D0 98, n=2, D0 & 1F = 10, then (10<<6) | 18 = 418; a
  // one-byte sequence keeps its whole byte.
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t n = std::min(Utf8SequenceLength(lead), utf8.size() - i);
    uint32_t c = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    // Code points above FFFF become a surrogate pair. Example: 1F600 - 10000 = F600, giving
    // D800+3D = D83D and DC00+200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string Utf16ToCp1251(std::u16string_view s) {
  std::string utf8;
  utf8.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by a low one combines into one code point, and ++i consumes the
    // low half; any other surrogate becomes "?".
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      utf8 += '?';  // a lone surrogate
      continue;
    }
    // Encodes the code point as 1 to 4 UTF-8 bytes, so that Utf8ToCp1251 does the code-page step
    // through iconv.
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return Utf8ToCp1251(utf8);
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ConvertCodePage(std::string_view text, const char* from, const char* to) {
  // Pure ASCII input is returned unchanged without opening iconv. An encoding pair iconv cannot
  // open also returns the input as it is.
  if (IsAscii(text)) return std::string(text);
  IconvHandle cd(from, to);
  if (!cd.ok()) return std::string(text);
  // The names are compared without case. Only these two spellings enable the 0x98 special case and
  // the UTF-8 skip length below.
  const bool from_utf8 = strcasecmp(from, "UTF-8") == 0;
  const bool to_utf8 = strcasecmp(to, "UTF-8") == 0;
  const bool from_1251 = strcasecmp(from, "WINDOWS-1251") == 0;
  const bool to_1251 = strcasecmp(to, "WINDOWS-1251") == 0;

  std::string out;
  // Four bytes per input byte plus slack covers most conversions in one pass. On E2BIG the buffer
  // doubles, and the written prefix is kept by offset because resize may move the data.
  out.resize(text.size() * 4 + 16);
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    size_t rc = iconv(cd.get(), &in_ptr, &in_left, &out_ptr, &out_left);
    // A return other than -1 means iconv consumed all the input, so the loop ends.
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      size_t used = out.size() - out_left;
      out.resize(out.size() * 2);
      out_ptr = out.data() + used;
      out_left = out.size() - used;
      continue;
    }
    // EILSEQ or EINVAL: the one byte Windows maps that iconv's table lacks, or else "?"
    // for one input character; then go on.
    size_t skip = from_utf8 ? Utf8SequenceLength(static_cast<unsigned char>(*in_ptr)) : 1;
    if (skip > in_left) skip = in_left;
    const std::string_view replacement =
        Replacement(std::string_view(in_ptr, skip), from_1251 && to_utf8, from_utf8 && to_1251);
    in_ptr += skip;
    in_left -= skip;
    // Grows the buffer so the replacement fits. used is recomputed because resize may reallocate.
    if (out_left < replacement.size()) {
      size_t used = out.size() - out_left;
      out.resize(out.size() * 2 + replacement.size());
      out_ptr = out.data() + used;
      out_left = out.size() - used;
    }
    std::memcpy(out_ptr, replacement.data(), replacement.size());
    out_ptr += replacement.size();
    out_left -= replacement.size();
    // Resets the descriptor's shift state after the manual skip, before the rest is converted.
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // Drops the unused tail, so the string holds only converted bytes.
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace dinerva
