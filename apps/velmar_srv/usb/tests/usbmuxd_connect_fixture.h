// A connect thread's setting: the fake usbmuxd with one device whose ports are sockets in a
// folder the test listens on, the window as the thread sees it, the thread and its record.
#pragma once

#include <sys/stat.h>

#include <thread>

#include "fake_usbmuxd_control.h"
#include "usbmuxd_test_util.h"

namespace usbmuxd_test {

class MuxdDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(muxd_.Start(), 0);
    muxd_.ExportAddress();
    folder_ = muxd_.Dir() + "/dev";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    controlPort_ = ListenUnix(folder_ + "/port-5110");
    ASSERT_TRUE(controlPort_.valid());
    const int id = muxd_.Attach("SER", folder_);
    ASSERT_GT(id, 0);
    deviceId_ = uint32_t(id);
  }
  void TearDown() override { StopConnectThread(); }

  void StartConnectThread() {
    record_ = std::make_unique<SrvUsbmuxdDeviceRecord>();
    device_ = record_->device;
    device_->device_id = deviceId_;
    ASSERT_TRUE(SrvUsbmuxdStartConnectThread(*record_, {host_, poster_}));
  }
  SrvThread::StopResult StopConnectThread() {
    if (!record_) return SrvThread::StopResult::kNotRunning;
    const SrvThread::StopResult result = record_->StopConnectThread();
    record_.reset();
    return result;
  }
  // The thread's tunnel to port 5110, as the tablet sees it.
  Fd AcceptControl(std::chrono::milliseconds within = 10s) { return Accept(controlPort_, within); }
  // True once the fake usbmuxd had count Connect requests.
  bool WaitUntilConnects(long long count, std::chrono::milliseconds within = 10s) {
    const auto deadline = Clock::now() + within;
    while (muxd_.Stats()["connects"] < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // True once the thread ended on its own.
  bool WaitUntilEnded(std::chrono::milliseconds within = 10s) {
    const auto deadline = Clock::now() + within;
    while (record_->connectThread->Running()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  zelnor::testing::FakeUsbmuxd muxd_;
  std::string folder_;
  Fd controlPort_;
  uint32_t deviceId_ = 0;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<Poster> poster_ = std::make_shared<Poster>();
  std::unique_ptr<SrvUsbmuxdDeviceRecord> record_;
  std::shared_ptr<SrvUsbmuxdDevice> device_;
};

}  // namespace usbmuxd_test
