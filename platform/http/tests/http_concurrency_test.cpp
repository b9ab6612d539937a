// One client shared by two threads downloading at the same time, as the updater's download
// thread and the GUI thread's document reads do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "fake_http_server_control.h"
#include "http/http.h"

namespace zelnor::platform::http {
namespace {

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST(HttpConcurrencyTest, TwoThreadsDownloadAtOnce) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // the local fake, never a proxy
  zelnor::testing::FakeHttpServer server;
  ASSERT_EQ(server.Start(), 0);
  const std::string a = Pattern(400 * 1024, 1), b = Pattern(300 * 1024 + 3, 2);
  ASSERT_EQ(server.AddRoute({.path = "/a", .body = a}), 0);
  ASSERT_EQ(server.AddRoute({.path = "/b", .body = b, .chunked = true}), 0);
  Options o;
  o.caFile = server.CaFile();
  o.userAgent = "ZelnorTest/1.0";
  auto client = Create(o);
  ASSERT_NE(client, nullptr);

  std::string gotA, gotB;
  int rcA = 1, rcB = 1, rcC = 1;
  Response c;
  std::thread ta([&] {
    DownloadCallbacks cb;
    cb.write = [&](const char* d, size_t n) {
      gotA.append(d, n);
      return true;
    };
    DownloadResult r;
    rcA = client->Download(server.Url("/a"), cb, &r);
  });
  std::thread tb([&] {
    DownloadCallbacks cb;
    cb.write = [&](const char* d, size_t n) {
      gotB.append(d, n);
      return true;
    };
    DownloadResult r;
    rcB = client->Download(server.TlsUrl("/b"), cb, &r);
  });
  // And a document read on this thread meanwhile.
  rcC = client->Get(server.Url("/a"), &c);
  ta.join();
  tb.join();
  EXPECT_EQ(rcA, 0);
  EXPECT_EQ(rcB, 0);
  EXPECT_EQ(rcC, 0) << c.error;
  EXPECT_TRUE(gotA == a);
  EXPECT_TRUE(gotB == b);
  EXPECT_TRUE(c.body == a);
}

}  // namespace
}  // namespace zelnor::platform::http
