#include <gtest/gtest.h>

#include <thread>

#include "msgloop/lockkeys.h"
#include "msgloop/msgloop.h"
#include "msgloop_test_util.h"
#include "xorg_dummy.h"

// Last: Xlib's macros (None, Below, ...) would clash with the names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace zelnor::platform::msgloop {
namespace {

using namespace std::chrono_literals;
using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

class MsgLoopX11 : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (HasFatalFailure()) return;
    int major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
    dpy_ = XkbOpenDisplay(const_cast<char*>(XorgDummy::DisplayName().c_str()), nullptr, nullptr, &major, &minor, &reason);
    ASSERT_NE(dpy_, nullptr) << reason;
    SetLocks(0);
  }
  void TearDown() override {
    if (dpy_) {
      SetLocks(0);
      XCloseDisplay(dpy_);
    }
  }
  unsigned ModOf(uint32_t bit) {
    if (bit == kLockCaps) return LockMask;
    return XkbKeysymToModifiers(dpy_, bit == kLockNum ? XK_Num_Lock : XK_Scroll_Lock);
  }
  // Locks exactly the modifiers of these indicators.
  void SetLocks(uint32_t bits) {
    unsigned all = LockMask | ModOf(kLockNum), on = 0;
    for (uint32_t b : {kLockCaps, kLockNum}) {
      if (bits & b) on |= ModOf(b);
    }
    ASSERT_TRUE(XkbLockModifiers(dpy_, XkbUseCoreKbd, all, on));
    XSync(dpy_, False);
  }
  ::Display* dpy_ = nullptr;
};

TEST_F(MsgLoopX11, WatchesTheServer) {
  Recorder rec;
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  EXPECT_TRUE(loop->WatchesX());
  EXPECT_TRUE(loop->WatchesUsb());
}

TEST_F(MsgLoopX11, AddingAnOutputIsOneDisplayChangeCarryingTheNewSize) {
  // The mode is made first, so that the change is one xrandr run: making it takes two more
  // runs, and on a loaded machine the pause between runs can outlast any burst.
  ASSERT_EQ(XorgDummy::PrepareMode("DUMMY1", 800, 600), 0);
  Recorder rec;
  Options opt;
  opt.burstMs = 3000;  // the requests of one xrandr run make one burst, even on a loaded machine
  auto loop = CreateMessageLoop(opt);
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  ASSERT_TRUE(rec.WaitCount(WM_DISPLAYCHANGE, 1));
  std::this_thread::sleep_for(3500ms);  // a second message would come by now
  auto got = rec.Of(WM_DISPLAYCHANGE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wParam, 24u);
  EXPECT_EQ(got[0].lParam & 0xFFFF, 2048 + 800);
  EXPECT_EQ(got[0].lParam >> 16, 1536);
}

TEST_F(MsgLoopX11, EachSeparateChangeIsItsOwnMessage) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  Recorder rec;
  auto loop = CreateMessageLoop();  // default burst: one xrandr run is one burst
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  ASSERT_EQ(XorgDummy::Off("DUMMY1"), 0);
  ASSERT_TRUE(rec.WaitCount(WM_DISPLAYCHANGE, 1));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(rec.Of(WM_DISPLAYCHANGE).size(), 1u);
  EXPECT_EQ(rec.Of(WM_DISPLAYCHANGE)[0].lParam & 0xFFFF, 2048);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::LeftOf), 0);
  ASSERT_TRUE(rec.WaitCount(WM_DISPLAYCHANGE, 2));
}

struct LockCase {
  const char* name;
  uint32_t bit;
  friend std::ostream& operator<<(std::ostream& os, const LockCase& c) { return os << c.name; }
};

class MsgLoopLocks : public MsgLoopX11, public ::testing::WithParamInterface<LockCase> {};

TEST_P(MsgLoopLocks, LockingGivesOneMessageAndTheStateFollows) {
  const uint32_t bit = GetParam().bit;
  ASSERT_NE(ModOf(bit), 0u) << "no modifier for this lock in the server's keymap";
  Recorder rec;
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  uint32_t bits = 99;
  ASSERT_EQ(GetLockKeys(&bits), 0);
  EXPECT_EQ(bits, 0u);

  SetLocks(bit);
  ASSERT_TRUE(rec.WaitCount(WM_INPUT, 1));
  EXPECT_EQ(rec.Of(WM_INPUT)[0], (Got{WM_INPUT, bit, static_cast<intptr_t>(bit)}));
  ASSERT_EQ(GetLockKeys(&bits), 0);
  EXPECT_EQ(bits, bit);

  SetLocks(bit);  // no change: no message
  SetLocks(0);
  ASSERT_TRUE(rec.WaitCount(WM_INPUT, 2));
  EXPECT_EQ(rec.Of(WM_INPUT)[1], (Got{WM_INPUT, bit, 0}));
  ASSERT_EQ(GetLockKeys(&bits), 0);
  EXPECT_EQ(bits, 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.Of(WM_INPUT).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Indicators, MsgLoopLocks,
                         ::testing::Values(LockCase{"CapsLock", kLockCaps}, LockCase{"NumLock", kLockNum}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MsgLoopX11, TwoLocksAtOnceAreOneMessageWithBoth) {
  Recorder rec;
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  SetLocks(kLockCaps | kLockNum);
  ASSERT_TRUE(rec.WaitCount(WM_INPUT, 1));
  std::this_thread::sleep_for(200ms);
  auto got = rec.Of(WM_INPUT);
  // The server may report the two indicators together or one after the other; the last
  // message carries both, and every change is reported once.
  ASSERT_GE(got.size(), 1u);
  ASSERT_LE(got.size(), 2u);
  EXPECT_EQ(got.back().lParam, static_cast<intptr_t>(kLockCaps | kLockNum));
  uintptr_t changed = 0;
  for (const Got& g : got) {
    EXPECT_EQ(changed & g.wParam, 0u);
    changed |= g.wParam;
  }
  EXPECT_EQ(changed, kLockCaps | kLockNum);
}

TEST_F(MsgLoopX11, CloseEndsTheLoopWithin500msWhileEventsFlow) {
  Recorder rec;
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  for (int i = 0; i < 20; ++i) SetLocks(i % 2 ? kLockCaps : 0);
  ASSERT_EQ(loop->Close(), 0);
  EXPECT_EQ(loop->Wait(500), 0);
  EXPECT_EQ(rec.All().back().msg, WM_DESTROY);
}

}  // namespace
}  // namespace zelnor::platform::msgloop
