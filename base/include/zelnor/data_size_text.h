// The data used as both programs show it to the user: "%.2f %s" of the byte count in single
// precision, "Bytes" up to 999 bytes, "KBytes" up to 1 MiB, "MBytes" up to 1 GiB, else
// "GBytes" ("67.54 KBytes", "1.50 MBytes").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zelnor {

inline std::string DataSizeText(uint64_t bytes) {
  float value;
  const char* unit;
  if (bytes <= 999) {
    value = static_cast<float>(bytes);
    unit = "Bytes";
  } else if (bytes <= 1048576) {
    value = static_cast<float>(bytes) / 1024.0f;
    unit = "KBytes";
  } else if (bytes <= 1073741824) {
    value = static_cast<float>(bytes) / 1048576.0f;
    unit = "MBytes";
  } else {
    value = static_cast<float>(bytes) / 1073741824.0f;
    unit = "GBytes";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(value), unit);
  return text;
}

}  // namespace zelnor
