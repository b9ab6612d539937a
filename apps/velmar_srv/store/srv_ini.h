// Windows INI files as GetPrivateProfileString reads them: "[section]" lines, then "key=value"
// lines; sections and keys without regard to (ASCII) case; names and values without their
// surrounding blanks, a value also without one pair of enclosing quotation marks (" or ').
// Lines end at CR, LF or CR LF; a line starting with ';' is a comment; lines before the first
// section, and a "[" line without its "]", belong to no section. The first matching key wins.
// The file's text is UTF-16LE after its byte-order mark FF FE, else UTF-8 (a mark EF BB BF is
// skipped; ASCII is UTF-8, a byte that is not UTF-8 reads as U+FFFD).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class IniFile {
 public:
  static IniFile Parse(std::string_view bytes);
  // Null when the file cannot be read.
  static std::optional<IniFile> Load(const std::string& path);

  // The key's value in the section, or null.
  const std::u16string* Find(std::u16string_view section, std::u16string_view key) const;

 private:
  struct Entry {
    std::u16string key;
    std::u16string value;
  };
  struct Section {
    std::u16string name;
    std::vector<Entry> entries;
  };
  std::vector<Section> sections_;
};

// GetPrivateProfileStringW for a section and key of a file (null: no file): the value, or else
// the default (null: empty) without its trailing blanks, copied into the buffer of `size`
// characters, cut to size - 1 and terminated. Returns the characters copied, the terminator
// not counted; 0 and nothing written when the buffer is null or its size 0.
uint32_t GetPrivateProfileString(const IniFile* file, std::u16string_view section, std::u16string_view key,
                                 const char16_t* defaultText, char16_t* buffer, uint32_t size);
// The same, reading the file at `path` (missing or unreadable: the default).
uint32_t GetPrivateProfileString(std::u16string_view section, std::u16string_view key, const char16_t* defaultText,
                                 char16_t* buffer, uint32_t size, const std::string& path);
