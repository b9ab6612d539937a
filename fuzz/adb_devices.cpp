// adb's device list on arbitrary bytes, through the parser the core uses. Beyond not crashing:
// every serial it yields is a whole line's first field, non-empty, free of TAB, LF and zero
// bytes, listed once; and the result is 0 or -130.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "zelnorcore_adb.h"
#include "zelnorcore_usb.h"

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
  return 0;
}
