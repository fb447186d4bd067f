/*
 * Implements the record primitives. RecordWriter appends to a string bounded by its capacity and
 * checks for room before every append, so a failing Put leaves the record unchanged. RecordReader
 * walks a string_view with a cursor and checks the remaining bytes before every read. Both use
 * EncodeInt32's little-endian byte order.
 */
#include "menu/menu_records.h"

#include <limits>

namespace dinerva {

std::string EncodeInt32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  std::string out(4, '\0');
  // Byte i holds bits 8i to 8i+7. For example, 258 gives 02 01 00 00, and -1 gives FF FF FF FF
  // through the unsigned cast.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return out;
}

void RecordWriter::Reserve(size_t n) {
  // Written as n > capacity - size so that no sum can overflow. The subtraction cannot wrap
  // because every earlier append passed this same check.
  if (n > capacity_ - bytes_.size()) {
    throw RecordError("record of " + std::to_string(bytes_.size() + n) +
                      " bytes is longer than its buffer of " + std::to_string(capacity_) +
                      " bytes");
  }
}

void RecordWriter::PutByte(uint8_t b) {
  Reserve(1);
  bytes_ += static_cast<char>(b);
}

void RecordWriter::PutInt32(int32_t v) {
  Reserve(4);
  bytes_ += EncodeInt32(v);
}

void RecordWriter::PutText(std::string_view text) {
  // The byte count must fit the int32 count field.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw RecordError("text of " + std::to_string(text.size()) + " bytes cannot be encoded");
  }
  Reserve(4 + text.size());
  bytes_ += EncodeInt32(static_cast<int32_t>(text.size()));
  bytes_ += text;
}

void RecordReader::Need(size_t n) const {
  // Subtracting instead of adding keeps the check free of overflow, since pos_ never passes the
  // end.
  if (n > bytes_.size() - pos_) {
    throw RecordError("record cut short at byte " + std::to_string(pos_) + ": " +
                      std::to_string(n) + " more bytes expected");
  }
}

uint8_t RecordReader::GetByte() {
  Need(1);
  return static_cast<uint8_t>(bytes_[pos_++]);
}

int32_t RecordReader::GetInt32() {
  Need(4);
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) {
    u |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
  }
  pos_ += 4;
  return static_cast<int32_t>(u);
}

std::string RecordReader::GetText() {
  Need(4);
  const size_t start = pos_;
  const int32_t n = GetInt32();
  // A negative count or a count past the end puts the cursor back before the count, so a failed
  // GetText moves nothing.
  if (n < 0 || static_cast<size_t>(n) > bytes_.size() - pos_) {
    pos_ = start;
    throw RecordError("text at byte " + std::to_string(start) + " has a bad length " +
                      std::to_string(n));
  }
  std::string out(bytes_.substr(pos_, static_cast<size_t>(n)));
  pos_ += static_cast<size_t>(n);
  return out;
}

}  // namespace dinerva
