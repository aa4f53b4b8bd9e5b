/*
 * Checks Base64Encode and Base64Decode in the standard and URL alphabets. Encoding writes no
 * padding. Decoding accepts only the exact text the encoder would produce, and both directions
 * round-trip data of every length from 1 to 300.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parvelin {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectorsWithoutPadding) {
  struct {
    std::string plain, text;
  } cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Base64Encode(Bytes(c.plain)), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Bytes(c.plain));
  }
}

TEST(Base64, TheTwoAlphabetsDifferInTheirLastTwoCharacters) {
  // In bits, 0xfb 0xff 0xbf splits into the 6-bit groups 62, 63, 62, 63. These are the last two
  // indexes of each alphabet, so the text shows only the two characters where the alphabets
  // differ.
  const std::vector<uint8_t> data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(data, Base64Alphabet::kStandard), "+/+/");
  EXPECT_EQ(Base64Encode(data, Base64Alphabet::kURL), "-_-_");
  EXPECT_EQ(Base64Decode("-_-_", Base64Alphabet::kURL), data);
  EXPECT_FALSE(Base64Decode("-_-_", Base64Alphabet::kStandard).has_value());
  EXPECT_FALSE(Base64Decode("+/+/", Base64Alphabet::kURL).has_value());
}

TEST(Base64, DecodingRefusesAnythingButCanonicalText) {
  for (const char* text :
       {"Zg==", "Zm9v\n", "Zm 9v", "Z", "Zm9vY", "Zh", "Zm9", "Zm8=", "Zm9vYmF!"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Base64Decode(text).has_value());
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 300; ++i) {
    // Because 7 is odd, i * 7 + 3 taken mod 256 runs through every byte value over any 256
    // consecutive i. Each pass also adds one more length to test.
    data.push_back(static_cast<uint8_t>(i * 7 + 3));
    for (auto a : {Base64Alphabet::kStandard, Base64Alphabet::kURL}) {
      auto back = Base64Decode(Base64Encode(data, a), a);
      ASSERT_TRUE(back.has_value());
      ASSERT_EQ(*back, data);
    }
  }
}

}  // namespace
}  // namespace parvelin
