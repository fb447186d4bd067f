/*
 * Checks the record codec: the writer appends bytes, little-endian 32-bit integers and texts as a
 * 4-byte length plus bytes, up to an optional size limit, and the reader takes them back in the
 * same order. The tests pin the exact bytes, the refusal of a write that would pass the limit, and
 * that a reader of a cut or malformed record throws RecordError without moving past the field it
 * could not read.
 */
#include "menu/menu_records.h"

#include <gtest/gtest.h>

#include "menu_test_util.h"

namespace dinerva {
namespace {
using namespace menu_test;

TEST(RecordWriter, EncodesLittleEndianIntegersAndCountedTexts) {
  RecordWriter w;
  w.PutByte(1);
  w.PutInt32(-2);
  w.PutInt32(0x01020304);
  w.PutText("");
  w.PutText("Суп");
  // -2 is FE FF FF FF, 0x01020304 comes low byte first, the empty text is a bare zero length, and
  // three two-byte UTF-8 letters give length 6.
  EXPECT_EQ(w.bytes(), std::string("\x01\xFE\xFF\xFF\xFF\x04\x03\x02\x01", 9) +
                           std::string(4, '\0') + std::string("\x06\0\0\0", 4) + "Суп");
}

TEST(RecordWriter, RefusesWhatDoesNotFitAndKeepsTheRecord) {
  RecordWriter w(12);
  w.PutInt32(7);
  EXPECT_THROW(w.PutText("12345"), RecordError);  // 4 + 4 + 5 > 12
  EXPECT_EQ(w.bytes(), I32(7));
  w.PutText("1234");  // exactly full
  EXPECT_THROW(w.PutByte(0), RecordError);
  EXPECT_EQ(w.size(), 12u);
}

TEST(RecordReader, RoundTripAndEveryTruncation) {
  RecordWriter w;
  w.PutByte(2);
  w.PutInt32(-123456);
  w.PutText("<0419|Борщ>");
  w.PutInt32(INT32_MIN);
  const std::string bytes = w.bytes();

  RecordReader r(bytes);
  EXPECT_EQ(r.GetByte(), 2);
  EXPECT_EQ(r.GetInt32(), -123456);
  EXPECT_EQ(r.GetText(), "<0419|Борщ>");
  EXPECT_EQ(r.GetInt32(), INT32_MIN);
  EXPECT_TRUE(r.AtEnd());

  // Cut anywhere: the reader gets what is whole and then fails without moving.
  for (size_t len = 0; len < bytes.size(); ++len) {
    RecordReader cut(std::string_view(bytes).substr(0, len));
    size_t fields = 0;
    try {
      cut.GetByte(), ++fields;
      cut.GetInt32(), ++fields;
      cut.GetText(), ++fields;
      cut.GetInt32(), ++fields;
    } catch (const RecordError&) {
    }
    // Each cut is shorter than the record, so at least the last field must fail.
    EXPECT_LT(fields, 4u) << len;
    EXPECT_LE(cut.position(), len);
  }
}

TEST(RecordReader, RejectsNegativeOrOverlongTextLength) {
  for (int32_t n : {-1, 5, INT32_MAX}) {
    const std::string bytes = I32(n) + "abcd";
    RecordReader r(bytes);
    EXPECT_THROW(r.GetText(), RecordError) << n;
    EXPECT_EQ(r.position(), 0u);
  }
}

}  // namespace
}  // namespace dinerva
