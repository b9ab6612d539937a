// The data used as both programs show it: two decimals and a space before the unit, the unit
// changing at its bound, in single precision as the tray program always counted.
#include "zelnor/data_size_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

struct Case {
  const char* name;
  uint64_t bytes;
  const char* text;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DataSizeTextTable : public ::testing::TestWithParam<Case> {};

TEST_P(DataSizeTextTable, ShowsTwoDecimalsAndTheUnit) {
  EXPECT_EQ(zelnor::DataSizeText(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, DataSizeTextTable,
    ::testing::Values(Case{"Nothing", 0, "0.00 Bytes"}, Case{"LastInBytes", 999, "999.00 Bytes"},
                      Case{"FirstInKBytes", 1000, "0.98 KBytes"}, Case{"SomeKBytes", 69161, "67.54 KBytes"},
                      Case{"WholeKBytes", 105472, "103.00 KBytes"}, Case{"LastInKBytes", 1048576, "1024.00 KBytes"},
                      Case{"FirstInMBytes", 1048577, "1.00 MBytes"},
                      Case{"OneAndAHalfMBytes", 1572864, "1.50 MBytes"},
                      Case{"JustUnderTwoMBytes", 2097151, "2.00 MBytes"},
                      Case{"LastInMBytes", 1073741824, "1024.00 MBytes"},
                      Case{"FirstInGBytes", 1073741825, "1.00 GBytes"},
                      Case{"FiveAndAHalfGBytes", 5ull * 1073741824ull + 536870912ull, "5.50 GBytes"},
                      Case{"Largest", UINT64_MAX, "17179869184.00 GBytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
