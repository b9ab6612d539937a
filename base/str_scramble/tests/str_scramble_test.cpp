// The scrambler of stored account texts: a bijection on the non-zero units at every position,
// so every text reads back whole and its end stays where it was; what it stores never changes.
#include "zelnor/str_scramble.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kUnits = 65535;

TEST(StrScramble, EveryUnitRoundTripsAndNeverBecomesZero) {
  // Every unit at every position of one pass, then at other positions; a round trip of all
  // of them also shows that no two units meet at one position (a bijection on 1..65535).
  for (int shift : {0, 1, 4095, 40000}) {
    std::vector<char16_t> plain(kUnits + 1, u'\0');
    for (int i = 0; i < kUnits; ++i) plain[i] = static_cast<char16_t>((i + shift) % kUnits + 1);
    std::vector<char16_t> scrambled(kUnits + 1, u'\0');
    ASSERT_EQ(EncryptStrBuff(scrambled.data(), plain.data(), kUnits), 1);
    for (int i = 0; i < kUnits; ++i) ASSERT_NE(scrambled[i], 0) << "position " << i << " shift " << shift;
    std::vector<char16_t> back(kUnits + 1, u'\0');
    ASSERT_EQ(DecryptStrBuff(back.data(), scrambled.data(), kUnits), 1);
    ASSERT_EQ(back, plain) << "shift " << shift;
  }
}

TEST(StrScramble, StopsAtTheEndOrTheMaximumAndRefusesNull) {
  const char16_t text[] = u"abcdef";
  char16_t out[8] = {};
  ASSERT_EQ(EncryptStrBuff(out, text, 3), 1);
  EXPECT_NE(out[2], 0);
  EXPECT_EQ(out[3], 0) << "past the maximum the zeroed destination stays";
  char16_t back[8] = {};
  ASSERT_EQ(DecryptStrBuff(back, out, 100), 1) << "decryption ends at the first 0";
  EXPECT_EQ(std::u16string(back), u"abc");
  // Neighbouring positions use different keys: a run of one letter does not show.
  char16_t same[4] = {};
  EncryptStrBuff(same, u"aaa", 3);
  EXPECT_NE(same[0], same[1]);

  EXPECT_EQ(EncryptStrBuff(nullptr, text, 3), 0);
  EXPECT_EQ(DecryptStrBuff(back, nullptr, 3), 0);
}

// Both programs read what either stored: the scrambled units never change.
TEST(StrScramble, StoredUnitsStayTheSame) {
  const char16_t plain[] = {u'a', u'b', 0x0001, 0xFFFF, 0x4E2D, 0};
  const char16_t stored[] = {0x5A9D, 0xF8D5, 0x96AC, 0x34E3, 0x2148, 0};
  char16_t out[6] = {};
  ASSERT_EQ(EncryptStrBuff(out, plain, 5), 1);
  EXPECT_EQ(std::u16string(out), std::u16string(stored));
  char16_t back[6] = {};
  ASSERT_EQ(DecryptStrBuff(back, stored, 5), 1);
  EXPECT_EQ(std::u16string(back), std::u16string(plain));
}

}  // namespace
