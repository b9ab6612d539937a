// The Windows wide-printf conventions on glibc, for writers of their own logs that take formats
// as DbgOut does (see dbgout.h): "%s" a wide string, "%S"/"%hs" a narrow one (read as UTF-8),
// "%c" a wide char, "%C"/"%hc" a narrow one, "%ld" 32-bit, "%I64d" 64-bit, "%Iu" size_t.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

namespace dbgout {

// Translates the Windows format into scratch (scratchCount characters; twice the format's length
// and one more always hold it whole) and formats it into out (outCount > 0), cut to outCount - 1
// characters and always terminated. Returns the text's length: outCount - 1 when it may have
// been cut. Thread-safe; the process locale is left as it is.
size_t FormatWindowsV(wchar_t* out, size_t outCount, wchar_t* scratch, size_t scratchCount,
                      const wchar_t* format, va_list args);

}  // namespace dbgout
