// Time from a tablet's fifth connection to its client being READY, next to a bare Asio accept
// of one connection on the same loopback: what the grouping and attaching add to an accept.
// Run it in a network namespace of its own (bench/run_wifi_ready_bench.sh does): it uses the
// protocol's fixed ports.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "service/service.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// The connect blocks, so a descriptor comes back once the kernel has finished the handshake, which
// can happen before the server's accept runs. The caller owns the descriptor; -1 means nothing is
// left open.
int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Count and state are read under one lock, so both describe the same moment.
bool Ready() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  return Global.ClientContextList.size() == 1 && Global.ClientContextList[0]->ClientState == CLIENT_STATE_READY;
}

// No tablet, and the five acceptors listening again.
bool Idle() {
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    if (!Global.ClientContextList.empty()) return false;
  }
  // The first lock has ended with its block, so the two list mutexes are never held together here.
  std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
  return Global.ClientConnectionList.size() == 5;
}

void BM_FifthConnectToReady(benchmark::State& state) {
  setenv("ZELNOR_SERVICE", "sim", 1);
  zelnor::platform::SimServiceConfigure({.installed = false, .running = false});
  DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_NONE);
  if (ZelnorCore_Startup() != 0) {
    state.SkipWithError("core did not start");
    return;
  }
  DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_NONE);
  while (!Idle()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  for (auto _ : state) {
    std::vector<int> fds;
    // The loop stops short of the cursor port, leaving that connection as the last one before the
    // clock starts.
    for (int type = VELMAR_PORT_TYPE_CONTROL; type < VELMAR_PORT_TYPE_CURSOR; ++type)
      fds.push_back(ConnectTo(static_cast<uint16_t>(VELMAR_PORT_BASE + type)));
    fds.push_back(ConnectTo(VELMAR_PORT_BASE + VELMAR_PORT_TYPE_CURSOR));
    const auto start = Clock::now();
    // Spins without sleeping, since a 50 us pause as in the Idle waits would show up in the
    // result.
    while (!Ready()) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Closing and waiting for Idle come after the time is recorded, so teardown is not measured
    // and the next round starts without the old client.
    for (int fd : fds) close(fd);
    while (!Idle()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ZelnorCore_Cleanup();
}
BENCHMARK(BM_FifthConnectToReady)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_BareAsioAccept(benchmark::State& state) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 6112});
  // Keeps run() from returning while no accept is pending, before the first round and between
  // rounds.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  for (auto _ : state) {
    std::atomic<bool> accepted{false};
    boost::asio::ip::tcp::socket peer(io);
    // The handler and the accept refer to locals of this round; the spin below keeps them alive
    // until the handler has stored true.
    acceptor.async_accept(peer, [&accepted](const boost::system::error_code&) { accepted = true; });
    const int fd = ConnectTo(6112);
    const auto start = Clock::now();
    while (!accepted) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    close(fd);
  }
  guard.reset();
  io.stop();
  // The thread must be joined before its std::thread and the io_context it uses are destroyed.
  runner.join();
}
BENCHMARK(BM_BareAsioAccept)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
