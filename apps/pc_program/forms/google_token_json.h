// The JSON side of the Google sign-in, free of Qt and of the settings: reading the token
// endpoint's replies, the stored token record and the user information. Whatever the text
// holds, nothing here throws or ends the program: picojson's get<T>() is only reached after
// its is<T>().
#pragma once

#include <cstdint>
#include <string>

#ifndef PICOJSON_USE_INT64
#error "PICOJSON_USE_INT64 must be defined for every file that includes picojson"
#endif
#include <picojson.h>

namespace google_json {

enum class ReplyResult {
  kOk,
  kParseError,     // not JSON, or a number that cannot be written back; the reason in *error
  kNoAccessToken,  // not an object, or no string "access_token"
};

// Parses text. True with the value, or false with picojson's error text.
bool Parse(const std::string& text, picojson::value* out, std::string* error);

// The member of an object, or null (also for a value that is no object).
const picojson::value* Member(const picojson::value& object, const char* name);
bool StringMember(const picojson::value& object, const char* name, std::string* out);

// "expires_in": a number clamped into int32, then truncated toward zero. False when absent or
// not a number.
bool ExpiresIn(const picojson::value& record, int32_t* out);
// "token_created": a number (int64 or double) as the unsigned FILETIME it was written from.
bool TokenCreated(const picojson::value& record, uint64_t* out);

// The authorization_code grant's reply as the record to store: the reply object with
// "token_created" = now added unless it has one. *record is compact JSON.
ReplyResult RecordFromCodeReply(const std::string& reply, uint64_t now, std::string* record, std::string* error);
// The refresh grant's reply as the record to store: "token_created" = now and the refresh token
// that was sent added, each unless the reply has it.
ReplyResult RecordFromRefreshReply(const std::string& reply, const std::string& refreshToken, uint64_t now,
                                   std::string* record, std::string* error);

enum class Freshness {
  kInvalid,       // not an object, or "access_token", "refresh_token" or "token_created" missing
  kBadNumbers,    // "expires_in" or "token_created" not a number
  kBadExpiresIn,  // "expires_in" 0 or less
  kFresh,
  kStale,  // as old as "expires_in" or older; a record from the future counts as stale
};
// How a stored record stands at `now` (FILETIME); *expiresIn is read when present.
Freshness CheckFreshness(const picojson::value& record, uint64_t now, int32_t* expiresIn);

enum class EmailResult { kOk, kParseError, kNoEmail };
// The user information's "email" (a string).
EmailResult EmailFromReply(const std::string& reply, std::string* email, std::string* error);

}  // namespace google_json
