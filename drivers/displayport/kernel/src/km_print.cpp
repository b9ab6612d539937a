// The kernel's safe printf (RtlStringCbVPrintfA) and DbgPrint with its line sink.
//
// Formats use the kernel's sizes, not glibc's: "%ld" reads 32 bits, "%I64x" 64, "%s" is narrow
// and "%S"/"%ws" wide (UTF-16). Each conversion is therefore read here with the right type and
// handed to snprintf alone, never the driver's format string as a whole.
#include <dbgout/dbgout.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "km_internal.h"
#include "zelnor/no_destructor.h"
#include "zelnor/utf16.h"

namespace zelnor::displayport::kernel {
namespace detail {
namespace {

constexpr size_t kMaxCb = INT_MAX;      // the strsafe limit
constexpr size_t kDbgPrintMax = 512;    // DbgPrint's own buffer

// At most maxUnits units (all up to the terminator when negative), as UTF-8.
void AppendUtf16(std::string* out, const WCHAR* s, long maxUnits) {
  // The limit is tested before the unit is read, so a string cut by a precision or a counted
  // length needs no terminator.
  long n = 0;
  while ((maxUnits < 0 || n < maxUnits) && s[n]) ++n;
  out->append(zelnor::Utf16ToUtf8(std::u16string_view(s, static_cast<size_t>(n))));
}

// The spec must hold exactly one conversion, and it must match T, because snprintf trusts it
// blindly. A result that does not fit the stack buffer is formatted again at its exact size: 600
// characters take a string of 601 bytes, the last for the terminator.
template <class T>
void AppendSpec(std::string* out, const std::string& spec, T value) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  out->append(big.data(), static_cast<size_t>(n));
}

// The argument width named by the format's prefix, in Windows terms: kLong32 is read as 32 bits,
// kLong64 and kPtr as 64. For characters and strings, kWide and kLong32 select UTF-16 and kShort
// selects narrow text.
enum class Size { kDefault, kChar, kShort, kLong32, kLong64, kPtr, kWide };

// Formats into out; false on "%n" (refused, as strsafe refuses it).
bool Format(std::string* out, const char* f, va_list* ap) {
  while (*f) {
    if (*f != '%') {
      *out += *f++;
      continue;
    }
    // Remembers the '%' so that a cut-off or unknown conversion can be copied out unchanged.
    const char* start = f++;
    if (*f == '%') {
      *out += '%';
      ++f;
      continue;
    }
    std::string flags;
    while (*f && std::strchr("-+ #0", *f)) flags += *f++;
    std::string width, precision;
    bool hasPrecision = false;
    if (*f == '*') {
      // Star arguments come before the value, width first, so they must be taken in this order. A
      // negative width becomes a '-' in the spec, which left-justifies as in C: -8 gives "%-8d".
      width = std::to_string(va_arg(*ap, int));
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') width += *f++;
    }
    if (*f == '.') {
      // A '.' without digits counts as precision 0, so "%.s" prints nothing.
      hasPrecision = true;
      ++f;
      if (*f == '*') {
        precision = std::to_string(va_arg(*ap, int));
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') precision += *f++;
      }
    }
    Size size = Size::kDefault;
    // Longer prefixes are tested before shorter ones; otherwise "I64" would be taken as a bare 'I'
    // and the '6' as the conversion.
    if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
      size = Size::kLong64;
      f += 3;
    } else if (f[0] == 'I' && f[1] == '3' && f[2] == '2') {
      size = Size::kLong32;
      f += 3;
    } else if (f[0] == 'I') {
      size = Size::kPtr;
      ++f;
    } else if (f[0] == 'h' && f[1] == 'h') {
      size = Size::kChar;
      f += 2;
    } else if (f[0] == 'h') {
      size = Size::kShort;
      ++f;
    } else if (f[0] == 'l' && f[1] == 'l') {
      size = Size::kLong64;
      f += 2;
    } else if (f[0] == 'l') {
      size = Size::kLong32;  // LLP64: long is 32 bits; "%ls" is wide
      ++f;
    } else if (f[0] == 'w') {
      size = Size::kWide;
      ++f;
    } else if (f[0] == 'z' || f[0] == 't' || f[0] == 'j') {
      size = Size::kPtr;
      ++f;
    } else if (f[0] == 'L' || f[0] == 'q') {
      size = f[0] == 'q' ? Size::kLong64 : Size::kDefault;
      ++f;
    }
    char conv = *f;
    if (conv == '\0') {
      // A conversion cut off by the end of the format: keep its text as it stands.
      out->append(start);
      break;
    }
    ++f;
    // The size prefix is left out, since the host's snprintf does not share its meaning; the
    // integer case adds "ll" where it is needed. "%08I64x" thus becomes "%08llx".
    std::string spec = "%" + flags + width + (hasPrecision ? "." + precision : "");
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        bool isSigned = conv == 'd' || conv == 'i';
        if (size == Size::kLong64 || size == Size::kPtr) {
          long long v = va_arg(*ap, long long);
          AppendSpec(out, spec + "ll" + conv, isSigned ? v : static_cast<long long>(static_cast<unsigned long long>(v)));
        } else {
          int v = va_arg(*ap, int);
          // Varargs promote short and char to int, so an int is read and then narrowed. Without
          // this, "%hx" of -1 would print ffffffff rather than ffff, and "%hhd" of 200 gives -56.
          if (size == Size::kShort) v = isSigned ? static_cast<short>(v) : static_cast<unsigned short>(v);
          if (size == Size::kChar) v = isSigned ? static_cast<signed char>(v) : static_cast<unsigned char>(v);
          AppendSpec(out, spec + conv, v);
        }
        break;
      }
      case 'c':
      case 'C': {
        int v = va_arg(*ap, int);
        // The capital letter is wide unless 'h' says otherwise; the small one is wide only with
        // 'l' or 'w'. The string case below follows the same rule.
        bool wide = conv == 'C' ? size != Size::kShort : (size == Size::kWide || size == Size::kLong32);
        std::string text;
        if (wide) {
          WCHAR w[2] = {static_cast<WCHAR>(v), 0};
          AppendUtf16(&text, w, 1);
        } else {
          text = std::string(1, static_cast<char>(v));
        }
        // Printed through "%s" because one UTF-16 unit may take several bytes in UTF-8. Width
        // counts those bytes, not characters.
        AppendSpec(out, "%" + flags + width + "s", text.c_str());
        break;
      }
      case 's':
      case 'S': {
        bool wide = conv == 'S' ? size != Size::kShort : (size == Size::kWide || size == Size::kLong32);
        const void* p = va_arg(*ap, const void*);
        std::string text;
        if (!p) {
          text = "(null)";
        } else if (wide) {
          AppendUtf16(&text, static_cast<const WCHAR*>(p), hasPrecision ? std::atol(precision.c_str()) : -1);
        } else {
          text = static_cast<const char*>(p);
          if (hasPrecision) text = text.substr(0, static_cast<size_t>(std::atol(precision.c_str())));
        }
        // The precision has already been applied above and must not go into this spec: for wide
        // text it counts UTF-16 units, and snprintf would count UTF-8 bytes and could cut a
        // character in half.
        AppendSpec(out, "%" + flags + width + "s", text.c_str());
        break;
      }
      case 'Z': {
        // A counted string: "%wZ" a UNICODE_STRING, "%Z" an ANSI one of the same layout.
        const UNICODE_STRING* u = va_arg(*ap, const UNICODE_STRING*);
        std::string text;
        if (!u || !u->Buffer) {
          text = "(null)";
        } else if (size == Size::kWide) {
          // Length is in bytes, so a Length of 10 means 5 units.
          AppendUtf16(&text, u->Buffer, u->Length / 2);
        } else {
          text.assign(reinterpret_cast<const char*>(u->Buffer), u->Length);
        }
        AppendSpec(out, "%" + flags + width + "s", text.c_str());
        break;
      }
      case 'p': {
        // The kernel prints a pointer as its 16 hex digits, upper case, without "0x".
        const void* p = va_arg(*ap, const void*);
        AppendSpec(out, "%" + flags + width + "016llX",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        AppendSpec(out, spec + conv, va_arg(*ap, double));
        break;
      case 'n':
        // Text formatted so far stays in out; RtlStringCbVPrintfA discards it and returns an empty
        // string.
        return false;
      default:
        // Unknown conversion: its text as it stands, no argument taken.
        out->append(start, f);
        break;
    }
  }
  return true;
}

// Shared by all threads. Deliver fills captured only while capturing is set.
struct PrintState {
  std::mutex mu;  // leaf; guards sink and capture
  PrintSink sink;
  bool capturing = false;
  std::vector<std::string> captured;
};

PrintState& Print() {
  static zelnor::NoDestructor<PrintState> state;
  return state.Get();
}

// Text still waiting for its newline. Keeping it per thread stops lines that threads build in
// several DbgPrint calls from mixing.
thread_local std::string t_partialLine;

// Takes a complete line without its newline. Capturing does not replace the sink; a line goes to
// both.
void Deliver(const std::string& line) {
  PrintState& p = Print();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.capturing) p.captured.push_back(line);
  if (p.sink) {
    // The sink runs with the print mutex held, so it must not finish a DbgPrint line or call
    // SetPrintSink itself, as std::mutex cannot be locked twice by one thread.
    p.sink(line);
  } else {
    DBGOUT(DBG_DISP, DBG_INFO, L"%S", line.c_str());
  }
}

}  // namespace

void ResetPrint() {
  PrintState& p = Print();
  std::lock_guard<std::mutex> lock(p.mu);
  p.sink = nullptr;
  p.capturing = false;
  p.captured.clear();
  // Clears only the calling thread's unfinished line; those of other threads remain.
  t_partialLine.clear();
}

}  // namespace detail

// An empty sink sends lines back to the debug output.
void SetPrintSink(PrintSink sink) {
  detail::PrintState& p = detail::Print();
  std::lock_guard<std::mutex> lock(p.mu);
  p.sink = std::move(sink);
}

// There is one capture buffer for the whole process, so captures must not overlap: a second one
// drops the lines of the first, and whichever ends first stops both.
PrintCapture::PrintCapture() {
  detail::PrintState& p = detail::Print();
  std::lock_guard<std::mutex> lock(p.mu);
  p.capturing = true;
  p.captured.clear();
}

PrintCapture::~PrintCapture() {
  detail::PrintState& p = detail::Print();
  std::lock_guard<std::mutex> lock(p.mu);
  p.capturing = false;
  p.captured.clear();
}

// Returns a copy made under the lock, so other threads can go on printing while the caller reads
// it.
std::vector<std::string> PrintCapture::Lines() const {
  detail::PrintState& p = detail::Print();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.captured;
}

// Searches line by line, so text that spans two printed lines is not found, nor is a line that
// still lacks its newline.
bool PrintCapture::Contains(std::string_view text) const {
  for (const std::string& line : Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zelnor::displayport::kernel

namespace detail = zelnor::displayport::kernel::detail;

extern "C" {

NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList) {
  // The destination is left untouched here, since it may be null or have no room; later failures
  // leave an empty string in it.
  if (!pszDest || cbDest == 0 || cbDest > detail::kMaxCb) return STATUS_INVALID_PARAMETER;
  if (!pszFormat) {
    pszDest[0] = '\0';
    return STATUS_INVALID_PARAMETER;
  }
  std::string text;
  va_list ap;
  // Format needs a pointer to a va_list, and where that is an array type the parameter has decayed
  // to a pointer, so its address would have the wrong type. The copy also leaves the caller's list
  // unread.
  va_copy(ap, argList);
  bool ok = detail::Format(&text, pszFormat, &ap);
  va_end(ap);
  if (!ok) {
    pszDest[0] = '\0';
    return STATUS_INVALID_PARAMETER;
  }
  // The terminator needs a byte as well: with cbDest 8, seven characters fit, while eight are cut
  // to seven and reported as overflow.
  if (text.size() >= cbDest) {
    // Truncated, but still terminated, as the kernel leaves it.
    std::memcpy(pszDest, text.data(), cbDest - 1);
    pszDest[cbDest - 1] = '\0';
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(pszDest, text.c_str(), text.size() + 1);
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  NTSTATUS status = RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, ap);
  va_end(ap);
  return status;
}

ULONG DbgPrint(PCSTR Format, ...) {
  if (!Format) return static_cast<ULONG>(STATUS_SUCCESS);
  char buf[detail::kDbgPrintMax];
  va_list ap;
  va_start(ap, Format);
  // The status can be ignored because buf is valid and ends up terminated on each path; a refused
  // format just adds nothing. At most 511 characters are kept per call.
  RtlStringCbVPrintfA(buf, sizeof buf, Format, ap);  // longer output is cut, as DbgPrint does
  va_end(ap);
  std::string& partial = detail::t_partialLine;
  partial += buf;
  size_t nl;
  // One call may finish several lines or none: "a\nb\nc" delivers "a" and "b" and keeps "c" for
  // this thread's next call.
  while ((nl = partial.find('\n')) != std::string::npos) {
    std::string line = partial.substr(0, nl);
    partial.erase(0, nl + 1);
    detail::Deliver(line);
  }
  return static_cast<ULONG>(STATUS_SUCCESS);
}

}  // extern "C"
