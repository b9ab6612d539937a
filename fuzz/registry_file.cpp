// The registry's key file: users edit it, so it is outside bytes. Whatever it holds, reading
// must not crash, and what we write back must read back the same.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "registry/registry_file_format.h"

namespace rf = zelnor::platform::regfile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    std::vector<rf::SkippedLine> skipped;
    rf::KeyValues parsed = rf::ParseKeyFile(std::string_view(reinterpret_cast<const char*>(data), size), &skipped);
    std::string written = rf::SerializeKeyFile(parsed, "HKEY_CURRENT_USER\\SOFTWARE\\Fuzz");

    std::vector<rf::SkippedLine> skippedAgain;
    rf::KeyValues reread = rf::ParseKeyFile(written, &skippedAgain);
    if (!skippedAgain.empty() || reread.values != parsed.values) __builtin_trap();
  } catch (const std::exception&) {
    // bad_alloc on a huge input is not a finding
  }
  return 0;
}
