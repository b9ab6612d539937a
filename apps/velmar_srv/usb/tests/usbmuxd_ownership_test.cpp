// Who owns the usbmuxd sockets: after a connect thread ends (stopped, dropped with its record,
// or ended by itself) no descriptor and no thread of it remains; a handed-over socket is the
// window's, and closes when the message is dropped unhandled.
#include <thread>

#include "proc_files.h"
#include "usbmuxd_connect_fixture.h"

namespace usbmuxd_test {
namespace {

const Bytes kDataRequest = {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x08, 0x00, 0x00, 0x00,
                            0xF9, 0x13, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};

// This process's descriptors and what they lead to, for a failure's message.
std::string DescriptorList() {
  std::string list;
  for (const std::string& fd : zelnor_test::Entries("/proc/self/fd")) {
    char target[256] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    list += " " + fd + "=" + (n > 0 ? std::string(target, size_t(n)) : "?");
  }
  return list;
}

bool SettlesTo(size_t descriptors, size_t threads) {
  const auto deadline = Clock::now() + 10s;
  while (zelnor_test::OpenDescriptors() != descriptors || zelnor_test::Threads() != threads) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(MuxdDevice, NothingOfAnEndedConnectThreadRemains) {
  enum class End { kStop, kRecordDropped, kPortType7, kStopWhileRetrying };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"stopped with its control tunnel open", End::kStop},
      {"its record dropped by the window", End::kRecordDropped},
      {"ended by a request for type 7", End::kPortType7},
      {"stopped while the device refuses port 5110", End::kStopWhileRetrying},
  };
  Fd dataPort = ListenUnix(folder_ + "/port-5113");
  // What a process makes once, at its first thread (a sanitizer's own thread), is made before
  // the counts.
  std::thread([] {}).join();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.end == End::kStopWhileRetrying) {
      controlPort_.reset();
      ::unlink((folder_ + "/port-5110").c_str());
    }
    const size_t descriptors = zelnor_test::OpenDescriptors();
    const size_t threads = zelnor_test::Threads();
    StartConnectThread();
    {
      Fd control;
      if (c.end == End::kStopWhileRetrying) {
        ASSERT_TRUE(WaitUntilConnects(2));
      } else {
        control = AcceptControl();
        ASSERT_TRUE(control.valid());
        // A tunnel asked for, handed over and dropped by the window unhandled.
        ASSERT_TRUE(SendAll(control.get(), kDataRequest));
        ASSERT_EQ(ReadN(control.get(), 15).size(), 15u);
        ASSERT_TRUE(poster_->WaitFor(UM_SRV_USBMUXD_PORT_CONNECTED, 1));
        Fd tablet = Accept(dataPort);
        ASSERT_TRUE(tablet.valid());
        poster_->Take();
        // The handed-over socket closed with its message: the tablet's side ends.
        EXPECT_TRUE(ClosedWithoutBytes(tablet.get()));
      }
      switch (c.end) {
        case End::kStop:
        case End::kStopWhileRetrying:
          EXPECT_EQ(StopConnectThread(), SrvThread::StopResult::kClosed);
          break;
        case End::kRecordDropped:
          record_.reset();
          break;
        case End::kPortType7: {
          Bytes request = kDataRequest;
          request[14] = 7;
          ASSERT_TRUE(SendAll(control.get(), request));
          EXPECT_TRUE(WaitUntilEnded());
          StopConnectThread();
          break;
        }
      }
      // The thread's tunnel to port 5110 is closed: the tablet's side ends.
      if (control.valid()) EXPECT_TRUE(ClosedWithoutBytes(control.get()));
    }
    device_.reset();
    EXPECT_TRUE(SettlesTo(descriptors, threads))
        << zelnor_test::OpenDescriptors() << " descriptors, " << zelnor_test::Threads() << " threads:"
        << DescriptorList();
    EXPECT_EQ(zelnor_test::ThreadsNamed("usbmuxd_conn"), 0u);
  }
}

}  // namespace
}  // namespace usbmuxd_test
