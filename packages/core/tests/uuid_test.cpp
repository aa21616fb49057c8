/*
 * Checks Uuid parsing against accepted and refused spellings, with the four forms printing as the
 * same lower-case hyphenated text, and the fixed digits and distinctness of new_v4.
 */
#include "lumora/core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lumora {
namespace {

TEST(Uuid, AcceptsTheFourFormsInEitherCase) {
  const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u) << text << ": " << u.error();
    EXPECT_EQ(u->to_string(), canonical);
  }
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, RefusesMalformedText) {
  // Hex digits may be in either case, but the urn:uuid: prefix may not.
  for (const char* text : {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                           "g7e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "[67e55044-10b1-426f-9247-bb680e5fe0c8]"}) {
    auto u = Uuid::parse(text);
    EXPECT_FALSE(u) << text;
    if (!u) {
      EXPECT_FALSE(u.error().empty());
    }
  }
}

TEST(Uuid, NewV4HasVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto s = Uuid::new_v4().to_string();
    // Index 14 opens the third group, the version digit; index 19 opens the fourth, where variant
    // bits 10xx leave only 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace lumora
