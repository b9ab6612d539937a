// The UTF-8, UTF-16 and wchar_t conversions of zelnor/utf16.h, every case through every
// conversion it applies to.
#include "zelnor/utf16.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zelnor {
namespace {

enum class From {
  kBoth,   // valid: UTF-8 to UTF-16 and wide, and the UTF-16 back to the same UTF-8, strictly
  kUtf8,   // malformed UTF-8: utf16 and wide are what it becomes
  kUtf16,  // an unpaired surrogate: utf8 is the lenient result, a strict conversion fails
};

struct Case {
  const char* name;
  From from;
  std::string utf8;
  std::u16string utf16;
  std::u32string wide;  // the code points Utf8ToWide gives, unused for kUtf16
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Utf16Conversion : public ::testing::TestWithParam<Case> {};

TEST_P(Utf16Conversion, EveryVariant) {
  const Case& c = GetParam();
  if (c.from != From::kUtf16) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf8ToWide(c.utf8), std::wstring(c.wide.begin(), c.wide.end()));
    // The strict decoder takes the whole text only when it is valid.
    bool decoded = true;
    for (size_t pos = 0; decoded && pos < c.utf8.size();) decoded = DecodeUtf8(c.utf8, &pos).has_value();
    EXPECT_EQ(decoded, c.from == From::kBoth);
  }
  if (c.from != From::kUtf8) {
    std::string strict = "left over";
    const bool valid = Utf16ToUtf8(c.utf16, &strict, true);
    EXPECT_EQ(valid, c.from == From::kBoth);
    if (valid) EXPECT_EQ(strict, c.utf8);
    std::string lenient = "left over";
    EXPECT_TRUE(Utf16ToUtf8(c.utf16, &lenient, false));
    EXPECT_EQ(lenient, c.utf8);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

#define R "\xEF\xBF\xBD"  // U+FFFD in UTF-8

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16Conversion,
    ::testing::Values(
        Case{"Empty", From::kBoth, "", u"", U""},
        // Valid, with the first and last code point of every length.
        Case{"Ascii", From::kBoth, std::string("Tab 1\t~\x7F\0z", 10), std::u16string(u"Tab 1\t~\x7F\0z", 10),
             std::u32string(U"Tab 1\t~\x7F\0z", 10)},
        Case{"TwoBytes", From::kBoth, "\xC2\x80 \xC3\xBC \xDF\xBF", u"\x0080 \u00FC \u07FF", U"\x0080 \u00FC \u07FF"},
        Case{"ThreeBytes", From::kBoth, "\xE0\xA0\x80 \xEC\xA0\xA4\xEB\x85\xB8\xEB\xA5\xB4 \xEF\xBF\xBF",
             u"\u0800 젤노르 \uFFFF", U"\u0800 젤노르 \uFFFF"},
        Case{"ThreeBytesBesideTheSurrogates", From::kBoth, "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000",
             U"\uD7FF\uE000"},
        Case{"FourBytesAsAPair", From::kBoth, "\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
             u"\U00010000 \U0001F600 \U0010FFFF", U"\U00010000 \U0001F600 \U0010FFFF"},
        Case{"Mixed", From::kBoth, "Tab \xC3\xBC \xED\x95\x9C \xF0\x9F\x98\x80", u"Tab ü 한 \U0001F600",
             U"Tab ü 한 \U0001F600"},
        // Malformed UTF-8: each byte of a bad sequence is one U+FFFD.
        Case{"LoneContinuationByte", From::kUtf8, "a\x80" "b", u"a\uFFFDb", U"a\uFFFDb"},
        Case{"ContinuationBytesOnly", From::kUtf8, "\x80\xBF", u"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
        Case{"LeadF8", From::kUtf8, "a\xF8\x88\x80\x80\x80" "b", u"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb",
             U"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb"},
        Case{"LeadFF", From::kUtf8, "a\xFF" "b", u"a\uFFFDb", U"a\uFFFDb"},
        Case{"AboveU10FFFF", From::kUtf8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD",
             U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        Case{"CutAtTheEndTwoBytes", From::kUtf8, "a\xC3", u"a\uFFFD", U"a\uFFFD"},
        Case{"CutAtTheEndThreeBytes", From::kUtf8, "a\xE2\x82", u"a\uFFFD\uFFFD", U"a\uFFFD\uFFFD"},
        Case{"CutAtTheEndOverlongStart", From::kUtf8, "\xE0\x80", u"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
        Case{"CutAtTheEndFourBytes", From::kUtf8, "\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
        Case{"CutByTheNextCharacter", From::kUtf8, "\xE2\x82" "A\xC3\xBC", u"\uFFFD\uFFFDAü", U"\uFFFD\uFFFDAü"},
        // Overlong forms.
        Case{"OverlongC080", From::kUtf8, "\xC0\x80", u"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
        Case{"OverlongC0AF", From::kUtf8, "\xC0\xAF", u"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
        Case{"OverlongC1BF", From::kUtf8, "\xC1\xBF", u"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
        Case{"OverlongE08080", From::kUtf8, "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
        Case{"OverlongE09FBF", From::kUtf8, "\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
        Case{"OverlongF0808080", From::kUtf8, "\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD",
             U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        Case{"OverlongF08FBFBF", From::kUtf8, "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD",
             U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        // Surrogates encoded in UTF-8 are refused, a pair of them too.
        Case{"EncodedD800", From::kUtf8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
        Case{"EncodedDFFF", From::kUtf8, "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
        Case{"EncodedPair", From::kUtf8, "\xED\xA0\xBD\xED\xB8\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD",
             U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        // Unpaired UTF-16 surrogates.
        Case{"LoneHigh", From::kUtf16, "a" R "b", u"a\xD800" u"b", U""},
        Case{"LoneLow", From::kUtf16, "a" R "b", u"a\xDFFF" u"b", U""},
        Case{"HighAtTheEnd", From::kUtf16, "a" R, u"a\xD83D", U""},
        Case{"LowAtTheStart", From::kUtf16, R "a", u"\xDE00" u"a", U""},
        Case{"LowBeforeHigh", From::kUtf16, R R, u"\xDE00\xD83D", U""},
        Case{"HighBeforeAPair", From::kUtf16, R "\xF0\x9F\x98\x80", u"\xD83D\xD83D\xDE00", U""}),
    [](const auto& info) { return info.param.name; });

#undef R

TEST(Utf16LeBytes, LowByteFirstBothWays) {
  const std::u16string units = {u'A', 0x00E9, 0xD83D, 0xDE00, 0xFF01};
  const std::vector<uint8_t> bytes = {0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x01, 0xFF};
  EXPECT_EQ(Utf16LeBytes(units), bytes);
  std::vector<uint8_t> appended = {0x7F};
  AppendUtf16Le(u"Z", &appended);
  EXPECT_EQ(appended, (std::vector<uint8_t>{0x7F, 0x5A, 0x00}));
  EXPECT_EQ(Utf16FromLeBytes(bytes.data(), bytes.size()), units);
  EXPECT_EQ(Utf16FromLeBytes(bytes.data(), bytes.size() - 1), units.substr(0, 4)) << "an odd last byte is left out";
  EXPECT_EQ(Utf16FromLeBytes(nullptr, 0), u"");
}

}  // namespace
}  // namespace zelnor
