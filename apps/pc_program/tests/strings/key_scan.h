// String-table keys named in the tray program's sources.
#pragma once

#include <map>
#include <string>

namespace zelnor_test {

// Every "T" + five digits (with an optional capital suffix, as in "T00126A") that stands as
// a word of its own in a *.cpp or *.h under `root`, except under root/string and root/tests.
// Maps each key to the first "file:line" that names it.
std::map<std::string, std::string> ScanStringKeys(const std::string& root);

}  // namespace zelnor_test
