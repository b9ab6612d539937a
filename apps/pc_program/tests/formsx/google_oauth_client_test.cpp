// CGoogleOAuth against the fake OAuth server: the authorisation address, both grants, the
// freshness of the stored record, the e-mail look-up, and what every failure leaves stored.
// The clock is the test's; each case checks the server's request log.
#include <cstring>
#include <string>

#include "forms/google_oauth.h"
#include "google_oauth_test_util.h"
#include "http/http.h"
#include "log_capture.h"

namespace {

using namespace forms_test;
using namespace google_test;
using zelnor::testing::FakeOAuthServer;
using zelnor_test::LogCapture;

// Reads the settings in memory; ReloadedEmail reads what was written to the registry. A successful
// look-up has to change both.
std::u16string StoredEmail() { return Setting().GoogleEmail; }

// What a fresh settings object reads back from the registry.
std::string ReloadedToken() {
  CUserSetting fresh;
  return fresh.m_UserSetting.GoogleAccessTokenInfo;
}
std::u16string ReloadedEmail() {
  CUserSetting fresh;
  return fresh.m_UserSetting.GoogleEmail;
}

// picojson::parse returns an error text that is empty on success. A bad text is recorded as a
// failure but does not stop the test, and the value is returned all the same.
picojson::value Parsed(const std::string& text) {
  picojson::value v;
  EXPECT_EQ(picojson::parse(v, text), "") << text;
  return v;
}

// Adds only the braces, so the members have to come with their own commas. Created ends without
// one and therefore goes last.
std::string Record(const std::string& members) { return "{" + members + "}"; }
std::string Created(uint64_t filetime) { return "\"token_created\":" + std::to_string(filetime); }

// The tests call CGoogleOAuth directly, without a form or browser, and judge each call by its
// result, the stored record and the requests the server has logged.
class GoogleOAuthClient : public OAuthServerTest {
 protected:
  // The one code the server takes at the start. Configure replaces this, so a case that needs the
  // code to be valid has to list it again; the "unknown code" case leaves it out on purpose.
  const char* ServerConfig() const override { return R"({"codes": ["4/FAKE"]})"; }
};

// Written without spaces and with its keys in alphabetical order, as picojson writes an object,
// because records are compared as text. AT0 differs from the AT1 and AT2 the server hands out, so
// an overwritten record shows.
const char kGoodRecord[] =
    R"({"access_token":"AT0","expires_in":3600,"refresh_token":"RT1","token_created":134000000000000000,"token_type":"Bearer"})";

TEST_F(GoogleOAuthClient, AuthorizationUrlAndEncoder) {
  setenv("ZELNOR_GOOGLE_ACCOUNTS_URL", "https://accounts.test", 1);
  setenv("ZELNOR_GOOGLE_SCOPE_HOST", "scope.test", 1);
  // The length counts towards the 512-byte request text: CodeOfMoreThan310BytesIsNotSent would
  // need another limit if it changed.
  EXPECT_EQ(std::strlen(kId), 72u);
  // Each scope is encoded on its own and the two are joined with a plain "+", while the redirect
  // address goes in unencoded.
  EXPECT_EQ(CGoogleOAuth::buildAuthorizationUrl(CGoogleOAuth::DefaultScopes()),
            "https://accounts.test/o/oauth2/auth?scope=https%3A%2F%2Fscope.test%2Fauth%2Fuserinfo.email+"
            "https%3A%2F%2Fscope.test%2Fauth%2Fgoogletalk&redirect_uri=urn:ietf:wg:oauth:2.0:oob:auto&client_id=" +
                std::string(kId) + "&response_type=code&access_type=offline");
  EXPECT_EQ(CGoogleOAuth::buildAuthorizationUrl({"a"}),
            "https://accounts.test/o/oauth2/auth?scope=a&redirect_uri=urn:ietf:wg:oauth:2.0:oob:auto&client_id=" +
                std::string(kId) + "&response_type=code&access_type=offline");

  // Bytes are encoded one at a time, so the two UTF-8 bytes of one accented letter become two
  // escapes, and a space becomes %20 rather than "+". The string with the null byte is given its
  // length, as it would end at that byte otherwise.
  const struct {
    std::string in, out;
  } cases[] = {{"", ""},
               {"a b", "a%20b"},
               {"\xC3\xA9", "%C3%A9"},
               {"-_.~", "-_.~"},
               {"/:", "%2F%3A"},
               {"AZaz09", "AZaz09"},
               {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
               {"+&=%", "%2B%26%3D%25"}};
  for (const auto& c : cases) EXPECT_EQ(CGoogleOAuth::urlEncode(c.in), c.out) << c.in;

  // With the variables gone the built-in addresses must apply. The scope host was set by this
  // test, so it is removed here by hand.
  FakeOAuthServer::ClearEnvironment();
  unsetenv("ZELNOR_GOOGLE_SCOPE_HOST");
  EXPECT_EQ(CGoogleOAuth::AccountsUrl(), "https://accounts.google.com");
  EXPECT_EQ(CGoogleOAuth::UserInfoUrl(), "https://www.googleapis.com/userinfo/v2/me");
  EXPECT_EQ(CGoogleOAuth::DefaultScopes()[0], "https://www.googleapis.com/auth/userinfo.email");
}

TEST_F(GoogleOAuthClient, CodeGrantStoresTheReplyWithItsCreationTime) {
  ASSERT_TRUE(CGoogleOAuth::exchangeAuthorizationCodeForAccessToken("4/FAKE"));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/o/oauth2/token");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The code is sent as it came: the slash in 4/FAKE is not escaped, and the length limit on the
  // code counts on that.
  EXPECT_EQ(requests[0].body, "code=4/FAKE&client_id=" + std::string(kId) +
                                  "&client_secret=Rk4w_Tn7Hq-Zs2YcVb9Lx3Pe&redirect_uri=urn:ietf:wg:oauth:2.0:oob:"
                                  "auto&grant_type=authorization_code");
  // The server's reply with one member added, token_created, taken from the test's clock. It falls
  // between the others because the keys are sorted.
  const std::string expected =
      R"({"access_token":"AT1","expires_in":3600,"refresh_token":"RT1","token_created":134000000000000000,"token_type":"Bearer"})";
  EXPECT_EQ(StoredToken(), expected);
  EXPECT_EQ(ReloadedToken(), expected);
}

// With a code of 310 bytes the text is 5 + 310 for the code, 11 + 72 for the client id, 15 + 24
// for the secret, 14 + 30 for the redirect address and 30 for the grant type: 511 bytes, and 512
// with the terminator. One more byte no longer fits.
TEST_F(GoogleOAuthClient, CodeOfMoreThan310BytesIsNotSent) {
  LogCapture log;
  // Fails because the server does not know this code, but it was sent. The number of requests
  // tells this failure from that of the 311-byte code, for which the count stays at 1.
  EXPECT_FALSE(CGoogleOAuth::exchangeAuthorizationCodeForAccessToken(std::string(310, 'c').c_str()));
  ASSERT_EQ(Requests().size(), 1u) << "a 310-byte code fills the request text exactly";
  EXPECT_EQ(Requests()[0].form["code"], std::string(310, 'c'));
  EXPECT_FALSE(CGoogleOAuth::exchangeAuthorizationCodeForAccessToken(std::string(311, 'c').c_str()));
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_NE(log.Stop().find("does not fit in 512 bytes. not sent"), std::string::npos);
}

TEST_F(GoogleOAuthClient, FailedGrantsKeepTheStoredRecord) {
  struct Case {
    const char* name;
    std::string config;  // the server's settings
    const char* logged;
    // The defaults suit the cases in which the server answers. Those that never reach it set
    // requests to 0 and one of the two flags.
    size_t requests = 1;
    bool foreignCa = false;
    bool noServer = false;
  };
  const Case cases[] = {
      {"400", R"({"codes":["4/FAKE"],"token":{"status":400}})", "Returned request result is not 200(Success) but 400"},
      {"302 not followed", R"({"codes":["4/FAKE"],"token":{"status":302,"location":"/o/oauth2/token?again"}})",
       "Returned request result is not 200(Success) but 302"},
      {"4096 bytes", R"({"codes":["4/FAKE"],"token":{"size":4096}})", "Too less buffer. need MORE buffer!"},
      {"not JSON", R"({"codes":["4/FAKE"],"token":{"shape":"not_json"}})", "Failed to parse AccessTokenInfo. errmsg "},
      {"array", R"({"codes":["4/FAKE"],"token":{"shape":"array"}})", "Parsed collection has no AccessToken info"},
      {"no access_token", R"({"codes":["4/FAKE"],"token":{"body":"{\"expires_in\":3600}"}})",
       "Parsed collection has no AccessToken info"},
      {"infinite expires_in", R"({"codes":["4/FAKE"],"token":{"body":"{\"access_token\":\"AT1\",\"expires_in\":1e999}"}})",
       "Failed to parse AccessTokenInfo. errmsg a number out of range"},
      {"numeric access_token", R"({"codes":["4/FAKE"],"token":{"body":"{\"access_token\":5}"}})",
       "Parsed collection has no AccessToken info"},
      {"unknown code", R"({})", "Returned request result is not 200(Success) but 400"},
      {"foreign CA", R"({"codes":["4/FAKE"]})", "Requesting to Website failed. errmsg ", 0, true},
      {"no server", R"({"codes":["4/FAKE"]})", "Requesting to Website failed. errmsg ", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exported again for each case to undo the CA file or the address that an earlier case has
    // replaced.
    server_->ExportEnvironment();
    if (c.foreignCa) setenv("ZELNOR_HTTP_CA_FILE", server_->ForeignCaFile().c_str(), 1);
    if (c.noServer) setenv("ZELNOR_GOOGLE_ACCOUNTS_URL", "https://127.0.0.1:1", 1);
    ASSERT_EQ(server_->Configure(c.config), 0);
    server_->ClearRequests();
    // A good record is put in place first, so that a failed grant that wrote anything at all would
    // be seen in memory or in the registry.
    StoreToken(kGoodRecord);

    LogCapture log;
    EXPECT_FALSE(CGoogleOAuth::exchangeAuthorizationCodeForAccessToken("4/FAKE"));
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    EXPECT_EQ(StoredToken(), kGoodRecord);
    EXPECT_EQ(ReloadedToken(), kGoodRecord);
    const auto requests = Requests();
    // A TLS refusal never gets as far as a logged request.
    EXPECT_EQ(requests.size(), c.requests);
    // For the 302 case this shows that the redirect was not followed: its target would have ended
    // in "?again".
    for (const auto& r : requests) EXPECT_EQ(r.target, "/o/oauth2/token");
  }
}

// A reply that fits its buffer but not, with its creation time, the settings' record field would
// be stored cut short (no longer JSON): it is refused instead.
TEST_F(GoogleOAuthClient, RecordTooLongForTheSettingsIsNotStored) {
  // The text around the filler takes 27 + 2 bytes, so the reply has 4089 and stays below the 4096
  // that are refused as too large. The creation time adds 35 more, which makes 4124.
  const std::string reply = R"({"access_token":"AT1","x":")" + std::string(4060, 'a') + "\"}";
  // serialize() turns the reply into a quoted and escaped JSON string, so it can be placed inside
  // the server's configuration as a value.
  ASSERT_EQ(server_->Configure(R"({"codes":["4/FAKE"],"token":{"body":)" + picojson::value(reply).serialize() + "}}"), 0);
  StoreToken(kGoodRecord);
  LogCapture log;
  EXPECT_FALSE(CGoogleOAuth::exchangeAuthorizationCodeForAccessToken("4/FAKE"));
  EXPECT_NE(log.Stop().find("does not fit in the settings"), std::string::npos);
  EXPECT_EQ(StoredToken(), kGoodRecord);
}

TEST_F(GoogleOAuthClient, LargestReplyIsAccepted) {
  // One byte less than the 4096 that FailedGrantsKeepTheStoredRecord sees refused.
  ASSERT_EQ(server_->Configure(R"({"codes":["4/FAKE"],"token":{"size":4095}})"), 0);
  ASSERT_TRUE(CGoogleOAuth::exchangeAuthorizationCodeForAccessToken("4/FAKE"));
  EXPECT_EQ(Parsed(StoredToken()).get("access_token").to_str(), "AT1");
}

TEST_F(GoogleOAuthClient, FreshRecordIsUsedStaleOneRefreshed) {
  const std::string refreshBody =
      "refresh_token=RT1&client_id=" + std::string(kId) + "&client_secret=Rk4w_Tn7Hq-Zs2YcVb9Lx3Pe&grant_type=refresh_token";
  struct Case {
    const char* name;
    std::string record;
    int64_t ageSeconds;  // the clock's distance from kNow
    bool result;
    bool refreshed;
    const char* logged;  // null: nothing checked
  };
  // Ends in a comma, so something must follow it in each record.
  const std::string base = R"("access_token":"AT0","refresh_token":"RT1",)";
  // A token is fresh while its age is below expires_in: 3599 of 3600 is used as it is, 3600 is
  // refreshed. A fraction is dropped, or 3600 would still be below 3600.9. A creation time in the
  // future counts as stale, and a lifetime of zero or less is an error and not a reason to
  // refresh.
  const Case cases[] = {
      {"age expires_in - 1", Record(base + R"("expires_in":3600,)" + Created(kNow)), 3599, true, false, nullptr},
      {"age expires_in", Record(base + R"("expires_in":3600,)" + Created(kNow)), 3600, true, true, nullptr},
      {"expires_in as a fraction", Record(base + R"("expires_in":3600.9,)" + Created(kNow)), 3600, true, true, nullptr},
      {"token_created as a double", Record(base + R"("expires_in":3600,"token_created":1.34e17)"), 10, true, false,
       nullptr},
      {"created in the future", Record(base + R"("expires_in":3600,)" + Created(kNow + 100 * kSecond)), 0, true, true,
       nullptr},
      {"expires_in 0", Record(base + R"("expires_in":0,)" + Created(kNow)), 0, false, false,
       "Invalid AccessToken's expires_in value (0)."},
      {"expires_in -5", Record(base + R"("expires_in":-5,)" + Created(kNow)), 0, false, false,
       "Invalid AccessToken's expires_in value (-5)."},
      {"expires_in huge", Record(base + R"("expires_in":1e300,)" + Created(kNow)), 100000, true, false, nullptr},
      {"expires_in a text", Record(base + R"("expires_in":"3600",)" + Created(kNow)), 0, false, false,
       "check stored AccessToken is Invalid"},
      {"no token_created", Record(base + R"("expires_in":3600)"), 0, false, false, "check stored AccessToken is Invalid"},
      {"no refresh_token", Record(R"("access_token":"AT0","expires_in":3600,)" + Created(kNow)), 0, false, false,
       "check stored AccessToken is Invalid"},
      {"no access_token", Record(R"("refresh_token":"RT1","expires_in":3600,)" + Created(kNow)), 0, false, false,
       "check stored AccessToken is Invalid"},
      {"token_created a text", Record(base + R"("expires_in":3600,"token_created":"x")"), 0, false, false,
       "check stored AccessToken is Invalid"},
      {"numeric refresh_token, stale", Record(R"("access_token":"AT0","refresh_token":7,"expires_in":3600,)" + Created(kNow)),
       3600, false, false, "check stored AccessToken is Invalid"},
      {"not an object", "[1,2]", 0, false, false, "check stored AccessToken is Invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    StoreToken(c.record);
    // Moves the test's clock instead of waiting. The record keeps its creation time, so this
    // distance is the token's age in the cases created at kNow.
    g_now = kNow + static_cast<uint64_t>(c.ageSeconds) * kSecond;
    LogCapture log;
    EXPECT_EQ(CGoogleOAuth::tryRefreshToken(Parsed(c.record)), c.result);
    const std::string text = log.Stop();
    if (c.logged) EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    const auto requests = Requests();
    // An ASSERT, because the body of requests[0] is read next. A fresh record and an invalid one
    // both send nothing; c.result tells them apart.
    ASSERT_EQ(requests.size(), c.refreshed ? 1u : 0u);
    if (c.refreshed) {
      EXPECT_EQ(requests[0].body, refreshBody);
      const picojson::value stored = Parsed(StoredToken());
      EXPECT_EQ(stored.get("access_token").to_str(), "AT2");
      // The creation time must be that of the refresh, not that of the old record. It is read as a
      // 64-bit integer because values above 2^53, such as 1.34e17, are not all exact in a double.
      EXPECT_EQ(stored.get("token_created").get<int64_t>(), static_cast<int64_t>(g_now));
    } else {
      EXPECT_EQ(StoredToken(), c.record);
    }
  }
}

TEST_F(GoogleOAuthClient, RefreshMergesTheReplyWithTheSentToken) {
  struct Case {
    const char* name;
    const char* reply;
    bool result;
    std::string stored;  // empty: the record stays as it was
  };
  // Two hours after kNow, twice the good record's 3600 seconds, so each case really sends a
  // refresh.
  const std::string created = std::to_string(kNow + 7200 * kSecond);
  // A reply without a refresh token keeps RT1, without which the next refresh would be impossible;
  // a reply with its own replaces it. Replies without a usable access token or with an infinite
  // number leave the old record alone.
  const Case cases[] = {
      {"access token only", R"({"access_token":"AT2","expires_in":3600})", true,
       R"({"access_token":"AT2","expires_in":3600,"refresh_token":"RT1","token_created":)" + created + "}"},
      {"own refresh token", R"({"access_token":"AT2","expires_in":3600,"refresh_token":"RT9"})", true,
       R"({"access_token":"AT2","expires_in":3600,"refresh_token":"RT9","token_created":)" + created + "}"},
      {"no access token", R"({"expires_in":3600})", false, ""},
      {"not an object", R"("AT2")", false, ""},
      {"infinite expires_in", R"({"access_token":"AT2","expires_in":1e999})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(server_->Configure(std::string(R"({"token":{"body":)") + picojson::value(std::string(c.reply)).serialize() + "}}"),
              0);
    StoreToken(kGoodRecord);
    g_now = kNow + 7200 * kSecond;
    LogCapture log;
    EXPECT_EQ(CGoogleOAuth::tryRefreshToken(Parsed(kGoodRecord)), c.result);
    const std::string text = log.Stop();
    if (c.stored.empty()) {
      EXPECT_EQ(StoredToken(), kGoodRecord);
      // Either message will do, as the refused replies fail at two points: the infinite number
      // while parsing, the others when the access token is looked for.
      EXPECT_TRUE(text.find("Parsed collection has no AccessToken info") != std::string::npos ||
                  text.find("Failed to parse refreshed AccessTokenInfo. errmsg a number out of range") != std::string::npos)
          << text;
    } else {
      EXPECT_EQ(StoredToken(), c.stored);
      EXPECT_EQ(ReloadedToken(), c.stored);
    }
  }
}

TEST_F(GoogleOAuthClient, EmailIsFetchedWithTheAccessToken) {
  ASSERT_TRUE(CGoogleOAuth::exchangeAccessTokenForEmail("AT1"));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The token travels in the query and the request has no body.
  EXPECT_EQ(requests[0].target, "/userinfo/v2/me?access_token=AT1");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(StoredEmail(), u"tester@example.com");
  EXPECT_EQ(ReloadedEmail(), u"tester@example.com");
}

TEST_F(GoogleOAuthClient, BadEmailRepliesChangeNothing) {
  const struct {
    const char* name;
    const char* config;
    const char* token;
    const char* logged;
  } cases[] = {
      {"numeric", R"({"userinfo":{"shape":"numeric_email"}})", "AT1", "Email Info has no email"},
      {"missing", R"({"userinfo":{"shape":"no_email"}})", "AT1", "Email Info has no email"},
      {"1000 characters", R"({"userinfo":{"shape":"long_email"}})", "AT1", "does not fit in the settings"},
      {"not JSON", R"({"userinfo":{"shape":"not_json"}})", "AT1", "Failed to parse Email Info. errmsg "},
      {"unknown token", R"({})", "AT7", "Returned request result is not 200(Success) but 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Placed in memory beforehand so that a bad reply that clears or shortens the address would
    // show. The size in bytes includes the terminator.
    std::memcpy(Setting().GoogleEmail, u"kept@example.com", sizeof(u"kept@example.com"));
    // The last case leaves the server's settings empty and uses a token it has not issued, so the
    // failure is the HTTP status and not the content.
    ASSERT_EQ(server_->Configure(c.config), 0);
    LogCapture log;
    EXPECT_FALSE(CGoogleOAuth::exchangeAccessTokenForEmail(c.token));
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    EXPECT_EQ(StoredEmail(), u"kept@example.com");
  }
}

}  // namespace

namespace {

// The HTTP client's extra headers reach the server beside a POST's own Content-Type.
TEST_F(GoogleOAuthClient, HttpClientSendsItsExtraHeaders) {
  namespace http = zelnor::platform::http;
  http::Options options;
  // The server's certificate comes from its own CA, so the client has to be told of it or the
  // handshake would fail.
  options.caFile = server_->CaFile();
  options.headers = {"X-Zelnor-One: 1", "X-Zelnor-Two: two"};
  auto client = http::Create(options);
  ASSERT_TRUE(client);
  http::Response response;
  // A return of 0 means that the exchange took place, not that the server agreed: the 404 arrives
  // separately in response.status.
  ASSERT_EQ(client->Post(server_->Url("/nowhere"), "text/plain", "x", &response), 0) << response.error;
  EXPECT_EQ(response.status, 404);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-Zelnor-One"), "1");
  EXPECT_EQ(requests[0].Header("X-Zelnor-Two"), "two");
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
}

}  // namespace
