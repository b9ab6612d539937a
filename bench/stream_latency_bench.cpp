// The display pipeline on a real X display, with a simulated tablet in the same process (so
// both sides read the same steady clock): per-stage time per frame, capture-to-arrival latency
// and the CPU the pipeline costs, over a steady window after start-up.
//
//   stream_latency_bench [--warmup S] [--window S] [--idle] [--idle-deadline S] [--xorg-pid PID]
//
// --idle waits, after the warm-up, until the display thread stops sending (an unchanged screen)
// and then measures the window: the cost of watching a still screen.
// CPU is split by thread: the simulated tablet's threads are named tsim-* (its decoder runs on
// one thread of its own), the main thread only waits and samples; every other thread is the
// host's (the core and the libraries it started). Each thread is printed with its name, its CPU
// and its X round trips over the window, so a thread counted on the wrong side shows.
// Needs $DISPLAY, and a network namespace of its own (the protocol's ports are fixed); see
// bench/run_stream_bench.sh. Lines starting "stream_bench:" are key=value figures.
//
// The stage stamps are the display thread's own, handed to its stage callback (StageDone below).
// X round trips are counted per thread (x_round_trips.h); the stage callback tells which thread
// is the display thread, and its round trips over the window are given per sent frame and per
// second (a capture that found nothing to send costs round trips too: they count in both).
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "bench_core_util.h"
#include "core_test_util.h"
#include "tablet_sim.h"
#include "x_round_trips.h"
#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_display_thread.h"
#include "zelnorcore_uirequest.h"
#include "zelnorlib/zelnorlib.h"

using Clock = std::chrono::steady_clock;

namespace {

// One sent frame as the display thread saw it.
struct FrameRecord {
  Clock::time_point captureStart;
  double captureUs = 0;    // capture (copy of the previous frame, grab, compare) and its rules
  double transcodeUs = 0;  // BGRA -> I420
  double encodeUs = 0;
  double sendUs = 0;
  int bytes = 0;
};

// Written by the display thread only, between its calls.
FrameRecord current;

std::mutex recordsMutex;
std::vector<FrameRecord> sentFrames;                 // in send order
std::vector<ZELNOR_FRAME_STATISTICS> statistics;     // the record of the previous frame, per send
std::vector<Clock::time_point> arrivals;             // in arrival order
std::atomic<uint64_t> sendCount{0};
std::atomic<int64_t> lastSendNs{0};
std::atomic<long> displayThread{0};  // its thread id, from the stage callback

double UsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

double UsSince(Clock::time_point from) { return UsBetween(from, Clock::now()); }

// The display thread's stage callback.
void StageDone(int stage, const _DISP_INFO*, Clock::time_point start, Clock::time_point end, int result) {
  switch (stage) {
    case ZELNOR_DISPLAY_STAGE_CAPTURE: {
      static thread_local const long self = bench::ThreadId();
      displayThread.store(self, std::memory_order_relaxed);
      current.captureStart = start;
      current.captureUs = UsBetween(start, end);
      break;
    }
    case ZELNOR_DISPLAY_STAGE_TRANSCODE:
      current.transcodeUs = UsBetween(start, end);
      break;
    case ZELNOR_DISPLAY_STAGE_ENCODE:
      current.encodeUs = UsBetween(start, end);
      current.bytes = result;
      break;
    case ZELNOR_DISPLAY_STAGE_SEND: {
      current.sendUs = UsBetween(start, end);
      // The statistics record still holds the previous frame's figures: it is written after pacing.
      ZELNOR_FRAME_STATISTICS previous{};
      ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, &previous);
      {
        std::lock_guard<std::mutex> lock(recordsMutex);
        sentFrames.push_back(current);
        statistics.push_back(previous);
      }
      ++sendCount;
      lastSendNs = Clock::now().time_since_epoch().count();
      break;
    }
  }
}

struct Options {
  double warmup = 5;
  double window = 10;
  bool idle = false;
  double idleDeadline = 90;
  long xorgPid = 0;
};

double Arg(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "stream_latency_bench: %s needs a value\n", argv[i]);
    std::exit(2);
  }
  return std::strtod(argv[++i], nullptr);
}

// utime + stime of a /proc stat line, in seconds; the name is in parentheses and may hold spaces.
double StatCpu(const std::string& path, std::string* name = nullptr) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return -1;
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return -1;
  if (name) *name = line.substr(open + 1, close - open - 1);
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return -1;
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ThreadCpu {
  std::string name;
  double seconds;
};

std::map<long, ThreadCpu> Threads() {
  std::map<long, ThreadCpu> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ThreadCpu t;
    t.seconds = StatCpu(std::string("/proc/self/task/") + e->d_name + "/stat", &t.name);
    if (t.seconds >= 0) out[std::strtol(e->d_name, nullptr, 10)] = t;
  }
  closedir(dir);
  return out;
}

double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Sample {
  Clock::time_point at;
  double process = 0;
  double xorg = 0;
  std::map<long, ThreadCpu> threads;
  std::map<long, uint64_t> roundTrips;
  size_t frames = 0;
  size_t arrived = 0;
};

Sample Take(const Options& o) {
  Sample s;
  s.at = Clock::now();
  s.process = ProcessCpu();
  s.threads = Threads();
  s.roundTrips = bench::RoundTripsByThread();
  if (o.xorgPid > 0) s.xorg = StatCpu("/proc/" + std::to_string(o.xorgPid) + "/stat");
  std::lock_guard<std::mutex> lock(recordsMutex);
  s.frames = sentFrames.size();
  s.arrived = arrivals.size();
  return s;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

double Mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

void PrintStage(const char* name, const std::vector<double>& v, const char* unit) {
  std::printf("stream_bench: stage=%s unit=%s avg=%.3f p50=%.3f p99=%.3f n=%zu\n", name, unit, Mean(v),
              Percentile(v, 50), Percentile(v, 99), v.size());
}

// memcmp and memcpy of two equal 1920x1080 BGRA pictures: what the change check and the copy
// of the previous frame cost on their own (equal buffers: the compare reads both to the end).
void TimeCompare() {
  constexpr size_t kSize = size_t(1920) * 1080 * 4;
  std::vector<uint8_t> a(kSize), b(kSize);
  for (size_t i = 0; i < kSize; ++i) a[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  std::memcpy(b.data(), a.data(), kSize);
  std::vector<double> cmp, cpy;
  volatile int sink = 0;
  for (int i = 0; i < 60; ++i) {
    auto t = Clock::now();
    sink = sink + std::memcmp(a.data(), b.data(), kSize);
    cmp.push_back(UsSince(t));
    t = Clock::now();
    std::memcpy(b.data(), a.data(), kSize);
    cpy.push_back(UsSince(t));
  }
  PrintStage("memcmp_1080p", cmp, "us");
  PrintStage("memcpy_1080p", cpy, "us");
}

int Fail(const char* what, const tablet_sim::TabletSim* sim = nullptr) { return bench::Fail("stream_latency_bench", what, sim); }

uint64_t Delta(const std::map<long, uint64_t>& before, const std::map<long, uint64_t>& after, long tid) {
  const auto b = before.find(tid), a = after.find(tid);
  return (a != after.end() ? a->second : 0) - (b != before.end() ? b->second : 0);
}

void Report(const Options& o, const Sample& a, const Sample& b) {
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  const long mainThread = static_cast<long>(getpid());
  double tablet = 0, sampler = 0;
  uint64_t hostRoundTrips = 0;
  struct Row {
    double cpu;
    long tid;
    std::string name;
    const char* side;
    uint64_t roundTrips;
  };
  std::vector<Row> rows;
  for (const auto& [tid, t] : b.threads) {
    const auto before = a.threads.find(tid);
    const double used = t.seconds - (before != a.threads.end() ? before->second.seconds : 0);
    const uint64_t trips = Delta(a.roundTrips, b.roundTrips, tid);
    const char* side = "host";
    if (t.name.rfind("tsim-", 0) == 0) {
      side = "tablet";
      tablet += used;
    } else if (tid == mainThread) {
      side = "bench";
      sampler += used;
    } else {
      hostRoundTrips += trips;
    }
    rows.push_back({used, tid, t.name, side, trips});
  }
  // The process's CPU holds that of threads that ended in the window too: they are the host's.
  const double ours = (b.process - a.process) - tablet - sampler;
  const size_t sent = b.frames - a.frames;
  std::printf("stream_bench: window_s=%.2f frames=%zu fps=%.2f cpu_s=%.3f cpu_per_s=%.4f tablet_cpu_s=%.3f"
              " tablet_cpu_per_s=%.4f bench_cpu_s=%.3f",
              wall, sent, static_cast<double>(sent) / wall, ours, ours / wall, tablet, tablet / wall, sampler);
  if (o.xorgPid > 0) std::printf(" xorg_cpu_per_s=%.4f", (b.xorg - a.xorg) / wall);
  std::printf("\n");
  std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.cpu > y.cpu; });
  std::printf("stream_bench: threads");
  for (size_t i = 0; i < rows.size() && i < 6; ++i)
    if (rows[i].cpu > 0) std::printf(" %s/%ld=%.3f", rows[i].name.c_str(), rows[i].tid, rows[i].cpu);
  std::printf("\n");
  for (const Row& r : rows)
    std::printf("stream_bench: thread tid=%ld name=%s side=%s cpu_s=%.3f round_trips=%" PRIu64 "\n", r.tid,
                r.name.c_str(), r.side, r.cpu, r.roundTrips);
  const long display = displayThread.load();
  const uint64_t displayTrips = display != 0 ? Delta(a.roundTrips, b.roundTrips, display) : 0;
  std::printf("stream_bench: round_trips display_tid=%ld display=%" PRIu64 " per_frame=%.2f display_per_s=%.2f"
              " host=%" PRIu64 " host_per_s=%.2f\n",
              display, displayTrips, sent > 0 ? static_cast<double>(displayTrips) / static_cast<double>(sent) : 0.0,
              static_cast<double>(displayTrips) / wall, hostRoundTrips, static_cast<double>(hostRoundTrips) / wall);

  std::vector<FrameRecord> frames;
  std::vector<ZELNOR_FRAME_STATISTICS> stats;
  std::vector<Clock::time_point> arrived;
  {
    std::lock_guard<std::mutex> lock(recordsMutex);
    frames = sentFrames;
    stats = statistics;
    arrived = arrivals;
  }
  std::vector<double> capture, transcode, encode, send, total, bytes, latency;
  for (size_t i = a.frames; i < b.frames && i < frames.size(); ++i) {
    const FrameRecord& f = frames[i];
    capture.push_back(f.captureUs / 1000);
    transcode.push_back(f.transcodeUs / 1000);
    encode.push_back(f.encodeUs / 1000);
    send.push_back(f.sendUs / 1000);
    total.push_back((f.captureUs + f.transcodeUs + f.encodeUs + f.sendUs) / 1000);
    bytes.push_back(f.bytes);
    // The k-th frame sent is the k-th to arrive: one connection, in order.
    if (i < arrived.size())
      latency.push_back(std::chrono::duration<double, std::milli>(arrived[i] - f.captureStart).count());
  }
  if (capture.empty()) return;
  PrintStage("capture_compare", capture, "ms");
  PrintStage("convert", transcode, "ms");
  PrintStage("encode", encode, "ms");
  PrintStage("send", send, "ms");
  PrintStage("pipeline", total, "ms");
  PrintStage("frame_bytes", bytes, "B");
  PrintStage("latency", latency, "ms");

  // The core's own record, whole milliseconds; cleared records (an unchanged frame) left out.
  std::vector<double> sc, st, se, ss, sel;
  for (size_t i = a.frames; i < b.frames && i < stats.size(); ++i) {
    const ZELNOR_FRAME_STATISTICS& s = stats[i];
    if (s.TransferSize == 0) continue;
    sc.push_back(s.CaptureTime);
    st.push_back(s.TranscodeTime);
    se.push_back(s.EncodeTime);
    ss.push_back(s.TransferTime);
    sel.push_back(s.ElapsedTime);
  }
  PrintStage("stats_capture", sc, "ms");
  PrintStage("stats_convert", st, "ms");
  PrintStage("stats_encode", se, "ms");
  PrintStage("stats_send", ss, "ms");
  PrintStage("stats_elapsed", sel, "ms");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--warmup") o.warmup = Arg(argc, argv, i);
    else if (a == "--window") o.window = Arg(argc, argv, i);
    else if (a == "--idle") o.idle = true;
    else if (a == "--idle-deadline") o.idleDeadline = Arg(argc, argv, i);
    else if (a == "--xorg-pid") o.xorgPid = static_cast<long>(Arg(argc, argv, i));
    else {
      std::fprintf(stderr,
                   "usage: stream_latency_bench [--warmup S] [--window S] [--idle] [--idle-deadline S] [--xorg-pid PID]\n");
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!bench::CheckRoundTripCounter("stream_bench"))
    std::fprintf(stderr, "stream_latency_bench: the X round-trip counter does not hold; its figures are wrong\n");
  {
    std::lock_guard<std::mutex> lock(recordsMutex);
    sentFrames.reserve(1 << 16);
    statistics.reserve(1 << 16);
    arrivals.reserve(1 << 16);
  }

  ZelnorCore_Display_SetStageCallback(StageDone);
  // Without the helper service: start-up skips its pauses.
  setenv("ZELNOR_SERVICE", "sim", 1);
  zelnor::platform::SimServiceConfigure({.installed = false, .running = false});
  if (ZelnorCore_Startup() != 0) return Fail("the core did not start");
  core_test::AdmitWithCode1234();

  int rc = 0;
  {
    tablet_sim::TabletSim sim([](const std::string&) {});
    sim.SetResponseTimeout(5000);
    tablet_sim::VideoOptions video;
    video.onFrameArrived = [](const tablet_sim::FrameArrival& f) {
      std::lock_guard<std::mutex> lock(recordsMutex);
      arrivals.push_back(f.arrival);
    };
    VELMAR_RESPONSE_RESULT result{};
    uint32_t autoAdmission = 0;
    tablet_sim::ServerInfo info;
    tablet_sim::DeviceInfo device;
    device.clientExtra = VELMAR_CLIENT_EXTRA_SCREEN_EX;
    device.resolution = RESOLUTION_INFO{1920, 1080, 2, 0};  // screen mode 2
    device.dispExtend = DISP_EXTEND{0, 1920, 1080};
    if (sim.EnableVideo(video) < 0) return Fail("video", &sim);
    tablet_sim::ConnectOptions connect;
    connect.server = "127.0.0.1";
    if (sim.Connect(connect) < 0) return Fail("connect", &sim);
    if (sim.Certify(&autoAdmission) < 0) return Fail("certify", &sim);
    if (sim.Confirm(CERTIFICATION_TYPE_AUTO, u"stream bench", u"1234", &result) < 0 || result.result != RESULT_SUCCESS)
      return Fail("confirm", &sim);
    if (sim.GetSrvInfo(&info) < 0 || info.displays.empty()) return Fail("server info", &sim);
    const auto& display = info.displays.front();
    std::printf("stream_bench: display index=%u size=%ux%u\n", display.monitorIndex, display.width, display.height);
    device.resolution.monitorIndex = static_cast<uint16_t>(display.monitorIndex);
    if (sim.SetDevice(device, &result) < 0 || result.result != RESULT_SUCCESS) return Fail("set device", &sim);
    if (sim.SetResolution(device.resolution, &result) < 0 || result.result != RESULT_SUCCESS)
      return Fail("resolution", &sim);
    if (sim.Start(&result) < 0 || result.result != RESULT_SUCCESS) return Fail("start", &sim);

    std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
    if (o.idle) {
      // Still: no frame sent for a second (the display thread then only resends every few seconds).
      const auto deadline = Clock::now() + std::chrono::duration<double>(o.idleDeadline);
      const auto started = Clock::now();
      for (;;) {
        const auto last = Clock::time_point(Clock::duration(lastSendNs.load()));
        if (sendCount > 0 && Clock::now() - last > std::chrono::seconds(1)) break;
        if (Clock::now() > deadline) {
          std::fprintf(stderr, "stream_latency_bench: the display thread never went quiet\n");
          rc = 1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::printf("stream_bench: quiet after %.1f s more (%" PRIu64 " frames sent)\n",
                  std::chrono::duration<double>(Clock::now() - started).count(), sendCount.load());
    }
    const Sample a = Take(o);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.window));
    const Sample b = Take(o);
    Report(o, a, b);
    const auto vs = sim.VideoStats();
    std::printf("stream_bench: tablet frames=%" PRIu64 " decoded=%" PRIu64 " errors=%" PRIu64 " dropped=%" PRIu64
                " size=%ux%u violations=%zu\n",
                vs.framesReceived, vs.framesDecoded, vs.decodeErrors, vs.framesDropped, vs.width, vs.height,
                sim.ViolationCount());
    sim.Stop();
  }
  ZelnorCore_Cleanup();
  TimeCompare();
  return rc;
}
