/*
 * Encodes and decodes the reply channel's frames as plain byte strings, with no sockets or state.
 * The encoders cut oversized text so that every frame stays within its length field, and the
 * decoders read that length back to tell a whole frame from a partial one. The 2- and 4-byte
 * lengths are little-endian.
 */
#include "tablet/reply_frames.h"

namespace dinerva {
namespace {

// True when `s` is well-formed UTF-8 (every lead byte followed by its continuation bytes).
bool WellFormedUtf8(std::string_view s) {
  // Lead bytes C0, C1 and F5 to FF cannot start a character and fall to the final branch; a lone
  // continuation byte (80 to BF) does too.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c < 0xE0) {
      n = 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      n = 3;
    } else if (c >= 0xF0 && c < 0xF5) {
      n = 4;
    } else {
      return false;
    }
    // A character whose continuation bytes run past the end of `s` makes the text not well-formed.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::string EncodeShortText(std::string_view text) {
  // A short frame mostly carries single-byte text, cut anywhere; the few texts sent in
  // UTF-8 are cut at a whole character.
  if (text.size() > kMaxShortText) {
    // Text that is not well-formed UTF-8 is cut at exactly kMaxShortText bytes; stepping back over
    // continuation bytes would only shorten it for no gain.
    text = WellFormedUtf8(text) ? CutFrameText(text, kMaxShortText) : text.substr(0, kMaxShortText);
  }
  std::string out;
  out.reserve(text.size() + 2);
  // The length byte counts itself and the closing zero: a 253-byte text gives 255, the largest
  // value one byte holds.
  out.push_back(static_cast<char>(text.size() + 2));
  out.append(text);
  out.push_back('\0');
  return out;
}

std::string_view CutFrameText(std::string_view utf8, size_t max) {
  // Example: max 5 and "abcdé…", where é takes bytes 4 and 5; utf8[5] is a continuation byte, so
  // end steps back to 4 and the result is "abcd".
  if (utf8.size() <= max) return utf8;
  size_t end = max;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

std::string EncodeLongText(std::string_view utf8) {
  utf8 = CutFrameText(utf8, kMaxLongText);
  // Example: a 10-byte text gives n = 13, written as 0D 00; at the 3999-byte limit n is 4002.
  const size_t n = utf8.size() + 3;
  std::string out;
  out.reserve(n);
  out.push_back(static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.append(utf8);
  out.push_back('\0');
  return out;
}

std::string EncodeFileHeader(uint32_t size) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return out;
}

std::string EndFrame() { return EncodeShortText(kEndText); }

// Without a zero byte, find returns npos and the whole collection is compared, so five bytes
// "ready" also count as an acknowledgement.
bool IsAck(std::string_view collected) {
  size_t zero = collected.find('\0');
  return collected.substr(0, zero) == "ready";
}

std::optional<DecodedText> DecodeShortText(std::string_view buf, bool* bad) {
  *bad = false;
  if (buf.empty()) return std::nullopt;
  const size_t n = static_cast<unsigned char>(buf[0]);
  if (n < 2) {
    *bad = true;
    return std::nullopt;
  }
  // A buffer shorter than the frame's length is incomplete, not bad: the caller reads more and
  // tries again.
  if (buf.size() < n) return std::nullopt;
  return DecodedText{std::string(buf.substr(1, n - 2)), n};
}

std::optional<DecodedText> DecodeLongText(std::string_view buf, bool* bad) {
  *bad = false;
  if (buf.size() < 2) return std::nullopt;
  // Example: a buffer starting 0D 00 gives n = 13; the text is bytes 2 to 11 and 13 bytes are
  // used.
  const size_t n = static_cast<unsigned char>(buf[0]) |
                   static_cast<size_t>(static_cast<unsigned char>(buf[1])) << 8;
  if (n < 3) {
    *bad = true;
    return std::nullopt;
  }
  if (buf.size() < n) return std::nullopt;
  return DecodedText{std::string(buf.substr(2, n - 3)), n};
}

std::optional<uint32_t> DecodeFileHeader(std::string_view buf) {
  if (buf.size() < 4) return std::nullopt;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= static_cast<uint32_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
  return size;
}

}  // namespace dinerva
