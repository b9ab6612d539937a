/*
 * Turns the text of one key file into a list of named values and back, keeping types and bytes
 * across the round trip. ParseKeyFile cuts the text into lines and has ParseValueLine read each
 * through a LineReader, whose position moves along the line; a failure comes back as a static
 * reason string, null meaning success. SerializeKeyFile picks a readable form where that form
 * reproduces the bytes, else hex with the type number. What one side writes the other must read,
 * so a change to an escape or a form belongs in both.
 */
#include "registry/registry_file_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "zelnor/utf16.h"

namespace zelnor::platform::regfile {
namespace {

using zelnor::AppendUtf16;
using zelnor::AppendUtf8;
using zelnor::CodePointOfPair;
using zelnor::DecodeUtf8;
using zelnor::IsHighSurrogate;
using zelnor::IsLowSurrogate;


void AppendEscapedUnit(char16_t u, std::string* out) {
  // Six characters and the terminating zero fit in the eight bytes.
  char buf[8];
  std::snprintf(buf, sizeof(buf), "\\u%04X", static_cast<unsigned>(u));
  out->append(buf);
}

// Quotes UTF-16 text; control characters and unpaired surrogates become \uXXXX so that any
// sequence of units survives the trip through the file.
void AppendQuoted(std::u16string_view units, std::string* out) {
  out->push_back('"');
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    switch (u) {
      case u'\\': out->append("\\\\"); continue;
      case u'"': out->append("\\\""); continue;
      case u'\n': out->append("\\n"); continue;
      case u'\r': out->append("\\r"); continue;
      case u'\t': out->append("\\t"); continue;
      default: break;
    }
    if (u < 0x20 || u == 0x7F) {
      AppendEscapedUnit(u, out);
    } else if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      AppendUtf8(CodePointOfPair(u, units[i + 1]), out);
      // The low half went out with the high one: D83D DE00 becomes the single code point U+1F600.
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendEscapedUnit(u, out);
    } else {
      AppendUtf8(u, out);
    }
  }
  out->push_back('"');
}

// Callers pass valid UTF-8 only (IsValidValueName checks a name before it is stored).
std::u16string Utf8ToUnits(std::string_view utf8) { return zelnor::Utf8ToUtf16(utf8); }

// UTF-16 to UTF-8; false on an unpaired surrogate.
bool UnitsToUtf8(std::u16string_view units, std::string* out) { return zelnor::Utf16ToUtf8(units, out, true); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHexBytes(const std::vector<uint8_t>& data, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out->push_back(',');
    out->push_back(kDigits[data[i] >> 4]);
    out->push_back(kDigits[data[i] & 0xF]);
  }
}

// REG_SZ data that the quoted form reproduces exactly: whole UTF-16 units, one terminating
// zero at the end (zeros inside are escaped).
bool IsQuotable(const std::vector<uint8_t>& data) {
  // The size test comes first because the look-ups need two bytes. 41 00 00 00 passes; 41 00 has
  // no zero unit at its end, so a REG_SZ like that is written as hex(1):41,00.
  return data.size() >= 2 && data.size() % 2 == 0 && data[data.size() - 2] == 0 && data.back() == 0;
}

class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  bool AtEnd() const { return i_ >= s_.size(); }
  // The '\0' given at the end is no hex digit, so the number readers stop there without a test of
  // their own.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  void SkipSpace() {
    while (!AtEnd() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool Consume(char c) {
    if (AtEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Case-insensitive keyword such as "dword:".
  bool ConsumeWord(std::string_view word) {
    if (s_.size() - i_ < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      char c = s_[i_ + k];
      // Only the line's side is lowered, so word must be given in lower case. On a mismatch the
      // position stays put, which lets ParseValueLine try the next form.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[k]) return false;
    }
    i_ += word.size();
    return true;
  }

  // A quoted string after its opening quote, up to and including the closing one.
  const char* ReadQuoted(std::u16string* units) {
    units->clear();
    while (!AtEnd()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return nullptr;
      }
      if (c == '\\') {
        ++i_;
        if (AtEnd()) break;
        char e = s_[i_++];
        switch (e) {
          case '\\': units->push_back(u'\\'); break;
          case '"': units->push_back(u'"'); break;
          case 'n': units->push_back(u'\n'); break;
          case 'r': units->push_back(u'\r'); break;
          case 't': units->push_back(u'\t'); break;
          case 'u': {
            // Exactly four digits make one UTF-16 unit, so a character beyond U+FFFF takes two
            // escapes. Surrogate halves are accepted as they come, since value text may hold
            // unpaired ones.
            if (s_.size() - i_ < 4) return "short \\u escape";
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              int d = HexDigit(s_[i_ + k]);
              if (d < 0) return "bad \\u escape";
              v = v * 16 + static_cast<uint32_t>(d);
            }
            i_ += 4;
            units->push_back(static_cast<char16_t>(v));
            break;
          }
          default: return "unknown escape";
        }
        continue;
      }
      if (static_cast<uint8_t>(c) < 0x20) return "control character in quotes";
      std::optional<uint32_t> cp = DecodeUtf8(s_, &i_);
      if (!cp) return "not UTF-8";
      // Appends one unit, or a surrogate pair for a code point beyond U+FFFF.
      AppendUtf16(*cp, units);
    }
    return "unterminated quotes";
  }

  // "01,02, ff" up to the end of the line; empty is allowed.
  const char* ReadHexBytes(std::vector<uint8_t>* out) {
    out->clear();
    SkipSpace();
    if (AtEnd()) return nullptr;
    for (;;) {
      SkipSpace();
      int hi = HexDigit(Peek());
      // Also catches a list that ends in a comma: only a wholly empty list may lack a byte.
      if (hi < 0) return "bad hex byte";
      ++i_;
      int lo = HexDigit(Peek());
      if (lo >= 0) {
        ++i_;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
      } else {
        // A single digit is a byte of its own, so 1,a gives 01 0a.
        out->push_back(static_cast<uint8_t>(hi));
      }
      SkipSpace();
      if (AtEnd()) return nullptr;
      if (!Consume(',')) return "bad hex list";
    }
  }

  // 1 to 8 hex digits.
  const char* ReadHex32(uint32_t* out) {
    uint32_t v = 0;
    size_t digits = 0;
    while (HexDigit(Peek()) >= 0) {
      // Eight digits fill the 32 bits; a ninth would push the first one out of v.
      if (++digits > 8) return "number too long";
      v = v * 16 + static_cast<uint32_t>(HexDigit(Peek()));
      ++i_;
    }
    if (digits == 0) return "missing number";
    *out = v;
    return nullptr;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// One value line; the reason when it can't be read.
const char* ParseValueLine(std::string_view line, NamedValue* out) {
  LineReader r(line);
  out->name.clear();
  if (r.Consume('@')) {
    // the unnamed value
  } else if (r.Consume('"')) {
    std::u16string units;
    if (const char* err = r.ReadQuoted(&units)) return err;
    // Names are kept as UTF-8, which can't hold a lone surrogate. Value text has no such limit, as
    // it stays UTF-16.
    if (!UnitsToUtf8(units, &out->name)) return "unpaired surrogate in name";
    // An empty name stands for the unnamed value inside the program, so "" is refused to leave @
    // as its one spelling.
    if (out->name.empty()) return "empty quoted name (the unnamed value is @)";
  } else {
    return "not a value line";
  }
  r.SkipSpace();
  if (!r.Consume('=')) return "missing '='";
  r.SkipSpace();

  RegValue& v = out->value;
  v.data.clear();
  if (r.Consume('"')) {
    std::u16string units;
    if (const char* err = r.ReadQuoted(&units)) return err;
    v.type = kRegSz;
    // The quoted form leaves the terminator out and StringData puts it back: "ab" becomes 61 00 62
    // 00 00 00.
    v.data = StringData(units);
  } else if (r.ConsumeWord("dword:")) {
    uint32_t d = 0;
    if (const char* err = r.ReadHex32(&d)) return err;
    v.type = kRegDword;
    v.data = {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16),
              static_cast<uint8_t>(d >> 24)};
  } else if (r.ConsumeWord("hex:")) {
    v.type = kRegBinary;
    if (const char* err = r.ReadHexBytes(&v.data)) return err;
    // ReadHexBytes succeeds only at the end of the line, so the check for trailing text below
    // isn't needed here.
    return nullptr;
  } else if (r.ConsumeWord("hex(")) {
    // The type is hexadecimal, matching the %x in SerializeKeyFile. Numbers that RegType doesn't
    // list are kept too.
    if (const char* err = r.ReadHex32(&v.type)) return err;
    if (!r.Consume(')') || !r.Consume(':')) return "bad hex(type):";
    if (const char* err = r.ReadHexBytes(&v.data)) return err;
    return nullptr;
  } else {
    return "unknown value form";
  }
  r.SkipSpace();
  if (!r.AtEnd()) return "text after the value";
  return nullptr;
}

}  // namespace

const NamedValue* KeyValues::Find(std::string_view name) const {
  auto it = std::find_if(values.begin(), values.end(), [&](const NamedValue& v) { return v.name == name; });
  // The pointer leads into values, so it may dangle after a later Set or Erase.
  return it == values.end() ? nullptr : &*it;
}

void KeyValues::Set(std::string_view name, const RegValue& value) {
  auto it = std::find_if(values.begin(), values.end(), [&](const NamedValue& v) { return v.name == name; });
  if (it != values.end()) {
    // The entry keeps its place, which gives ListValues its order of first writing.
    it->value = value;
  } else {
    values.push_back(NamedValue{std::string(name), value});
  }
}

bool KeyValues::Erase(std::string_view name) {
  auto it = std::find_if(values.begin(), values.end(), [&](const NamedValue& v) { return v.name == name; });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

bool IsValidValueName(std::string_view name) {
  size_t pos = 0;
  while (pos < name.size()) {
    // DecodeUtf8 moves pos along. An empty name never enters the loop and is valid, being the
    // unnamed value.
    if (!DecodeUtf8(name, &pos)) return false;
  }
  return true;
}

KeyValues ParseKeyFile(std::string_view text, std::vector<SkippedLine>* skipped) {
  KeyValues key;
  // A byte order mark left in place would make a value on the first line unreadable.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  // Hand-made files may be long; keep the later-line-wins rule linear.
  std::unordered_map<std::string, size_t> index;
  size_t lineNo = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are dropped, so a reported number matches the line an
    // editor shows.
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a line feed the rest of the text is the last line, and removing all of it ends the
    // loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == ';' || line.front() == '[') continue;

    NamedValue nv;
    if (const char* reason = ParseValueLine(line, &nv)) {
      if (skipped) skipped->push_back(SkippedLine{lineNo, reason});
      continue;
    }
    // try_emplace copies the name, so nv can still be moved from below. The stored positions stay
    // right because values only grows in this loop.
    auto [it, added] = index.try_emplace(nv.name, key.values.size());
    if (added) {
      key.values.push_back(std::move(nv));
    } else {
      // Lines a=1, b=2, a=3 (in short) give a=3, b=2: the last value in the first one's place.
      key.values[it->second].value = std::move(nv.value);
    }
  }
  return key;
}

std::string SerializeKeyFile(const KeyValues& key, std::string_view title) {
  std::string out =
      "; Values of one registry key, one per line as in a .reg file: \"name\"=dword:0000002a,\n"
      "; \"name\"=\"text\" (UTF-8; \\\\ \\\" \\n \\r \\t \\uXXXX), \"name\"=hex:01,02, @=... is the unnamed value.\n";
  out.push_back('[');
  // A line break in a key's name would end the title early and leave the rest to be read as a
  // value line, so control characters become '?'.
  for (char c : title) out.push_back(static_cast<uint8_t>(c) < 0x20 || c == 0x7F ? '?' : c);
  out.append("]\n");

  for (const NamedValue& nv : key.values) {
    if (nv.name.empty()) {
      out.push_back('@');
    } else {
      AppendQuoted(Utf8ToUnits(nv.name), &out);
    }
    out.push_back('=');
    const RegValue& v = nv.value;
    // A REG_DWORD of another size falls through to the last form, such as hex(4):01,02, and keeps
    // its bytes.
    if (v.type == kRegDword && v.data.size() == 4) {
      char buf[24];
      uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
      std::snprintf(buf, sizeof(buf), "dword:%08x", d);
      out.append(buf);
    } else if (v.type == kRegSz && IsQuotable(v.data)) {
      std::u16string units;
      units.reserve(v.data.size() / 2 - 1);
      for (size_t i = 0; i + 2 < v.data.size(); i += 2) {
        units.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
      }
      AppendQuoted(units, &out);
    } else if (v.type == kRegBinary) {
      out.append("hex:");
      AppendHexBytes(v.data, &out);
    } else {
      char buf[24];
      // The longest result, hex(ffffffff):, has 14 characters and fits the buffer.
      std::snprintf(buf, sizeof(buf), "hex(%x):", v.type);
      out.append(buf);
      AppendHexBytes(v.data, &out);
    }
    out.push_back('\n');
  }
  return out;
}

std::vector<uint8_t> StringData(std::u16string_view text) {
  std::vector<uint8_t> data;
  data.reserve(text.size() * 2 + 2);
  for (char16_t u : text) {
    // Low byte first by arithmetic, so the file bytes don't depend on the machine's byte order.
    data.push_back(static_cast<uint8_t>(u & 0xFF));
    data.push_back(static_cast<uint8_t>(u >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

}  // namespace zelnor::platform::regfile
