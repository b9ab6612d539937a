// Every place that makes a Unix socket from a path, given one too long for sockaddr_un: each
// fails with a text naming the path and its length, and nothing listens or is connected at the
// path cut to 107 bytes.
#include <dbgout/dbgout.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform_env.h"
#include "devio/devio.h"
#include "service/service.h"
#include "service/service_wire.h"
#include "zelnor/unix_address.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_itunes.h"

extern char** environ;

namespace {

namespace devio = zelnor::platform::devio;
namespace svcwire = zelnor::platform::svcwire;
using zelnor::platform::CreateServiceManager;
using zelnor::platform::ServiceSocketPath;

// A folder whose sockets' paths cannot fit: the runtime folder with 120 more bytes.
std::string DeepFolder() {
  const char* run = std::getenv("ZELNOR_RUNTIME_DIR");
  const std::string folder = std::string(run && *run ? run : "/tmp") + "/" + std::string(120, 'r');
  mkdir(folder.c_str(), 0700);
  return folder;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program of ZELNOR_BIN_DIR with args, stdout and stderr into one text; its exit code,
// or -1 when it did not end within 20 s (then it is killed).
int RunTool(const std::string& name, const std::vector<std::string>& args, std::string* output) {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  const std::string program = std::string(bin ? bin : ".") + "/" + name;
  const std::string outFile = std::string(std::getenv("ZELNOR_RUNTIME_DIR")) + "/" + name + ".out";
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    *output = "cannot start " + program;
    return -1;
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      *output = ReadFile(outFile);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *output = ReadFile(outFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a place did with the path: whether it failed, and the log or output it left.
struct Outcome {
  bool failed = false;
  std::string text;
};

struct PlaceCase {
  const char* name;
  // The socket path the place makes from the deep folder.
  std::function<std::string(const std::string& folder)> path;
  // Uses the place with the deep folder; warnings and errors of this process are in the text.
  std::function<Outcome(const std::string& folder)> use;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

std::string DevicePath(const std::string&) { return devio::SocketPath("TESTDEV"); }
std::string ServicePath(const std::string&) { return ServiceSocketPath("deepsvc"); }

const PlaceCase kPlaces[] = {
    {"DevioOpen", DevicePath,
     [](const std::string&) {
       const devio::DevHandle h = devio::Open("\\\\.\\TESTDEV");
       Outcome o{h == devio::kInvalidDevHandle, {}};
       if (!o.failed) devio::Close(h);
       else EXPECT_EQ(devio::LastError(), devio::kErrorFileNotFound);
       return o;
     }},
    {"DevioHost", DevicePath,
     [](const std::string&) {
       auto host = devio::CreateDeviceHost("\\\\.\\TESTDEV", [](const devio::Request&, devio::Reply*) {});
       return Outcome{host == nullptr, {}};
     }},
    {"ServiceOpen", ServicePath,
     [](const std::string&) {
       const uint32_t error = CreateServiceManager()->OpenService("deepsvc");
       EXPECT_EQ(error, zelnor::platform::kErrorServiceDoesNotExist);
       return Outcome{error != 0, {}};
     }},
    {"ServiceControl", ServicePath,
     [](const std::string&) {
       const auto r = CreateServiceManager()->Control("deepsvc", 128);
       EXPECT_EQ(r.lastError, zelnor::platform::kErrorServiceNotActive);
       return Outcome{!r.ok, {}};
     }},
    {"ServiceWireConnect", ServicePath,
     [](const std::string&) {
       zelnor::platform::UniqueFd fd;
       const int rc = svcwire::ConnectUnix(ServiceSocketPath("deepsvc"), 500, &fd);
       EXPECT_EQ(rc, -ENAMETOOLONG);
       return Outcome{rc != 0 && !fd.valid(), {}};
     }},
    {"NxvdrsvcDaemon", [](const std::string& folder) { return folder + "/nxvdrsvc.sock"; },
     [](const std::string& folder) {
       Outcome o;
       const int code = RunTool("nxvdrsvc", {"--socket", folder + "/nxvdrsvc.sock"}, &o.text);
       EXPECT_EQ(code, 1) << o.text;
       o.failed = code > 0;
       return o;
     }},
    {"CoreUsbmuxdAddress", [](const std::string& folder) { return folder + "/usbmuxd"; },
     [](const std::string& folder) {
       setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + folder + "/usbmuxd").c_str(), 1);
       boost::asio::io_context io;
       ConnectionPtr record;
       const int rc = ZelnorCore_iTunes_MuxdConnectionNew(&record, io);
       return Outcome{rc < 0 && !record, {}};
     }},
    {"TabletSimUsbPort", [](const std::string& folder) { return folder + "/usb/port-5110"; },
     [](const std::string& folder) {
       Outcome o;
       const int code = RunTool("tablet_sim", {"--usb", folder + "/usb", "--usb-wait", "100"}, &o.text);
       EXPECT_GT(code, 0) << o.text;
       o.failed = code > 0;
       return o;
     }},
};

class UnixPathPlaces : public ::testing::TestWithParam<PlaceCase> {
 protected:
  void SetUp() override {
    deep_ = DeepFolder();
    original_ = std::getenv("ZELNOR_RUNTIME_DIR");
    // The platform's sockets (devices, services) go to the deep folder from here on.
    setenv("ZELNOR_RUNTIME_DIR", deep_.c_str(), 1);
  }
  void TearDown() override {
    setenv("ZELNOR_RUNTIME_DIR", original_.c_str(), 1);
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_NONE);
  }
  std::string deep_, original_;
};

TEST_P(UnixPathPlaces, TooLongPathFailsWithItsLengthAndIsNeverCut) {
  const PlaceCase& c = GetParam();
  const std::string path = c.path(deep_);
  ASSERT_GT(path.size(), zelnor::kUnixPathMax) << path;
  const std::string expected =
      "Unix socket path too long (" + std::to_string(path.size()) + " bytes, at most 107): " + path;

  DlSetDebugParam(DBG_ALL, DBG_WARN, DBG_NONE);
  ::testing::internal::CaptureStderr();
  Outcome o = c.use(deep_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_NONE);

  EXPECT_TRUE(o.failed);
  EXPECT_NE((o.text + log).find(expected), std::string::npos) << "output:\n" << o.text << "log:\n" << log;
  // Cut to what fits, the path would name another file: nothing may appear there.
  struct stat st {};
  EXPECT_NE(lstat(path.substr(0, zelnor::kUnixPathMax).c_str(), &st), 0);
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Places, UnixPathPlaces, ::testing::ValuesIn(kPlaces),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared check at its edges: 107 bytes fit, 108 do not, and neither empty paths nor paths
// with a NUL byte become addresses.
TEST(UnixAddress, FitsUpTo107BytesAndRefusesTheRest) {
  struct Case {
    std::string path;
    bool fits;
    std::string error;
  };
  const std::string fits(107, 'a'), tooLong(108, 'a');
  const Case cases[] = {
      {fits, true, ""},
      {tooLong, false, "Unix socket path too long (108 bytes, at most 107): " + tooLong},
      {"", false, "Unix socket path is empty"},
      {std::string("/tmp/a\0b", 8), false, "Unix socket path holds a NUL byte (8 bytes)"},
  };
  for (const Case& c : cases) {
    sockaddr_un addr;
    std::memset(&addr, 0x5A, sizeof addr);
    std::string error = "unchanged";
    EXPECT_EQ(zelnor::MakeUnixAddress(c.path, &addr, &error), c.fits) << c.path.size();
    EXPECT_EQ(zelnor::UnixPathError(c.path), c.error);
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    if (c.fits) {
      EXPECT_EQ(error, "unchanged");
      EXPECT_EQ(std::string(addr.sun_path), c.path);
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(addr.sun_path[0], '\0');
    }
  }
}

}  // namespace
