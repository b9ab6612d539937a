// QVSvcCopyScreenBuff against the real nxvdrsvc showing a known secure-desktop picture.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "core_log.h"
#include "dbgout/dbgout.h"
#include "secure_screen_peer.h"
#include "zelnorcore_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ServicePeer = nxvdrsvc_peer::SecureScreenPeer;

// The picture: 200 x 120 pixels whose top-left is at (-40, -30) of the virtual desktop, each
// pixel telling its own position.
constexpr int32_t kPicX = -40, kPicY = -30, kPicW = 200, kPicH = 120;

uint32_t PicturePixel(int32_t vx, int32_t vy) {
  const int32_t px = vx - kPicX, py = vy - kPicY;
  if (px < 0 || py < 0 || px >= kPicW || py >= kPicH) return 0;  // black off the picture
  // B, G, R from the position; the fourth byte is not carried by a PPM.
  const uint32_t b = static_cast<uint32_t>(px) & 0xFF, g = static_cast<uint32_t>(py) & 0xFF;
  const uint32_t r = static_cast<uint32_t>(px * 3 + py * 5) & 0xFF;
  return b | g << 8 | r << 16;
}

// Empty when dst holds the picture's rectangle; otherwise the first difference.
std::string Mismatch(const std::vector<uint8_t>& dst, int32_t x, int32_t y, int32_t w, int32_t h) {
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      const size_t at = (static_cast<size_t>(r) * w + c) * 4;
      const uint32_t got = dst[at] | dst[at + 1] << 8 | dst[at + 2] << 16;
      const uint32_t want = PicturePixel(x + c, y + r);
      if (got != want) {
        char buf[128];
        std::snprintf(buf, sizeof(buf), "pixel %d,%d: got %06x, want %06x", c, r, got, want);
        return buf;
      }
    }
  }
  return "";
}

class SvcScreen : public ::testing::Test {
 protected:
  void SetUp() override { DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_VERB); }
  void TearDown() override { DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_TRACE); }

  void StartWithPicture() {
    ASSERT_TRUE(svc_.Start());
    ASSERT_TRUE(svc_.ShowPicture(kPicX, kPicY, kPicW, kPicH, PicturePixel));
  }

  ServicePeer svc_;
};

struct Rect {
  const char* name;
  int32_t x, y, w, h;
};

TEST_F(SvcScreen, DeliversTheExactPixelsOfTheRectangle) {
  StartWithPicture();
  const Rect cases[] = {
      {"primary's corner", 0, 0, 64, 48},
      {"inside, odd size", 17, 5, 33, 7},
      {"left of the primary", -40, -30, 40, 30},
      {"one pixel", 159, 89, 1, 1},
      {"over the picture's edges", -60, 70, 300, 40},
  };
  for (const Rect& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> dst(static_cast<size_t>(c.w) * c.h * 4, 0xEE);
    ASSERT_TRUE(QVSvcCopyScreenBuff(dst.data(), c.x, c.y, c.w, c.h));
    EXPECT_EQ(Mismatch(dst, c.x, c.y, c.w, c.h), "");
  }
}

TEST_F(SvcScreen, ServiceNotRunningFailsWithoutWaiting) {
  core_log::Mark log;
  std::vector<uint8_t> dst(64 * 64 * 4);
  EXPECT_FALSE(QVSvcCopyScreenBuff(dst.data(), 0, 0, 64, 64));
  EXPECT_TRUE(log.Has("OpenFileMapping error, lastError: 0x00000002")) << log.Since();
  EXPECT_FALSE(log.Has("wfso")) << "no exchange without the objects";

  // A service that went away leaves nothing behind that passes for it.
  StartWithPicture();
  ASSERT_TRUE(QVSvcCopyScreenBuff(dst.data(), 0, 0, 64, 64));
  svc_.Stop();
  core_log::Mark after;
  EXPECT_FALSE(QVSvcCopyScreenBuff(dst.data(), 0, 0, 64, 64));
  EXPECT_TRUE(after.Has("OpenFileMapping error, lastError: 0x00000002")) << after.Since();
}

TEST_F(SvcScreen, ServiceNotAnsweringFailsAfterTheWaitThenRecovers) {
  StartWithPicture();
  ASSERT_EQ(svc_.Ask("SECURE-ANSWER 0"), "OK 0\n");
  core_log::Mark log;
  std::vector<uint8_t> dst(32 * 16 * 4);
  const auto start = Clock::now();
  EXPECT_FALSE(QVSvcCopyScreenBuff(dst.data(), 0, 0, 32, 16));
  EXPECT_GE(Clock::now() - start, 2000ms);
  EXPECT_TRUE(log.Has("error: wfso, ret: 258")) << log.Since();

  ASSERT_EQ(svc_.Ask("SECURE-ANSWER 1"), "OK 0\n");
  ASSERT_TRUE(QVSvcCopyScreenBuff(dst.data(), 10, 10, 32, 16));
  EXPECT_EQ(Mismatch(dst, 10, 10, 32, 16), "");
}

// The service answers a request the core already gave up on; the next request must wait for
// its own answer, not take that one.
TEST_F(SvcScreen, LateAnswerIsNotTakenForTheNextRequest) {
  StartWithPicture();
  ASSERT_EQ(svc_.Ask("SECURE-DELAY 2300"), "OK 0\n");
  std::vector<uint8_t> dst(50 * 40 * 4);
  EXPECT_FALSE(QVSvcCopyScreenBuff(dst.data(), 100, 60, 50, 40));
  const auto deadline = Clock::now() + 30s;
  while (svc_.Status().answered < 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(svc_.Status().answered, 1u);
  ASSERT_EQ(svc_.Ask("SECURE-DELAY 0"), "OK 0\n");

  ASSERT_TRUE(QVSvcCopyScreenBuff(dst.data(), -40, -30, 50, 40));
  EXPECT_EQ(Mismatch(dst, -40, -30, 50, 40), "");
}

struct Refused {
  const char* name;
  int32_t w, h;
};

// Refused before any exchange: the service sees no request and the destination is untouched.
TEST_F(SvcScreen, RectanglesTheBufferCannotHoldAreRefused) {
  StartWithPicture();
  const Refused cases[] = {
      {"one pixel over", 6553601, 1},
      {"three large displays", 7680, 1440},
      {"square over", 2561, 2560},
      {"product wraps 32 bits", 65536, 65537},
      {"both negative", -100, -100},
      {"zero width", 0, 10},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> dst(64, 0xEE);
    EXPECT_FALSE(QVSvcCopyScreenBuff(dst.data(), 0, 0, c.w, c.h));
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), 64);
  }
  EXPECT_EQ(svc_.Status().requests, 0u);

  // Exactly the buffer's size still goes through. The service's copy of 25 MiB can outlast
  // the two-second wait on a loaded machine under the thread sanitizer: a few tries.
  std::vector<uint8_t> full(2560u * 2560u * 4u);
  bool copied = false;
  for (int attempt = 0; attempt < 5 && !copied; ++attempt)
    copied = QVSvcCopyScreenBuff(full.data(), -40, -30, 2560, 2560);
  ASSERT_TRUE(copied);
  EXPECT_EQ(Mismatch(full, -40, -30, 2560, 2560), "");
}

// Display threads asking at the same moment each get their own rectangle.
TEST_F(SvcScreen, ConcurrentRequestsGetTheirOwnRectangles) {
  StartWithPicture();
  const Rect rects[] = {{"a", 0, 0, 160, 90}, {"b", -40, -30, 37, 21}, {"c", 50, 10, 97, 61}, {"d", -10, 40, 150, 50}};
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (const Rect& r : rects) {
    threads.emplace_back([&, r] {
      std::vector<uint8_t> dst(static_cast<size_t>(r.w) * r.h * 4);
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 25; ++i) {
        std::fill(dst.begin(), dst.end(), 0xEE);
        if (!QVSvcCopyScreenBuff(dst.data(), r.x, r.y, r.w, r.h) || !Mismatch(dst, r.x, r.y, r.w, r.h).empty()) {
          ++failures;
        }
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// Open descriptors and mappings of shared memory of this process.
struct Held {
  size_t fds = 0, maps = 0;
  bool operator==(const Held&) const = default;
};
Held HeldNow() {
  Held h;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++h.fds;
    closedir(d);
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/dev/shm/") != std::string::npos) ++h.maps;
  }
  return h;
}

TEST_F(SvcScreen, NothingStaysOpenBetweenCalls) {
  StartWithPicture();
  std::vector<uint8_t> dst(64 * 64 * 4);
  ASSERT_TRUE(QVSvcCopyScreenBuff(dst.data(), 0, 0, 64, 64));  // first use sets up what lasts
  const Held before = HeldNow();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(QVSvcCopyScreenBuff(dst.data(), i, i, 64, 64));
  EXPECT_EQ(HeldNow(), before) << "after answered requests";
  EXPECT_FALSE(QVSvcCopyScreenBuff(dst.data(), 0, 0, 4000, 4000));
  EXPECT_EQ(HeldNow(), before) << "after a refused request";
  ASSERT_EQ(svc_.Ask("SECURE-ANSWER 0"), "OK 0\n");
  EXPECT_FALSE(QVSvcCopyScreenBuff(dst.data(), 0, 0, 64, 64));
  EXPECT_EQ(HeldNow(), before) << "after a timed-out request";
  svc_.Stop();
  EXPECT_FALSE(QVSvcCopyScreenBuff(dst.data(), 0, 0, 64, 64));
  EXPECT_EQ(HeldNow(), before) << "after the service went away";
}

}  // namespace
