// The frames of the reply channel, the connection the server opens back to a tablet.
//
//   short text  [1 byte: n + 2][n bytes of text][00]          n <= 253
//   long text   [2 bytes LE: n + 3][n bytes of UTF-8][00]     n <= 3999, cut at a whole character
//   file data   [4 bytes LE: size][size bytes]
//   end         the short text "done": 06 64 6F 6E 65 00
//
// The tablet answers each frame with the acknowledgement "ready" and a zero byte (6 bytes).
// The stream carries no frame kind: each side knows from the exchange which frame comes
// next. Encoders and their decoders live here together; the decoders take a buffer, and
// return a whole frame with the bytes it used, or nothing while the frame is incomplete.
#ifndef DINERVA_TABLET_REPLY_FRAMES_H_
#define DINERVA_TABLET_REPLY_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dinerva {

constexpr size_t kMaxShortText = 253;
constexpr size_t kMaxLongText = 3999;
constexpr size_t kAckSize = 6;
inline constexpr std::string_view kAck{"ready\0", 6};
inline constexpr std::string_view kEndText = "done";

// A text longer than kMaxShortText is cut to that length (headers are kept short by their
// callers; a file name beyond the limit is cut, never sent as a malformed frame); a text
// that is well-formed UTF-8 is cut at the last whole character within it.
std::string EncodeShortText(std::string_view text);
// `utf8` is cut at a whole character to at most kMaxLongText bytes.
std::string EncodeLongText(std::string_view utf8);
// The 4-byte size header of a file data frame (the bytes follow it unchanged).
std::string EncodeFileHeader(uint32_t size);
std::string EndFrame();

// The longest prefix of `utf8` of at most `max` bytes that ends on a character boundary.
std::string_view CutFrameText(std::string_view utf8, size_t max);

// True when the collected acknowledgement bytes, up to their first zero byte, are "ready".
bool IsAck(std::string_view collected);

struct DecodedText {
  std::string text;
  size_t used = 0;
};
// A whole short text frame at the start of `buf`; nullopt while incomplete. A first byte
// below 2 is not a frame: *bad is set.
std::optional<DecodedText> DecodeShortText(std::string_view buf, bool* bad);
std::optional<DecodedText> DecodeLongText(std::string_view buf, bool* bad);
// The size of a file data frame whose header starts `buf`; nullopt while incomplete.
std::optional<uint32_t> DecodeFileHeader(std::string_view buf);

}  // namespace dinerva

#endif  // DINERVA_TABLET_REPLY_FRAMES_H_
