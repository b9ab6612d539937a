/*
 * Walks a source tree and reads its C++ files line by line, keeping for each key the place where
 * it was met first.
 */
#include "key_scan.h"

#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace zelnor_test {

std::map<std::string, std::string> ScanStringKeys(const std::string& root) {
  static const std::regex kKey(R"((^|[^A-Za-z0-9_])(T[0-9]{5}[A-Z]?)(?![A-Za-z0-9_]))");
  std::map<std::string, std::string> keys;
  const fs::path base(root);
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(base);
    if (it->is_directory() && it.depth() == 0 &&
        (rel == "string" || rel == "tests")) {
      // Must run before the loop's increment, which would otherwise enter the directory.
      it.disable_recursion_pending();
      continue;
    }
    const auto ext = it->path().extension();
    if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(it->path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      // The character after a key is only looked ahead at, so in "T00001,T00002" the comma can
      // still open the second match.
      for (std::sregex_iterator m(line.begin(), line.end(), kKey), end; m != end; ++m) {
        keys.emplace((*m)[2].str(), rel.string() + ":" + std::to_string(number));
      }
    }
  }
  return keys;
}

}  // namespace zelnor_test
