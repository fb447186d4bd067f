/*
 * Writes and reads the dish-comment file. EncodeDishCommentRecord appends the lead byte and then
 * each field through PutText and PutInt. DecodeDishCommentFile walks the view one record at a time
 * with GetText and GetInt, which take bytes off the front of the view they are handed. A wrong
 * lead byte, or a count that is short, negative or too large, ends decoding with nullopt, so a
 * file is accepted only as a run of whole records.
 */
#include "services/dish_comment_file.h"

#include "common/strings.h"

namespace dinerva {
namespace {

// The bits of the value are written low byte first, so -1 becomes FF FF FF FF and 5 becomes 05 00
// 00 00.
void PutInt(int32_t v, std::string& out) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

void PutText(std::string_view s, std::string& out) {
  // The text is cut before its length is written, so the count always equals the bytes that follow
  // it.
  const std::string_view cut = CutUtf8(s, kDishCommentTextMax);
  PutInt(static_cast<int32_t>(cut.size()), out);
  out.append(cut);
}

bool GetInt(std::string_view& in, int32_t& v) {
  if (in.size() < 4) return false;
  uint32_t u = 0;
  // The cast to uint8_t keeps a byte above 0x7F from being sign-extended into the higher bytes.
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  v = static_cast<int32_t>(u);
  in.remove_prefix(4);
  return true;
}

bool GetText(std::string_view& in, std::string& s) {
  int32_t n = 0;
  // A negative count, or one that runs past the bytes left, rejects the field and leaves `in`
  // positioned just after the count.
  if (!GetInt(in, n) || n < 0 || static_cast<size_t>(n) > in.size()) return false;
  s.assign(in.substr(0, static_cast<size_t>(n)));
  in.remove_prefix(static_cast<size_t>(n));
  return true;
}

}  // namespace

void EncodeDishCommentRecord(const DishCommentRecord& r, std::string& out) {
  out += static_cast<char>(kDishCommentLead);
  PutText(r.msg_date, out);
  PutText(r.msg_from, out);
  PutText(r.msg_text, out);
  PutInt(r.dish_id, out);
  PutText(r.dish_name, out);
  PutInt(r.mark, out);
}

std::optional<std::vector<DishCommentRecord>> DecodeDishCommentFile(std::string_view in) {
  std::vector<DishCommentRecord> out;
  while (!in.empty()) {
    // This also rejects bytes left over after the last whole record, unless they begin with the
    // lead byte.
    if (static_cast<uint8_t>(in[0]) != kDishCommentLead) return std::nullopt;
    in.remove_prefix(1);
    DishCommentRecord r;
    if (!GetText(in, r.msg_date) || !GetText(in, r.msg_from) || !GetText(in, r.msg_text) ||
        !GetInt(in, r.dish_id) || !GetText(in, r.dish_name) || !GetInt(in, r.mark)) {
      return std::nullopt;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace dinerva
