// The record codec of "XMLs\dishcomments.bin", the latest guest comments of every dish,
// carried to the tablets inside the menu archive.
//
// The file is a plain sequence of records, no header or trailer:
//
//   byte   1 (lead byte)
//   text   MSGDATE, "dd.mm.yyyy hh:mm:ss"; empty when null or not after 30.12.1899
//   text   MSGFROM
//   text   MSGTEXT
//   int32  DISHID
//   text   DISHNAME
//   int32  MARK
//
//   int32  4 bytes, signed, little-endian
//   text   int32 byte count n, then n bytes of UTF-8, no terminator; at most 1022 bytes,
//          cut without splitting a character
//
// A record may need more than the 1024 bytes the tablets' original writer used; it is
// assembled in a buffer of its own size and written whole.
#ifndef DINERVA_SERVICES_DISH_COMMENT_FILE_H_
#define DINERVA_SERVICES_DISH_COMMENT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dinerva {

inline constexpr uint8_t kDishCommentLead = 1;
inline constexpr size_t kDishCommentTextMax = 1022;

struct DishCommentRecord {
  std::string msg_date;  // UTF-8 as written
  std::string msg_from;
  std::string msg_text;
  int32_t dish_id = 0;
  std::string dish_name;
  int32_t mark = 0;
};

// Appends one record to `out`; texts longer than kDishCommentTextMax are cut.
void EncodeDishCommentRecord(const DishCommentRecord& r, std::string& out);

// The records of a whole file; nullopt when the bytes are not a sequence of whole records.
std::optional<std::vector<DishCommentRecord>> DecodeDishCommentFile(std::string_view bytes);

}  // namespace dinerva

#endif  // DINERVA_SERVICES_DISH_COMMENT_FILE_H_
