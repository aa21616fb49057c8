#include "lumora/core/fingerprint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumora {
namespace {

TEST(Fingerprint, UpperCaseZeroPaddedPairs) {
  struct Case {
    std::vector<std::uint8_t> der;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55"},
      // The digest begins with 0x0A: the first pair keeps its leading zero.
      {{0x07, 0x00},
       "0A:63:61:B3:A8:02:F5:5C:D5:AE:06:10:1C:88:A1:E2:16:32:0F:E1:1C:C0:CF:E1:D7:91:EE:D0:8A:12:00:FD"},
  };
  for (const auto& c : cases) {
    auto text = fingerprint_sha256(c.der);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.size(), 95u);
  }
}

}  // namespace
}  // namespace lumora
