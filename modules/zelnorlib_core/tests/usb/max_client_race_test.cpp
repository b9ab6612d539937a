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
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorlib/zelnorlib.h"

namespace {

using namespace std::chrono_literals;
using core_test::ConnectFrom;
using core_test::Eventually;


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

// The tablets the core counts against the limit (READY or further), by id; all of the list
// into *all.
std::vector<int32_t> CountedClients(std::vector<int32_t>* all = nullptr) {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  std::vector<int32_t> ids;
  for (const ClientPtr& client : Global.ClientContextList) {
    if (client->ClientState >= CLIENT_STATE_READY) ids.push_back(client->ClientID);
    if (all) all->push_back(client->ClientID);
  }
  return ids;
}

// Whether the core counts a tablet made of these connections: its control connection comes
// from the first one's port. A tablet of an attempt given up on (its connections closed) is
// counted for a while too, until the core reads their end.
bool CountsTabletOf(const std::vector<int>& fds) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (fds.empty() || getsockname(fds[0], reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList) {
    if (client->ClientState < CLIENT_STATE_READY) continue;
    const ConnectionPtr control = client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load();
    if (control && control->PeerEndpoint && control->PeerEndpoint->port() == ntohs(local.sin_port)) return true;
  }
  return false;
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
  // Every limit set, in order, with the time it was set: the one in force at any time is
  // among those set around it.
  using Clock = std::chrono::steady_clock;
  struct Limit {
    Clock::time_point at;
    int value;
  };
  std::mutex historyMutex;
  std::vector<Limit> history{{Clock::now(), 1}};
  auto historySize = [&] {
    std::lock_guard<std::mutex> lock(historyMutex);
    return history.size();
  };
  // The highest limit in force at some time from `from` on.
  auto highestSince = [&](Clock::time_point from) {
    std::lock_guard<std::mutex> lock(historyMutex);
    int highest = 0;
    for (size_t i = 0; i < history.size(); ++i)
      if (i + 1 == history.size() || history[i + 1].at > from) highest = std::max(highest, history[i].value);
    return highest;
  };

  std::atomic<bool> run{true};
  std::atomic<int> setFailures{0}, tabletsIn{0};
  std::thread setter([&] {
    for (unsigned i = 0; run; ++i) {
      // Quick changes, and now and then a limit of one held for longer than the grace below.
      const bool hold = i % 10 == 9;
      const int limit = hold ? 1 : 1 + static_cast<int>((i * 7) % 3);
      {
        std::lock_guard<std::mutex> lock(historyMutex);
        history.push_back({Clock::now(), limit});
      }
      if (ZelnorLibSetMaxClient(limit) != 0) ++setFailures;
      std::this_thread::sleep_for(hold ? 400ms : std::chrono::milliseconds(5 + (i * 13) % 40));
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
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + (i * 37) % 120));
        if (i % 4 == 0) {
          // An abrupt leave: the core sees a reset.
          linger l{1, 0};
          setsockopt(fds[i % 5], SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        for (int fd : fds) close(fd);
      }
    });
  }

  // Each tablet when first counted: the count then is within the highest limit in force since
  // shortly before it first showed up in the list (the core decides before it adds the
  // tablet; a limit takes effect a little after it is set).
  constexpr auto kGrace = 100ms;
  std::map<int32_t, Clock::time_point> shownUpAfter;  // by id: the list read before it showed up
  std::set<int32_t> counted;
  std::vector<std::string> overLimit;
  Clock::time_point previous = Clock::now();
  const auto end = Clock::now() + 6s;
  while (Clock::now() < end) {
    std::vector<int32_t> all;
    const std::vector<int32_t> ids = CountedClients(&all);
    for (int32_t id : all) shownUpAfter.emplace(id, previous);
    bool fresh = false;
    Clock::time_point from = Clock::now();
    for (int32_t id : ids) {
      if (!counted.insert(id).second) continue;
      fresh = true;
      from = std::min(from, shownUpAfter.count(id) ? shownUpAfter[id] : previous);
    }
    const int allowed = highestSince(from - kGrace);
    if (fresh && static_cast<int>(ids.size()) > allowed) {
      std::string text = std::to_string(ids.size()) + " counted (ids";
      for (int32_t id : ids) text += " " + std::to_string(id);
      overLimit.push_back(text + "), limit at most " + std::to_string(allowed));
    }
    previous = Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  run = false;
  setter.join();
  for (std::thread& t : tablets) t.join();

  EXPECT_EQ(overLimit, std::vector<std::string>{});
  EXPECT_EQ(setFailures, 0);
  EXPECT_GT(historySize(), 50u);
  EXPECT_GE(counted.size(), 2u) << tabletsIn << " tablets got their five connections in";

  // Afterwards: everyone gone, then two tablets under a limit of two, and not a third; from
  // addresses of their own (connections the racing tablets left unread stay in the list). A
  // leaving tablet reopens the acceptors, which resets connections still waiting to be
  // accepted: like a real tablet, one that is not taken tries again. A tablet is taken when the
  // core counts one made of its own connections: an attempt given up on a moment too early may
  // still be counted until its end is read, and its leaving resets the next attempt's.
  ASSERT_TRUE(Eventually([] { return AllClients() == 0; }, 20s)) << AllClients() << " clients left";
  ASSERT_EQ(ZelnorLibSetMaxClient(2), 0);
  std::vector<std::vector<int>> taken;
  auto take = [&](const char* source, size_t expected) {
    return Eventually(
        [&] {
          std::vector<int> fds = ConnectTablet(source);
          if (!fds.empty() &&
              Eventually([&] { return CountsTabletOf(fds) && CountedClients().size() == expected; }, 2s)) {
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

// A left-over that its tablet closed, never read, must not complete the next attempt's set
// before that attempt's own last connection comes.
TEST_F(MaxClientRace, ALeftoverLastPortOfAnEarlierAttemptDoesNotBreakTheNextOne) {
  // An attempt that got only its last connection in, then gave up.
  const int left = ConnectFrom("127.0.0.7", VelmarPortOfType(VELMAR_PORT_TYPE_CURSOR));
  ASSERT_GE(left, 0);
  std::this_thread::sleep_for(200ms);
  close(left);
  std::this_thread::sleep_for(200ms);
  std::vector<int> fds = ConnectTablet("127.0.0.7");
  ASSERT_EQ(fds.size(), 5u);
  EXPECT_TRUE(Eventually([] { return CountedClients().size() == 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(CountedClients().size(), 1u);
  for (int fd : fds) close(fd);
}

}  // namespace
