// Screenshots that tests leave for a person to look at: PNGs (and a checklist beside each) in
// $ZELNOR_SCREENSHOT_DIR, which the test's CMake sets to <build>/screenshots; the sandbox when
// it is not set.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelnor_test {

inline std::string ScreenshotPath(const std::string& name) {
  const char* dir = std::getenv("ZELNOR_SCREENSHOT_DIR");
  if (!dir) dir = std::getenv("ZELNOR_TEST_SANDBOX");
  std::filesystem::path folder = dir ? dir : ".";
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

// Writes <name>.txt beside the screenshot <name>.png (either name may be given): what a
// person should see in it.
inline void WriteChecklist(std::string name, const std::string& text) {
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) name.resize(name.size() - 4);
  std::ofstream(ScreenshotPath(name + ".txt")) << text;
}

}  // namespace zelnor_test
