/*
 * Turns the Google endpoints' JSON replies into the record that gets stored, and judges how old a
 * stored record is. A reply goes through Parse, is checked for a string access token, gets the
 * missing members added and is written back as compact text. CheckFreshness later reads those same
 * members through the typed readers. No state is kept here: the caller passes the current time in,
 * so a reply and a clock value give the same result again.
 */
#include "forms/google_token_json.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

namespace google_json {
namespace {

// A FILETIME counts steps of 100 ns, so one second is 10,000,000 of them.
constexpr uint64_t kFileTimePerSecond = 10000000ULL;

// A JSON number as picojson holds it (int64 or double), without turning one into the other
// (picojson's get<double>() would rewrite an int64 member).
bool NumberMember(const picojson::value& object, const char* name, int64_t* asInt, double* asDouble, bool* isInt) {
  const picojson::value* v = Member(object, name);
  if (!v) return false;
  // The int64 test must come first: with PICOJSON_USE_INT64, is<double>() is also true for an
  // int64 value, and reading it as a double would round a large token_created.
  if (v->is<int64_t>()) {
    *asInt = v->get<int64_t>();
    *isInt = true;
    return true;
  }
  if (v->is<double>()) {
    *asDouble = v->get<double>();
    *isInt = false;
    return true;
  }
  return false;
}

// Compact JSON text; false for a value picojson cannot write (an infinite number, which it
// reads from a literal such as 1e999 but throws on when writing).
bool Serialize(const picojson::value& v, std::string* text, std::string* error) {
  try {
    *text = v.serialize();
    return true;
  } catch (const std::exception&) {
    *error = "a number out of range";
    return false;
  }
}

picojson::value FileTimeValue(uint64_t filetime) {
  // FILETIMEs of this age are far below 2^63: exact as int64.
  return picojson::value(static_cast<int64_t>(filetime));
}

}  // namespace

bool Parse(const std::string& text, picojson::value* out, std::string* error) {
  // picojson throws for a number literal out of the double range (1e999).
  try {
    *error = picojson::parse(*out, text);
  } catch (const std::exception&) {
    *out = picojson::value();
    *error = "a number out of range";
  }
  return error->empty();
}

const picojson::value* Member(const picojson::value& object, const char* name) {
  // get<picojson::object>() throws on another type, so an array, a string or null is turned away
  // first. The pointer returned below points into the object and is good only while that object
  // lives unchanged.
  if (!object.is<picojson::object>()) return nullptr;
  const picojson::object& members = object.get<picojson::object>();
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

bool StringMember(const picojson::value& object, const char* name, std::string* out) {
  const picojson::value* v = Member(object, name);
  // A member of another type counts as missing, and *out then keeps its old value.
  if (!v || !v->is<std::string>()) return false;
  *out = v->get<std::string>();
  return true;
}

bool ExpiresIn(const picojson::value& record, int32_t* out) {
  int64_t i = 0;
  double d = 0;
  bool isInt = false;
  if (!NumberMember(record, "expires_in", &i, &d, &isInt)) return false;
  if (isInt) {
    *out = static_cast<int32_t>(std::clamp<int64_t>(i, INT32_MIN, INT32_MAX));
    return true;
  }
  // NaN would pass through the clamp unchanged, and converting it to an integer is undefined.
  // Other doubles are clamped before the cast for the same reason: 3599.9 gives 3599, and 1e12
  // gives 2147483647.
  if (std::isnan(d)) return false;
  *out = static_cast<int32_t>(std::clamp(d, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
  return true;
}

bool TokenCreated(const picojson::value& record, uint64_t* out) {
  int64_t i = 0;
  double d = 0;
  bool isInt = false;
  if (!NumberMember(record, "token_created", &i, &d, &isInt)) return false;
  // An int64 is taken over bit for bit. A negative double goes through int64 first, because its
  // direct conversion to unsigned is undefined; -5.0 thus gives 2^64 - 5, just as the integer -5
  // does.
  if (isInt) {
    *out = static_cast<uint64_t>(i);
  } else if (std::isnan(d)) {
    return false;
  } else if (d <= -9223372036854775808.0) {
    *out = static_cast<uint64_t>(INT64_MIN);
  } else if (d < 0) {
    *out = static_cast<uint64_t>(static_cast<int64_t>(d));
  } else if (d >= 18446744073709551616.0) {
    *out = UINT64_MAX;
  } else {
    *out = static_cast<uint64_t>(d);
  }
  return true;
}

ReplyResult RecordFromCodeReply(const std::string& reply, uint64_t now, std::string* record, std::string* error) {
  picojson::value v;
  if (!Parse(reply, &v, error)) return ReplyResult::kParseError;
  std::string accessToken;
  if (!StringMember(v, "access_token", &accessToken)) return ReplyResult::kNoAccessToken;
  // get cannot throw here, since StringMember has just found a member and v is therefore an
  // object. emplace leaves an existing token_created alone.
  v.get<picojson::object>().emplace("token_created", FileTimeValue(now));
  return Serialize(v, record, error) ? ReplyResult::kOk : ReplyResult::kParseError;
}

ReplyResult RecordFromRefreshReply(const std::string& reply, const std::string& refreshToken, uint64_t now,
                                   std::string* record, std::string* error) {
  picojson::value v;
  if (!Parse(reply, &v, error)) return ReplyResult::kParseError;
  std::string accessToken;
  if (!StringMember(v, "access_token", &accessToken)) return ReplyResult::kNoAccessToken;
  picojson::object& members = v.get<picojson::object>();
  members.emplace("token_created", FileTimeValue(now));
  // A refresh reply may come without a refresh token. Unless the one that was sent is carried
  // over, CheckFreshness would call the new record kInvalid.
  members.emplace("refresh_token", picojson::value(refreshToken));
  return Serialize(v, record, error) ? ReplyResult::kOk : ReplyResult::kParseError;
}

Freshness CheckFreshness(const picojson::value& record, uint64_t now, int32_t* expiresIn) {
  if (!Member(record, "access_token") || !Member(record, "refresh_token") || !Member(record, "token_created")) {
    return Freshness::kInvalid;
  }
  // Missing members have been dealt with above, except expires_in: its absence ends here as
  // kBadNumbers.
  if (!ExpiresIn(record, expiresIn)) return Freshness::kBadNumbers;
  if (*expiresIn <= 0) return Freshness::kBadExpiresIn;
  uint64_t created = 0;
  if (!TokenCreated(record, &created)) return Freshness::kBadNumbers;
  // Unsigned: a record from the future has a huge age.
  const uint64_t age = (now - created) / kFileTimePerSecond;
  // With expires_in 3600, an age of 3599.9 s is cut to 3599 and still fresh, while 3600 s is
  // stale. A record one second ahead of the clock wraps to about 1.8e12 s, above any int32.
  return age < static_cast<uint64_t>(*expiresIn) ? Freshness::kFresh : Freshness::kStale;
}

EmailResult EmailFromReply(const std::string& reply, std::string* email, std::string* error) {
  picojson::value v;
  if (!Parse(reply, &v, error)) return EmailResult::kParseError;
  return StringMember(v, "email", email) ? EmailResult::kOk : EmailResult::kNoEmail;
}

}  // namespace google_json
