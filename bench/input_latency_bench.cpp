// Input latency on a real X display: a simulated tablet's absolute-mouse packet, through the
// core and the virtual HID bus host, until an X client sees the pointer move (an XInput2 raw
// motion event). In the same run and seen by the same X client: the floor (a direct XTEST
// client making the same moves) and `xdotool mousemove` once per move (a process started per
// move, so its start is part of the figure). Each is measured idle (tablet bound to a display,
// not streaming) and during a 1920x1080 stream of a fully changing screen.
//
//   input_latency_bench [--moves N] [--xdotool-moves N] [--painter PATH] [--warmup S] [--interval-ms MS]
//                       [--log-level N]
//
// Our moves come every --interval-ms (8: a tablet reporting at 125 Hz), the floor's halfway
// between them; xdotool's one after the other once those are done. --log-level sets the
// core's console and file log level (0: none) after start-up; by default the core keeps its own.
//
// Needs $DISPLAY and a network namespace of its own (the protocol's ports are fixed); see
// bench/run_input_bench.sh. Lines starting "input_bench:" are key=value figures, followed by a
// table for people.
//
// One move is in flight at a time: it is sent, then the X client waits for the motion to the
// expected pixel. Our moves are also stamped where the core hands the report to the bus (the
// input handlers' absolute-mouse callback, CoreHandOver below) and where the bus host records
// it (its own CLOCK_MONOTONIC stamp, read back over the bus), so a slow figure names its hop.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbgout/dbgout.h"
#include "hidbus/hidbus.h"
#include "nxvdrbus_host.h"
#include "service/service.h"
#include "bench_core_util.h"
#include "core_test_util.h"
#include "tablet_sim.h"
#include "zelnorcore.h"
#include "zelnorcore_hid.h"
#include "zelnorcore_uirequest.h"
#include "zelnorlib/zelnorlib.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

using bench::Percentile;
using bench::Mean;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The core's hand-over of each absolute-mouse report, written by the core's processing thread.
constexpr size_t kMaxCalls = 1 << 16;
struct CoreCall {
  int64_t ns;
  uint16_t x, y;
};
std::array<CoreCall, kMaxCalls> coreCalls;
std::atomic<size_t> coreCallCount{0};

void CoreHandOver(const NXVDRBUS_APMOUSE_DATA& data) {
  const int64_t t = NowNs();
  const size_t i = coreCallCount.load(std::memory_order_relaxed);
  if (i < kMaxCalls) {
    coreCalls[i] = CoreCall{t, data.X, data.Y};
    coreCallCount.store(i + 1, std::memory_order_release);
  }
}

namespace hidbus = zelnor::platform::hidbus;

struct Options {
  int moves = 1000;
  int xdotoolMoves = 1000;
  int warmupMoves = 10;
  double intervalMs = 8;  // between two of our moves: a tablet reporting at 125 Hz
  int logLevel = -1;      // -1: the core's own (trace, to the console and the log file)
  std::string painter;
  double streamWarmup = 3;
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The X client that sees the moves: XInput2 raw motion of every master device on the root, and
// XInput2 motion on the root (which children pass up): a pointer warp, as xdotool makes, moves
// the pointer without any raw motion.
class Observer {
 public:
  bool Open(std::string* why) {
    dpy_.reset(XOpenDisplay(nullptr));
    if (!dpy_) return *why = "cannot open $DISPLAY", false;
    int event = 0, error = 0;
    if (!XQueryExtension(dpy_.get(), "XInputExtension", &opcode_, &event, &error))
      return *why = "the X server has no XInputExtension", false;
    int major = 2, minor = 0;
    if (XIQueryVersion(dpy_.get(), &major, &minor) != Success) return *why = "the X server has no XInput 2", false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_Motion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (XISelectEvents(dpy_.get(), DefaultRootWindow(dpy_.get()), &mask, 1) != Success)
      return *why = "XISelectEvents failed", false;
    XSync(dpy_.get(), False);
    Drain();
    return true;
  }

  // Drops what came so far.
  void Drain() {
    XSync(dpy_.get(), False);
    while (XPending(dpy_.get())) {
      XEvent ev;
      XNextEvent(dpy_.get(), &ev);
      if (ev.type == GenericEvent) XFreeEventData(dpy_.get(), &ev.xcookie);
    }
  }

  // Waits until a raw motion (raw) or a motion (!raw) to (x, y), give or take `slack` pixels,
  // arrives; its arrival time, or 0 on time-out. Motions elsewhere (an earlier move, stray
  // events) are skipped. A raw event without x and y valuators counts as the move.
  int64_t WaitMotion(int x, int y, int slack, int timeoutMs, bool raw = true) {
    const int64_t deadline = NowNs() + int64_t(timeoutMs) * 1000000;
    Display* d = dpy_.get();
    for (;;) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        const int64_t at = NowNs();
        if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) continue;
        if (!XGetEventData(d, &ev.xcookie)) continue;
        bool match = false;
        if (raw && ev.xcookie.evtype == XI_RawMotion) {
          const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
          const double* v = raw->raw_values;
          double rx = NAN, ry = NAN;
          for (int bit = 0; bit < raw->valuators.mask_len * 8 && bit < 2; ++bit) {
            if (!XIMaskIsSet(raw->valuators.mask, bit)) continue;
            (bit == 0 ? rx : ry) = *v++;
          }
          match = std::isnan(rx) || std::isnan(ry) ||
                  (std::fabs(rx - x) <= slack && std::fabs(ry - y) <= slack);
        } else if (!raw && ev.xcookie.evtype == XI_Motion) {
          const auto* de = static_cast<const XIDeviceEvent*>(ev.xcookie.data);
          match = std::fabs(de->root_x - x) <= slack && std::fabs(de->root_y - y) <= slack;
        }
        XFreeEventData(d, &ev.xcookie);
        if (match) return at;
      }
      const int64_t left = deadline - NowNs();
      if (left <= 0) return 0;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 1000)));
    }
  }

 private:
  DisplayPtr dpy_;
  int opcode_ = 0;
};

struct Move {
  int64_t sent = 0;
  int64_t seen = 0;  // 0: never seen
  size_t coreCall = SIZE_MAX;  // index into coreCalls, ours only
};

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

struct Figures {
  double p50 = NAN, p99 = NAN, avg = NAN, max = NAN;
  size_t n = 0, lost = 0;
};

Figures Summarise(const std::vector<Move>& moves) {
  std::vector<double> v;
  Figures f;
  for (const Move& m : moves) {
    if (m.seen == 0) {
      ++f.lost;
      continue;
    }
    v.push_back(Ms(m.seen - m.sent));
  }
  f.n = v.size();
  f.p50 = Percentile(v, 50);
  f.p99 = Percentile(v, 99);
  f.avg = Mean(v);
  if (!v.empty()) f.max = *std::max_element(v.begin(), v.end());
  return f;
}

// The pixel of the move: far from the one before, so that neither can be taken for the other.
void Target(int i, int width, int height, int* x, int* y) {
  const int half = width / 2;
  *x = (i % 2 == 0 ? 40 : half + 40) + (i * 37) % (half - 80);
  *y = 40 + (i * 53) % (height - 80);
}

class Bench {
 public:
  Bench(tablet_sim::TabletSim* sim, Observer* observer, Display* xtest, int width, int height)
      : sim_(sim), observer_(observer), xtest_(xtest), width_(width), height_(height) {}

  int Ours(int i, Move* m) {
    int x, y;
    Target(i, width_, height_, &x, &y);
    m->coreCall = coreCallCount.load(std::memory_order_acquire);
    m->sent = NowNs();
    if (sim_->SendApMouse(0, static_cast<uint16_t>(x), static_cast<uint16_t>(y)) < 0) return -1;
    // The desktop's 0..32767 scale lies between tablet and X: a pixel either way.
    m->seen = observer_->WaitMotion(x, y, 2, 500);
    return 0;
  }

  int Floor(int i, Move* m) {
    int x, y;
    Target(i, width_, height_, &x, &y);
    m->sent = NowNs();
    XTestFakeMotionEvent(xtest_, DefaultScreen(xtest_), x, y, CurrentTime);
    XFlush(xtest_);
    m->seen = observer_->WaitMotion(x, y, 0, 500);
    return 0;
  }

  int Xdotool(int i, Move* m) {
    int x, y;
    Target(i, width_, height_, &x, &y);
    const std::string xs = std::to_string(x), ys = std::to_string(y);
    char* argv[] = {const_cast<char*>("xdotool"), const_cast<char*>("mousemove"), const_cast<char*>(xs.c_str()),
                    const_cast<char*>(ys.c_str()), nullptr};
    pid_t pid = 0;
    m->sent = NowNs();
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv, environ) != 0) return -1;
    // xdotool warps the pointer: no raw motion, only motion.
    m->seen = observer_->WaitMotion(x, y, 0, 2000, false);
    int status = 0;
    waitpid(pid, &status, 0);
    return 0;
  }

 private:
  tablet_sim::TabletSim* sim_;
  Observer* observer_;
  Display* xtest_;
  int width_, height_;
};

struct PhaseResult {
  std::string name;
  std::vector<Move> ours, floor, xdotool;
  std::vector<hidbus::RecordedReport> busRecords;  // the bus host's records since the phase began
  size_t coreCallsAtStart = 0;
  bool xdotoolRan = false;
  double fps = 0;      // frames the tablet decoded per second during the phase
  double seconds = 0;  // the span of our and the floor's moves
};

bool HaveXdotool() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("xdotool"), const_cast<char*>("version"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int r = posix_spawnp(&pid, "xdotool", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RunPhase(const Options& o, Bench& bench, intptr_t bus, bool xdotool, PhaseResult* r) {
  NXVDRBUS_STATUS status{};
  if (hidbus::GetStatus(bus, &status) != 0) return -1;
  const uint64_t fromSeq = status.NextSequence;
  r->coreCallsAtStart = coreCallCount.load(std::memory_order_acquire);
  Move m;
  int seenOurs = 0, seenFloor = 0;
  for (int i = 0; i < o.warmupMoves; ++i) {
    if (bench.Ours(2 * i, &m) < 0) return -1;
    seenOurs += m.seen != 0;
    bench.Floor(2 * i + 1, &m);
    seenFloor += m.seen != 0;
  }
  // Nothing seen at all: say where the moves stopped instead of timing out a thousand times.
  if (seenOurs == 0 || seenFloor == 0) {
    NXVDRBUS_STATUS now{};
    hidbus::GetStatus(bus, &now);
    std::fprintf(stderr,
                 "input_latency_bench: %s: of %d warm-up moves the X client saw %d of ours and %d of the floor's;"
                 " the core handed %zu reports to the bus, the bus host recorded %" PRIu64 "\n",
                 r->name.c_str(), o.warmupMoves, seenOurs, seenFloor,
                 coreCallCount.load(std::memory_order_acquire) - r->coreCallsAtStart,
                 now.NextSequence - fromSeq);
    return -1;
  }
  r->ours.resize(o.moves);
  r->floor.resize(o.moves);
  // Interleaved, so that both see the same moments of the server's load, and paced like a
  // tablet's reports, so that the moves spread over many frames of a stream.
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(o.intervalMs));
  const auto start = Clock::now();
  for (int i = 0; i < o.moves; ++i) {
    std::this_thread::sleep_until(start + i * interval);
    if (bench.Ours(2 * i, &r->ours[i]) < 0) return -1;
    std::this_thread::sleep_until(start + i * interval + interval / 2);
    bench.Floor(2 * i + 1, &r->floor[i]);
  }
  r->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (xdotool) {
    r->xdotoolRan = true;
    r->xdotool.resize(o.xdotoolMoves);
    for (int i = 0; i < o.xdotoolMoves; ++i)
      if (bench.Xdotool(i, &r->xdotool[i]) < 0) {
        r->xdotool.resize(i);
        break;
      }
  }
  std::vector<hidbus::RecordedReport> all;
  if (hidbus::ReadReports(bus, fromSeq, &all) != 0) return -1;
  for (auto& rec : all)
    if (rec.code == NXVDRBUS_IOCTL_SET_APMOUSE) r->busRecords.push_back(std::move(rec));
  return 0;
}

// Our moves split in three hops; total[i] is the whole of the move whose hops are toCore[i] etc.
struct Hops {
  std::vector<double> toCore, toBus, toX, total;
  size_t unmatched = 0;
};

// Splits each of our moves at the core's hand-over and the bus host's record. The k-th report
// the core handed over in the phase is the k-th the host recorded (one move in flight).
Hops SplitHops(const PhaseResult& r) {
  Hops h;
  const size_t calls = coreCallCount.load(std::memory_order_acquire);
  for (const Move& m : r.ours) {
    if (m.seen == 0 || m.coreCall == SIZE_MAX || m.coreCall >= calls) {
      ++h.unmatched;
      continue;
    }
    const size_t k = m.coreCall - r.coreCallsAtStart;
    if (k >= r.busRecords.size()) {
      ++h.unmatched;
      continue;
    }
    const CoreCall& c = coreCalls[m.coreCall];
    const hidbus::RecordedReport& rec = r.busRecords[k];
    NXVDRBUS_APMOUSE_DATA d{};
    if (rec.bytes.size() != sizeof d) {
      ++h.unmatched;
      continue;
    }
    std::memcpy(&d, rec.bytes.data(), sizeof d);
    if (d.X != c.x || d.Y != c.y) {
      ++h.unmatched;
      continue;
    }
    const auto busNs = static_cast<int64_t>(rec.timeNs);
    h.toCore.push_back(Ms(c.ns - m.sent));
    h.toBus.push_back(Ms(busNs - c.ns));
    h.toX.push_back(Ms(m.seen - busNs));
    h.total.push_back(Ms(m.seen - m.sent));
  }
  return h;
}

void PrintFigures(const char* phase, const char* path, const Figures& f) {
  std::printf("input_bench: phase=%s path=%s n=%zu lost=%zu p50=%.3f p99=%.3f avg=%.3f max=%.3f\n", phase, path, f.n,
              f.lost, f.p50, f.p99, f.avg, f.max);
}

int Fail(const char* what, const tablet_sim::TabletSim* sim = nullptr) { return bench::Fail("input_latency_bench", what, sim); }

pid_t StartPainter(const std::string& path) {
  std::vector<std::string> args = {path, "--mode", "full", "--fps", "30", "--for", "600"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void StopPainter(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

const char* Verdict(double value, double target) { return value <= target ? "met" : "MISSED"; }

void PrintTable(const std::vector<PhaseResult>& phases, int width, int height, const char* xdotoolSkipped) {
  std::printf("\n== input latency on the Xorg dummy server, %dx%d, one move in flight, ms ==\n", width, height);
  for (const PhaseResult& r : phases) {
    std::printf("   %s: our and the floor's moves over %.1f s", r.name.c_str(), r.seconds);
    if (r.fps > 0) std::printf(", the tablet decoding %.1f frames/s of a fully changing 1920x1080 picture", r.fps);
    std::printf("\n");
  }
  std::printf("   %-10s %-44s %6s %8s %8s %8s %8s %5s\n", "phase", "path", "moves", "p50", "p99", "avg", "max", "lost");
  for (const PhaseResult& r : phases) {
    struct Row {
      const char* path;
      const std::vector<Move>* moves;
    } rows[] = {{"ours: tablet packet -> core -> bus -> X", &r.ours},
                {"floor: direct XTEST client", &r.floor},
                {"xdotool mousemove (process start included)", &r.xdotool}};
    for (const Row& row : rows) {
      if (row.moves == &r.xdotool && !r.xdotoolRan) {
        std::printf("   %-10s %-44s %6s  (%s)\n", r.name.c_str(), row.path, "-", xdotoolSkipped);
        continue;
      }
      const Figures f = Summarise(*row.moves);
      std::printf("   %-10s %-44s %6zu %8.3f %8.3f %8.3f %8.3f %5zu\n", r.name.c_str(), row.path, f.n, f.p50, f.p99,
                  f.avg, f.max, f.lost);
    }
  }
  std::printf("   (xdotool warps the pointer, so its moves are seen as XI2 motion; the others as XI2 raw motion)\n");
  std::printf("-- ours p50 / floor p50:");
  for (const PhaseResult& r : phases)
    std::printf("  %s %.2fx", r.name.c_str(), Summarise(r.ours).p50 / Summarise(r.floor).p50);
  std::printf("\n");

  std::printf("-- ours split by hop, ms (p50 / p99): tablet send -> core hands report to bus; -> bus host records;"
              " -> X client sees motion\n");
  std::vector<std::pair<std::string, Hops>> hops;
  for (const PhaseResult& r : phases) {
    Hops h = SplitHops(r);
    std::printf("   %-10s %6.3f / %6.3f   %6.3f / %6.3f   %6.3f / %6.3f   (%zu moves split, %zu not)\n", r.name.c_str(),
                Percentile(h.toCore, 50), Percentile(h.toCore, 99), Percentile(h.toBus, 50), Percentile(h.toBus, 99),
                Percentile(h.toX, 50), Percentile(h.toX, 99), h.toCore.size(), h.unmatched);
    hops.emplace_back(r.name, std::move(h));
  }

  // Each target. A missed median names the hop with the largest median; a missed tail looks at
  // the moves over the limit and names the hop that took the most of their time.
  struct Goal {
    const char* phase;
    double percentile, limitMs;
  } goals[] = {{"idle", 50, 1}, {"idle", 99, 5}, {"streaming", 50, 2}};
  const char* hopNames[3] = {"tablet -> core (socket, framer, processor, handler and its log line)",
                             "core -> bus host (devio socket round trip)",
                             "bus host -> X client (XTEST and sync; server; delivery)"};
  std::printf("-- targets:");
  std::vector<std::string> slow;
  for (const Goal& g : goals) {
    for (size_t i = 0; i < phases.size(); ++i) {
      if (phases[i].name != g.phase) continue;
      std::vector<double> all;
      for (const Move& m : phases[i].ours)
        if (m.seen != 0) all.push_back(Ms(m.seen - m.sent));
      const double v = Percentile(all, g.percentile);
      std::printf("  %s p%.0f <= %.0f ms %s (%.3f);", g.phase, g.percentile, g.limitMs, Verdict(v, g.limitMs), v);
      if (v <= g.limitMs) continue;
      const Hops& h = hops[i].second;
      const std::vector<double>* parts[3] = {&h.toCore, &h.toBus, &h.toX};
      double sums[3] = {0, 0, 0};
      size_t over = 0;
      if (g.percentile == 50) {
        for (int k = 0; k < 3; ++k) sums[k] = Percentile(*parts[k], 50);
      } else {
        for (size_t j = 0; j < h.total.size(); ++j) {
          if (h.total[j] <= g.limitMs) continue;
          ++over;
          for (int k = 0; k < 3; ++k) sums[k] += (*parts[k])[j];
        }
        for (double& x : sums) x /= static_cast<double>(std::max<size_t>(over, 1));
      }
      const int k = static_cast<int>(std::max_element(sums, sums + 3) - sums);
      char line[400];
      if (g.percentile == 50)
        std::snprintf(line, sizeof line, "   slowest hop, %s p50: %s, p50 %.3f ms", g.phase, hopNames[k], sums[k]);
      else
        std::snprintf(line, sizeof line,
                      "   slowest hop, %s p%.0f: %s: %.3f ms of the %zu moves over %.0f ms on average"
                      " (hops %.3f / %.3f / %.3f)",
                      g.phase, g.percentile, hopNames[k], sums[k], over, g.limitMs, sums[0], sums[1], sums[2]);
      slow.emplace_back(line);
    }
  }
  std::printf("\n");
  for (const std::string& line : slow) std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] { return bench::OptionValue("input_latency_bench", argc, argv, &i); };
    if (a == "--moves") o.moves = std::max(1, std::atoi(value()));
    else if (a == "--xdotool-moves") o.xdotoolMoves = std::max(0, std::atoi(value()));
    else if (a == "--painter") o.painter = value();
    else if (a == "--warmup") o.streamWarmup = std::strtod(value(), nullptr);
    else if (a == "--interval-ms") o.intervalMs = std::max(0.0, std::strtod(value(), nullptr));
    else if (a == "--log-level") o.logLevel = std::atoi(value());
    else {
      std::fprintf(stderr,
                   "usage: input_latency_bench [--moves N] [--xdotool-moves N] [--painter PATH] [--warmup S]"
                   " [--interval-ms MS] [--log-level N]\n");
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Observer observer;
  std::string why;
  if (!observer.Open(&why)) return Fail(why.c_str());
  DisplayPtr xtest(XOpenDisplay(nullptr));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!xtest || !XTestQueryExtension(xtest.get(), &ev, &err, &major, &minor)) return Fail("no XTEST client");
  const int width = DisplayWidth(xtest.get(), DefaultScreen(xtest.get()));
  const int height = DisplayHeight(xtest.get(), DefaultScreen(xtest.get()));
  const bool xdotool = o.xdotoolMoves > 0 && HaveXdotool();
  if (!xdotool) std::printf("input_bench: xdotool not found, its rows are skipped\n");

  // The bus host in this process, serving the device through its socket as the program would.
  nxvdrbus::HostOptions hostOptions;
  hostOptions.capacity = 1 << 15;
  auto host = nxvdrbus::BusHost::Start(hostOptions);
  if (!host || !host->Injecting()) return Fail("the bus host did not start with X input");
  const intptr_t bus = NXVDRBusOpenDevice();
  if (bus <= 0) return Fail("cannot open the bus to read its records");

  ZelnorCore_HID_SetApMouseCallback(CoreHandOver);
  // The core logs every button-up move at trace level, a file append per line: the log level
  // shows what that costs.
  if (int rc = bench::StartCore("input_latency_bench", o.logLevel); rc != 0) return rc;
  std::printf("input_bench: log_level=%s\n", o.logLevel >= 0 ? std::to_string(o.logLevel).c_str() : "core default");

  std::vector<PhaseResult> phases;
  int rc = 0;
  {
    tablet_sim::TabletSim sim([](const std::string&) {});
    sim.SetResponseTimeout(5000);
    if (sim.EnableVideo() < 0) return Fail("video", &sim);
    VELMAR_RESPONSE_RESULT result{};
    tablet_sim::ServerInfo info;
    tablet_sim::DeviceInfo device;
    device.clientExtra = VELMAR_CLIENT_EXTRA_SCREEN_EX;
    device.resolution = RESOLUTION_INFO{static_cast<uint16_t>(width), static_cast<uint16_t>(height), 2, 0};
    device.dispExtend = DISP_EXTEND{0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
    if (int rc = bench::ConnectAndAdmit("input_latency_bench", sim, u"input bench", &info); rc != 0) return rc;
    const auto& display = info.displays.front();
    std::printf("input_bench: display index=%u size=%ux%u root=%dx%d\n", display.monitorIndex, display.width,
                display.height, width, height);
    device.resolution.monitorIndex = static_cast<uint16_t>(display.monitorIndex);
    if (sim.SetDevice(device, &result) < 0 || result.result != RESULT_SUCCESS) return Fail("set device", &sim);
    if (sim.SetResolution(device.resolution, &result) < 0 || result.result != RESULT_SUCCESS)
      return Fail("resolution", &sim);

    Bench bench(&sim, &observer, xtest.get(), std::min<int>(width, display.width), std::min<int>(height, display.height));

    // Idle: bound to the display, nothing streamed.
    PhaseResult idle;
    idle.name = "idle";
    observer.Drain();
    if (RunPhase(o, bench, bus, xdotool, &idle) < 0) return Fail("idle phase", &sim);
    phases.push_back(std::move(idle));

    // Streaming: a fully changing screen at 30 frames a second, sent to the tablet.
    const pid_t painter = o.painter.empty() ? -1 : StartPainter(o.painter);
    if (!o.painter.empty() && painter <= 0) return Fail("cannot start the painter");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (sim.Start(&result) < 0 || result.result != RESULT_SUCCESS) {
      StopPainter(painter);
      return Fail("start", &sim);
    }
    if (sim.WaitFrames(10, 15000) < 0) {
      StopPainter(painter);
      return Fail("no frames arrived", &sim);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.streamWarmup));
    PhaseResult streaming;
    streaming.name = "streaming";
    const uint64_t framesBefore = sim.VideoStats().framesDecoded;
    const auto t0 = Clock::now();
    observer.Drain();
    rc = RunPhase(o, bench, bus, xdotool, &streaming);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    streaming.fps = static_cast<double>(sim.VideoStats().framesDecoded - framesBefore) / secs;
    StopPainter(painter);
    if (rc < 0) return Fail("streaming phase", &sim);
    std::printf("input_bench: streaming frames_per_s=%.1f over %.1f s (painter %s)\n", streaming.fps, secs,
                o.painter.empty() ? "none" : "full picture");
    std::printf("input_bench: phase=streaming moves_span_s=%.2f\n", streaming.seconds);
    phases.push_back(std::move(streaming));
    sim.StopStream(&result);
    sim.Stop();
  }
  ZelnorCore_Cleanup();
  NXVDRBusCloseDevice(bus);
  host->Stop();

  for (const PhaseResult& r : phases) {
    PrintFigures(r.name.c_str(), "ours", Summarise(r.ours));
    PrintFigures(r.name.c_str(), "floor", Summarise(r.floor));
    if (r.xdotoolRan) PrintFigures(r.name.c_str(), "xdotool", Summarise(r.xdotool));
    const Hops h = SplitHops(r);
    std::printf("input_bench: phase=%s hops split=%zu unmatched=%zu to_core_p50=%.3f to_bus_p50=%.3f to_x_p50=%.3f\n",
                r.name.c_str(), h.toCore.size(), h.unmatched, Percentile(h.toCore, 50), Percentile(h.toBus, 50),
                Percentile(h.toX, 50));
  }
  PrintTable(phases, width, height, o.xdotoolMoves == 0 ? "not asked for" : "xdotool not installed");
  return rc;
}
