// The kernel's printf sizes and statuses, and DbgPrint's lines.
#include <cstring>

#include "km_fixture.h"

namespace zelnor::displayport::kernel::testing {
namespace {

// Checks the text and status of the kernel's formatted printing, first into a caller's buffer and
// then through DbgPrint. This helper turns variable arguments into the va_list that
// RtlStringCbVPrintfA takes, and the table's lambdas call it with the buffer and size from the
// test body. The DbgPrint tests read finished lines through a PrintCapture or a sink. There,
// output is collected per thread until a newline arrives, so the order of lines follows the
// newlines and not the first pieces.
NTSTATUS Print(char* buf, size_t cb, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  NTSTATUS s = RtlStringCbVPrintfA(buf, cb, format, ap);
  va_end(ap);
  return s;
}

struct FormatCase {
  const char* name;
  std::function<NTSTATUS(char*, size_t)> print;
  // The size told to the formatter, terminator included; it may be smaller than the real buffer,
  // which is how truncation is tested.
  size_t cb;
  NTSTATUS status;
  const char* text;
};

class KernelFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(KernelFormat, GivesTheKernelsTextAndStatus) {
  const FormatCase& c = GetParam();
  char buf[1024];
  // Filled with a visible character so that a missing terminator shows up as trailing Z's in the
  // comparison.
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(c.print(buf, c.cb), c.status);
  EXPECT_STREQ(buf, c.text);
}

const LONG kMinus2 = -2;
// Above the largest LONG, so it prints as 3223192340 only if read as unsigned 32 bits.
const ULONG kBig = 0xC01E0314u;
const ULONGLONG k64 = 0x123456789ABCDEF0ull;
// The result points at s and does not copy it, so s must outlive it; the string literal used below
// does.
UNICODE_STRING Unicode(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// The cases that end in "|%d" check argument widths: had an earlier conversion taken the wrong
// size, the last number would be wrong as well. For a size of 6, "abcde" fits exactly with its
// terminator, while "abcdef" needs 7 bytes and is cut to "abcde" with STATUS_BUFFER_OVERFLOW.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelFormat,
    ::testing::Values(
        // "%ld" is 32 bits: a LONG is read as one, not as glibc's 64-bit long.
        FormatCase{"LongIs32Bits", [](char* b, size_t n) { return Print(b, n, "%ld %lu %lx|%d", kMinus2, kBig, kBig, 5); },
                   1024, STATUS_SUCCESS, "-2 3223192340 c01e0314|5"},
        FormatCase{"I64IsWide", [](char* b, size_t n) { return Print(b, n, "0x%I64x %I64d|%d", k64, -3ll, 9); },
                   1024, STATUS_SUCCESS, "0x123456789abcdef0 -3|9"},
        FormatCase{"StatusFormat", [](char* b, size_t n) { return Print(b, n, "status: 0x%08x", 0x401E034Cu); },
                   1024, STATUS_SUCCESS, "status: 0x401e034c"},
        FormatCase{"NarrowAndWideStrings",
                   [](char* b, size_t n) { return Print(b, n, "%s/%S/%ws/%ls", "nar", u"wide", u"ws", u"ls"); }, 1024,
                   STATUS_SUCCESS, "nar/wide/ws/ls"},
        FormatCase{"CountedUnicodeString",
                   [](char* b, size_t n) {
                     UNICODE_STRING u = Unicode(u"\\Device\\NXVDRWDDM");
                     return Print(b, n, "[%wZ]", &u);
                   },
                   1024, STATUS_SUCCESS, "[\\Device\\NXVDRWDDM]"},
        FormatCase{"PointerAsSixteenHexDigits",
                   [](char* b, size_t n) { return Print(b, n, "%p", reinterpret_cast<void*>(0xABCD12ull)); }, 1024,
                   STATUS_SUCCESS, "0000000000ABCD12"},
        FormatCase{"TracePrefix",
                   [](char* b, size_t n) { return Print(b, n, "%s[%02d-%02d] %s", "NXVDRWDDM", 2, 5, "msg"); }, 1024,
                   STATUS_SUCCESS, "NXVDRWDDM[02-05] msg"},
        FormatCase{"NullStringPrintsNull", [](char* b, size_t n) { return Print(b, n, "%s", static_cast<char*>(nullptr)); },
                   1024, STATUS_SUCCESS, "(null)"},
        // A conversion cut off by the end of the format stays as text; nothing is read for it.
        FormatCase{"CutOffConversion", [](char* b, size_t n) { return Print(b, n, "-- [1] %08"); }, 1024,
                   STATUS_SUCCESS, "-- [1] %08"},
        FormatCase{"TruncationIsBufferOverflow", [](char* b, size_t n) { return Print(b, n, "abcdefgh%d", 12); }, 6,
                   STATUS_BUFFER_OVERFLOW, "abcde"},
        FormatCase{"ExactFitIsSuccess", [](char* b, size_t n) { return Print(b, n, "abcde"); }, 6, STATUS_SUCCESS,
                   "abcde"},
        FormatCase{"OneShortIsOverflow", [](char* b, size_t n) { return Print(b, n, "abcdef"); }, 6,
                   STATUS_BUFFER_OVERFLOW, "abcde"},
        FormatCase{"PercentNRefused",
                   [](char* b, size_t n) {
                     int count = 0;
                     // The whole call is refused, and even the "ab" before the conversion is
                     // dropped: the buffer ends up as an empty string.
                     return Print(b, n, "ab%n", &count);
                   },
                   1024, STATUS_INVALID_PARAMETER, ""}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

TEST(KernelFormatArgs, ZeroSizedOrNullDestinationIsInvalid) {
  char buf[4] = {'x', 'x', 'x', 0};
  // With size 0 there is no room even for a terminator, so nothing may be written.
  EXPECT_EQ(Print(buf, 0, "a"), STATUS_INVALID_PARAMETER);
  EXPECT_STREQ(buf, "xxx");  // untouched
  EXPECT_EQ(Print(nullptr, 4, "a"), STATUS_INVALID_PARAMETER);
  char one[1] = {'x'};
  // One byte holds only the terminator. This counts as truncation and not as an invalid argument,
  // and the buffer is still terminated.
  EXPECT_EQ(Print(one, 1, "a"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(one[0], '\0');
}

TEST_F(KernelTest, DbgPrintJoinsPiecesIntoLinesPerThread) {
  std::vector<std::string> sunk;
  // The sink holds a reference to the local vector, so it has to be removed before the test
  // returns.
  SetPrintSink([&](const std::string& line) { sunk.push_back(line); });
  PrintCapture capture;
  // The control device's four-call lines, with another thread's line in between.
  DbgPrint("[nxvdrwddm]");
  DbgPrint("[%s] ", "NXVDRWDDM_DriverDispatch");
  // Joined at once, so "other 1" is complete before this thread ends its own line. It therefore
  // comes first and does not mix with the pieces already waiting here.
  std::thread([] { DbgPrint("other %d\n", 1); }).join();
  DbgPrint("IRP_MJ_CREATE");
  DbgPrint("\n");
  // One call may finish several lines; each newline ends one.
  DbgPrint("two\nlines\n");
  std::vector<std::string> want = {"other 1", "[nxvdrwddm][NXVDRWDDM_DriverDispatch] IRP_MJ_CREATE", "two", "lines"};
  EXPECT_EQ(capture.Lines(), want);
  EXPECT_EQ(sunk, want);
  EXPECT_TRUE(capture.Contains("IRP_MJ_CREATE"));
  EXPECT_FALSE(capture.Contains("IRP_MJ_CLOSE"));
  SetPrintSink(nullptr);
}

TEST_F(KernelTest, DbgPrintCutsOverlongOutputLikeTheKernel) {
  PrintCapture capture;
  std::string big(2000, 'x');
  DbgPrint("%s\n", big.c_str());
  DbgPrint("after\n");
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);  // the cut line lost its "\n" and runs into the next
  // Of the 2001 characters only the first 511 are kept, so the newline is lost and "after" is
  // joined to the same line.
  EXPECT_EQ(lines[0], std::string(511, 'x') + "after");
}

}  // namespace
}  // namespace zelnor::displayport::kernel::testing
