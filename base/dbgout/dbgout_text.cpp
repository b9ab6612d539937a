// Debug log text: the Windows wide-printf conventions on glibc, and the UTF-8 copy of a line.
#include "dbgout_internal.h"

#include <locale.h>
#include <string.h>

#include "zelnor/utf16.h"

namespace dbgout {
namespace {

// Turns a Windows wide-printf format and its arguments into text, and wide text into UTF-8.
// FormatWindowsV has TranslateFormat rewrite the format into a scratch buffer, then passes that
// buffer to FormatGlibcV, which runs vswprintf under a UTF-8 character locale; WideToUtf8 is a
// separate step for text that is already finished. Results go into buffers the caller owns, cut to
// their size and terminated whenever that size is above zero. The state shared between calls is
// the locale object, made on first use.
enum class Length { None, H, HH, L, LL, BigL, I, I32, I64, W, J, Z, T };

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Appends n characters when they fit before the terminator's place.
struct Out {
    wchar_t* buf;
    size_t cap;  // characters, terminator excluded
    size_t used = 0;
    bool Put(const wchar_t* s, size_t n) {
        // used never exceeds cap, so the subtraction cannot wrap. A piece that does not fit is
        // refused whole and leaves the buffer unchanged.
        if (n > cap - used) return false;
        wmemcpy(buf + used, s, n);
        used += n;
        return true;
    }
};

const wchar_t* ParseLength(const wchar_t* p, Length* len) {
    switch (*p) {
    case L'h':
        if (p[1] == L'h') { *len = Length::HH; return p + 2; }
        *len = Length::H; return p + 1;
    case L'l':
        if (p[1] == L'l') { *len = Length::LL; return p + 2; }
        *len = Length::L; return p + 1;
    case L'q': *len = Length::LL; return p + 1;
    case L'L': *len = Length::BigL; return p + 1;
    case L'I':
        if (p[1] == L'6' && p[2] == L'4') { *len = Length::I64; return p + 3; }
        if (p[1] == L'3' && p[2] == L'2') { *len = Length::I32; return p + 3; }
        *len = Length::I; return p + 1;
    case L'w': *len = Length::W; return p + 1;
    case L'j': *len = Length::J; return p + 1;
    case L'z': *len = Length::Z; return p + 1;
    case L't': *len = Length::T; return p + 1;
    default: *len = Length::None; return p;
    }
}

// glibc length for an integer conversion under the Windows meaning: "l" is 32 bits there, "I" is
// pointer-sized, "I64" is 64 bits.
const wchar_t* IntegerLength(Length len) {
    switch (len) {
    case Length::H: return L"h";
    case Length::HH: return L"hh";
    case Length::LL: case Length::I64: case Length::BigL: return L"ll";
    case Length::I: case Length::Z: return L"z";
    case Length::J: return L"j";
    case Length::T: return L"t";
    // None, L, I32 and W end up here as a plain 32-bit int: "%ld" becomes "%d".
    default: return L"";
    }
}

locale_t Utf8Ctype() {
    // Never freed: it serves every line until the process ends.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

bool TranslateFormat(const wchar_t* in, wchar_t* out, size_t outCount) {
    // Without this, outCount - 1 below would wrap to a huge capacity.
    if (outCount == 0) return false;
    Out o{out, outCount - 1};
    bool whole = true;
    const wchar_t* p = in ? in : L"";
    while (*p) {
        if (*p != L'%') {
            if (!o.Put(p, 1)) { whole = false; break; }
            ++p;
            continue;
        }
        const wchar_t* start = p++;
        if (*p == L'%') {
            if (!o.Put(L"%%", 2)) { whole = false; break; }
            ++p;
            continue;
        }
        while (*p && wcschr(L"-+ #0'", *p)) ++p;
        if (*p == L'*') ++p; else while (IsDigit(*p)) ++p;
        if (*p == L'.') {
            ++p;
            if (*p == L'*') ++p; else while (IsDigit(*p)) ++p;
        }
        const wchar_t* convEnd = p;  // "%", flags, width and precision go through as they are
        Length len;
        p = ParseLength(p, &len);
        const wchar_t conv = *p;
        // A format that ends inside a conversion leaves conv zero; p then stays on the terminator,
        // so the outer loop stops there.
        if (conv) ++p;

        const wchar_t* glibcLength = L"";
        wchar_t glibcConv = conv;
        bool known = true;
        switch (conv) {
        case L's': case L'S': case L'c': case L'C': {
            // The letter sets the default and the prefix overrides it: "%s" becomes "%ls", "%S"
            // and "%hs" become "%s", "%lS" becomes "%ls".
            bool wide = (conv == L's' || conv == L'c');
            if (len == Length::H) wide = false;
            if (len == Length::L || len == Length::W) wide = true;
            glibcLength = wide ? L"l" : L"";
            glibcConv = (conv == L'S') ? L's' : (conv == L'C') ? L'c' : conv;
            break;
        }
        case L'd': case L'i': case L'o': case L'u': case L'x': case L'X':
            glibcLength = IntegerLength(len);
            break;
        case L'e': case L'E': case L'f': case L'F': case L'g': case L'G': case L'a': case L'A':
            glibcLength = (len == Length::BigL) ? L"L" : L"";
            break;
        case L'p':
            break;
        default:
            // A dangling "%" or one glibc would read differently ("%n", "%m", "%Z"): print it.
            known = false;
            break;
        }

        if (known) {
            const size_t convLen = static_cast<size_t>(convEnd - start);
            const size_t lengthLen = wcslen(glibcLength);
            // Room for the whole conversion is checked before the first Put, so the three Puts
            // below cannot fail halfway and leave a broken conversion.
            if (convLen + lengthLen + 1 > o.cap - o.used) { whole = false; break; }
            o.Put(start, convLen);
            o.Put(glibcLength, lengthLen);
            o.Put(&glibcConv, 1);
        } else {
            // Doubling the percent sign makes the rest plain text: "%5n" becomes "%%5n", prints as
            // "%5n" and consumes no argument.
            const size_t restLen = static_cast<size_t>(p - (start + 1));
            if (2 + restLen > o.cap - o.used) { whole = false; break; }
            o.Put(L"%%", 2);
            o.Put(start + 1, restLen);
        }
    }
    out[o.used] = L'\0';
    return whole;
}

size_t FormatGlibcV(wchar_t* out, size_t outCount, const wchar_t* format, va_list args) {
    if (outCount == 0) return 0;
    // glibc's vswprintf returns -1 without a terminator when the text is cut or a narrow string is
    // not valid UTF-8, keeping what it wrote; the zeroed slot terminates that text.
    wmemset(out, L'\0', outCount);
    const locale_t loc = Utf8Ctype();
    // uselocale affects the calling thread alone. If the locale could not be created, the thread's
    // current one stays in use.
    const locale_t previous = loc ? uselocale(loc) : static_cast<locale_t>(0);
    vswprintf(out, outCount, format, args);
    if (loc && previous) uselocale(previous);
    // Bounds the wcslen below even if every place was filled.
    out[outCount - 1] = L'\0';
    return wcslen(out);
}

size_t FormatGlibc(wchar_t* out, size_t outCount, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t n = FormatGlibcV(out, outCount, format, args);
    va_end(args);
    return n;
}

size_t FormatWindowsV(wchar_t* out, size_t outCount, wchar_t* scratch, size_t scratchCount,
                      const wchar_t* format, va_list args) {
    // A cut format still holds whole conversions, so what fitted is formatted. scratch must not
    // overlap out, because FormatGlibcV clears out before it reads the format.
    TranslateFormat(format, scratch, scratchCount);
    return FormatGlibcV(out, outCount, scratch, args);
}

size_t WideToUtf8(const wchar_t* in, size_t count, char* out, size_t outSize) {
    if (outSize == 0) return 0;
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = static_cast<uint32_t>(in[i]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = '?';
        char bytes[4];
        const size_t n = zelnor::EncodeUtf8(c, bytes);
        // One byte is kept for the terminator. With outSize 4, a second two-byte character no
        // longer fits and the result is 2 bytes.
        if (n > outSize - 1 - used) break;
        memcpy(out + used, bytes, n);
        used += n;
    }
    out[used] = '\0';
    return used;
}

}  // namespace dbgout
