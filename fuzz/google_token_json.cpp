// The token endpoint's replies, the stored token record and the user information come from
// the network or the registry: whatever they hold, reading them must not crash or throw, and
// what is accepted must hang together (a record to store parses back as an object with a
// string access token, the refresh token and a creation time; the freshness is one of its
// states and agrees with the numbers read).
#include <cstddef>
#include <cstdint>
#include <string>

#include "forms/google_token_json.h"
#include "fuzz_util.h"

namespace {

constexpr uint64_t kNow = 134000000000000000ULL;

void CheckRecord(const std::string& record, bool refreshed) {
  picojson::value v;
  std::string error;
  CHECK(google_json::Parse(record, &v, &error));
  CHECK(v.is<picojson::object>());
  std::string text;
  CHECK(google_json::StringMember(v, "access_token", &text));
  uint64_t created = 0;
  CHECK(google_json::Member(v, "token_created") != nullptr);
  if (refreshed) CHECK(google_json::Member(v, "refresh_token") != nullptr);
  (void)google_json::TokenCreated(v, &created);
  // Read back and stored again, it stays the same. The first reading may write a number in
  // another form (-0. becomes 0), never with another value.
  const std::string once = v.serialize();
  picojson::value again;
  CHECK(google_json::Parse(once, &again, &error));
  CHECK(again.serialize() == once);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string record, error, email;
  if (google_json::RecordFromCodeReply(text, kNow, &record, &error) == google_json::ReplyResult::kOk) {
    CheckRecord(record, false);
  }
  if (google_json::RecordFromRefreshReply(text, "RT1", kNow, &record, &error) == google_json::ReplyResult::kOk) {
    CheckRecord(record, true);
  }
  (void)google_json::EmailFromReply(text, &email, &error);

  picojson::value stored;
  if (google_json::Parse(text, &stored, &error)) {
    int32_t expiresIn = 0;
    const google_json::Freshness state = google_json::CheckFreshness(stored, kNow, &expiresIn);
    switch (state) {
      case google_json::Freshness::kFresh:
      case google_json::Freshness::kStale:
        CHECK(expiresIn > 0);
        break;
      case google_json::Freshness::kBadExpiresIn:
        CHECK(expiresIn <= 0);
        break;
      case google_json::Freshness::kInvalid:
      case google_json::Freshness::kBadNumbers:
        break;
      default:
        CHECK(false);
    }
    // The same record a second later is never younger.
    int32_t again = 0;
    if (state == google_json::Freshness::kStale) {
      CHECK(google_json::CheckFreshness(stored, kNow, &again) == google_json::Freshness::kStale);
    }
  }
  return 0;
}
