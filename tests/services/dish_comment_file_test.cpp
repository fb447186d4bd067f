#include "services/dish_comment_file.h"

#include <gtest/gtest.h>

namespace dinerva {
namespace {

TEST(DishCommentFile, RecordsRoundTripAndLongTextsAreCut) {
  DishCommentRecord a{"25.12.2011 19:30:00", "guest", "tasty", 42, "Soup", 5};
  DishCommentRecord b{"", "", std::string(5000, 'z'), -1, "", 0};
  std::string bytes;
  EncodeDishCommentRecord(a, bytes);
  EncodeDishCommentRecord(b, bytes);
  const auto back = DecodeDishCommentFile(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].msg_from, "guest");
  EXPECT_EQ((*back)[0].dish_id, 42);
  EXPECT_EQ((*back)[1].msg_text, std::string(kDishCommentTextMax, 'z'));
  EXPECT_EQ((*back)[1].dish_id, -1);
  // Every truncation of a record is rejected, never read past its end.
  for (size_t n = 1; n < bytes.size(); ++n) {
    const auto part = DecodeDishCommentFile(std::string_view(bytes).substr(0, n));
    if (part) {
      EXPECT_EQ(part->size(), 1u) << n;  // exactly the first record
    }
  }
}

}  // namespace
}  // namespace dinerva
