// UTF-16 (registry strings, Windows texts), wchar_t (the log's wide text) and UTF-8, the text form
// of the rest of the code, and UTF-16's little-endian bytes. Every conversion between them is here.
//
// Malformed input, the same everywhere: a bad UTF-8 sequence (a stray continuation byte, a lead
// byte no sequence starts with, a sequence cut short, an overlong form, an encoded surrogate or a
// value above U+10FFFF) becomes U+FFFD and only its first byte is skipped, so each byte of it
// gives one U+FFFD. An unpaired UTF-16 surrogate becomes U+FFFD, or fails a strict conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor {

inline constexpr uint32_t kReplacementChar = 0xFFFD;

inline bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point of a high and a low surrogate.
inline uint32_t CodePointOfPair(uint32_t high, uint32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

// One code point's UTF-8 into bytes[0..3]; the number of bytes written.
inline size_t EncodeUtf8(uint32_t cp, char* bytes) {
  if (cp < 0x80) {
    bytes[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
  bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

inline void AppendUtf8(uint32_t cp, std::string* out) {
  char bytes[4];
  out->append(bytes, EncodeUtf8(cp, bytes));
}

// One code point's UTF-16: a surrogate pair above U+FFFF.
inline void AppendUtf16(uint32_t cp, std::u16string* out) {
  if (cp >= 0x10000) {
    out->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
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

// The code point at text[*pos], or U+FFFD for a bad sequence with one byte skipped.
inline uint32_t DecodeUtf8OrReplacement(std::string_view text, size_t* pos) {
  if (std::optional<uint32_t> cp = DecodeUtf8(text, pos)) return *cp;
  ++*pos;
  return kReplacementChar;
}

// UTF-8 to UTF-16 for a Windows text field.
inline std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string units;
  units.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) AppendUtf16(DecodeUtf8OrReplacement(utf8, &pos), &units);
  return units;
}

// UTF-8 to the log's wide text: one wchar_t per code point.
inline std::wstring Utf8ToWide(std::string_view utf8) {
  static_assert(sizeof(wchar_t) == 4, "wchar_t holds a whole code point");
  std::wstring wide;
  wide.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) wide.push_back(static_cast<wchar_t>(DecodeUtf8OrReplacement(utf8, &pos)));
  return wide;
}

// UTF-16 units to UTF-8 into *out. An unpaired surrogate ends the conversion with false when
// `strict`, else it becomes U+FFFD.
inline bool Utf16ToUtf8(std::u16string_view units, std::string* out, bool strict) {
  out->clear();
  out->reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      AppendUtf8(CodePointOfPair(u, units[i + 1]), out);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      if (strict) return false;
      AppendUtf8(kReplacementChar, out);
    } else {
      AppendUtf8(u, out);
    }
  }
  return true;
}

// The same, an unpaired surrogate becoming U+FFFD.
inline std::string Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  Utf16ToUtf8(units, &out, false);
  return out;
}

// UTF-16 units as the little-endian bytes a file or a registry value holds, appended to *out.
inline void AppendUtf16Le(std::u16string_view units, std::vector<uint8_t>* out) {
  out->reserve(out->size() + units.size() * 2);
  for (char16_t u : units) {
    out->push_back(static_cast<uint8_t>(u & 0xFF));
    out->push_back(static_cast<uint8_t>(u >> 8));
  }
}

inline std::vector<uint8_t> Utf16LeBytes(std::u16string_view units) {
  std::vector<uint8_t> bytes;
  AppendUtf16Le(units, &bytes);
  return bytes;
}

// Little-endian bytes as UTF-16 units; an odd last byte is left out.
inline std::u16string Utf16FromLeBytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::u16string units;
  units.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  return units;
}

}  // namespace zelnor
