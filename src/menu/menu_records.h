// The record codec of the binary files for the tablets: "XMLs\menuitems.bin",
// "XMLs\modifiers.bin", "XMLs\modischemes.bin", "XMLs\hallplans.bin", "XMLs\kurses.bin".
//
// A file is a plain sequence of records: no header, trailer, count or checksum. A reader
// finds the end of a record from its marker and its fields, and the end of the list at the
// end of the file.
//
//   int32  4 bytes, signed, two's complement, little-endian
//   text   int32 byte count n, then exactly n bytes, no terminator, no padding;
//          the empty text is the count 0 alone
//   byte   one unsigned byte (markers, kind codes)
//
// menuitems.bin — one item after another, the menu tree in pre-order:
//   head      byte 1 | byte kind (0 group, 1 category, 2 dish, 3 combo) | int32 Ident
//             | int32 ParentIdent | int32 Code | text Title | text ShortComment
//   details   dish and combo only: int32 ModiScheme | int32 0 | text LongComment
//             | text TotalWeight | text Weight | text LargeImagePath
//   every item: int32 RecommendedCount (0..100) | RecommendedCount x int32 Ident
//
// modifiers.bin — each group record followed by its modifier records:
//   group     byte 1 | int32 Ident | int32 Code | int32 CommonModifier | text name
//   modifier  byte 2 | int32 ItemIdent | int32 Dish | int32 Code | text name
//             | text LargeImagePath (absent when the client version is "1")
//
// modischemes.bin — each scheme record followed by its line records:
//   scheme    byte 1 | int32 Ident
//   line      byte 2 | int32 ModiGroup | int32 SortNum | int32 DownLimit | int32 UpLimit
//
// hallplans.bin — each hall record followed by its element records:
//   hall      byte 1 | int32 Ident | int32 Code | text name
//   element   byte 2 | int32 Ident | int32 Left | int32 Top | text Text (at most 4091
//             bytes) | int32 TouchRange | zero or more table details:
//             int32 MaxGuests | text comment | text image name
//
// kurses.bin — one record: byte 1 | per course: int32 Ident | int32 Code | text name
//
// Each record (for menu items: the head, the details; for hall elements: the element head
// and each table detail) is assembled in a bounded buffer; one that does not fit is an
// error, and the producers then end their file after the last whole record.
#ifndef DINERVA_MENU_MENU_RECORDS_H_
#define DINERVA_MENU_MENU_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dinerva {

// Record markers.
inline constexpr uint8_t kMarkerHead = 1;   // menu item, modifier group, scheme, hall, courses
inline constexpr uint8_t kMarkerChild = 2;  // modifier, scheme line, hall element

// Kind codes of menuitems.bin.
inline constexpr uint8_t kKindGroup = 0;
inline constexpr uint8_t kKindCategory = 1;
inline constexpr uint8_t kKindDish = 2;
inline constexpr uint8_t kKindCombo = 3;

// Buffer sizes: every record, except the course record and the head of a hall element.
inline constexpr size_t kRecordBuffer = 4096;
inline constexpr size_t kCourseRecordBuffer = 512;
// Longest hall element or image name text: whole characters, at most this many bytes.
inline constexpr size_t kHallTextMax = 4091;
// Hall elements carry two texts the file bounds itself (Text and the image name); their
// buffers leave room for them: the element head holds its fixed fields and a Text of up to
// kHallTextMax bytes; a table detail holds MaxGuests and the comment within kRecordBuffer,
// plus an image name of up to kHallTextMax bytes.
inline constexpr size_t kHallElementHeadBuffer = 1 + 3 * 4 + 4 + kHallTextMax + 4;
inline constexpr size_t kHallDetailBuffer = kRecordBuffer + 4 + kHallTextMax;

// A record that does not fit its buffer, or a value that cannot be encoded.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Assembles one record. Each Put appends; one that would take the record past its capacity
// throws RecordError and leaves the record as it was.
class RecordWriter {
 public:
  explicit RecordWriter(size_t capacity = kRecordBuffer) : capacity_(capacity) {}

  void PutByte(uint8_t b);
  void PutInt32(int32_t v);
  void PutText(std::string_view bytes);

  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  void Clear() { bytes_.clear(); }

 private:
  void Reserve(size_t n);

  size_t capacity_;
  std::string bytes_;
};

// Reads the primitives back from a file's bytes (for tests and tools). Each Get that runs
// past the end throws RecordError and leaves the position unchanged.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}

  bool AtEnd() const { return pos_ == bytes_.size(); }
  size_t position() const { return pos_; }

  uint8_t GetByte();
  int32_t GetInt32();
  std::string GetText();

 private:
  void Need(size_t n) const;

  std::string_view bytes_;
  size_t pos_ = 0;
};

// Little-endian int32 as 4 bytes (shared by writer and reader).
std::string EncodeInt32(int32_t v);

}  // namespace dinerva

#endif  // DINERVA_MENU_MENU_RECORDS_H_
