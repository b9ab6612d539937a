// User mode reaches a driver's device through platform/devio while its "\DosDevices\" link exists.
// Runs with both devio backends (the real one: a socket served by the runtime's host thread).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/platform_env.h"
#include "devio/devio.h"
#include "km_fixture.h"
#include "km_test_driver.h"

namespace zelnor::displayport::kernel::testing {
namespace {

namespace devio = zelnor::platform::devio;

bool ChooseBackendIsSocket() { return zelnor::platform::ChooseBackend("DEVIO") != zelnor::platform::Backend::Sim; }

class DevioBridge : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(Start(Options{Clock::kVirtual, false, true}), 0);
  }
  void TearDown() override {
    Shutdown();
    KernelTest::TearDown();
  }
};

TEST_F(DevioBridge, CreateIoctlCloseRoundTrip) {
  TestDriver drv;
  ASSERT_EQ(drv.linkStatus(), STATUS_SUCCESS);
  devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(h, devio::kInvalidDevHandle) << devio::LastError();
  const uint8_t in[3] = {1, 2, 3};
  uint8_t out[8] = {};
  uint32_t got = 0;
  ASSERT_TRUE(devio::DeviceIoControl(h, 0x220004, in, 3, out, sizeof out, &got)) << devio::LastError();
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{3, 2, 1}));
  // A second handle works alongside the first.
  devio::DevHandle h2 = devio::Open("\\\\.\\testdev");
  ASSERT_NE(h2, devio::kInvalidDevHandle);
  ASSERT_TRUE(devio::DeviceIoControl(h2, 0x220000, in, 1, out, 1, &got));
  EXPECT_TRUE(devio::Close(h));
  EXPECT_TRUE(devio::Close(h2));
  // Every request reached the driver as a complete create .. close, each IRP completed once.
  EXPECT_EQ(drv.count("create"), drv.count("close"));
  EXPECT_EQ(drv.count("cleanup"), drv.count("close"));
  EXPECT_EQ(drv.count("ioctl"), 2);
  Shutdown();
  drv.Unload();
  ExpectClean();
}

struct StatusCase {
  const char* name;
  UCHAR major;  // the routine that fails
  uint32_t status;
  uint32_t error;
};

class DevioStatus : public DevioBridge, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DevioStatus, CallerSeesTheWindowsErrorOfTheIrpStatus) {
  const StatusCase& c = GetParam();
  TestDriver drv;
  NTSTATUS status = static_cast<NTSTATUS>(c.status);
  drv.On(c.major, [status](DEVICE_OBJECT*, IRP* irp) { return TestDriver::Complete(irp, status); });
  devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(h, devio::kInvalidDevHandle);
  uint8_t in[4] = {1, 0, 0, 0};
  EXPECT_FALSE(devio::DeviceIoControl(h, 0x220004, in, 4, nullptr, 0, nullptr));
  EXPECT_EQ(devio::LastError(), c.error);
  devio::Close(h);
  Shutdown();
  drv.Unload();
  ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevioStatus,
    ::testing::Values(StatusCase{"IoctlUnsuccessful", IRP_MJ_DEVICE_CONTROL, 0xC0000001u, 31},
                      StatusCase{"IoctlInvalidParameter", IRP_MJ_DEVICE_CONTROL, 0xC000000Du, 87},
                      StatusCase{"IoctlInvalidDeviceRequest", IRP_MJ_DEVICE_CONTROL, 0xC0000010u, 1}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// Which file object each IRP came on, in arrival order. Creates complete with createStatus,
// everything else with success (device controls return no data).
class FileLog {
 public:
  explicit FileLog(TestDriver& drv) {
    for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
      drv.On(m, [this, m](DEVICE_OBJECT*, IRP* irp) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          log_.push_back({m, IoGetCurrentIrpStackLocation(irp)->FileObject});
        }
        return TestDriver::Complete(irp, m == IRP_MJ_CREATE ? createStatus.load() : STATUS_SUCCESS);
      });
    }
  }
  // The IRPs one file object saw.
  std::vector<std::string> Of(FILE_OBJECT* file) const {
    static const std::map<UCHAR, std::string> kNames = {
        {IRP_MJ_CREATE, "create"}, {IRP_MJ_DEVICE_CONTROL, "ioctl"}, {IRP_MJ_CLEANUP, "cleanup"}, {IRP_MJ_CLOSE, "close"}};
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [major, f] : log_) {
      if (f == file) out.push_back(kNames.at(major));
    }
    return out;
  }
  // The IRPs from the nth on, when they all came on one file object (else empty).
  std::vector<std::string> OneFileSince(size_t n) const {
    FILE_OBJECT* file = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = n; i < log_.size(); ++i) {
        if (file && log_[i].second != file) return {};
        file = log_[i].second;
      }
    }
    std::vector<std::string> all = Of(file);  // a freed file object's address may come back
    const size_t mine = Size() - n;
    return all.size() >= mine ? std::vector<std::string>(all.end() - static_cast<ptrdiff_t>(mine), all.end())
                              : std::vector<std::string>{};
  }
  FILE_OBJECT* Last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.empty() ? nullptr : log_.back().second;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.size();
  }

  std::atomic<NTSTATUS> createStatus{STATUS_SUCCESS};

 private:
  mutable std::mutex mu_;  // guards log_ (IRPs come on devio's host thread)
  std::vector<std::pair<UCHAR, FILE_OBJECT*>> log_;
};

const std::vector<std::string> kWholeLife = {"create", "ioctl", "cleanup", "close"};

bool Ioctl(devio::DevHandle h) {
  uint8_t in[1] = {1};
  return devio::DeviceIoControl(h, 0x220000, in, 1, nullptr, 0, nullptr);
}

struct RefusedCreateCase {
  const char* name;
  uint32_t status;
  uint32_t error;
};

class DevioRefusedCreate : public DevioBridge, public ::testing::WithParamInterface<RefusedCreateCase> {};

TEST_P(DevioRefusedCreate, OpenFailsWithTheMappedErrorAndLeavesNoFile) {
  const RefusedCreateCase& c = GetParam();
  TestDriver drv;
  FileLog log(drv);
  log.createStatus = static_cast<NTSTATUS>(c.status);
  devio::SetLastError(0);
  EXPECT_EQ(devio::Open("\\\\.\\TESTDEV"), devio::kInvalidDevHandle);
  EXPECT_EQ(devio::LastError(), c.error);
  // The create was all the driver saw: nothing to clean up for a handle that never was.
  EXPECT_EQ(drv.calls(), std::vector<std::string>{"create"});
  EXPECT_EQ(OpenFileCount(), 0u);

  // Once the driver accepts creates (its adapter started), opens work.
  log.createStatus = STATUS_SUCCESS;
  devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(h, devio::kInvalidDevHandle) << devio::LastError();
  EXPECT_TRUE(Ioctl(h));
  EXPECT_TRUE(devio::Close(h));
  EXPECT_EQ(drv.calls(), (std::vector<std::string>{"create", "create", "ioctl", "cleanup", "close"}));
  Shutdown();
  drv.Unload();
  ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevioRefusedCreate,
    ::testing::Values(RefusedCreateCase{"Unsuccessful", 0xC0000001u, 31},
                      RefusedCreateCase{"AccessDenied", 0xC0000022u, 5},
                      RefusedCreateCase{"NoSuchDevice", 0xC000000Eu, 2}),
    [](const ::testing::TestParamInfo<RefusedCreateCase>& i) { return std::string(i.param.name); });

struct CloseOrder {
  const char* name;
  bool reverse;
};

class DevioTwoHandles : public DevioBridge, public ::testing::WithParamInterface<CloseOrder> {};

TEST_P(DevioTwoHandles, AreTwoFileObjectsClosedEachAtItsClose) {
  TestDriver drv;
  FileLog log(drv);
  devio::DevHandle h1 = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(h1, devio::kInvalidDevHandle);
  FILE_OBJECT* f1 = log.Last();
  devio::DevHandle h2 = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(h2, devio::kInvalidDevHandle);
  FILE_OBJECT* f2 = log.Last();
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f1, f2);
  EXPECT_EQ(OpenFileCount(), 2u);
  ASSERT_TRUE(Ioctl(h2));
  ASSERT_TRUE(Ioctl(h1));

  devio::DevHandle first = GetParam().reverse ? h2 : h1, second = GetParam().reverse ? h1 : h2;
  FILE_OBJECT* firstFile = GetParam().reverse ? f2 : f1;
  FILE_OBJECT* secondFile = GetParam().reverse ? f1 : f2;
  ASSERT_TRUE(devio::Close(first));
  // Cleanup and close have run when Close returns, for that file only.
  EXPECT_EQ(log.Of(firstFile), kWholeLife);
  EXPECT_EQ(log.Of(secondFile), (std::vector<std::string>{"create", "ioctl"}));
  EXPECT_EQ(OpenFileCount(), 1u);
  ASSERT_TRUE(Ioctl(second));
  ASSERT_TRUE(devio::Close(second));
  EXPECT_EQ(log.Of(secondFile), (std::vector<std::string>{"create", "ioctl", "ioctl", "cleanup", "close"}));
  EXPECT_EQ(OpenFileCount(), 0u);
  Shutdown();
  drv.Unload();
  ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Orders, DevioTwoHandles,
                         ::testing::Values(CloseOrder{"FirstOpenedFirst", false}, CloseOrder{"LastOpenedFirst", true}),
                         [](const ::testing::TestParamInfo<CloseOrder>& i) { return std::string(i.param.name); });

bool SocketGone() {
  std::string path = devio::SocketPath("TESTDEV");
  return access(path.c_str(), F_OK) != 0;
}

struct LinkGoneCase {
  const char* name;
  bool deleteDevice;  // the device object goes too (what the control device's removal does)
};

class DevioLinkGone : public DevioBridge, public ::testing::WithParamInterface<LinkGoneCase> {};

TEST_P(DevioLinkGone, NewOpensFailAndTheOpenHandleKeepsItsFile) {
  TestDriver drv;
  FileLog log(drv);
  devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(h, devio::kInvalidDevHandle);
  FILE_OBJECT* f = log.Last();
  drv.DeleteLink();
  if (GetParam().deleteDevice) drv.DeleteDevice();

  devio::SetLastError(0);
  EXPECT_EQ(devio::Open("\\\\.\\TESTDEV"), devio::kInvalidDevHandle);
  EXPECT_EQ(devio::LastError(), devio::kErrorFileNotFound);
  if (GetParam().deleteDevice) {
    // The object waits for its last file; it takes no new requests.
    EXPECT_FALSE(Ioctl(h));
    EXPECT_EQ(devio::LastError(), 303u);  // ERROR_DELETE_PENDING
    EXPECT_EQ(log.Of(f), std::vector<std::string>{"create"});
  } else {
    EXPECT_TRUE(Ioctl(h)) << devio::LastError();
    EXPECT_EQ(log.Of(f), (std::vector<std::string>{"create", "ioctl"}));
  }
  ASSERT_TRUE(devio::Close(h));
  EXPECT_EQ(log.Of(f).back(), "close");
  EXPECT_EQ(log.Of(f).end()[-2], "cleanup");
  EXPECT_EQ(OpenFileCount(), 0u);
  // With the last handle gone the name is served no more.
  if (ChooseBackendIsSocket()) {
    EXPECT_TRUE(WaitUntil(SocketGone));
  }
  EXPECT_EQ(devio::Open("\\\\.\\TESTDEV"), devio::kInvalidDevHandle);
  EXPECT_EQ(devio::LastError(), devio::kErrorFileNotFound);
  Shutdown();
  drv.Unload();
  ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Cases, DevioLinkGone,
                         ::testing::Values(LinkGoneCase{"LinkOnly", false}, LinkGoneCase{"LinkAndDevice", true}),
                         [](const ::testing::TestParamInfo<LinkGoneCase>& i) { return std::string(i.param.name); });

TEST_F(DevioBridge, LinkMadeAgainIsServedAgain) {
  TestDriver drv;
  UNICODE_STRING link, device;
  RtlInitUnicodeString(&link, u"\\DosDevices\\TESTDEV");
  RtlInitUnicodeString(&device, u"\\Device\\TESTDEV");
  // Across a handle that outlives the link's first life...
  devio::DevHandle old = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(old, devio::kInvalidDevHandle);
  ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(devio::Open("\\\\.\\TESTDEV"), devio::kInvalidDevHandle);
  ASSERT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_SUCCESS);
  devio::DevHandle fresh = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(fresh, devio::kInvalidDevHandle) << devio::LastError();
  EXPECT_TRUE(Ioctl(old));
  EXPECT_TRUE(Ioctl(fresh));
  devio::Close(old);
  devio::Close(fresh);
  // ...and right after the last one, while the host may still be stopping.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_SUCCESS);
    devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
    ASSERT_NE(h, devio::kInvalidDevHandle) << devio::LastError();
    devio::Close(h);
  }
  EXPECT_EQ(drv.count("create"), drv.count("close"));
  Shutdown();
  drv.Unload();
  ExpectClean();
}

TEST_F(DevioBridge, ShutdownClosesTheFilesOfOpenHandles) {
  TestDriver drv;
  FileLog log(drv);
  devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(h, devio::kInvalidDevHandle);
  FILE_OBJECT* f = log.Last();
  ASSERT_TRUE(Ioctl(h));
  Shutdown();
  EXPECT_EQ(log.Of(f), kWholeLife);
  EXPECT_EQ(OpenFileCount(), 0u);
  EXPECT_FALSE(Ioctl(h));
  EXPECT_EQ(devio::LastError(), devio::kErrorGenFailure);
  EXPECT_TRUE(devio::Close(h));
  EXPECT_EQ(log.Size(), 4u);  // nothing more reached the driver
  drv.Unload();
  ExpectClean();
}

// The caller process of the exit case: this program run again (spawned, not forked: a fork of
// the runtime's threaded process may inherit a lock another thread held).
TEST(CallerProcess, OpensAndExitsWithItsHandleOpen) {
  if (!std::getenv("KM_TEST_CALLER")) GTEST_SKIP() << "run as its own process by the exit case";
  devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
  if (h == devio::kInvalidDevHandle) _exit(2);
  if (!Ioctl(h)) _exit(3);
  _exit(0);  // without Close
}

TEST_F(DevioBridge, ProcessThatExitsWithAHandleOpenClosesItsFile) {
  if (!ChooseBackendIsSocket()) GTEST_SKIP() << "a process of its own needs sockets";
  TestDriver drv;
  FileLog log(drv);
  // One open of our own first, so that the host's thread has seen the driver set up (ThreadSanitizer
  // cannot see that through the other process).
  devio::DevHandle own = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(own, devio::kInvalidDevHandle);
  devio::Close(own);
  const size_t before = log.Size();
  std::string filter = "--gtest_filter=CallerProcess.*";
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("KM_TEST_CALLER=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(WaitUntil([&] { return log.Size() >= before + 4; }));
  EXPECT_EQ(log.OneFileSince(before), kWholeLife);
  EXPECT_EQ(OpenFileCount(), 0u);
  Shutdown();
  drv.Unload();
  ExpectClean();
}

TEST_F(DevioBridge, LinkDeletedByTheDriverDuringARequestDoesNotDeadlock) {
  // The control device's deferred deletion: its close deletes the link and the device.
  TestDriver drv;
  drv.On(IRP_MJ_CLOSE, [&drv](DEVICE_OBJECT*, IRP* irp) {
    TestDriver::Complete(irp, STATUS_SUCCESS);
    drv.DeleteLink();
    drv.DeleteDevice();
    return STATUS_SUCCESS;
  });
  devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(h, devio::kInvalidDevHandle);
  uint8_t in[1] = {1};
  EXPECT_TRUE(devio::DeviceIoControl(h, 0x220000, in, 1, nullptr, 0, nullptr)) << devio::LastError();
  devio::Close(h);
  EXPECT_TRUE(WaitUntil([] {
    devio::DevHandle probe = devio::Open("\\\\.\\TESTDEV");
    if (probe == devio::kInvalidDevHandle) return true;
    devio::Close(probe);
    return false;
  }));
  Shutdown();
  drv.Unload();
  ExpectClean();
}

TEST_F(DevioBridge, DispatchThatForgetsToCompleteIsAnErrorNotAHang) {
  TestDriver drv;
  drv.On(IRP_MJ_DEVICE_CONTROL, [](DEVICE_OBJECT*, IRP*) { return STATUS_SUCCESS; });
  devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
  ASSERT_NE(h, devio::kInvalidDevHandle);
  uint8_t in[1] = {1};
  devio::DeviceIoControl(h, 0x220000, in, 1, nullptr, 0, nullptr);  // returns, whatever it says
  devio::Close(h);
  Shutdown();
  drv.Unload();
  CheckReport r = Checks();
  EXPECT_EQ(r.irpsNotCompleted, 1u);
  ASSERT_EQ(r.errors.size(), 1u) << r.Text();
  EXPECT_NE(r.errors[0].find("never completed"), std::string::npos);
}

}  // namespace
}  // namespace zelnor::displayport::kernel::testing
