// The fake HTTP server on the wire, seen by a raw socket: framing, stall, the request log,
// and that it never outlives the process that started it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fake_http_server_control.h"

namespace {

using zelnor::testing::FakeHttpServer;

// Returns a connected descriptor that the caller must close, or -1; a socket whose connect failed
// is closed here.
int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Reads until the peer closes, `want` bytes have come, or 20 s pass.
std::string ReadFor(int fd, size_t want) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The 200 ms poll lets the loop look at the deadline even when the peer is silent. One read
  // takes whatever is there, so the result can be longer than `want`; callers use a `want` of 1 to
  // mean "the next piece".
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// With the default `want` this reads until the server closes, so the request should carry
// "Connection: close"; on a connection kept open it would wait the full 20 s. A failed connect
// gives an empty string.
std::string Exchange(uint16_t port, const std::string& request, size_t want = SIZE_MAX) {
  const int fd = ConnectTo(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = ReadFor(fd, want);
  ::close(fd);
  return got;
}

// Undoes chunked framing by length, never by searching the data, since the body may itself contain
// line ends. For "3\r\nabc\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and
// the next size is at 1 + 2 + 3 + 2 = 8, where 0 ends the body. The closing chunk is not counted,
// and input that stops before it gives "<bad>".
std::string Dechunk(const std::string& wire, int* chunks) {
  std::string body;
  size_t pos = 0;
  *chunks = 0;
  for (;;) {
    const size_t eol = wire.find("\r\n", pos);
    if (eol == std::string::npos) return "<bad>";
    const size_t n = std::stoul(wire.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) return body;
    body.append(wire, eol + 2, n);
    pos = eol + 2 + n + 2;
    ++*chunks;
  }
}

class FakeHttpServerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so tests may rely on a started
  // server. Each test gets a new one, with no routes or log left from another.
  void SetUp() override { ASSERT_EQ(server_.Start(), 0); }
  FakeHttpServer server_;
};

TEST_F(FakeHttpServerTest, ChunkedBodyIsFramedInChunksOfSeveralSizes) {
  std::string body(50000, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values, zero and line ends included, before
  // it repeats.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
  ASSERT_EQ(server_.AddRoute({.path = "/c", .headers = {"X-Test: yes"}, .body = body,
                              .chunked = true}),
            0);
  // The route is "/c" and the request adds "?q=1", which also checks that the query plays no part
  // in the match.
  const std::string got =
      Exchange(server_.Port(), "GET /c?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << got;
  const std::string head = got.substr(0, headEnd);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Test: yes"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  int chunks = 0;
  EXPECT_EQ(Dechunk(got.substr(headEnd + 4), &chunks), body);
  EXPECT_GT(chunks, 3);
}

TEST_F(FakeHttpServerTest, StallSendsHeadAndFirstBytesThenHoldsTheConnection) {
  ASSERT_EQ(server_.AddRoute({.path = "/s", .body = std::string(1000, 'b'), .stallAfter = 10}),
            0);
  const int fd = ConnectTo(server_.Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /s HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  // The head and the ten body bytes may come in separate reads, so this collects until four bytes
  // of blank line plus ten of body are there. An empty read means close or timeout and ends the
  // loop.
  while (got.find("\r\n\r\n") == std::string::npos ||
         got.size() < got.find("\r\n\r\n") + 4 + 10) {
    const std::string more = ReadFor(fd, 1);
    if (more.empty()) break;
    got += more;
  }
  ASSERT_NE(got.find("Content-Length: 1000\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), std::string(10, 'b'));
  // Nothing more comes, and the connection stays open (no end of stream).
  pollfd p{fd, POLLIN, 0};
  // poll returns 0 only when the time runs out; more data or a close by the server would make the
  // descriptor readable and return 1.
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::close(fd);
}

// A paced body (a slow server, for progress bars) comes after the head in slices, whole.
TEST_F(FakeHttpServerTest, PacedBodyComesAfterTheHeadInSlices) {
  std::string body(5000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + 1);
  // 10000 bytes a second is 1000 every tenth of a second, so 5000 bytes take five slices.
  ASSERT_EQ(server_.AddRoute({.path = "/p", .body = body, .bytesPerSecond = 10000}), 0);
  const int fd = ConnectTo(server_.Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got = ReadFor(fd, 1);
  ASSERT_NE(got.find("Content-Length: 5000\r\n"), std::string::npos) << got;
  // Five slices a tenth of a second apart: the first read cannot hold them all.
  EXPECT_LT(got.size() - (got.find("\r\n\r\n") + 4), body.size());
  // The server closes after the body because of "Connection: close", which ends this read well
  // before its deadline.
  got += ReadFor(fd, SIZE_MAX);
  ::close(fd);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), body);
  // Setting a pace does not create a route: an unknown path is answered with an error.
  EXPECT_EQ(server_.Command("pace /nothing 10"), "error no route");
}

TEST_F(FakeHttpServerTest, LogsEveryRequestAndAnswersUnknownPathsWith404) {
  const std::string got = Exchange(
      server_.Port(),
      "POST /nowhere?a=b HTTP/1.1\r\nHost: x\r\nUser-Agent: Agent 7\r\n"
      "Content-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(got.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << got;
  const auto log = server_.Requests();
  ASSERT_TRUE(log.has_value());
  // The request got a 404 and is still logged, with its query kept in the target.
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].method, "POST");
  EXPECT_EQ((*log)[0].target, "/nowhere?a=b");
  EXPECT_EQ((*log)[0].userAgent, "Agent 7");
  EXPECT_EQ((*log)[0].contentType, "text/plain");
  EXPECT_EQ((*log)[0].body, "hello");
}

TEST_F(FakeHttpServerTest, KeepsTheConnectionForTheNextRequest) {
  ASSERT_EQ(server_.AddRoute({.path = "/k", .body = "one"}), 0);
  const std::string req = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";
  const int fd = ConnectTo(server_.Port());
  // Both requests go out in one send, so the second is already waiting while the first is
  // answered. Neither asks for a close, and the server must go on to the second by itself.
  ASSERT_GE(fd, 0);
  ::send(fd, (req + req).data(), req.size() * 2, MSG_NOSIGNAL);
  std::string got;
  // Looks for a second "one" after the end of the first. While there is no first, npos + 3 wraps
  // round to 2; the size check keeps that start within the text, and the search still finds
  // nothing.
  while (got.size() < 2 || got.find("one", got.find("one") + 3) == std::string::npos) {
    const std::string more = ReadFor(fd, 1);
    if (more.empty()) break;
    got += more;
  }
  ::close(fd);
  ASSERT_NE(got.find("one"), std::string::npos);
  EXPECT_NE(got.find("one", got.find("one") + 3), std::string::npos) << got;
}

// A test process that dies without stopping its fake takes the fake with it.
TEST(FakeHttpServerLifetime, EndsWhenItsStarterIsGone) {
  // The pipe carries the fake's pid from the child to this process, which did not start the fake
  // and cannot learn the pid otherwise.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    // Leaked on purpose: this process ends without any clean-up.
    auto* server = new FakeHttpServer();
    pid_t pid = server->Start() == 0 ? server->Pid() : -1;
    // _exit runs no destructors or exit handlers, so nothing calls Stop() on the way out.
    if (::write(pipefd[1], &pid, sizeof pid) != sizeof pid) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  pid_t fake = -1;
  // Our copy of the write end is closed by now, so a child that dies early gives end of file here
  // instead of blocking the test.
  ASSERT_EQ(::read(pipefd[0], &fake, sizeof fake), static_cast<ssize_t>(sizeof fake));
  ::close(pipefd[0]);
  int status = 0;
  // Reaping the child first makes sure the starter is really gone before the wait for the fake
  // begins.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_GT(fake, 0);
  // The fake was our grandchild; once it exits, whoever adopted it reaps it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(fake) + "/stat");
    std::string pidText, comm, state;
    // An unreadable stat file means the process no longer exists. Z is a process that has exited
    // but is not yet reaped, which counts as gone, since reaping is up to its new parent.
    gone = !(stat >> pidText >> comm >> state) || state == "Z" || state == "X";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(fake, SIGKILL);
}

}  // namespace
