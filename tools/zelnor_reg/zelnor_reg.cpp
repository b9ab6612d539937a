// zelnor_reg: the registry from the command line, in reg.exe's spirit.
//   zelnor_reg query  KEY [VALUE]
//   zelnor_reg set    KEY VALUE TYPE DATA    TYPE: dword, sz, expand_sz, multi_sz, binary,
//                                            scrambled_sz
//   zelnor_reg delete KEY [VALUE]
// KEY starts with HKCU\ or HKLM\ (or HKEY_CURRENT_USER\, HKEY_LOCAL_MACHINE\). VALUE "" is the
// key's unnamed value. dword data: decimal or 0x hex; multi_sz: strings separated by "\0";
// binary: hex digits, pairs optionally separated by commas or blanks. scrambled_sz: a REG_SZ as the
// programs store an account text (the Google e-mail and password): its UTF-16 units scrambled,
// without a terminator.
// Exit status: 0 done, 1 key or value missing, 2 bad command line, 3 registry failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"
#include "zelnor/str_scramble.h"
#include "zelnor/utf16.h"

namespace {

using zelnor::platform::RegRoot;
using zelnor::platform::RegStatus;
using zelnor::platform::RegValue;
namespace reg = zelnor::platform;

// Scripts can tell these apart, and the tests check the first two, so the numbers are part of the
// tool's interface.
constexpr int kExitMissing = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

void PrintUsage(std::FILE* out) {
  std::fputs("usage: zelnor_reg query KEY [VALUE]\n"
             "       zelnor_reg set KEY VALUE dword|sz|expand_sz|multi_sz|binary|scrambled_sz DATA\n"
             "       zelnor_reg delete KEY [VALUE]\n"
             "KEY: HKCU\\... or HKLM\\...\n",
             out);
}

// Returns the exit status so that main can report and leave in one statement. Both the reason and
// the usage text go to stderr, which keeps stdout for query results.
int Usage(const char* why) {
  std::fprintf(stderr, "zelnor_reg: %s\n", why);
  PrintUsage(stderr);
  return kExitUsage;
}

// Splits KEY into its root and the path below it. A bare root, with or without a trailing
// backslash, gives an empty path; root and key are left untouched when the result is false.
bool ParseKey(std::string_view text, RegRoot* root, std::string* key) {
  static const std::pair<std::string_view, RegRoot> kRoots[] = {
      {"HKCU", RegRoot::CurrentUser},
      {"HKEY_CURRENT_USER", RegRoot::CurrentUser},
      {"HKLM", RegRoot::LocalMachine},
      {"HKEY_LOCAL_MACHINE", RegRoot::LocalMachine},
  };
  for (const auto& [name, r] : kRoots) {
    if (text.substr(0, name.size()) != name) continue;
    std::string_view rest = text.substr(name.size());
    // The root name must end at a backslash or at the end of the text. Without this, HKCUX\a would
    // pass as HKCU because it starts with the same four letters.
    if (!rest.empty() && rest[0] != '\\') continue;
    if (!rest.empty()) rest.remove_prefix(1);
    *root = r;
    *key = std::string(rest);
    return true;
  }
  return false;
}

// Writes each unit low byte first, the order Units reads back: U+AC00 becomes 00 AC. Appending
// lets callers add the terminators as a separate step.
void AppendUnits(std::u16string_view s, std::vector<uint8_t>* out) {
  for (char16_t u : s) {
    out->push_back(static_cast<uint8_t>(u));
    out->push_back(static_cast<uint8_t>(u >> 8));
  }
}

// False with a message for data the type can't take.
bool ParseData(std::string_view type, std::string_view data, RegValue* v, std::string* error) {
  if (type == "dword") {
    std::string text(data);
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
    // Each check catches something strtoull lets by: empty text leaves end on the terminating zero
    // as a full parse does, "-1" is wrapped to a huge number instead of refused, and "two" or
    // "12x" stops early with end on a letter. The last comparison holds the result to 32 bits, so
    // 4294967296 is refused.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || n > 0xFFFFFFFFull) {
      *error = "dword data must be a number from 0 to 4294967295 (decimal or 0x hex), not \"" + text + "\"";
      return false;
    }
    v->type = reg::kRegDword;
    v->data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
    return true;
  }
  if (type == "sz" || type == "expand_sz") {
    v->type = type == "sz" ? reg::kRegSz : reg::kRegExpandSz;
    v->data.clear();
    AppendUnits(zelnor::Utf8ToUtf16(data), &v->data);
    // The terminator is built with an explicit length, since a zero unit taken from a plain
    // literal would count as the end of an empty string and add nothing.
    AppendUnits(std::u16string(1, u'\0'), &v->data);
    return true;
  }
  if (type == "scrambled_sz") {
    const std::u16string text = zelnor::Utf8ToUtf16(data);
    std::u16string scrambled(text.size(), u'\0');
    // The size is counted in UTF-16 units, not in bytes of the argument, and the output buffer is
    // made exactly as long as the text.
    EncryptStrBuff(scrambled.data(), text.c_str(), static_cast<int>(text.size()));
    v->type = reg::kRegSz;
    v->data.clear();
    AppendUnits(scrambled, &v->data);
    return true;
  }
  if (type == "multi_sz") {
    v->type = reg::kRegMultiSz;
    v->data.clear();
    // The separator is the two characters backslash and zero as typed, not a zero byte, which a
    // command line argument can't hold. For a\0b the loop writes a, 0, b, 0 and the line after it
    // adds the closing 0. Empty data still makes one pass and ends up as two zero units.
    for (size_t start = 0;;) {
      const size_t sep = data.find("\\0", start);
      std::string_view item = data.substr(start, sep == std::string_view::npos ? sep : sep - start);
      AppendUnits(zelnor::Utf8ToUtf16(item), &v->data);
      AppendUnits(std::u16string(1, u'\0'), &v->data);
      if (sep == std::string_view::npos) break;
      start = sep + 2;
    }
    AppendUnits(std::u16string(1, u'\0'), &v->data);
    return true;
  }
  if (type == "binary") {
    v->type = reg::kRegBinary;
    v->data.clear();
    // Holds the first digit of a pair until the second arrives; -1 means that none is waiting. For
    // "01ff", 0 waits, 1 completes 0x01, f waits, and the next f completes 0xff.
    int high = -1;
    for (char c : data) {
      if (c == ',' || c == ' ') continue;
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) {
        *error = std::string("binary data must be hex digits, not '") + c + "'";
        return false;
      }
      if (high < 0) {
        high = digit;
      } else {
        v->data.push_back(static_cast<uint8_t>(high << 4 | digit));
        high = -1;
      }
    }
    // A digit still waiting at the end has no partner, as the c in "abc", and is refused rather
    // than padded.
    if (high >= 0) {
      *error = "binary data has an odd number of hex digits";
      return false;
    }
    return true;
  }
  *error = "unknown type \"" + std::string(type) + "\" (dword, sz, expand_sz, multi_sz, binary or scrambled_sz)";
  return false;
}

// Returns null for a type without a name here, which PrintValue turns into a numbered one.
const char* TypeName(uint32_t type) {
  switch (type) {
    case reg::kRegSz: return "REG_SZ";
    case reg::kRegExpandSz: return "REG_EXPAND_SZ";
    case reg::kRegBinary: return "REG_BINARY";
    case reg::kRegDword: return "REG_DWORD";
    case reg::kRegMultiSz: return "REG_MULTI_SZ";
  }
  return nullptr;
}

// Joins byte pairs into units, low byte first. An odd last byte would be dropped, so FormatData
// calls this only for data of even size.
std::u16string Units(const std::vector<uint8_t>& data) {
  std::u16string s;
  for (size_t i = 0; i + 1 < data.size(); i += 2) s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return s;
}

std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  // Room for two digits and the terminating zero.
  char buf[4];
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Strings as text while they are whole UTF-16 text; other data as hex, so no byte is hidden.
std::string FormatData(const RegValue& v) {
  // A REG_DWORD that isn't exactly four bytes long falls through to hex, so a malformed one is
  // still shown in full.
  if (v.type == reg::kRegDword && v.data.size() == 4) {
    // The top byte is widened to unsigned before the shift because 0xff << 24 doesn't fit a signed
    // int.
    const uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", n);
    return buf;
  }
  if ((v.type == reg::kRegSz || v.type == reg::kRegExpandSz || v.type == reg::kRegMultiSz) && v.data.size() % 2 == 0) {
    std::u16string s = Units(v.data);
    // One terminator (two for REG_MULTI_SZ) is the form; anything else shows as hex.
    const size_t ends = v.type == reg::kRegMultiSz ? 2 : 1;
    // The size check comes first so that the subtraction can't wrap below zero on short data. A
    // REG_SZ with no terminator, which is how scrambled_sz stores a text, normally fails here and
    // is printed as hex.
    if (s.size() >= ends && s.compare(s.size() - ends, ends, std::u16string(ends, u'\0')) == 0) {
      s.resize(s.size() - ends);
      std::string out;
      if (v.type == reg::kRegMultiSz) {
        std::string item;
        // Undoes the layout ParseData writes for multi_sz: with the two end units cut off, the
        // units a, 0, b become a\0b. A separator is printed before every string but the first,
        // which is the one with start at 0.
        for (size_t start = 0;;) {
          const size_t end = s.find(u'\0', start);
          std::u16string_view part = std::u16string_view(s).substr(start, end == std::u16string::npos ? end : end - start);
          // One string that can't be converted turns the entire value into hex, dropping the
          // strings already gathered, so text and hex are never mixed in a line.
          if (!zelnor::Utf16ToUtf8(part, &item, true)) return "hex:" + Hex(v.data);
          if (start) out += "\\0";
          out += item;
          if (end == std::u16string::npos) return out;
          start = end + 1;
        }
      } else if (s.find(u'\0') == std::u16string::npos && zelnor::Utf16ToUtf8(s, &out, true)) {
        // Reached only without a zero unit inside the text; a REG_SZ with one would otherwise look
        // shorter than it is, so it goes out as hex.
        return out;
      }
    }
  }
  return "hex:" + Hex(v.data);
}

void PrintValue(const std::string& name, const RegValue& v) {
  const char* type = TypeName(v.type);
  // Declared outside the if because type may point into it until the line is printed.
  char other[32];
  if (!type) {
    std::snprintf(other, sizeof other, "REG_TYPE_%u", v.type);
    type = other;
  }
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), type, FormatData(v).c_str());
}

// Turns a registry result into an exit status and prints the message that belongs to it. Ok gives
// 0 and prints nothing, so callers can either return the result directly or go on only when it is
// 0.
int Failed(RegStatus s, const std::string& what) {
  switch (s) {
    case RegStatus::Ok: return 0;
    case RegStatus::NoKey:
      std::fprintf(stderr, "zelnor_reg: %s: the key does not exist\n", what.c_str());
      return kExitMissing;
    case RegStatus::NoValue:
      std::fprintf(stderr, "zelnor_reg: %s: the value does not exist\n", what.c_str());
      return kExitMissing;
    // A name the registry refuses is the caller's mistake, so it shares the status of a bad
    // command line, though without the usage text.
    case RegStatus::BadName:
      std::fprintf(stderr, "zelnor_reg: %s: bad key or value name\n", what.c_str());
      return kExitUsage;
    case RegStatus::WrongType:
    case RegStatus::IoError:
      break;
  }
  std::fprintf(stderr, "zelnor_reg: %s: the registry could not be read or written (see the log)\n", what.c_str());
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Help that was asked for is a success and goes to stdout; it's handled before the count check,
  // which would reject a single argument.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  if (argc < 3) return Usage("missing command or key");
  const std::string command = argv[1];
  RegRoot root;
  std::string key;
  // The key is checked before the command name, so a line with both wrong is told about the key.
  if (!ParseKey(argv[2], &root, &key)) return Usage("KEY must start with HKCU\\ or HKLM\\");
  reg::Registry& r = reg::GetRegistry();
  const std::string keyText = argv[2];

  if (command == "query") {
    if (argc > 4) return Usage("query takes KEY [VALUE]");
    if (argc == 4) {
      RegValue v;
      const std::string name = argv[3];
      // The key line is printed only after the read has succeeded, so a failed query leaves stdout
      // empty.
      if (int rc = Failed(r.GetValue(root, key, name, &v), keyText + " \"" + name + "\"")) return rc;
      std::printf("%s\n", keyText.c_str());
      PrintValue(name, v);
      return 0;
    }
    std::vector<std::pair<std::string, RegValue>> values;
    if (int rc = Failed(r.ListValues(root, key, &values), keyText)) return rc;
    std::printf("%s\n", keyText.c_str());
    for (const auto& [name, v] : values) PrintValue(name, v);
    return 0;
  }
  if (command == "set") {
    // Six counts the program name and the command as well as the four operands. DATA must be
    // present even when empty, as for an empty binary value.
    if (argc != 6) return Usage("set takes KEY VALUE TYPE DATA");
    RegValue v;
    std::string error;
    // The data is parsed completely before the registry is touched, so a bad TYPE or DATA changes
    // nothing.
    if (!ParseData(argv[4], argv[5], &v, &error)) return Usage(error.c_str());
    return Failed(r.SetValue(root, key, argv[3], v), keyText + " \"" + argv[3] + "\"");
  }
  if (command == "delete") {
    if (argc > 4) return Usage("delete takes KEY [VALUE]");
    if (argc == 4) return Failed(r.DeleteValue(root, key, argv[3]), keyText + " \"" + argv[3] + "\"");
    // An empty path means KEY was just a root such as HKCU. The check stands after the branch for
    // a single value, so it stops only the deletion of a key.
    if (key.empty()) return Usage("a whole root is never deleted");
    return Failed(r.DeleteKey(root, key), keyText);
  }
  return Usage(("unknown command \"" + command + "\"").c_str());
}
