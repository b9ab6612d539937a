/*
 * Turns the bytes of an INI file into sections with their entries and answers look-ups with the
 * copy-and-cut rules of the Windows call. Load reads the file and hands it to Parse, which decodes
 * the whole text to UTF-16 and then walks it line by line; Find scans the result in file order.
 * The path overload loads and parses the file again on every call, so code that reads several keys
 * can keep one IniFile and use the pointer overload.
 */
#include "srv_ini.h"

#include <algorithm>

#include "common/fs_util.h"
#include "zelnor/utf16.h"

namespace {

// An INI file is a few kilobytes; anything this large is not one.
constexpr size_t kMaxIniBytes = 16u << 20;

// With 0x1A counted as blank, a last line holding just that character trims to nothing and is
// skipped.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f' || c == 0x1A; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char16_t FoldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return FoldCase(x) == FoldCase(y); });
}

std::u16string DecodeText(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return zelnor::Utf16FromLeBytes(bytes.data() + 2, bytes.size() - 2);
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) bytes.remove_prefix(3);
  return zelnor::Utf8ToUtf16(bytes);
}

}  // namespace

IniFile IniFile::Parse(std::string_view bytes) {
  IniFile file;
  const std::u16string text = DecodeText(bytes);
  const std::u16string_view all(text);
  bool inSection = false;
  for (size_t pos = 0; pos < all.size();) {
    // In "a=1\r\nb=2" end is 3 and the two steps below move pos to 5. A break is consumed on every
    // pass that does not reach the end, so the loop advances even on empty lines.
    size_t end = all.find_first_of(u"\r\n", pos);
    if (end == std::u16string_view::npos) end = all.size();
    std::u16string_view line = all.substr(pos, end - pos);
    pos = end;
    if (pos < all.size() && all[pos] == u'\r') ++pos;
    if (pos < all.size() && all[pos] == u'\n') ++pos;

    // Read as a C string, the line ends at a NUL.
    line = Trim(line.substr(0, line.find(u'\0')));
    if (line.empty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      // The last bracket closes the name, so "[a]b]" is section "a]b" and text after it is
      // dropped. A header without one switches inSection off, and entries are skipped until the
      // next complete header.
      const size_t close = line.rfind(u']');
      inSection = close != std::u16string_view::npos && close > 0;
      if (inSection) file.sections_.push_back(Section{std::u16string(Trim(line.substr(1, close - 1))), {}});
      continue;
    }
    if (!inSection) continue;
    // Without '=' the whole line becomes a key with an empty value, so Find returns that empty
    // text and the default is not used.
    const size_t equals = line.find(u'=');
    Entry entry;
    entry.key = std::u16string(Trim(line.substr(0, equals)));
    if (equals != std::u16string_view::npos) {
      std::u16string_view value = Trim(line.substr(equals + 1));
      // The size test stops a lone quotation mark from matching itself. Blanks inside the quotes
      // survive, as nothing is trimmed afterwards.
      if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      entry.value = std::u16string(value);
    }
    file.sections_.back().entries.push_back(std::move(entry));
  }
  return file;
}

std::optional<IniFile> IniFile::Load(const std::string& path) {
  std::string bytes;
  if (zelnor::platform::ReadFile(path, kMaxIniBytes, &bytes) != 0) return std::nullopt;
  return Parse(bytes);
}

// The search goes on into later sections of the same name when the first lacks the key. The
// pointer refers into this object and must not outlive it.
const std::u16string* IniFile::Find(std::u16string_view section, std::u16string_view key) const {
  section = Trim(section);
  key = Trim(key);
  for (const Section& s : sections_) {
    if (!EqualNoCase(s.name, section)) continue;
    for (const Entry& e : s.entries) {
      if (EqualNoCase(e.key, key)) return &e.value;
    }
  }
  return nullptr;
}

uint32_t GetPrivateProfileString(const IniFile* file, std::u16string_view section, std::u16string_view key,
                                 const char16_t* defaultText, char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  std::u16string_view text;
  if (const std::u16string* value = file ? file->Find(section, key) : nullptr) {
    text = *value;
  } else if (defaultText) {
    text = defaultText;
    while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  }
  // With size 4, "hello" gives count 3: "hel" and the terminator are written and 3 is returned.
  const size_t count = std::min<size_t>(text.size(), size - 1);
  std::copy_n(text.begin(), count, buffer);
  buffer[count] = u'\0';
  return static_cast<uint32_t>(count);
}

uint32_t GetPrivateProfileString(std::u16string_view section, std::u16string_view key, const char16_t* defaultText,
                                 char16_t* buffer, uint32_t size, const std::string& path) {
  const std::optional<IniFile> file = IniFile::Load(path);
  return GetPrivateProfileString(file ? &*file : nullptr, section, key, defaultText, buffer, size);
}
