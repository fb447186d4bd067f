/*
 * Checks the tablet reply framing. A short frame is one length byte that counts itself, the text
 * and a closing zero. A long frame puts a two-byte little-endian length before the same shape. A
 * file header is four little-endian bytes. Encoders cut over-long text at a whole UTF-8 character
 * when the text is valid UTF-8, and at a plain byte count otherwise. Decoders return nothing until
 * the whole frame is there and set a flag when a frame is malformed. IsAck matches a fixed
 * lowercase word up to the first zero.
 */
#include "tablet/reply_frames.h"

#include <gtest/gtest.h>

namespace dinerva {
namespace {

// Builds a byte string from integers so that expected frames, including zeros and values above
// 127, can be written as byte lists.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(ReplyFrames, EncodeByteByByte) {
  // Four text bytes give a length byte of 1 + 4 + 1 = 6, and the text bytes appear unchanged
  // between the length and the zero.
  EXPECT_EQ(EncodeShortText("bins"), Bytes({0x06, 0x62, 0x69, 0x6E, 0x73, 0x00}));
  // A long frame stores its length low byte first: 2 length bytes + 3 text bytes + 1 zero = 6.
  EXPECT_EQ(EncodeLongText("OK:"), Bytes({0x06, 0x00, 0x4F, 0x4B, 0x3A, 0x00}));
  EXPECT_EQ(EncodeFileHeader(0), Bytes({0, 0, 0, 0}));
  // 0x01020304 comes out as 04 03 02 01.
  EXPECT_EQ(EncodeFileHeader(0x01020304), Bytes({4, 3, 2, 1}));
  EXPECT_EQ(EndFrame(), Bytes({0x06, 0x64, 0x6F, 0x6E, 0x65, 0x00}));
  // An empty text still takes the length byte and the zero, so the length is 2.
  EXPECT_EQ(EncodeShortText(""), Bytes({0x02, 0x00}));
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ReplyFrames, LimitsCutTextsWithoutSplittingCharacters) {
  const std::string long_short = EncodeShortText(std::string(300, 'a'));
  // 300 bytes exceed what one length byte can count, so the text is cut to 253 and the frame fills
  // 255.
  EXPECT_EQ(long_short.size(), 255u);
  EXPECT_EQ(static_cast<unsigned char>(long_short[0]), 255);
  // A short frame: single-byte text is cut at 253 bytes, UTF-8 text at the last whole
  // character within them.
  const struct {
    std::string text;
    std::string kept;
  } shorts[] = {
      {Repeat("\xD0\xAF", 130), Repeat("\xD0\xAF", 126)},              // 252 bytes
      {"a" + Repeat("\xD0\xAF", 130), "a" + Repeat("\xD0\xAF", 126)},  // 253 bytes
      {Repeat("\xE2\x82\xAC", 90), Repeat("\xE2\x82\xAC", 84)},        // 252 bytes
      {std::string(300, '\xDF'), std::string(253, '\xDF')},            // windows-1251
      {Repeat("\xD0\xAF", 100) + std::string(100, '\xDF'),             // not UTF-8
       (Repeat("\xD0\xAF", 100) + std::string(100, '\xDF')).substr(0, 253)},
  };
  for (const auto& c : shorts) {
    bool bad = false;
    auto back = DecodeShortText(EncodeShortText(c.text), &bad);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, c.kept) << c.text.size();
  }
  // 2000 two-byte characters: cut to 1999 characters, 3998 bytes.
  std::string cyr;
  for (int i = 0; i < 2000; ++i) cyr += "\xD0\x96";
  const std::string frame = EncodeLongText(cyr);
  // 4000 bytes are over the limit, so the cut keeps 1999 whole characters (3998 bytes), plus the
  // two length bytes and the zero.
  EXPECT_EQ(frame.size(), 3998u + 3);
  bool bad = false;
  auto back = DecodeLongText(frame, &bad);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, cyr.substr(0, 3998));
}

TEST(ReplyFrames, DecodersWaitForWholeFramesAtEverySplit) {
  for (const std::string& text : {std::string("xml:settings.xml"), std::string("")}) {
    const std::string frame = EncodeShortText(text);
    for (size_t cut = 0; cut < frame.size(); ++cut) {
      bool bad = false;
      // Each prefix shorter than the frame yields no result and leaves bad false: a partial frame
      // means wait, not failure.
      EXPECT_FALSE(DecodeShortText(frame.substr(0, cut), &bad)) << cut;
      EXPECT_FALSE(bad);
    }
    bool bad = false;
    auto whole = DecodeShortText(frame + "tail", &bad);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text, text);
    // used counts only the frame's own bytes, so the trailing input stays for the next decode.
    EXPECT_EQ(whole->used, frame.size());
  }
  const std::string lf = EncodeLongText("OK:1;2;name;");
  for (size_t cut = 0; cut < lf.size(); ++cut) {
    bool bad = false;
    EXPECT_FALSE(DecodeLongText(lf.substr(0, cut), &bad)) << cut;
  }
  bool bad = false;
  // A length byte of 1 leaves no room even for the closing zero, so the frame is flagged bad
  // rather than treated as incomplete.
  EXPECT_FALSE(DecodeShortText(Bytes({1}), &bad));
  EXPECT_TRUE(bad);
  EXPECT_EQ(DecodeFileHeader(EncodeFileHeader(123456)), 123456u);
  EXPECT_FALSE(DecodeFileHeader(Bytes({1, 2, 3})));
}

TEST(ReplyFrames, AcknowledgementIsReadyUpToTheFirstZero) {
  // Bytes after the first zero are ignored, and input that ends right after the word also counts.
  EXPECT_TRUE(IsAck(std::string_view("ready\0", 6)));
  EXPECT_TRUE(IsAck("ready"));  // the tablet closed after five bytes
  // The match is exact and case-sensitive.
  EXPECT_FALSE(IsAck(std::string_view("Ready\0", 6)));
  EXPECT_FALSE(IsAck(std::string_view("reaxy\0", 6)));
  EXPECT_FALSE(IsAck(""));
}

}  // namespace
}  // namespace dinerva
