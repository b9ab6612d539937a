// Cursor latency on a real X display: a window's cursor changes shape under the pointer and the
// pointer moves one pixel (the cursor thread reports a shape only with a move), and a
// simulated tablet stamps the cursor packets the core sends it. Per change: the time to the
// position packet carrying the new kind and, for an image cursor, to the first image packet.
// Then the cursor thread's CPU, read from /proc for the thread the core named, while the
// pointer moves over an image cursor (each move sends a PNG), rests on it, and moves over the
// arrow (no image).
//
//   cursor_latency_bench [--changes N] [--cpu-seconds S] [--log-level N] [--seed N]
//
// Each change comes after a random pause longer than the thread's longest poll, so that the
// changes fall on every phase of its cycle. Between two changes the arrow is put back and its
// packet awaited, untimed. Lines starting "cursor_bench:" are key=value figures, followed by
// a table for people. Nothing is asserted.
//
// Needs $DISPLAY and a network namespace of its own (the protocol's ports are fixed); see
// bench/run_cursor_bench.sh.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_core_util.h"
#include "core_test_util.h"
#include "dbgout/dbgout.h"
#include "tablet_sim.h"
#include "x_cursor_scene.h"
#include "zelnorcore.h"
#include "zelnorlib/zelnorlib.h"

namespace {

using bench::Percentile;
using bench::Mean;

using Clock = std::chrono::steady_clock;
using zelnor::testing::XCursorScene;

struct Options {
  int changes = 200;
  double cpuSeconds = 5;
  int logLevel = -1;  // -1: the core's own
  unsigned seed = 0;  // 0: from the clock
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Max(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

int Fail(const char* what, const tablet_sim::TabletSim* sim = nullptr) {
  return bench::Fail("cursor_latency_bench", what, sim);
}

// The id of this process's thread with the given name, or -1.
long FindThread(const char* name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  long found = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      found = std::strtol(e->d_name, nullptr, 10);
      break;
    }
  }
  closedir(d);
  return found;
}

// utime + stime of a thread of this process in clock ticks, or -1.
long long ThreadTicks(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all;
  if (!std::getline(f, all)) return -1;
  // The name may hold spaces: the fields after it start behind the last ')'.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  // state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::atoll(field.c_str());
    if (n == 15) stime = std::atoll(field.c_str());
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Waits until an arrival at or after index `from` satisfies pred; its arrival, or nullopt.
template <class Pred>
std::optional<tablet_sim::CursorArrival> WaitArrival(const tablet_sim::TabletSim& sim, size_t from, Pred pred,
                                                     int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t seen = from;
  while (Clock::now() < deadline) {
    const std::vector<tablet_sim::CursorArrival> all = sim.CursorArrivals();
    for (; seen < all.size(); ++seen)
      if (pred(all[seen])) return all[seen];
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return std::nullopt;
}

// Waits until no cursor packet came for quietMs (the thread settles a few packets after a
// change); false on time-out.
bool WaitQuiet(const tablet_sim::TabletSim& sim, int quietMs, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t count = sim.CursorArrivals().size();
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t now = sim.CursorArrivals().size();
    if (now != count) {
      count = now;
      since = Clock::now();
    } else if (Ms(Clock::now() - since) >= quietMs) {
      return true;
    }
  }
  return false;
}

struct Change {
  double toKind = NAN;   // ms from the change to the position packet with the new kind
  double toImage = NAN;  // ms to the first image packet (image cursors only)
  double setMs = 0;      // of which the X calls making the change took
};

struct CpuPhase {
  std::string name;
  double seconds = 0;
  double cpuPercent = NAN;  // of one core
  uint64_t positions = 0, images = 0, moves = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] { return bench::OptionValue("cursor_latency_bench", argc, argv, &i); };
    if (a == "--changes") o.changes = std::max(1, std::atoi(value()));
    else if (a == "--cpu-seconds") o.cpuSeconds = std::max(0.5, std::strtod(value(), nullptr));
    else if (a == "--log-level") o.logLevel = std::atoi(value());
    else if (a == "--seed") o.seed = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
    else {
      std::fprintf(stderr, "usage: cursor_latency_bench [--changes N] [--cpu-seconds S] [--log-level N] [--seed N]\n");
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.seed == 0) o.seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  std::mt19937 rng(o.seed);

  // One window under the pointer whose cursor the bench changes; the pointer rests inside it.
  XCursorScene scene;
  if (scene.Start({{zelnor::testing::ArrowCursor(), 0, 0, 600, 600}}) != 0) return Fail("cannot show the X window");
  int px = 300, py = 300;
  if (scene.MovePointer(px, py) != 0) return Fail("cannot move the pointer");

  if (int rc = bench::StartCore("cursor_latency_bench", o.logLevel); rc != 0) return rc;
  std::printf("cursor_bench: log_level=%s seed=%u\n", o.logLevel >= 0 ? std::to_string(o.logLevel).c_str() : "core default",
              o.seed);
  // The thread names itself once it runs.
  long cursorTid = -1;
  core_test::Eventually([&] { return (cursorTid = FindThread("zelnor-cursor")) >= 0; }, std::chrono::seconds(5));
  if (cursorTid < 0) return Fail("no thread named zelnor-cursor");

  std::vector<Change> toImageCursor, toArrow;
  std::vector<CpuPhase> cpu;
  uint32_t arrowKind = 0, imageKind = 0;
  size_t lostKind = 0, lostImage = 0;
  {
    tablet_sim::TabletSim sim([](const std::string&) {});
    sim.SetResponseTimeout(5000);
    if (sim.EnableVideo() < 0) return Fail("video", &sim);
    if (sim.EnableCursor() < 0) return Fail("cursor", &sim);
    tablet_sim::ServerInfo info;
    if (int rc = bench::ConnectAndAdmit("cursor_latency_bench", sim, u"cursor bench", &info); rc != 0) return rc;
    const auto& display = info.displays.front();
    tablet_sim::DeviceInfo device;
    if (int rc = bench::ShowWholeDisplay("cursor_latency_bench", sim, display, &device); rc != 0) return rc;
    VELMAR_RESPONSE_RESULT result{};
    if (sim.SetResolution(device.resolution, &result) < 0 || result.result != RESULT_SUCCESS)
      return Fail("resolution", &sim);
    if (sim.Start(&result) < 0 || result.result != RESULT_SUCCESS) return Fail("start", &sim);
    std::printf("cursor_bench: display index=%u size=%ux%u cursor_thread=%ld\n", display.monitorIndex, display.width,
                display.height, cursorTid);

    // The arrow's kind: the first position packet once the tablet shows the display.
    scene.MovePointer(++px, py);
    auto first = WaitArrival(sim, 0, [](const tablet_sim::CursorArrival& a) { return !a.image; }, 5000);
    if (!first) return Fail("no cursor packet arrived", &sim);
    arrowKind = first->kind;
    WaitQuiet(sim, 150, 3000);

    // One change: the cursor to `to`, a pixel's move; back and forth so the pointer stays put.
    auto change = [&](const zelnor::testing::CursorSpec& to, bool image, uint32_t kindBefore, Change* c,
                      uint32_t* kindAfter) -> bool {
      const size_t from = sim.CursorArrivals().size();
      const int dx = (px % 2 == 0) ? 1 : -1;
      const auto t0 = Clock::now();
      if (scene.SetWindowCursor(0, to) != 0 || scene.MovePointer(px + dx, py) != 0) return false;
      c->setMs = Ms(Clock::now() - t0);
      px += dx;
      auto kindPacket = WaitArrival(
          sim, from, [&](const tablet_sim::CursorArrival& a) { return !a.image && a.kind != kindBefore; }, 2000);
      if (kindPacket) {
        c->toKind = Ms(kindPacket->arrival - t0);
        if (kindAfter) *kindAfter = kindPacket->kind;
      } else {
        ++lostKind;
      }
      if (image) {
        auto imagePacket = WaitArrival(sim, from, [](const tablet_sim::CursorArrival& a) { return a.image; }, 2000);
        if (imagePacket) c->toImage = Ms(imagePacket->arrival - t0);
        else ++lostImage;
      }
      WaitQuiet(sim, 120, 3000);
      return true;
    };

    std::uniform_int_distribution<int> phaseUs(0, 60000);  // longer than the 40 ms pause
    const auto watch = zelnor::testing::WatchCursor();
    const auto arrow = zelnor::testing::ArrowCursor();
    const auto t0 = Clock::now();
    for (int i = 0; i < o.changes; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(rng)));
      Change c;
      uint32_t kind = imageKind;
      if (!change(watch, true, arrowKind, &c, &kind)) return Fail("X calls failed");
      if (i == 0) imageKind = kind;
      toImageCursor.push_back(c);
      std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(rng)));
      Change back;
      if (!change(arrow, false, imageKind, &back, nullptr)) return Fail("X calls failed");
      toArrow.push_back(back);
    }
    std::printf("cursor_bench: changes=%d span_s=%.1f arrow_kind=%u image_kind=%u\n", o.changes,
                std::chrono::duration<double>(Clock::now() - t0).count(), arrowKind, imageKind);

    // CPU of the cursor thread: moving over the image cursor, resting on it, moving over the arrow.
    auto cpuPhase = [&](const char* name, const zelnor::testing::CursorSpec& cursor, bool moving) {
      scene.SetWindowCursor(0, cursor);
      scene.MovePointer(px, py);
      WaitQuiet(sim, 150, 3000);
      CpuPhase p;
      p.name = name;
      const tablet_sim::CursorStatistics before = sim.CursorStats();
      const long long ticks0 = ThreadTicks(cursorTid);
      const auto start = Clock::now();
      const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.cpuSeconds));
      int step = 0;
      while (Clock::now() < end) {
        if (moving) {
          // A pixel every 5 ms, to and fro over 40 pixels: a move on every poll of the thread.
          const int x = 280 + (step / 40 % 2 == 0 ? step % 40 : 40 - step % 40);
          scene.MovePointer(x, py);
          ++step;
          ++p.moves;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const long long ticks1 = ThreadTicks(cursorTid);
      p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const tablet_sim::CursorStatistics after = sim.CursorStats();
      p.positions = after.positions - before.positions;
      p.images = after.images - before.images;
      if (ticks0 >= 0 && ticks1 >= 0)
        p.cpuPercent = 100.0 * static_cast<double>(ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / p.seconds;
      std::printf("cursor_bench: cpu phase=%s seconds=%.2f cpu_percent=%.2f moves=%llu positions=%llu images=%llu\n",
                  name, p.seconds, p.cpuPercent, static_cast<unsigned long long>(p.moves),
                  static_cast<unsigned long long>(p.positions), static_cast<unsigned long long>(p.images));
      cpu.push_back(p);
    };
    cpuPhase("moving_over_image_cursor", watch, true);
    cpuPhase("resting_on_image_cursor", watch, false);
    cpuPhase("moving_over_arrow", arrow, true);

    const tablet_sim::CursorStatistics stats = sim.CursorStats();
    std::printf("cursor_bench: packets=%llu positions=%llu images=%llu rejected=%llu\n",
                static_cast<unsigned long long>(stats.packets), static_cast<unsigned long long>(stats.positions),
                static_cast<unsigned long long>(stats.images), static_cast<unsigned long long>(stats.rejected));
    sim.StopStream(&result);
    sim.Stop();
  }
  ZelnorCore_Cleanup();
  scene.Stop();

  auto column = [](const std::vector<Change>& v, double Change::*field) {
    std::vector<double> out;
    for (const Change& c : v)
      if (!std::isnan(c.*field)) out.push_back(c.*field);
    return out;
  };
  struct Row {
    const char* key;
    const char* path;
    std::vector<double> v;
    double target;
  } rows[] = {
      {"to_kind", "arrow -> watch: packet with the new kind", column(toImageCursor, &Change::toKind), 30},
      {"to_image", "arrow -> watch: first image packet", column(toImageCursor, &Change::toImage), 60},
      {"back_to_kind", "watch -> arrow: packet with the new kind", column(toArrow, &Change::toKind), 30},
  };
  for (const Row& r : rows)
    std::printf("cursor_bench: path=%s n=%zu p50=%.3f p99=%.3f avg=%.3f max=%.3f\n", r.key, r.v.size(),
                Percentile(r.v, 50), Percentile(r.v, 99), Mean(r.v), Max(r.v));
  std::printf("cursor_bench: lost_kind=%zu lost_image=%zu x_calls_avg_ms=%.3f\n", lostKind, lostImage,
              Mean(column(toImageCursor, &Change::setMs)));

  std::printf("\n== cursor latency on the Xorg dummy server: a shape change plus a 1-pixel move, %d times at random"
              " phases, ms from the change ==\n",
              o.changes);
  std::printf("   %-44s %5s %8s %8s %8s %8s   %s\n", "path", "n", "p50", "p99", "avg", "max", "target p50");
  for (const Row& r : rows) {
    const double p50 = Percentile(r.v, 50);
    std::printf("   %-44s %5zu %8.3f %8.3f %8.3f %8.3f   <= %.0f %s\n", r.path, r.v.size(), p50, Percentile(r.v, 99),
                Mean(r.v), Max(r.v), r.target, p50 <= r.target ? "met" : "MISSED");
  }
  std::printf("   (lost: %zu kind packets, %zu images; the X calls making a change took %.3f ms on average)\n", lostKind,
              lostImage, Mean(column(toImageCursor, &Change::setMs)));
  std::printf("-- the cursor thread's CPU (utime+stime of thread %ld, %% of one core):\n", cursorTid);
  for (const CpuPhase& p : cpu)
    std::printf("   %-28s %6.2f %%  over %.1f s, %llu moves, %llu position and %llu image packets\n", p.name.c_str(),
                p.cpuPercent, p.seconds, static_cast<unsigned long long>(p.moves),
                static_cast<unsigned long long>(p.positions), static_cast<unsigned long long>(p.images));
  return 0;
}
