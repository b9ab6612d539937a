// The libcurl client against the fake HTTP(S) server: bodies, redirects, the body cap,
// stalls, certificates, download callbacks, plain paths and other schemes, the request log.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fake_http_server_control.h"
#include "http/http.h"
#include "log_capture.h"

namespace zelnor::platform::http {
namespace {

using zelnor::testing::FakeHttpServer;
using namespace std::chrono_literals;

// Runs the HTTP client against a local fake server and checks result codes, response fields,
// callback data and log lines. HttpTest owns the server, started once per test suite; a test adds
// routes to it, builds a client with MakeClient and makes blocking calls, then may read back what
// the server saw through RequestsFor. Routes and the request log last for the whole suite, so the
// tests keep apart by using paths of their own. The parameterized fixtures derive from HttpTest
// and run one test body over a table of cases.
constexpr size_t kMiB = 1024 * 1024;

// Bytes of every value, zeros included, so that a lost or shifted byte shows.
std::string Pattern(size_t size, unsigned seed) {
  // The generator's output is fixed by the standard, so one seed gives the same bytes on every run
  // and a failure can be repeated.
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// googletest runs the suite set-up once for HttpTest and once for each fixture derived from it.
// They all use the one static pointer, which works because the suites of a process run one after
// another, each deleting its server before the next starts.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy from the environment must not carry requests meant for the local fake.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    server_ = new FakeHttpServer();
    ASSERT_EQ(server_->Start(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    // Lets SetUp tell a missing server from a live one, instead of leaving a dangling pointer for
    // the next suite.
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // A client that trusts the test CA, with the given limits.
  static std::unique_ptr<Client> MakeClient(Options o = {}) {
    // An empty caFile is always replaced, so a test that wants the system's store has to call
    // Create itself.
    if (o.caFile.empty()) o.caFile = server_->CaFile();
    if (o.userAgent.empty()) o.userAgent = "ZelnorTest/1.0";
    return Create(o);
  }

  // The requests whose target starts with prefix, in the order of the log. If the log cannot be
  // read, the test is marked as failed and the list comes back empty.
  static std::vector<FakeHttpServer::Request> RequestsFor(const std::string& prefix) {
    std::vector<FakeHttpServer::Request> out;
    const auto all = server_->Requests();
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (const auto& r : *all) {
      // rfind with position 0 can match only at the start. The target includes the query, so
      // "/seen/get?lang=en&v=1.2" is found with "/seen/", and a prefix also matches longer names:
      // "/redir/kept" would find "/redir/kept-target".
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  static FakeHttpServer* server_;
};

FakeHttpServer* HttpTest::server_ = nullptr;

// ---- Bodies arrive whole ----

struct BodyCase {
  const char* name;
  size_t size;
  bool chunked;
  bool tls;
  bool download;  // through the streaming download instead of Get
};

// Each row sends one body with a given size, framing and transport through either Get or Download.
class HttpBodyTest : public HttpTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HttpBodyTest, ArrivesByteExact) {
  const BodyCase& c = GetParam();
  const std::string path = std::string("/body/") + c.name;
  // The seed follows the size, so rows of the same size expect the same bytes whatever the
  // framing.
  const std::string body = Pattern(c.size, static_cast<unsigned>(c.size) + 1);
  ASSERT_EQ(server_->AddRoute({.path = path, .body = body, .chunked = c.chunked}), 0);
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  const std::string url = c.tls ? server_->TlsUrl(path) : server_->Url(path);
  if (!c.download) {
    Response r;
    ASSERT_EQ(client->Get(url, &r), 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.error.empty());
    // The sizes are compared first for a readable message; the contents go through EXPECT_TRUE,
    // which does not print megabytes of binary data on a mismatch.
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body);
    return;
  }
  std::string got;
  std::vector<std::string> headers;
  uint64_t lastTotal = 0, lastNow = 0;
  DownloadCallbacks cb;
  cb.header = [&](std::string_view line) {
    headers.emplace_back(line);
    return true;
  };
  cb.write = [&](const char* data, size_t size) {
    got.append(data, size);
    return true;
  };
  cb.progress = [&](uint64_t total, uint64_t now) {
    // The count of received bytes may repeat between calls but must not go back.
    EXPECT_GE(now, lastNow);
    lastTotal = total;
    lastNow = now;
    return true;
  };
  DownloadResult r;
  ASSERT_EQ(client->Download(url, cb, &r), 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(got == body);
  EXPECT_EQ(r.received, body.size());
  ASSERT_FALSE(headers.empty());
  // The status line comes through the header callback like any other line, with its line ending
  // removed.
  EXPECT_EQ(headers[0], "HTTP/1.1 200 OK");
  if (c.chunked) {
    // A chunked response announces no length, so contentLength stays 0 although received holds the
    // full size.
    EXPECT_EQ(r.contentLength, 0u);
    EXPECT_NE(std::find(headers.begin(), headers.end(), "Transfer-Encoding: chunked"),
              headers.end());
  } else {
    EXPECT_EQ(r.contentLength, body.size());
    // The last progress report must have carried the announced length as its total.
    EXPECT_EQ(lastTotal, body.size());
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        "Content-Length: " + std::to_string(body.size())),
              headers.end());
  }
}

// The sizes have reasons: 300 * 1024 + 7 = 307207 bytes arrive in many pieces and end off any
// round boundary. 4 MiB just fits the default cap, as HttpCapTest fails with one byte more. The 5
// MiB row passes because Download has no cap.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpBodyTest,
    ::testing::Values(BodyCase{"Empty", 0, false, false, false},
                      BodyCase{"SmallLength", 1234, false, false, false},
                      BodyCase{"SmallChunked", 1234, true, false, false},
                      BodyCase{"LargeLength", 300 * 1024 + 7, false, false, false},
                      BodyCase{"LargeChunked", 300 * 1024 + 7, true, false, false},
                      BodyCase{"LargeLengthTls", 300 * 1024 + 7, false, true, false},
                      BodyCase{"LargeChunkedTls", 300 * 1024 + 7, true, true, false},
                      BodyCase{"ExactlyTheCap", 4 * kMiB, false, false, false},
                      BodyCase{"ExactlyTheCapChunked", 4 * kMiB, true, false, false},
                      BodyCase{"DownloadLength", 300 * 1024 + 7, false, false, true},
                      BodyCase{"DownloadChunked", 300 * 1024 + 7, true, false, true},
                      BodyCase{"DownloadOverTheCapTls", 5 * kMiB, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The call returns 0 because the transfer itself worked; callers have to look at status to see
// that the document was missing.
TEST_F(HttpTest, ErrorStatusIsAResponseWithItsBody) {
  ASSERT_EQ(server_->AddRoute({.path = "/gone", .status = 404, .body = "no such file"}), 0);
  Response r;
  ASSERT_EQ(MakeClient()->Get(server_->Url("/gone"), &r), 0) << r.error;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such file");
}

// ---- Redirects ----

TEST_F(HttpTest, RedirectsAreFollowedOverHttpAndHttps) {
  ASSERT_EQ(server_->AddRoute({.path = "/redir/target", .body = "arrived"}), 0);
  ASSERT_EQ(server_->AddRoute({.path = "/redir/relative", .status = 302,
                               .headers = {"Location: /redir/target"}}),
            0);
  ASSERT_EQ(server_->AddRoute({.path = "/redir/to-tls", .status = 301,
                               .headers = {"Location: " + server_->TlsUrl("/redir/relative")}}),
            0);
  Response r;
  ASSERT_EQ(MakeClient()->Get(server_->Url("/redir/to-tls"), &r), 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
  const auto log = RequestsFor("/redir/");
  // Counts all requests under /redir/ since the suite's server started. In declaration order this
  // is the first test to make any, so exactly the three hops are there.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].target, "/redir/to-tls");
  EXPECT_EQ(log[1].target, "/redir/relative");
  EXPECT_EQ(log[2].target, "/redir/target");
}

// With following off, the 302 is an ordinary result whose own body is kept; the log proves that
// the target was never asked for.
TEST_F(HttpTest, RedirectIsTheResponseWhenNotFollowed) {
  ASSERT_EQ(server_->AddRoute({.path = "/redir/kept-target", .body = "arrived"}), 0);
  ASSERT_EQ(server_->AddRoute({.path = "/redir/kept", .status = 302,
                               .headers = {"Location: /redir/kept-target"}, .body = "moved"}),
            0);
  Options o;
  o.followRedirects = false;
  Response r;
  ASSERT_EQ(MakeClient(o)->Post(server_->Url("/redir/kept"), "text/plain", "x", &r), 0) << r.error;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "moved");
  EXPECT_TRUE(RequestsFor("/redir/kept-target").empty());
}

// The first address is plain http and passes the client's own check; it is libcurl's limit on
// redirect schemes that refuses the file: target, and its code maps to kHttpErrScheme.
TEST_F(HttpTest, RedirectToAnotherSchemeIsRefused) {
  ASSERT_EQ(server_->AddRoute({.path = "/redir/to-file", .status = 302,
                               .headers = {"Location: file:///etc/hostname"}}),
            0);
  Response r;
  EXPECT_EQ(MakeClient()->Get(server_->Url("/redir/to-file"), &r), kHttpErrScheme);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.error.empty());
}

// The route points to itself, so libcurl gives up at the limit of 10 redirects. That code has no
// case of its own in MapCurlCode and comes out as kHttpErrTransfer.
TEST_F(HttpTest, EndlessRedirectsFail) {
  ASSERT_EQ(server_->AddRoute({.path = "/redir/loop", .status = 302,
                               .headers = {"Location: /redir/loop"}}),
            0);
  Response r;
  EXPECT_EQ(MakeClient()->Get(server_->Url("/redir/loop"), &r), kHttpErrTransfer);
  EXPECT_FALSE(r.error.empty());
}

// ---- The body cap ----

struct CapCase {
  const char* name;
  bool chunked;
  long long stallAfter;  // a stall shows that the rest was never waited for
};

class HttpCapTest : public HttpTest, public ::testing::WithParamInterface<CapCase> {};

// The body is one byte over the default cap, 4194305 bytes. With a Content-Length the client can
// refuse it from the headers; a chunked body shows its size only as it arrives. Both must end with
// the same code and an empty body.
TEST_P(HttpCapTest, BodyOverTheCapFails) {
  const CapCase& c = GetParam();
  const std::string path = std::string("/cap/") + c.name;
  ASSERT_EQ(server_->AddRoute({.path = path, .body = Pattern(4 * kMiB + 1, 9),
                               .chunked = c.chunked, .stallAfter = c.stallAfter}),
            0);
  // Long limits of time: a time-out here would mean the client waited for the body.
  Options o;
  o.totalTimeout = 60s;
  Response r;
  // Must exist before the call, since it is the call that writes the error line looked for below.
  zelnor_test::LogCapture capture(DBG_ERR);
  EXPECT_EQ(MakeClient(o)->Get(server_->Url(path), &r), kHttpErrTooLarge) << r.error;
  const std::string log = capture.Stop();
  EXPECT_TRUE(r.body.empty());
  EXPECT_NE(r.error.find("cap"), std::string::npos) << r.error;
  EXPECT_NE(log.find("kHttpErrTooLarge"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cap, HttpCapTest,
                         ::testing::Values(CapCase{"Length", false, -1},
                                           CapCase{"Chunked", true, -1},
                                           CapCase{"AnnouncedLengthNotRead", false, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the edge of the cap: 11 bytes fail with a cap of 10 and pass with a cap of 11. The same
// Response serves both calls, which also shows that the first error leaves nothing behind.
TEST_F(HttpTest, CapIsAnOption) {
  ASSERT_EQ(server_->AddRoute({.path = "/cap/small", .body = std::string(11, 'x')}), 0);
  Options o;
  o.maxBodyBytes = 10;
  Response r;
  EXPECT_EQ(MakeClient(o)->Get(server_->Url("/cap/small"), &r), kHttpErrTooLarge);
  o.maxBodyBytes = 11;
  EXPECT_EQ(MakeClient(o)->Get(server_->Url("/cap/small"), &r), 0) << r.error;
  EXPECT_EQ(r.body, std::string(11, 'x'));
}

// ---- Stalls and other failures of the connection ----

TEST_F(HttpTest, StalledBodyTimesOut) {
  ASSERT_EQ(server_->AddRoute({.path = "/stall/get", .body = std::string(5000, 's'),
                               .stallAfter = 100}),
            0);
  Options o;
  o.totalTimeout = 1s;
  Response r;
  EXPECT_EQ(MakeClient(o)->Get(server_->Url("/stall/get"), &r), kHttpErrTimeout);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.error.empty());
}

// Unlike Get, a download has already handed its bytes over when it fails. The result therefore
// still tells how far it got: 100 bytes received of 5000 announced.
TEST_F(HttpTest, StalledDownloadTimesOutAfterItsFirstBytes) {
  ASSERT_EQ(server_->AddRoute({.path = "/stall/dl", .body = std::string(5000, 's'),
                               .stallAfter = 100}),
            0);
  Options o;
  o.totalTimeout = 1s;
  std::string got;
  DownloadCallbacks cb;
  cb.write = [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  };
  DownloadResult r;
  EXPECT_EQ(MakeClient(o)->Download(server_->Url("/stall/dl"), cb, &r), kHttpErrTimeout);
  EXPECT_EQ(got, std::string(100, 's'));
  EXPECT_EQ(r.received, 100u);
  EXPECT_EQ(r.contentLength, 5000u);
}

TEST_F(HttpTest, RefusedConnectionFails) {
  // A port that was free a moment ago and has no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname reads back
  // which. The socket never listens, and it is closed before the request.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  Response r;
  EXPECT_EQ(MakeClient()->Get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x", &r),
            kHttpErrConnect);
  // No response came, so there is no status to report.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
}

// ---- Certificates ----

struct TlsCase {
  const char* name;
  int ca;  // 0 the test CA, 1 another CA, 2 the system's store
  const char* host;
  int expected;
};

// Each row pairs a set of accepted CAs with a host name and the expected verdict.
class HttpTlsTest : public HttpTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(HttpTlsTest, CertificateIsVerified) {
  const TlsCase& c = GetParam();
  ASSERT_EQ(server_->AddRoute({.path = "/tls", .body = "secret"}), 0);
  Options o;
  // The empty string for case 2 leaves the choice of store to the client. This is why the test
  // calls Create and not MakeClient, which would put the test CA in.
  o.caFile = c.ca == 0 ? server_->CaFile() : c.ca == 1 ? server_->OtherCaFile() : "";
  o.userAgent = "ZelnorTest/1.0";
  // The handshake counts against the connect time: reading the system's store took more than
  // the default 5 s on a busy machine under ASan, and a timeout hid the verdict under test.
  o.connectTimeout = 60s;
  auto client = Create(o);
  ASSERT_NE(client, nullptr);
  Response r;
  EXPECT_EQ(client->Get(server_->TlsUrl("/tls", c.host), &r), c.expected) << r.error;
  // After a failed check nothing of the body may reach the caller.
  EXPECT_EQ(r.body, c.expected == 0 ? "secret" : "");
}

// The two rows with the test CA reach the server by address and by name, so its certificate has to
// match both. The other two must fail because the issuer is not among the accepted CAs.
INSTANTIATE_TEST_SUITE_P(
    Tls, HttpTlsTest,
    ::testing::Values(TlsCase{"TestCa", 0, "127.0.0.1", 0},
                      TlsCase{"TestCaByName", 0, "localhost", 0},
                      TlsCase{"OtherCa", 1, "127.0.0.1", kHttpErrTls},
                      TlsCase{"SystemStore", 2, "127.0.0.1", kHttpErrTls}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Download callbacks stop the transfer ----

struct AbortCase {
  const char* name;
  int stopIn;  // 0 header, 1 write, 2 progress
};

class HttpAbortTest : public HttpTest, public ::testing::WithParamInterface<AbortCase> {};

// Each row lets exactly one callback refuse, while the other two let the transfer go on.
TEST_P(HttpAbortTest, CallbackEndsTheDownload) {
  const AbortCase& c = GetParam();
  // The body stalls after 64 KiB, so only the abort can end the download before the
  // (long) time-out.
  const std::string path = std::string("/abort/") + c.name;
  ASSERT_EQ(server_->AddRoute({.path = path, .body = Pattern(kMiB, 3), .stallAfter = 65536}), 0);
  Options o;
  o.totalTimeout = 60s;
  uint64_t written = 0;
  DownloadCallbacks cb;
  // Refuses the very first line, the status line, so the write callback is never reached.
  cb.header = [&](std::string_view) { return c.stopIn != 0; };
  cb.write = [&](const char*, size_t n) {
    // written grows even when the piece is refused, so in the write case it is above 0 while
    // received stays 0.
    written += n;
    return c.stopIn != 1;
  };
  // Lets reports with 0 bytes pass, so that the stop comes only once part of the body is in.
  cb.progress = [&](uint64_t, uint64_t now) { return c.stopIn != 2 || now == 0; };
  DownloadResult r;
  EXPECT_EQ(MakeClient(o)->Download(server_->Url(path), cb, &r), kHttpErrAborted) << r.error;
  EXPECT_NE(r.error.find("aborted"), std::string::npos) << r.error;
  // received counts accepted pieces only. It is 0 for a refused first piece, and otherwise equals
  // what the write callback took.
  EXPECT_EQ(r.received, c.stopIn == 1 ? 0u : written);
  if (c.stopIn == 0) {
    EXPECT_EQ(written, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Abort, HttpAbortTest,
                         ::testing::Values(AbortCase{"Header", 0}, AbortCase{"Write", 1},
                                           AbortCase{"Progress", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exception must stop at the client's edge and come back as a result code, with its text in
// both the error and the log. The capture takes DBG_ERR, the level used for a callback that threw;
// a plain refusal is only traced.
TEST_F(HttpTest, ThrowingCallbackAbortsAndIsLogged) {
  ASSERT_EQ(server_->AddRoute({.path = "/abort/throw", .body = "abc"}), 0);
  DownloadCallbacks cb;
  cb.write = [](const char*, size_t) -> bool { throw std::runtime_error("disk full"); };
  DownloadResult r;
  zelnor_test::LogCapture capture(DBG_ERR);
  EXPECT_EQ(MakeClient()->Download(server_->Url("/abort/throw"), cb, &r), kHttpErrAborted);
  const std::string log = capture.Stop();
  EXPECT_NE(r.error.find("disk full"), std::string::npos) << r.error;
  EXPECT_NE(log.find("disk full"), std::string::npos) << log;
}

// ---- Plain paths and other schemes ----

TEST_F(HttpTest, PlainPathIsReadFromDiskUnderTheCap) {
  const char* home = std::getenv("ZELNOR_HOME");
  // An unset or empty variable falls back to the server's own folder.
  const std::string dir = home && *home ? home : server_->Dir();
  const std::string path = dir + "/update_test.xml";
  const std::string content = Pattern(3000, 5);
  {
    // The inner block closes the stream, so all the bytes are in the file before Get reads it.
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  Response r;
  ASSERT_EQ(MakeClient()->Get(path, &r), 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == content);

  Options small;
  // One byte less than the 3000 in the file, so the cap has to hold for files on disk as well.
  small.maxBodyBytes = 2999;
  EXPECT_EQ(MakeClient(small)->Get(path, &r), kHttpErrTooLarge);
  EXPECT_TRUE(r.body.empty());

  // The message has to name the path, as that is what a user needs to find the missing file.
  EXPECT_EQ(MakeClient()->Get(path + ".missing", &r), kHttpErrFile);
  EXPECT_NE(r.error.find(path + ".missing"), std::string::npos) << r.error;
  EXPECT_EQ(MakeClient()->Get(dir, &r), kHttpErrFile);  // a folder
  ::unlink(path.c_str());
}

struct SchemeCase {
  const char* name;
  const char* url;
  int expected;
};

// Takes addresses that must fail without any server being asked; the fixture's server only
// supplies MakeClient with its CA file.
class HttpSchemeTest : public HttpTest, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(HttpSchemeTest, OnlyHttpHttpsAndPlainPathsAreTaken) {
  const SchemeCase& c = GetParam();
  auto client = MakeClient();
  Response r;
  EXPECT_EQ(client->Get(c.url, &r), c.expected);
  EXPECT_FALSE(r.error.empty());
  DownloadResult d;
  // Get accepts plain paths and Download does not. The missing path therefore gives kHttpErrFile
  // from the first and kHttpErrScheme from the second; all other rows give the same code in both.
  EXPECT_EQ(client->Download(c.url, {}, &d), c.expected == kHttpErrFile ? kHttpErrScheme
                                                                         : c.expected);
  EXPECT_FALSE(d.error.empty());
}

// "FILE:/etc/hostname" checks two things at once: the scheme is recognized in upper case and
// without the double slash. Read as a plain path, it would give kHttpErrFile instead.
INSTANTIATE_TEST_SUITE_P(
    Schemes, HttpSchemeTest,
    ::testing::Values(SchemeCase{"File", "file:///etc/hostname", kHttpErrScheme},
                      SchemeCase{"FileUpperCase", "FILE:/etc/hostname", kHttpErrScheme},
                      SchemeCase{"Ftp", "ftp://127.0.0.1/x.xml", kHttpErrScheme},
                      SchemeCase{"Gopher", "gopher://127.0.0.1/", kHttpErrScheme},
                      SchemeCase{"Empty", "", kHttpErrArg},
                      SchemeCase{"MissingPath", "/no/such/dir/x.xml", kHttpErrFile}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the server sees ----

TEST_F(HttpTest, RequestLogShowsMethodTargetAndUserAgent) {
  ASSERT_EQ(server_->AddRoute({.path = "/seen/get", .body = "g"}), 0);
  ASSERT_EQ(server_->AddRoute({.path = "/seen/token", .body = "{\"ok\":1}"}), 0);
  Options o;
  o.userAgent = "Update";
  auto client = MakeClient(o);
  Response r;
  ASSERT_EQ(client->Get(server_->Url("/seen/get?lang=en&v=1.2"), &r), 0) << r.error;
  ASSERT_EQ(client->Post(server_->TlsUrl("/seen/token"), "application/x-www-form-urlencoded",
                         "code=abc&grant_type=authorization_code", &r),
            0)
      << r.error;
  EXPECT_EQ(r.body, "{\"ok\":1}");
  DownloadResult d;
  // Empty callbacks are allowed: the body is then counted and dropped.
  ASSERT_EQ(client->Download(server_->Url("/seen/get"), {}, &d), 0) << d.error;

  const auto log = RequestsFor("/seen/");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  // The query must reach the server unchanged, as part of the target.
  EXPECT_EQ(log[0].target, "/seen/get?lang=en&v=1.2");
  EXPECT_EQ(log[0].userAgent, "Update");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, "/seen/token");
  EXPECT_EQ(log[1].userAgent, "Update");
  EXPECT_EQ(log[1].contentType, "application/x-www-form-urlencoded");
  // The form body has to arrive as it was passed in, with no further encoding.
  EXPECT_EQ(log[1].body, "code=abc&grant_type=authorization_code");
  EXPECT_EQ(log[2].method, "GET");
  EXPECT_EQ(log[2].userAgent, "Update");
}

// The same path given to Get would be read from disk. A POST has a body to send and nowhere to
// send it, so it falls through to the address check and is refused there.
TEST_F(HttpTest, PostToAPlainPathIsRefused) {
  Response r;
  EXPECT_EQ(MakeClient()->Post("/etc/hostname", "text/plain", "x", &r), kHttpErrScheme);
}

}  // namespace
}  // namespace zelnor::platform::http
