// The Windows wide-printf conventions on glibc, and the UTF-8 copy of a line.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbgout_internal.h"

namespace {

// Exercises the text side of the log without writing one: a Windows format is rewritten in glibc
// notation, then formatted with real arguments, and wide text is turned into UTF-8 bytes. Two
// tables drive the rewriting and the UTF-8 checks, one named test per row, while Render wraps the
// formatter for the remaining tests. Each of the three steps also has a case that runs out of
// room, which pins down where the output is cut.
struct TranslateCase {
    const char* name;
    const wchar_t* windows;
    const wchar_t* glibc;
};
// googletest finds this overload through the type's namespace and prints the row's name in place
// of its raw bytes.
void PrintTo(const TranslateCase& c, std::ostream* os) { *os << c.name; }

class TranslateFormatTest : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateFormatTest, MatchesGlibcNotation) {
    wchar_t out[dbgout::kSlotChars];
    EXPECT_TRUE(dbgout::TranslateFormat(GetParam().windows, out, dbgout::kSlotChars));
    EXPECT_EQ(std::wstring(out), std::wstring(GetParam().glibc));
}

// The row name becomes part of the test name, so it must be unique here and hold only letters,
// digits or underscores. "%ld" turns into "%d" because long has 64 bits on 64-bit Linux but 32 on
// Windows. "%n" turns into "%%n", so printf prints it and never stores a count through an
// argument.
INSTANTIATE_TEST_SUITE_P(
    Conversions, TranslateFormatTest,
    ::testing::Values(
        TranslateCase{"PlainText", L"no conversions", L"no conversions"},
        TranslateCase{"WideString", L"%s", L"%ls"},
        TranslateCase{"NarrowStringUpper", L"%S", L"%s"},
        TranslateCase{"NarrowStringH", L"%hs", L"%s"},
        TranslateCase{"NarrowStringUpperH", L"%hS", L"%s"},
        TranslateCase{"WideStringL", L"%ls", L"%ls"},
        TranslateCase{"WideStringUpperL", L"%lS", L"%ls"},
        TranslateCase{"WideStringW", L"%ws", L"%ls"},
        TranslateCase{"WideChar", L"%c", L"%lc"},
        TranslateCase{"NarrowCharUpper", L"%C", L"%c"},
        TranslateCase{"NarrowCharH", L"%hc", L"%c"},
        TranslateCase{"WideCharL", L"%lc", L"%lc"},
        TranslateCase{"Int64Signed", L"%I64d", L"%lld"},
        TranslateCase{"Int64Unsigned", L"%I64u", L"%llu"},
        TranslateCase{"Int64Hex", L"%I64x", L"%llx"},
        TranslateCase{"Int64HexWidth", L"%016I64X", L"%016llX"},
        TranslateCase{"Int32", L"%I32d", L"%d"},
        TranslateCase{"PointerSized", L"%Iu", L"%zu"},
        TranslateCase{"LongIs32Bit", L"%ld %lu %lx", L"%d %u %x"},
        TranslateCase{"LongLong", L"%lld", L"%lld"},
        TranslateCase{"Short", L"%hd %hhu", L"%hd %hhu"},
        TranslateCase{"SizeT", L"%zu", L"%zu"},
        TranslateCase{"Percent", L"100%% %%s", L"100%% %%s"},
        TranslateCase{"LeftWidthString", L"%-10s|", L"%-10ls|"},
        TranslateCase{"ZeroPadHex", L"%08x", L"%08x"},
        TranslateCase{"StarPrecision", L"%.*s", L"%.*ls"},
        TranslateCase{"StarWidthPrecisionNarrow", L"%*.*S", L"%*.*s"},
        TranslateCase{"Flags", L"%+ d %#x", L"%+ d %#x"},
        TranslateCase{"Float", L"%5.2f %lf %Lg", L"%5.2f %f %Lg"},
        TranslateCase{"Pointer", L"%p", L"%p"},
        TranslateCase{"DanglingPercent", L"100%", L"100%%"},
        TranslateCase{"WriteCountIsText", L"a%nb", L"a%%nb"},
        TranslateCase{"Mixed", L"[%S:%d] %s=%I64u (%C)", L"[%s:%d] %ls=%llu (%c)"}),
    [](const auto& info) { return std::string(info.param.name); });

// "ab" takes 2 characters, "%ls" 3 and the terminator 1, so 6 are needed and 5 are there. The "d"
// after the dropped conversion is left out too, although it would fit alone.
TEST(TranslateFormat, KeepsOnlyWholeConversionsWhenCut) {
    wchar_t out[5];
    EXPECT_FALSE(dbgout::TranslateFormat(L"ab%sd", out, 5));  // "%ls" would not fit after "ab"
    EXPECT_EQ(std::wstring(out), L"ab");
}

// Builds the result from the returned length, not up to the terminator, so a wrong count fails the
// comparison as well. The compiler doesn't check these arguments against the format; each must
// have the exact type its conversion reads.
std::wstring Render(const wchar_t* format, ...) {
    std::vector<wchar_t> out(dbgout::kSlotChars), scratch(dbgout::kSlotChars);
    va_list args;
    va_start(args, format);
    const size_t n = dbgout::FormatWindowsV(out.data(), out.size(), scratch.data(),
                                            scratch.size(), format, args);
    va_end(args);
    return std::wstring(out.data(), n);
}

// The process locale stays "C" here: narrow UTF-8 strings must still come through.
TEST(FormatWindows, RendersTheWindowsConventions) {
    EXPECT_EQ(Render(L"%s|%S|%hs|%ls", L"wide", "narrow", "h", L"l"), L"wide|narrow|h|l");
    // Five bytes give four wide characters, since c3 a9 is one code point.
    EXPECT_EQ(Render(L"%S", "caf\xc3\xa9"), L"caf\u00e9");
    EXPECT_EQ(Render(L"%c%C%hc", L'\u00fc', 'a', 'b'), L"\u00fcab");
    EXPECT_EQ(Render(L"%I64d %I64u %I64x", INT64_MIN, UINT64_MAX, uint64_t{0x1234567890}),
              L"-9223372036854775808 18446744073709551615 1234567890");
    EXPECT_EQ(Render(L"%ld %lu", -5, uint32_t{0xFFFFFFFF}), L"-5 4294967295");
    // 2^40 needs more than 32 bits, so reading the argument as a 32-bit value would print 0.
    EXPECT_EQ(Render(L"%Iu", size_t{1} << 40), L"1099511627776");
    EXPECT_EQ(Render(L"%d%% [%-6s] [%6S] %08x", 50, L"ab", "cd", 0xBEEFu),
              L"50% [ab    ] [    cd] 0000beef");
    EXPECT_EQ(Render(L"%.*s|%.2S", 3, L"abcdef", "xyz"), L"abc|xy");
}

// Passes only while kSlotChars is kMaxLineChars + 1: the formatter fills all but the terminator's
// place.
TEST(FormatWindows, CutsAtTheSlot) {
    const std::wstring longText(3000, L'x');
    EXPECT_EQ(Render(L"%s", longText.c_str()), std::wstring(dbgout::kMaxLineChars, L'x'));
}

struct Utf8Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class WideToUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(WideToUtf8Test, Converts) {
    char out[64];
    const size_t n = dbgout::WideToUtf8(GetParam().wide.data(), GetParam().wide.size(), out,
                                        sizeof out);
    // The explicit length shows that the returned count leaves out the terminator, which the next
    // check expects right behind the text.
    EXPECT_EQ(std::string(out, n), GetParam().utf8);
    EXPECT_EQ(out[n], '\0');
}

// Values that are no code point give a single "?", not the U+FFFD that zelnor/utf16.h uses.
INSTANTIATE_TEST_SUITE_P(
    CodePoints, WideToUtf8Test,
    ::testing::Values(
        Utf8Case{"Ascii", L"a \r\n", "a \r\n"},
        Utf8Case{"TwoBytes", L"\u00e9", "\xc3\xa9"},
        Utf8Case{"ThreeBytes", L"\u20ac", "\xe2\x82\xac"},
        Utf8Case{"FourBytes", L"\U0001F600", "\xf0\x9f\x98\x80"},
        Utf8Case{"Surrogate", std::wstring(1, static_cast<wchar_t>(0xD800)), "?"},
        Utf8Case{"AboveUnicode", std::wstring(1, static_cast<wchar_t>(0x110000)), "?"},
        Utf8Case{"Negative", std::wstring(1, static_cast<wchar_t>(-1)), "?"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first character takes 2 bytes; the second needs 3 and the terminator 1, making 6 for a
// buffer of 5. Nothing of the second is written, so the text stays valid UTF-8.
TEST(WideToUtf8, StopsBeforeACharacterThatDoesNotFit) {
    char out[5];
    EXPECT_EQ(dbgout::WideToUtf8(L"\u00e9\u20ac", 2, out, sizeof out), 2u);
    EXPECT_STREQ(out, "\xc3\xa9");
}

}  // namespace
