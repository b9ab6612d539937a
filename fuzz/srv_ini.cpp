// The server's INI reader (its language table) on arbitrary bytes. Beyond not crashing: a
// lookup ignores the ASCII case of its names, and what GetPrivateProfileString copies is the
// value (or the default) cut to the buffer, terminated, and never holds a NUL or a line end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "srv_ini.h"
#include "zelnor/utf16.h"

namespace {

std::u16string WithCase(std::u16string_view s, bool upper) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (upper && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (!upper && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// Section and key names as the lines of the bytes spell them, read as UTF-8.
void Candidates(std::string_view text, std::vector<std::u16string>* sections, std::vector<std::u16string>* keys) {
  for (size_t pos = 0; pos < text.size() && sections->size() + keys->size() < 24;) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.front() == '[') {
      const size_t close = line.rfind(']');
      if (close != std::string_view::npos && close > 0) sections->push_back(zelnor::Utf8ToUtf16(line.substr(1, close - 1)));
    } else {
      keys->push_back(zelnor::Utf8ToUtf16(line.substr(0, line.find('='))));
    }
  }
  sections->push_back(u"ENGLISH");
  keys->push_back(u"T00020");
}

void CheckCopy(const IniFile& file, std::u16string_view section, std::u16string_view key) {
  const std::u16string* value = file.Find(section, key);
  CHECK(file.Find(WithCase(section, true), WithCase(key, false)) == value);
  CHECK(file.Find(WithCase(section, false), WithCase(key, true)) == value);
  const std::u16string_view expected = value ? std::u16string_view(*value) : std::u16string_view(u"ERROR");
  if (value) CHECK(value->find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string::npos);
  char16_t buffer[64];
  for (uint32_t size : {0u, 1u, 2u, 7u, 64u}) {
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    const uint32_t count = GetPrivateProfileString(&file, section, key, u"ERROR", buffer, size);
    if (size == 0) {
      CHECK(count == 0 && buffer[0] == u'#');
      continue;
    }
    CHECK(count == std::min<size_t>(expected.size(), size - 1));
    CHECK(buffer[count] == u'\0');
    CHECK(std::u16string_view(buffer, count) == expected.substr(0, count));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const IniFile file = IniFile::Parse(text);
    std::vector<std::u16string> sections, keys;
    Candidates(text, &sections, &keys);
    for (const std::u16string& section : sections) {
      for (const std::u16string& key : keys) CheckCopy(file, section, key);
    }
  } catch (const std::bad_alloc&) {
    // a huge input is not a finding
  }
  return 0;
}
