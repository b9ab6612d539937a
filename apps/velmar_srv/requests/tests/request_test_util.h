// Builders and a fixture the request tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "srv_log_capture.h"
#include "velmar/velmar_protocol.h"
#include "velmar/velmar_srv_records.h"

// Builds the headers and raw record bytes the request tests send, turns packets into hex text for
// comparison, and gives LogTest fixtures an empty log before each test.
inline VELMAR_HEADER Header(uint16_t major, uint16_t minor, uint32_t length = 0,
                            uint16_t version = VELMAR_PROTOCOL_VERSION) {
  return VELMAR_HEADER{version, major, minor, length};
}

inline VELMAR_HEADER Request(uint16_t minor, uint32_t length = 0) { return Header(VELMAR_MAJOR_REQUEST, minor, length); }

template <class Record>
std::vector<uint8_t> BytesOf(const Record& record) {
  // Copies the object's memory as it lies, padding included, so Record must be trivially copyable.
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// "01 02 ..." as the tests write bytes.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    // Two hex digits and the terminator take three of these four bytes.
    char two[4];
    std::snprintf(two, sizeof two, "%02x", b);
    if (!text.empty()) text += ' ';
    text += two;
  }
  return text;
}

// Clears the captured log before each case.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearCapturedLog(); }
};
