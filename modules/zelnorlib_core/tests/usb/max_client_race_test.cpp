// ZelnorLibSetMaxClient against the accepts, on purpose: tablets on Wi-Fi connect and leave in
// a loop from three addresses while another thread keeps changing the limit. No tablet may be
// taken while as many as the limit in force are connected, and afterwards the core still
// takes tablets up to the limit. Run under ThreadSanitizer too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorlib/zelnorlib.h"

namespace {

using namespace std::chrono_literals;
using core_test::Eventually;

int ConnectFrom(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

constexpr int kPorts[] = {VELMAR_PORT_TYPE_CONTROL, VELMAR_PORT_TYPE_DATA, VELMAR_PORT_TYPE_SOUND,
                          VELMAR_PORT_TYPE_HID, VELMAR_PORT_TYPE_CURSOR};

// A tablet's five connections; all or none.
std::vector<int> ConnectTablet(const char* source) {
  std::vector<int> fds;
  for (int type : kPorts) {
    const int fd = ConnectFrom(source, VelmarPortOfType(static_cast<unsigned>(type)));
    if (fd < 0) {
      for (int open : fds) close(open);
      return {};
    }
    fds.push_back(fd);
  }
  return fds;
}

// The tablets the core counts against the limit (READY or further), by id.
std::vector<int32_t> CountedClients() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  std::vector<int32_t> ids;
  for (const ClientPtr& client : Global.ClientContextList)
    if (client->ClientState >= CLIENT_STATE_READY) ids.push_back(client->ClientID);
  return ids;
}

size_t AllClients() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  return Global.ClientContextList.size();
}

class MaxClientRace : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::WithoutHelperService();
    ASSERT_EQ(ZelnorCore_Startup(), 0);
  }
  void TearDown() override { ZelnorCore_Cleanup(); }
};

TEST_F(MaxClientRace, ChangingTheLimitWhileTabletsConnectKeepsItAndTheCoreTakesTabletsAfterwards) {
  // Every limit set, in order; the one in force at any time is among those set around it.
  std::mutex historyMutex;
  std::vector<int> history{1};
  auto historySize = [&] {
    std::lock_guard<std::mutex> lock(historyMutex);
    return history.size();
  };
  auto highestOf = [&](size_t from, size_t to) {  // history[from, to)
    std::lock_guard<std::mutex> lock(historyMutex);
    return *std::max_element(history.begin() + static_cast<std::ptrdiff_t>(from),
                             history.begin() + static_cast<std::ptrdiff_t>(to));
  };

  std::atomic<bool> run{true};
  std::atomic<int> setFailures{0}, tabletsIn{0};
  std::thread setter([&] {
    for (unsigned i = 0; run; ++i) {
      const int limit = 1 + static_cast<int>((i * 7) % 3);
      {
        std::lock_guard<std::mutex> lock(historyMutex);
        history.push_back(limit);
      }
      if (ZelnorLibSetMaxClient(limit) != 0) ++setFailures;
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + i % 15));
    }
  });
  std::vector<std::thread> tablets;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    tablets.emplace_back([&, source] {
      for (unsigned i = 0; run; ++i) {
        std::vector<int> fds = ConnectTablet(source);
        if (fds.empty()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        ++tabletsIn;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 20));
        if (i % 4 == 0) {
          // An abrupt leave: the core sees a reset.
          linger l{1, 0};
          setsockopt(fds[i % 5], SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        for (int fd : fds) close(fd);
      }
    });
  }

  // Each tablet newly counted: the count then is within the highest limit in force since the
  // list was read before.
  std::set<int32_t> seen;
  std::vector<std::string> overLimit;
  size_t before = historySize();
  const auto end = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < end) {
    const std::vector<int32_t> ids = CountedClients();
    const size_t after = historySize();
    bool fresh = false;
    for (int32_t id : ids) fresh |= seen.insert(id).second;
    const int allowed = highestOf(before - 1, after);
    if (fresh && static_cast<int>(ids.size()) > allowed)
      overLimit.push_back(std::to_string(ids.size()) + " counted, limit at most " + std::to_string(allowed));
    before = after;
    std::this_thread::sleep_for(1ms);
  }
  run = false;
  setter.join();
  for (std::thread& t : tablets) t.join();

  EXPECT_EQ(overLimit, std::vector<std::string>{});
  EXPECT_EQ(setFailures, 0);
  EXPECT_GT(historySize(), 50u);
  EXPECT_GE(seen.size(), 2u) << tabletsIn << " tablets got their five connections in";

  // Afterwards: everyone gone, then two tablets under a limit of two, and not a third; from
  // addresses of their own (connections the racing tablets left unread stay in the list). A
  // leaving tablet reopens the acceptors, which resets connections still waiting to be
  // accepted: like a real tablet, one that is not taken tries again.
  ASSERT_TRUE(Eventually([] { return AllClients() == 0; }, 20s)) << AllClients() << " clients left";
  ASSERT_EQ(ZelnorLibSetMaxClient(2), 0);
  std::vector<std::vector<int>> taken;
  auto take = [&](const char* source, size_t counted) {
    return Eventually(
        [&] {
          std::vector<int> fds = ConnectTablet(source);
          if (!fds.empty() && Eventually([&] { return CountedClients().size() == counted; }, 2s)) {
            taken.push_back(fds);
            return true;
          }
          for (int fd : fds) close(fd);
          std::this_thread::sleep_for(10ms);
          return false;
        },
        20s);
  };
  EXPECT_TRUE(take("127.0.0.4", 1)) << CountedClients().size() << " counted";
  EXPECT_TRUE(take("127.0.0.5", 2)) << CountedClients().size() << " counted";
  std::vector<int> third = ConnectTablet("127.0.0.6");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountedClients().size(), 2u);
  taken.push_back(third);
  for (const std::vector<int>& fds : taken)
    for (int fd : fds) close(fd);
}

}  // namespace
