// The XFIXES source against Xorg with the dummy driver, with windows whose named ARGB cursors
// the pointer crosses by XTest.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "cursor/cursor.h"
#include "x_cursor_scene.h"
#include "xorg_dummy.h"

namespace zelnor::platform::cursor {
namespace {

using zelnor::testing::CursorSpec;
using zelnor::testing::CursorWindow;
using zelnor::testing::Place;
using zelnor::testing::XCursorScene;
using zelnor::testing::XorgDummy;
namespace fx = zelnor::testing;

// Reads until cond holds for a read (10 s deadline); the last read stays in *s.
bool ReadUntil(CursorSource* src, CursorState* s, const std::function<bool(const CursorState&)>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (src->Read(s) == 0 && cond(*s)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class CursorXfixes : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (HasFatalFailure()) return;
    src_ = CreateXfixesCursorSource(nullptr);
    ASSERT_NE(src_, nullptr);
  }
  void TearDown() override { scene_.Stop(); }
  std::unique_ptr<CursorSource> src_;
  XCursorScene scene_;
};

struct KindCase {
  const char* kind;
  CursorHandle handle;  // kCustomCursorHandleBase: any handle outside the table
  uint32_t flags;
  int xhot, yhot, width, height;
};

// Each window's cursor as the pointer enters it: handle, flags, hot spot and image size, and
// the position of every move.
TEST_F(CursorXfixes, HandleHotSpotAndPositionFollowThePointer) {
  const KindCase cases[] = {
      {"arrow", kStandardCursorHandles[0], kCursorShowing, 0, 0, 12, 19},
      {"watch", kStandardCursorHandles[2], kCursorShowing, 8, 8, 16, 16},
      {"ibeam", kStandardCursorHandles[1], kCursorShowing, 4, 9, 9, 18},
      {"transparent", kNullCursorHandle, 0, 0, 0, 16, 16},
      {"unknown", kCustomCursorHandleBase, kCursorShowing, 5, 5, 10, 10},
      // 64 x 64 with hot spot 40, 20 comes halved.
      {"large", kStandardCursorHandles[11], kCursorShowing, 20, 10, 32, 32},
  };
  std::vector<CursorWindow> windows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    windows.push_back({fx::CursorByKind(cases[i].kind), 100 + int(i) * 200, 100, 150, 150});
  }
  ASSERT_EQ(scene_.Start(windows), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const KindCase& c = cases[i];
    SCOPED_TRACE(c.kind);
    for (int step = 0; step < 3; ++step) {
      const int x = 110 + int(i) * 200 + step * 17, y = 120 + step * 31;
      ASSERT_EQ(scene_.MovePointer(x, y), 0);
      CursorState s;
      ASSERT_TRUE(
          ReadUntil(src_.get(), &s, [&](const CursorState& r) { return r.rootX == x && r.rootY == y; }));
      EXPECT_EQ(s.x, x);  // the primary is at the root's 0, 0
      EXPECT_EQ(s.y, y);
      EXPECT_EQ(s.primaryRootX, 0);
      EXPECT_EQ(s.primaryRootY, 0);
      // The shape change may be reported a little after the move; the next reads see it.
      ASSERT_TRUE(ReadUntil(src_.get(), &s,
                            [&](const CursorState& r) {
                              if (c.handle == kCustomCursorHandleBase)
                                return r.handle >= kCustomCursorHandleBase;
                              return r.handle == c.handle;
                            }))
          << std::hex << s.handle;
      EXPECT_EQ(s.flags, c.flags);
      EXPECT_EQ(StandardCursorIndex(s.handle) >= 0,
                c.handle != kNullCursorHandle && c.handle != kCustomCursorHandleBase);
      int xhot = -1, yhot = -1;
      ASSERT_EQ(src_->Hotspot(&xhot, &yhot), 0);
      EXPECT_EQ(xhot, c.xhot);
      EXPECT_EQ(yhot, c.yhot);
      CursorImage img;
      ASSERT_EQ(src_->Image(&img), 0);
      EXPECT_EQ(img.width, c.width);
      EXPECT_EQ(img.height, c.height);
      EXPECT_EQ(img.xhot, c.xhot);
      EXPECT_EQ(img.yhot, c.yhot);
      EXPECT_EQ(img.pixels.size(), size_t(c.width) * size_t(c.height));
    }
  }
}

// The pixels come as the server keeps them: premultiplied ARGB, rows top down, also the
// half-transparent ones; a large image is the mean of each 2 x 2 block.
TEST_F(CursorXfixes, ImagePixelsOfKnownCursors) {
  ASSERT_EQ(scene_.Start({{fx::WatchCursor(), 100, 100, 100, 100}, {fx::LargeCursor(), 300, 100, 100, 100}}),
            0);
  ASSERT_EQ(scene_.MovePointer(150, 150), 0);
  CursorState s;
  ASSERT_TRUE(
      ReadUntil(src_.get(), &s, [](const CursorState& r) { return r.handle == kStandardCursorHandles[2]; }));
  CursorImage img;
  ASSERT_EQ(src_->Image(&img), 0);
  ASSERT_EQ(img.pixels.size(), 256u);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      ASSERT_EQ(img.pixels[size_t(y) * 16 + size_t(x)], fx::WatchPixel(x, y)) << x << "," << y;
    }
  }
  ASSERT_EQ(scene_.MovePointer(350, 150), 0);
  ASSERT_TRUE(
      ReadUntil(src_.get(), &s, [](const CursorState& r) { return r.handle == kStandardCursorHandles[11]; }));
  ASSERT_EQ(src_->Image(&img), 0);
  const CursorSpec large = fx::LargeCursor();
  ASSERT_EQ(img.pixels.size(), 32u * 32u);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(img.pixels[size_t(y) * 32 + size_t(x)], large.argb[size_t(y * 2) * 64 + size_t(x * 2)])
          << x << "," << y;
    }
  }
}

// A window's cursor changing under a pointer that stays put is seen on the next reads.
TEST_F(CursorXfixes, StationaryCursorChangeIsSeen) {
  ASSERT_EQ(scene_.Start({{fx::ArrowCursor(), 100, 100, 100, 100}}), 0);
  ASSERT_EQ(scene_.MovePointer(150, 150), 0);
  CursorState s;
  ASSERT_TRUE(
      ReadUntil(src_.get(), &s, [](const CursorState& r) { return r.handle == kStandardCursorHandles[0]; }));
  const struct {
    const char* kind;
    CursorHandle handle;
  } steps[] = {{"watch", kStandardCursorHandles[2]},
               {"transparent", kNullCursorHandle},
               {"ibeam", kStandardCursorHandles[1]},
               {"arrow", kStandardCursorHandles[0]}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.kind);
    ASSERT_EQ(scene_.SetWindowCursor(0, fx::CursorByKind(st.kind)), 0);
    ASSERT_TRUE(ReadUntil(src_.get(), &s, [&](const CursorState& r) { return r.handle == st.handle; }));
    EXPECT_EQ(s.rootX, 150);
    EXPECT_EQ(s.rootY, 150);
  }
}

// Desktop positions are relative to the primary, which need not be at the root's 0, 0, and
// follow layout changes.
TEST_F(CursorXfixes, PositionsAreRelativeToThePrimary) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 1024, 768, Place::LeftOf), 0);
  ASSERT_EQ(scene_.Start({{fx::ArrowCursor(), 0, 0, 3000, 1500}}), 0);
  ASSERT_EQ(scene_.MovePointer(1100, 50), 0);
  CursorState s;
  ASSERT_TRUE(ReadUntil(src_.get(), &s, [](const CursorState& r) { return r.primaryRootX == 1024; }))
      << s.primaryRootX;
  EXPECT_EQ(s.primaryRootY, 0);
  EXPECT_EQ(s.rootX, 1100);
  EXPECT_EQ(s.x, 76);
  EXPECT_EQ(s.y, 50);
  ASSERT_EQ(scene_.MovePointer(500, 50), 0);
  ASSERT_TRUE(ReadUntil(src_.get(), &s, [](const CursorState& r) { return r.rootX == 500; }));
  EXPECT_EQ(s.x, -524);
  // DUMMY1 becomes the primary.
  ASSERT_EQ(XorgDummy::SetPrimary("DUMMY1"), 0);
  ASSERT_TRUE(ReadUntil(src_.get(), &s, [](const CursorState& r) { return r.primaryRootX == 0; }));
  EXPECT_EQ(s.x, 500);
}

// A TCP stand-in for the server's socket that can cut every connection: an X server gone.
class CuttableProxy {
 public:
  ~CuttableProxy() { Stop(); }
  // Listens on 127.0.0.1:6000+n for a free n; the X display name to use.
  std::string Start(const std::string& target) {
    target_ = target;
    for (int n = 200; n < 400; ++n) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(6000 + n));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0) {
        port_ = 6000 + n;
        return Listen(fd, n);
      }
      close(fd);
    }
    return "";
  }
  // Listens again on the same port.
  std::string Restart() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
      close(fd);
      return "";
    }
    return Listen(fd, port_ - 6000);
  }
  // Closes the listener and every connection.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string Listen(int fd, int n) {
    Stop();
    stop_ = false;
    thread_ = std::thread([this, fd] { Run(fd); });
    return "127.0.0.1:" + std::to_string(n);
  }
  int ConnectTarget() {
    // ":N" → the server's socket in /tmp/.X11-unix.
    const std::string path = "/tmp/.X11-unix/X" + target_.substr(target_.find(':') + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    // Abstract namespace.
    a.sun_path[0] = '\0';
    std::strncpy(a.sun_path + 1, path.c_str(), sizeof a.sun_path - 2);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a),
                socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())) == 0) {
      return fd;
    }
    close(fd);
    return -1;
  }
  void Run(int listenFd) {
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
      for (auto& p : pairs) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        int t = c >= 0 ? ConnectTarget() : -1;
        if (c >= 0 && t >= 0) {
          pairs.push_back({c, t});
        } else {
          if (c >= 0) close(c);
          if (t >= 0) close(t);
        }
        continue;
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& pf = fds[1 + i * 2 + size_t(side)];
          if (!(pf.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[65536];
          ssize_t n = read(pf.fd, buf, sizeof buf);
          int to = side == 0 ? pairs[i].second : pairs[i].first;
          for (ssize_t off = 0; n > 0 && off < n;) {
            ssize_t w = write(to, buf + off, size_t(n - off));
            if (w <= 0) break;
            off += w;
          }
        }
      }
    }
    for (auto& p : pairs) {
      close(p.first);
      close(p.second);
    }
    close(listenFd);
  }
  std::string target_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An X server that goes away makes reads fail (without ending the process); a server that
// is back is read again. A server that cannot be reached gives no source.
TEST_F(CursorXfixes, UnreachableServerFailsTheRead) {
  EXPECT_EQ(CreateXfixesCursorSource(":5999"), nullptr);
  CuttableProxy proxy;
  const std::string name = proxy.Start(XorgDummy::DisplayName());
  ASSERT_FALSE(name.empty());
  auto src = CreateXfixesCursorSource(name.c_str());
  ASSERT_NE(src, nullptr);
  CursorState s;
  ASSERT_EQ(src->Read(&s), 0);
  proxy.Stop();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(src->Read(&s), kCursorError) << i;
  ASSERT_EQ(proxy.Restart(), name);
  ASSERT_EQ(scene_.Start({{fx::WatchCursor(), 100, 100, 100, 100}}), 0);
  ASSERT_EQ(scene_.MovePointer(120, 130), 0);
  ASSERT_TRUE(
      ReadUntil(src.get(), &s, [](const CursorState& r) { return r.handle == kStandardCursorHandles[2]; }));
  EXPECT_EQ(s.rootX, 120);
  EXPECT_EQ(s.rootY, 130);
}

}  // namespace
}  // namespace zelnor::platform::cursor
