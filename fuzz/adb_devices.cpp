// adb's device list on arbitrary bytes, through the reader the core and the standalone server
// share, under both rules. Beyond not crashing:
// - the core's rule: every serial it yields is a whole line's first field, non-empty, free of
//   TAB, LF and zero bytes, listed once; and the result is 0 or -130;
// - the server's rule: every serial and every ignored word is a line's first word (not the
//   first line's, not a '*' line's), non-empty and free of blanks, TABs, CR, LF and zero bytes;
//   the ignored words and only they hold "List"; and the result is 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adb_tools.h"
#include "fuzz_util.h"

namespace {

const std::string kWordEnds(" \t\r\n\0", 5);

// word starts a line after the first, not a '*' line, and a word end or the text's end follows.
bool IsLineWord(const std::string& text, const std::string& word) {
  const std::string line = "\n" + word;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    const size_t after = at + line.size();
    if (after == text.size() || kWordEnds.find(text[after]) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> serials;
  const int result = ZelnorCore_Adb_ParseDeviceList(text.data(), text.size(), &serials);
  CHECK(result == 0 || result == -130);
  for (size_t i = 0; i < serials.size(); ++i) {
    const std::string& s = serials[i];
    CHECK(!s.empty());
    CHECK(s.find_first_of(std::string("\t\n\0", 3)) == std::string::npos);
    CHECK(std::count(serials.begin(), serials.end(), s) == 1);
    // It starts a line of the input (not the first) and a TAB follows it.
    const std::string line = "\n" + s + "\t";
    CHECK(text.find(line) != std::string::npos);
  }

  std::vector<std::string> every;
  std::vector<std::string> ignored;
  CHECK(ZelnorCore_Adb_ParseDeviceList(text.data(), text.size(), &every, AdbDeviceListRule::kEveryListed,
                                       &ignored) == 0);
  for (const std::string& s : every) {
    CHECK(!s.empty() && s[0] != '*');
    CHECK(s.find_first_of(kWordEnds) == std::string::npos);
    CHECK(s.find("List") == std::string::npos);
    CHECK(IsLineWord(text, s));
  }
  for (const std::string& s : ignored) {
    CHECK(s.find("List") != std::string::npos);
    CHECK(s.find_first_of(kWordEnds) == std::string::npos);
    CHECK(IsLineWord(text, s));
  }
  return 0;
}
