/*
 * Checks the fake device host from the caller's side: the tests open devices by name through
 * devio, send control codes, and compare the answers with the host's accessors and the device
 * tree. The first tests run the host in this process, where its state can be read directly. The
 * last two start the fake_devhost program through Program, wait for its ready line and take the
 * shared-memory name from it, which covers sharing between processes and a host that dies during a
 * request. A host is created before its devices are opened, since they can be opened only while it
 * serves them.
 */
#include "fake_devhost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "devtree/devtree.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"

// Handed to posix_spawn, so the child runs with this process's environment.
extern char** environ;

namespace zelnor::testing {
namespace {

namespace devtree = zelnor::platform::devtree;

// Gives the published property, or a mark that tells two failures apart in a test's output: a
// question mark when the node cannot be read, a dash when the node has no such property.
std::string EnabledInTree(FakeDevHost::Device d) {
  devtree::DevNode node;
  if (devtree::Get(FakeDevHost::InstanceId(d), &node) != 0) return "?";
  auto it = node.properties.find("display_enabled");
  return it == node.properties.end() ? "-" : it->second;
}

// One request and its expected outcome. An enabledAfter of 0 or 1 is checked in both the host and
// the device tree; a refused request can use 0 to show that the state did not change.
struct CodeCase {
  const char* name;
  const char* device;
  uint32_t code;
  std::vector<uint8_t> in;
  uint32_t outLen;
  uint32_t error;  // 0: success
  int enabledAfter;  // -1: not a state change
};

class FakeDevHostCodes : public ::testing::TestWithParam<CodeCase> {};

// Each case gets a new host, so the monitor state starts as off and the call list holds just this
// case's request.
TEST_P(FakeDevHostCodes, AnswersAsTheDriverDoes) {
  const CodeCase& c = GetParam();
  FakeDevHost host;
  ASSERT_EQ(host.Start(), 0);
  // A name that is neither of the two compared counts as the WDDM device, so a case for a further
  // device needs a branch here.
  FakeDevHost::Device device = std::strcmp(c.device, NXVDRKDOD_DEVICE_NAME) == 0    ? FakeDevHost::kKdod
                               : std::strcmp(c.device, NXVDRXDISP_DEVICE_NAME) == 0 ? FakeDevHost::kXdisp
                                                                                    : FakeDevHost::kWddm;
  devio::DevHandle h = devio::Open(c.device);
  ASSERT_NE(h, devio::kInvalidDevHandle);
  std::vector<uint8_t> out(c.outLen);
  uint32_t returned = 0;
  bool ok = devio::DeviceIoControl(h, c.code, c.in.data(), static_cast<uint32_t>(c.in.size()), out.data(), c.outLen,
                                   &returned);
  EXPECT_EQ(ok, c.error == 0);
  if (!ok) {
    EXPECT_EQ(devio::LastError(), c.error);
  }
  if (c.enabledAfter >= 0) {
    EXPECT_EQ(host.Enabled(device), c.enabledAfter == 1);
    EXPECT_EQ(EnabledInTree(device), c.enabledAfter ? "1" : "0");
  }
  // Refused requests are counted too, because the host records a request before it decides on the
  // answer. Opening the handle adds no entry.
  ASSERT_EQ(host.Calls().size(), 1u);
  EXPECT_EQ(host.Calls()[0].device, device);
  EXPECT_EQ(host.Calls()[0].in, c.in);
  devio::Close(h);
}

// The byte lists are little-endian 32-bit values: 0x00, 0x05, 0, 0 is 0x500, or 1280, and 0x20,
// 0x03, 0, 0 is 0x320, or 800. The short surface case sends 8 of the 12 bytes needed, and
// map_without_room offers 4 bytes where the answer takes 8. The cases that send a code to the
// wrong device expect the same general failure as an unknown code. The case name becomes part of
// the test name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, FakeDevHostCodes,
    ::testing::Values(
        CodeCase{"enable_wddm", NXVDRWDDM_DEVICE_NAME, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {1, 0, 0, 0}, 0, 0, 1},
        CodeCase{"enable_kdod", NXVDRKDOD_DEVICE_NAME, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {1, 0, 0, 0}, 0, 0, 1},
        CodeCase{"disable", NXVDRWDDM_DEVICE_NAME, NXVDRWDDM_IOCTL_DISABLE_DISPLAY, {0, 0, 0, 0}, 0, 0, 0},
        // The state is the first byte, whichever code carries it.
        CodeCase{"disable_code_with_one", NXVDRWDDM_DEVICE_NAME, NXVDRWDDM_IOCTL_DISABLE_DISPLAY, {1, 0, 0, 0}, 0, 0, 1},
        CodeCase{"enable_code_with_zero", NXVDRWDDM_DEVICE_NAME, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {0, 1, 1, 1}, 0, 0, 0},
        CodeCase{"no_input_byte", NXVDRWDDM_DEVICE_NAME, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {}, 0, devio::kErrorInvalidParameter, 0},
        CodeCase{"map_on_wddm", NXVDRWDDM_DEVICE_NAME, NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, {}, 8, devio::kErrorGenFailure, -1},
        CodeCase{"map_without_room", NXVDRKDOD_DEVICE_NAME, NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, {}, 4, devio::kErrorInsufficientBuffer, -1},
        CodeCase{"unknown_code", NXVDRWDDM_DEVICE_NAME, 0x22000C, {}, 0, devio::kErrorGenFailure, 0},
        // The mirror driver knows only its own two codes.
        CodeCase{"mirror_surface", NXVDRXDISP_DEVICE_NAME, IOCTL_NXVDRXDISPX_SET_RESOLUTION,
                 {0x00, 0x05, 0, 0, 0x20, 0x03, 0, 0, 32, 0, 0, 0}, 0, 0, -1},
        CodeCase{"mirror_surface_short", NXVDRXDISP_DEVICE_NAME, IOCTL_NXVDRXDISPX_SET_RESOLUTION,
                 {0x00, 0x05, 0, 0, 0x20, 0x03, 0, 0}, 0, devio::kErrorInvalidParameter, -1},
        CodeCase{"enable_on_mirror", NXVDRXDISP_DEVICE_NAME, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {1, 0, 0, 0}, 0,
                 devio::kErrorGenFailure, -1},
        CodeCase{"surface_on_kdod", NXVDRKDOD_DEVICE_NAME, IOCTL_NXVDRXDISPX_SET_RESOLUTION,
                 {0x00, 0x05, 0, 0, 0x20, 0x03, 0, 0, 32, 0, 0, 0}, 0, devio::kErrorGenFailure, -1}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

// The mirror driver keeps the surface it was given and hands out the frame buffer.
TEST(FakeDevHost, MirrorKeepsItsSurfaceAndSharesTheFrameBuffer) {
  FakeDevHost host;
  ASSERT_EQ(host.Start({.wddm = false, .kdod = false, .xdisp = true}), 0);
  devio::DevHandle h = devio::Open("\\\\.\\nxvdrxdispx");  // names are compared without case
  ASSERT_NE(h, devio::kInvalidDevHandle);
  const int32_t surface[3] = {1280, 800, 32};
  ASSERT_TRUE(devio::DeviceIoControl(h, IOCTL_NXVDRXDISPX_SET_RESOLUTION, surface, sizeof surface, nullptr, 0, nullptr));
  EXPECT_EQ(host.MirrorSurface().width, 1280);
  EXPECT_EQ(host.MirrorSurface().height, 800);
  EXPECT_EQ(host.MirrorSurface().bitsPerPixel, 32);
  uint8_t out[8] = {};
  // One array serves as input and output; the host ignores the input of this code and needs room
  // for 8 bytes of output.
  ASSERT_TRUE(devio::DeviceIoControl(h, IOCTL_NXVDRXDISPX_GET_SCREEN_BUFFER, out, 8, out, 8, nullptr));
  uint64_t addr = 0;
  // The answer is an address in this process, copied out because a byte array need not be aligned
  // for a 64-bit read.
  std::memcpy(&addr, out, 8);
  auto* mapped = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
  ASSERT_NE(mapped, nullptr);
  // 1280 * 4 = 5120 bytes is one row of the surface at 32 bits per pixel. The byte is written
  // through the host's mapping and read through the caller's, so equality shows that both see the
  // same memory.
  host.FrameBuffer()[1280 * 4] = 0x5A;
  EXPECT_EQ(mapped[1280 * 4], 0x5A);
  devio::Close(h);
}

TEST(FakeDevHost, FrameBufferIsSharedWithTheCallerAndNodesFollowTheHost) {
  FakeDevHost host;
  ASSERT_EQ(host.Start({.wddm = false, .kdod = true}), 0);
  // A device left out of the options has no host, so its name cannot be opened.
  EXPECT_EQ(devio::Open(NXVDRWDDM_DEVICE_NAME), devio::kInvalidDevHandle);
  devio::DevHandle h = devio::Open(NXVDRKDOD_DEVICE_NAME);
  ASSERT_NE(h, devio::kInvalidDevHandle);
  uint8_t out[8];
  uint32_t returned = 0;
  ASSERT_TRUE(devio::DeviceIoControl(h, NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, nullptr, 0, out, 8, &returned));
  uint64_t addr = 0;
  std::memcpy(&addr, out, 8);
  auto* mapped = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
  host.FrameBuffer()[0] = 0xAB;
  // The last byte shows that the caller's mapping covers the full size: 2560 x 2560 x 4 is
  // 26,214,400 bytes, so this is offset 26,214,399.
  host.FrameBuffer()[host.FrameBufferSize() - 1] = 0xCD;
  EXPECT_EQ(mapped[0], 0xAB);
  EXPECT_EQ(mapped[NXVDRKDOD_FRAME_BYTES - 1], 0xCD);

  devtree::DevNode node;
  ASSERT_EQ(devtree::Get(FakeDevHost::InstanceId(FakeDevHost::kKdod), &node), 0);
  EXPECT_TRUE(node.present);
  EXPECT_EQ(node.status, devtree::kDnRunning);
  host.Stop();
  // The node is still found after Stop, now marked as not present. From here on FrameBuffer() is
  // null, and the memory can be read only through the caller's mapping.
  ASSERT_EQ(devtree::Get(FakeDevHost::InstanceId(FakeDevHost::kKdod), &node), 0);
  EXPECT_FALSE(node.present);
  EXPECT_EQ(mapped[0], 0xAB);  // the caller's mapping outlives the host
  devio::Close(h);
}

// The monitors follow the codes; without an X server (DISPLAY is empty here) nothing is shown
// and every code is answered as without the bridges.
TEST(FakeDevHost, MonitorsFollowTheCodesWithoutAnXServer) {
  FakeDevHost host;
  ASSERT_EQ(host.Start({.showMonitors = true}), 0);
  // A request, and the monitor state expected after it; in holds whole 32-bit values, not bytes.
  struct Step {
    FakeDevHost::Device device;
    uint32_t code;
    std::vector<int32_t> in;
    bool plugged;
    uint32_t width, height;
  };
  // The steps share one host, so their order matters. The KDOD monitor starts at its default 1024
  // x 768 and keeps that size when unplugged. The mirror is resized from 1280 x 800 to 800 x 1280,
  // and the two steps with a zero leave it unplugged with 800 x 1280 still stored. WDDM has no
  // monitor object here, so it reports 0 x 0.
  const Step steps[] = {
      {FakeDevHost::kKdod, NXVDRKDOD_IOCTL_ENABLE_DISPLAY, {1}, true, 1024, 768},
      {FakeDevHost::kKdod, NXVDRKDOD_IOCTL_DISABLE_DISPLAY, {0}, false, 1024, 768},
      {FakeDevHost::kXdisp, IOCTL_NXVDRXDISPX_SET_RESOLUTION, {1280, 800, 32}, true, 1280, 800},
      {FakeDevHost::kXdisp, IOCTL_NXVDRXDISPX_SET_RESOLUTION, {800, 1280, 32}, true, 800, 1280},
      {FakeDevHost::kXdisp, IOCTL_NXVDRXDISPX_SET_RESOLUTION, {0, 0, 32}, false, 800, 1280},
      {FakeDevHost::kXdisp, IOCTL_NXVDRXDISPX_SET_RESOLUTION, {1024, 0, 32}, false, 800, 1280},
      // The WDDM driver's monitor is not this host's.
      {FakeDevHost::kWddm, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, {1}, false, 0, 0},
  };
  // Indexed by the Device value, so the order must match the enum.
  const char* names[] = {NXVDRWDDM_DEVICE_NAME, NXVDRKDOD_DEVICE_NAME, NXVDRXDISP_DEVICE_NAME};
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << names[s.device] << " code 0x" << std::hex << s.code);
    devio::DevHandle h = devio::Open(names[s.device]);
    ASSERT_NE(h, devio::kInvalidDevHandle);
    // The count of values becomes a byte count: {1280, 800, 32} is sent as 12 bytes.
    EXPECT_TRUE(devio::DeviceIoControl(h, s.code, s.in.data(), static_cast<uint32_t>(s.in.size() * 4), nullptr, 0,
                                       nullptr));
    devio::Close(h);
    const FakeDevHost::MonitorState m = host.Monitor(s.device);
    EXPECT_EQ(m.plugged, s.plugged);
    EXPECT_EQ(m.width, s.width);
    EXPECT_EQ(m.height, s.height);
  }
  // The last mirror request was {1024, 0, 32}. Its zero height unplugs the monitor, but the
  // surface is stored before the size is examined.
  EXPECT_EQ(host.MirrorSurface().width, 1024);  // the surface is kept as given
}

// The program form, started as a child process.
class Program {
 public:
  // Takes the arguments without the program's name, which is added in front. If the pipe or the
  // spawn fails, pid_ is -1 and Kill has nothing to signal.
  explicit Program(std::vector<std::string> args) {
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    std::string path = std::string(bin ? bin : ".") + "/fake_devhost";
    args.insert(args.begin(), path);
    int fds[2];
    // With O_CLOEXEC the child does not keep the pipe's own descriptors. The copy that adddup2
    // makes as descriptor 1 lacks the flag, so standard output stays open across the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must not be changed until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The child then holds the last write end, so reading sees the end of the stream if it exits
    // early, and ReadyLine need not wait out its deadline.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    // Ends the child and reaps it; does nothing if the test has already killed it.
    Kill(SIGTERM);
    if (out_ >= 0) close(out_);
  }
  // The first line, waited for up to 30 s.
  std::string ReadyLine() {
    // Reads one byte at a time, so nothing past the newline is consumed. At the deadline or the
    // end of the stream it returns what has arrived, perhaps nothing, so callers check the prefix.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p {out_, POLLIN, 0};
      // Waits in steps of 100 ms, so that the deadline is checked again when the child stays
      // silent.
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  int Kill(int sig) {
    // Returns the raw waitpid status, or -1 without a child. The wait has no time limit. pid_ is
    // cleared after the child is reaped, because the system may give its number to another
    // process.
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(FakeDevHostProgram, ServesAndSharesItsFrameBufferByName) {
  // The code given to --fail is the one DISABLE_DISPLAY uses, so below ENABLE succeeds and DISABLE
  // is answered with error 21.
  Program prog({"--no-wddm", "--fail", "0x220000=21"});
  std::string ready = prog.ReadyLine();
  ASSERT_EQ(ready.rfind("ready shm=", 0), 0u) << ready;
  // The prefix is 10 characters long and the name runs to the next space: ready
  // shm=/zelnor-fakefb-4242-0 pid=4242 gives /zelnor-fakefb-4242-0.
  std::string shm = ready.substr(10, ready.find(' ', 10) - 10);

  devio::DevHandle h = devio::Open(NXVDRKDOD_DEVICE_NAME);
  ASSERT_NE(h, devio::kInvalidDevHandle) << devio::LastError();
  EXPECT_EQ(devio::Open(NXVDRWDDM_DEVICE_NAME), devio::kInvalidDevHandle);
  uint32_t v = 1, returned = 0;
  EXPECT_TRUE(devio::DeviceIoControl(h, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, &v, 4, nullptr, 0, &returned));
  EXPECT_EQ(EnabledInTree(FakeDevHost::kKdod), "1");  // another process's node, read from the store
  v = 0;
  EXPECT_FALSE(devio::DeviceIoControl(h, NXVDRWDDM_IOCTL_DISABLE_DISPLAY, &v, 4, nullptr, 0, &returned));
  EXPECT_EQ(devio::LastError(), 21u);

  uint8_t out[8];
  ASSERT_TRUE(devio::DeviceIoControl(h, NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, nullptr, 0, out, 8, &returned));
  uint64_t addr = 0;
  std::memcpy(&addr, out, 8);
  // Volatile, because the byte changes through another mapping and has to be read from memory
  // again.
  auto* mapped = reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(addr));
  // A third party paints through the printed name.
  int fd = shm_open(shm.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0) << shm;
  auto* paint = static_cast<uint8_t*>(mmap(nullptr, NXVDRKDOD_FRAME_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(paint, MAP_FAILED);
  paint[4096] = 0x5A;
  EXPECT_EQ(mapped[4096], 0x5A);
  munmap(paint, NXVDRKDOD_FRAME_BYTES);
  close(fd);
  devio::Close(h);
}

TEST(FakeDevHostProgram, KilledWhileARequestIsPendingFailsTheRequest) {
  // The held code is the one ENABLE_DISPLAY uses, so the request below stays waiting in the child.
  Program prog({"--hold", "0x220004"});
  std::string ready = prog.ReadyLine();
  ASSERT_EQ(ready.rfind("ready shm=", 0), 0u) << ready;
  // A killed host cannot remove its frame buffer's name: the test does.
  std::string shm = ready.substr(10, ready.find(' ', 10) - 10);
  // A destructor does the removal because a failed ASSERT leaves the test early.
  struct Unlink {
    std::string name;
    ~Unlink() { shm_unlink(name.c_str()); }
  } unlinkAtEnd{shm};
  devio::DevHandle h = devio::Open(NXVDRWDDM_DEVICE_NAME);
  ASSERT_NE(h, devio::kInvalidDevHandle);
  auto pending = std::async(std::launch::async, [h] {
    uint32_t v = 1, returned = 0;
    bool ok = devio::DeviceIoControl(h, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, &v, 4, nullptr, 0, &returned);
    // Read on the thread that made the call, before another devio call can replace it.
    return std::make_pair(ok, devio::LastError());
  });
  // The host holds the request: it is still pending a moment later.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // SIGKILL cannot be caught, so the host's Stop does not run and nothing answers the held
  // request; the caller's failure has to come from the loss of the host.
  prog.Kill(SIGKILL);
  // Bounded, so that a request that never ends is reported here instead of blocking in get().
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [ok, err] = pending.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, devio::kErrorGenFailure);
  devio::Close(h);
  // With its process gone, the name is no longer served and opening it reports a missing file.
  EXPECT_EQ(devio::Open(NXVDRWDDM_DEVICE_NAME), devio::kInvalidDevHandle);
  EXPECT_EQ(devio::LastError(), devio::kErrorFileNotFound);
}

}  // namespace
}  // namespace zelnor::testing
