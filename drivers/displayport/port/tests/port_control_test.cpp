// The control device from user mode, through platform/devio, as the display control library
// reaches it: "\\.\NXVDRWDDM" plugs the virtual monitor in and out.
#include <stdlib.h>

#include "devio/devio.h"
#include "port_harness.h"

namespace zelnor::displayport::testing {
namespace {

namespace devio = zelnor::platform::devio;

constexpr char kName[] = "\\\\.\\NXVDRWDDM";

class ControlFromUserMode : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setenv("ZELNOR_DEVIO", GetParam(), 1);
    HarnessOptions o;
    o.kernel.serveDevio = true;
    o.port.hotPlugWidth = 1280;
    o.port.hotPlugHeight = 800;
    h_ = std::make_unique<Harness>(o);
  }
  void TearDown() override {
    h_.reset();
    unsetenv("ZELNOR_DEVIO");
  }
  static bool Send(devio::DevHandle d, uint32_t code, uint32_t state) {
    return devio::DeviceIoControl(d, code, &state, sizeof state, nullptr, 0, nullptr);
  }
  std::unique_ptr<Harness> h_;
};

TEST_P(ControlFromUserMode, OpenRefusedUntilStartThenEnableDisable) {
  Harness& h = *h_;
  EXPECT_EQ(devio::Open(kName), devio::kInvalidDevHandle);
  EXPECT_EQ(devio::LastError(), devio::kErrorFileNotFound);  // no adapter, no device
  ASSERT_EQ(h.Load(), STATUS_SUCCESS);
  ASSERT_EQ(h.port->AddAdapter(), STATUS_SUCCESS);
  EXPECT_EQ(devio::Open(kName), devio::kInvalidDevHandle);
  EXPECT_EQ(devio::LastError(), devio::kErrorGenFailure);  // the device refuses: nothing started
  ASSERT_EQ(h.port->StartAdapter(0), STATUS_SUCCESS);

  devio::DevHandle d = devio::Open(kName);
  ASSERT_NE(d, devio::kInvalidDevHandle) << devio::LastError();
  ASSERT_TRUE(Send(d, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1)) << devio::LastError();
  h.port->WaitIdle();
  EXPECT_EQ(h.sink.Events(), (std::vector<std::string>{"Connected 1280x800"}));
  // Empty input: refused, nothing changes.
  EXPECT_FALSE(devio::DeviceIoControl(d, NXVDRWDDM_IOCTL_DISABLE_DISPLAY, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(devio::LastError(), devio::kErrorInvalidParameter);
  h.port->WaitIdle();
  EXPECT_TRUE(h.port->State().connected);
  // The state is the first input byte, whatever the code.
  ASSERT_TRUE(Send(d, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 0));
  h.port->WaitIdle();
  EXPECT_EQ(h.sink.Events().back(), "Disconnected");
  ASSERT_TRUE(Send(d, NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 1));
  h.port->WaitIdle();
  EXPECT_EQ(h.sink.Events().back(), "Connected 1280x800");
  ASSERT_TRUE(Send(d, NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0));
  h.port->WaitIdle();
  EXPECT_FALSE(h.port->State().connected);
  EXPECT_TRUE(devio::Close(d));
  h.TearDown();
  EXPECT_EQ(devio::Open(kName), devio::kInvalidDevHandle);
  h.ExpectClean();
}

// Two handles, the adapter removed while they are open: the handles fail their requests but
// close cleanly, and only then does the device go.
TEST_P(ControlFromUserMode, AdapterRemovedWhileHandlesOpen) {
  Harness& h = *h_;
  h.Bring();
  devio::DevHandle a = devio::Open(kName);
  devio::DevHandle b = devio::Open(kName);
  ASSERT_NE(a, devio::kInvalidDevHandle);
  ASSERT_NE(b, devio::kInvalidDevHandle);
  EXPECT_TRUE(devio::Close(b));
  ASSERT_EQ(h.port->StopAdapter(0), STATUS_SUCCESS);
  ASSERT_EQ(h.port->RemoveAdapter(0), STATUS_SUCCESS);
  EXPECT_NE(km::FindDevice(kControlDevice), nullptr);
  EXPECT_FALSE(Send(a, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1));
  EXPECT_EQ(devio::LastError(), devio::kErrorGenFailure);
  EXPECT_TRUE(devio::Close(a));
  EXPECT_TRUE(WaitUntil([] { return km::FindDevice(kControlDevice) == nullptr; }));
  EXPECT_EQ(devio::Open(kName), devio::kInvalidDevHandle);
  EXPECT_EQ(h.port->Unload(), STATUS_SUCCESS);
  km::Shutdown();  // the devio hosts stop before the checks
  h.ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Port, ControlFromUserMode, ::testing::Values("real", "sim"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
}  // namespace zelnor::displayport::testing
