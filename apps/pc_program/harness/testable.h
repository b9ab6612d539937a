// Test injection: an optional JSON file in the current folder names one operation and the
// result it shall give, and can pin the Google sign-in state. Code that supports injection
// builds a CTestable where it needs it and falls back to the real operation when
// FindApiResult finds nothing. Qt-free (the fuzz target links it alone).
//
// "testable_kora-1202.json":
//   {"api": {"name": "<operation>", "return": <integer>}, "google_login_state": <boolean>}
// Every key is optional. Only an object root, an object "api", a string "name" and an
// integer "return" (its low 32 bits) count; a key of another type is taken as absent.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "rapidjson/fwd.h"

class CTestable {
 public:
  static constexpr const char* kFileName = "testable_kora-1202.json";

  // Google sign-in state.
  static constexpr int32_t kGoogleLoginSignedIn = 0;   // "google_login_state": true
  static constexpr int32_t kGoogleLoginSignedOut = 1;  // the key with any other value
  static constexpr int32_t kGoogleLoginUnset = 2;      // no key

  // Reads kFileName from the current folder; a missing or invalid file leaves nothing to inject.
  CTestable();

  // Opens the file as raw bytes and parses it (64 KiB read buffer). Throws std::runtime_error
  // "failed to read json from file" when it cannot be opened and "failed to parse json from
  // file" when it is not JSON (also logged with the name).
  static void ReadJsonFromFile(const char* fileName, rapidjson::Document& document);

  // True with the canned result when `name` equals the API name exactly (same length, same
  // bytes); an empty API name (no file, no "name") never matches a non-empty name.
  bool FindApiResult(std::string_view name, int32_t* result) const;

  uint8_t m_bLoaded = 1;  // 1 when the file was read and parsed
  std::string m_strApiName;
  int32_t m_nApiResult = 0;
  int32_t m_nGoogleLoginState = kGoogleLoginUnset;
};
