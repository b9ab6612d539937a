/*
 * Reads one language's texts into memory for the server's windows. LanguageSection turns the
 * language number into a section name, and LoadStringTable parses the file once and looks up the
 * keys in order. A text therefore sits at its key's index.
 */
#include "srv_string_table.h"

#include <optional>

#include "srv_ini.h"

namespace {

// Each text is read as Windows reads it into a buffer of 1024 characters.
constexpr uint32_t kTextBufferChars = 1024;

}  // namespace

const char16_t* LanguageSection(uint32_t language) {
  switch (language) {
    case 0: return u"KOREAN";
    case 5: return u"JAPANSES";
    default: return u"ENGLISH";
  }
}

SrvStringTable LoadStringTable(const std::string& programFolder, uint32_t language) {
  const std::optional<IniFile> file = IniFile::Load(programFolder + "/" + kSrvStringTableFile);
  const char16_t* section = LanguageSection(language);
  SrvStringTable table;
  char16_t buffer[kTextBufferChars];
  for (int i = 0; i < kSrvTextCount; ++i) {
    const uint32_t count =
        GetPrivateProfileString(file ? &*file : nullptr, section, kSrvTextKeys[i], u"ERROR", buffer, kTextBufferChars);
    // The returned count leaves out the closing zero.
    table.texts[i].assign(buffer, count);
  }
  return table;
}
