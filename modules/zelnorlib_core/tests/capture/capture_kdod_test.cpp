// The display-only driver's frame buffer as the capture reads it, and the recognition of that
// display, without an X server. The frame buffer is the test's own 2560 x 2560 picture.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sysinfo/sysinfo.h"
#include "zelnorcore_capture.h"
#include "zelnorcore_display.h"
#include "zelnorcore_global.h"

namespace {

constexpr int kSide = 2560;

// Every pixel of the driver's buffer is its own value, so a copy from the wrong row or column
// cannot match by chance.
uint32_t DriverPixel(int row, int col) {
  return (uint32_t(row) * 2654435761u) ^ (uint32_t(col) * 40503u) ^ 0x5A5A5A5Au;
}

struct DriverBuffer {
  // Exactly the driver's size: any read past it is caught by the address sanitizer.
  std::vector<uint32_t> pixels = std::vector<uint32_t>(size_t(kSide) * kSide);
  DriverBuffer() {
    for (int r = 0; r < kSide; ++r)
      for (int c = 0; c < kSide; ++c) pixels[size_t(r) * kSide + c] = DriverPixel(r, c);
  }
};

DriverBuffer* driverBuffer = nullptr;
bool mapFails = false;
intptr_t mappedWith = 0;

}  // namespace

// The display control library's mapping of the driver's frame buffer.
extern "C" uintptr_t NXVDRDispMapScreenBuff_KDOD(intptr_t handle) {
  mappedWith = handle;
  if (mapFails || driverBuffer == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(driverBuffer->pixels.data());
}

namespace {

void UseVersion(const char* version) {
  zelnor::platform::WinVersionProfile profile;
  ASSERT_TRUE(zelnor::platform::ProfileForVersion(version, &profile));
  zelnor::platform::SetSimProfile(profile);
}

DispInfoPtr NamedRecord(const std::u16string& name, uint16_t w, uint16_t h) {
  DispInfoPtr d;
  EXPECT_EQ(ZelnorCore_Display_New(&d), 0);
  std::copy(name.begin(), name.end(), d->MonitorName);
  d->MonitorNameLength = uint16_t(name.size());
  d->MonitorIndex = 1;
  d->Width = w;
  d->Height = h;
  return d;
}

class Kdod : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { driverBuffer = new DriverBuffer; }
  static void TearDownTestSuite() {
    delete driverBuffer;
    driverBuffer = nullptr;
  }
  void SetUp() override {
    UseVersion("6.2");
    mapFails = false;
    Global.DeviceHandle = 7;
    Global.ScreenChangeDetect = 1;
    Global.SecureDesktopActive = 0;
  }
  void TearDown() override {
    if (record_) ZelnorCore_Display_CaptureCleanup(record_, record_->ScreenBuff);
  }
  // What the display thread does around the back-end's set-up.
  void Prepare(uint16_t w, uint16_t h) {
    record_ = NamedRecord(u"ACPI\\NXVDRKDOD\\1&2D9A2A9C&0&UID0", w, h);
    ASSERT_TRUE(ZelnorCore_Display_CaptureInit(record_, 4, record_->ScreenBuff));
    record_->ScreenBuffSize = size_t(w) * h * 4;
    record_->PrevScreenBuff.reset(new uint8_t[record_->ScreenBuffSize]());
  }
  int Capture() { return ZelnorCore_Display_Capture(record_->ScreenBuffSize, record_->ScreenBuff, record_); }
  DispInfoPtr record_;
};

// The picture against the driver's buffer, from its top-left at (row0, col0).
::testing::AssertionResult CopiedFrom(const DispInfoPtr& d, int row0, int col0) {
  const auto* got = reinterpret_cast<const uint32_t*>(d->ScreenBuff);
  for (int r = 0; r < d->Height; ++r) {
    for (int c = 0; c < d->Width; ++c) {
      if (got[size_t(r) * d->Width + c] != DriverPixel(row0 + r, col0 + c)) {
        return ::testing::AssertionFailure() << "picture pixel row " << r << " column " << c
                                             << " is not the driver's row " << row0 + r << " column " << col0 + c;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

struct SizeCase {
  const char* name;
  uint16_t w, h;
  int row0, col0;
};

class KdodSizes : public Kdod, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(KdodSizes, PictureIsTheCentreOfTheDriversBuffer) {
  const SizeCase& c = GetParam();
  Prepare(c.w, c.h);
  EXPECT_EQ(mappedWith, 7);
  ASSERT_EQ(Capture(), 0);
  EXPECT_TRUE(CopiedFrom(record_, c.row0, c.col0));
  EXPECT_EQ(record_->rgb_frame_buff, record_->ScreenBuff);
  // The driver's buffer untouched: the same picture again.
  EXPECT_EQ(Capture(), ZELNOR_CAPTURE_UNCHANGED);
  // One pixel of the picture's last row changes in the driver's buffer.
  uint32_t& last = driverBuffer->pixels[size_t(c.row0 + c.h - 1) * kSide + c.col0 + c.w - 1];
  const uint32_t kept = last;
  last = ~kept;
  EXPECT_EQ(Capture(), 0);
  last = kept;
  EXPECT_EQ(Capture(), 0);
  EXPECT_TRUE(CopiedFrom(record_, c.row0, c.col0));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KdodSizes,
    ::testing::Values(SizeCase{"FullHd", 1920, 1080, 740, 320}, SizeCase{"Whole", 2560, 2560, 0, 0},
                      SizeCase{"OddSizes", 1023, 767, 897, 769}, SizeCase{"OnePixel", 1, 1, 1280, 1280},
                      SizeCase{"TallNarrow", 2, 2560, 0, 1279}),
    [](const auto& info) { return std::string(info.param.name); });

struct TooLargeCase {
  const char* name;
  uint16_t w, h;
};

class KdodTooLarge : public Kdod, public ::testing::WithParamInterface<TooLargeCase> {};

TEST_P(KdodTooLarge, FrameIsRefusedWithoutReadingOutsideTheBuffer) {
  Prepare(GetParam().w, GetParam().h);
  std::memset(record_->ScreenBuff, 0x33, 16);
  EXPECT_EQ(Capture(), -1);
  EXPECT_EQ(Capture(), -1);
  EXPECT_EQ(record_->ScreenBuff[0], 0x33);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KdodTooLarge,
                         ::testing::Values(TooLargeCase{"Wider", 2561, 1080}, TooLargeCase{"Higher", 1920, 2561},
                                           TooLargeCase{"Both", 4096, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kdod, UnmappableFrameBufferFailsTheSetUp) {
  mapFails = true;
  record_ = NamedRecord(u"ACPI\\NXVDRKDOD", 800, 600);
  EXPECT_FALSE(ZelnorCore_Display_CaptureInit(record_, 4, record_->ScreenBuff));
  EXPECT_EQ(record_->KdodScreenBuff, nullptr);
  // Clean-up after the failed set-up releases the pool buffer it had (checked at exit).
}

TEST_F(Kdod, NullScreenBuffFails) {
  Prepare(800, 600);
  EXPECT_EQ(ZelnorCore_Display_Capture(record_->ScreenBuffSize, nullptr, record_), -1);
}

TEST_F(Kdod, ServiceCopyComesFirstDuringTheSecureDesktop) {
  Prepare(800, 600);
  record_->GdiFrameCount = 5;
  Global.SecureDesktopActive = 1;
  // No helper service runs here: the frame fails instead of reading the driver's buffer.
  EXPECT_EQ(Capture(), -1);
  EXPECT_EQ(record_->GdiFrameCount, 0);
  Global.SecureDesktopActive = 0;
  EXPECT_EQ(Capture(), 0);
  EXPECT_TRUE(CopiedFrom(record_, 1280 - 300, 1280 - 400));
}

TEST_F(Kdod, CleanUpFollowsWhatWasSetUpWhenTheVersionChanged) {
  Prepare(800, 600);
  ASSERT_EQ(Capture(), 0);
  // Asked again now, the version no longer says "display-only driver"; the pool buffer is still
  // released as a pool buffer (a leak or a wrong release shows up under the sanitizers).
  UseVersion("6.1");
  ZelnorCore_Display_CaptureCleanup(record_, record_->ScreenBuff);
  EXPECT_EQ(record_->ScreenBuff, nullptr);
  EXPECT_EQ(record_->PrevScreenBuff, nullptr);
}

struct NameCase {
  const char* name;
  std::u16string monitorName;
  bool kdod;
};

class KdodName : public ::testing::TestWithParam<NameCase> {};

TEST_P(KdodName, IsRecognisedByItsAdapterId) {
  auto d = NamedRecord(GetParam().monitorName, 800, 600);
  EXPECT_EQ(ZelnorCore_Display_Iskdod(d), GetParam().kdod);
}

INSTANTIATE_TEST_SUITE_P(
    Names, KdodName,
    ::testing::Values(NameCase{"DeviceId", u"ACPI\\NXVDRKDOD\\1&2D9A2A9C&0&UID0", true},
                      NameCase{"Exact", u"ACPI\\NXVDRKDOD", true},
                      NameCase{"AfterOtherText", u"ROOT\\ACPI\\NXVDRKDOD", true},
                      NameCase{"LowerCase", u"acpi\\nxvdrkdod", false},
                      NameCase{"WddmDriver", u"ACPI\\NXVDRWDDM", false},
                      NameCase{"Cut", u"ACPI\\NXVDRKDO", false},
                      NameCase{"RegistryKey", u"{4d36e968-e325-11ce-bfc1-08002be10318}\\0000", false},
                      NameCase{"Empty", u"", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KdodNameNull, NullRecordIsNotTheDriver) { EXPECT_FALSE(ZelnorCore_Display_Iskdod(nullptr)); }

TEST(KdodVersion, BeforeWindows8TheDriversBufferIsNotUsed) {
  UseVersion("6.1");
  mappedWith = 0;
  Global.DeviceHandle = 7;
  auto d = NamedRecord(u"ACPI\\NXVDRKDOD", 800, 600);
  // The screen copy is set up instead; whether it finds an X server or not, the driver's
  // buffer is never asked for.
  ZelnorCore_Display_CaptureInit(d, 4, d->ScreenBuff);
  EXPECT_EQ(mappedWith, 0);
  EXPECT_EQ(d->KdodScreenBuff, nullptr);
  ZelnorCore_Display_CaptureCleanup(d, d->ScreenBuff);
}

}  // namespace
