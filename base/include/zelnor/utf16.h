// UTF-16 (registry strings, Windows texts) and UTF-8, the text form of the rest of the code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelnor {

inline bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

inline void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8 decoding of one code point at text[*pos]; nullopt on a bad sequence.
inline std::optional<uint32_t> DecodeUtf8(std::string_view text, size_t* pos) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(*pos);
  if (b0 < 0x80) {
    ++*pos;
    return b0;
  }
  size_t len;
  uint32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (*pos + len > text.size()) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    uint8_t b = byte(*pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  *pos += len;
  return cp;
}

// UTF-8 to UTF-16 for a Windows text field; a bad sequence becomes U+FFFD (one byte skipped).
inline std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string units;
  size_t pos = 0;
  while (pos < utf8.size()) {
    std::optional<uint32_t> cp = DecodeUtf8(utf8, &pos);
    if (!cp) {
      cp = 0xFFFD;
      ++pos;
    }
    if (*cp >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((*cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((*cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(*cp));
    }
  }
  return units;
}

// UTF-16 units to UTF-8 into *out. An unpaired surrogate ends the conversion with false when
// `strict`, else it becomes U+FFFD.
inline bool Utf16ToUtf8(std::u16string_view units, std::string* out, bool strict) {
  out->clear();
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u), out);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      if (strict) return false;
      AppendUtf8(0xFFFD, out);
    } else {
      AppendUtf8(u, out);
    }
  }
  return true;
}

}  // namespace zelnor
