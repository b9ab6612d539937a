// The sound path on a private PulseAudio (48 kHz null sink): what plays into the sink, through
// the core's capture and sound threads, until a simulated tablet receives and decodes it.
//
//   sound_bench [--switches N] [--cpu-seconds S] [--idle-seconds S] [--ffmpeg PATH] [--log-level N]
//
// Three phases, one run:
//   latency: a tone switching 1000/2000 Hz every 500 ms, written in 10 ms blocks through a
//            simple-API stream with a 10 ms buffer. Each switch counts from the time its first
//            block was written plus the latency PulseAudio reported then (when it plays) until
//            the arrival of the first packet whose decoded end shows the new tone.
//   cpu:     S seconds of one PCM file (float32 stereo, a mix of tones and noise) played into the
//            sink; the CPU time of the threads ZelnorSound and ZelnorSndCap over that time,
//            against ffmpeg encoding the same file to 128 kbit/s MP3 (its user + system time).
//   idle:    sound on, nothing playing, S seconds; the same threads' CPU as a share of one core.
//
// Needs $DISPLAY and a network namespace of its own (the protocol's ports are fixed); see
// bench/run_sound_bench.sh. Lines starting "sound_bench:" are key=value figures, followed by a
// table for people. Nothing is asserted.
#include <dirent.h>
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbgout/dbgout.h"
#include "pulse_server.h"
#include "service/service.h"
#include "bench_core_util.h"
#include "core_test_util.h"
#include "tablet_sim.h"
#include "zelnorcore.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

using bench::Percentile;

constexpr int kRate = 48000;
constexpr int kBlockFrames = kRate / 100;  // 10 ms
constexpr int kMp3FrameSamples = 1152;

struct Options {
  int switches = 100;
  double cpuSeconds = 60;
  double idleSeconds = 30;
  std::string ffmpeg = "ffmpeg";
  std::string pcmFile;
  int logLevel = -1;
};

int Fail(const char* what, const tablet_sim::TabletSim* sim = nullptr) { return bench::Fail("sound_bench", what, sim); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A float32 stereo playback stream into the default sink with a 10 ms buffer.
class Player {
 public:
  ~Player() {
    if (s_) pa_simple_free(s_);
  }
  int Open(const std::string& server) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = kBlockFrames * 8;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    s_ = pa_simple_new(server.c_str(), "sound_bench", PA_STREAM_PLAYBACK, nullptr, "bench", &spec, nullptr, &attr, &error);
    if (!s_) std::fprintf(stderr, "sound_bench: playback stream: %s\n", pa_strerror(error));
    return s_ ? 0 : -1;
  }
  int Write(const float* frames, size_t count) {
    int error = 0;
    return pa_simple_write(s_, frames, count * 8, &error) < 0 ? -1 : 0;
  }
  // How long until what was written so far plays.
  Clock::duration Latency() {
    int error = 0;
    const pa_usec_t us = pa_simple_get_latency(s_, &error);
    return std::chrono::microseconds(us == static_cast<pa_usec_t>(-1) ? 0 : us);
  }
  void Drain() {
    int error = 0;
    pa_simple_drain(s_, &error);
  }

 private:
  pa_simple* s_ = nullptr;
};

// CPU time (user + system) of this process's threads with the given names, in seconds.
double ThreadsCpu(const std::vector<std::string>& names) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return NAN;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int f = 3; f <= 15 && rest >> field; ++f) {
      if (f == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (f == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  closedir(d);
  return total;
}

const std::vector<std::string> kSoundThreads = {"ZelnorSound", "ZelnorSndCap"};

// Power of one frequency in the samples (Goertzel).
double Power(const float* x, size_t n, double hz) {
  const double w = 2 * M_PI * hz / kRate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

struct PacketSeen {
  Clock::time_point arrival;
  int hz = 0;  // 1000 or 2000 at the packet's decoded end; 0: neither (silence)
};

struct Switch {
  Clock::time_point plays;  // write time plus the reported latency
  int hz = 0;
};

// Classifies every decoded packet by the tone at its end, as it arrives, until `stop`.
void WatchPackets(tablet_sim::SoundSink* sink, const std::atomic<bool>* stop, std::vector<PacketSeen>* out) {
  uint64_t seen = sink->Stats().packets;
  const size_t window = kBlockFrames;
  while (!stop->load()) {
    if (sink->WaitPackets(seen + 1, 200) < 0) continue;
    uint64_t n1 = 0, n2 = 0;
    std::vector<float> samples;
    do {
      n1 = sink->Stats().packets;
      samples = sink->LatestSamples(0);
      n2 = sink->Stats().packets;
    } while (n1 != n2);
    const std::vector<tablet_sim::SoundArrival> arrivals = sink->Arrivals();
    // From the newest packet back: each one's samples end where the next one's begin.
    size_t end = samples.size();
    std::vector<PacketSeen> fresh;
    for (auto a = arrivals.rbegin(); a != arrivals.rend(); ++a) {
      if (a->index >= n1) continue;
      if (a->index < seen) break;
      PacketSeen p{a->arrival, 0};
      if (end >= window) {
        const float* x = samples.data() + end - window;
        const double p1 = Power(x, window, 1000), p2 = Power(x, window, 2000);
        // A sine of peak 0.5 over 480 samples gives about (0.25 * 480)^2; silence next to nothing.
        if (std::max(p1, p2) > 100) p.hz = p1 > p2 ? 1000 : 2000;
      }
      fresh.push_back(p);
      const size_t used = static_cast<size_t>(a->frames) * kMp3FrameSamples;
      end = end >= used ? end - used : 0;
    }
    out->insert(out->end(), fresh.rbegin(), fresh.rend());
    seen = n1;
  }
}

// The latency phase. Fills the figures in ms.
int LatencyPhase(const Options& o, tablet_sim::SoundSink* sink, const std::string& server, std::vector<double>* ms,
                 size_t* lost) {
  Player player;
  if (player.Open(server) < 0) return -1;
  std::vector<PacketSeen> packets;
  std::atomic<bool> stop{false};
  std::vector<Switch> switches;
  std::vector<float> block(kBlockFrames * 2);
  double phase = 0;
  int hz = 1000;
  auto write = [&](int blocks) -> int {
    for (int b = 0; b < blocks; ++b) {
      for (int i = 0; i < kBlockFrames; ++i) {
        const float v = static_cast<float>(0.5 * std::sin(phase));
        phase += 2 * M_PI * hz / kRate;
        if (phase > 2 * M_PI) phase -= 2 * M_PI;
        block[2 * i] = block[2 * i + 1] = v;
      }
      if (player.Write(block.data(), kBlockFrames) < 0) return -1;
    }
    return 0;
  };
  // One second of the first tone so that the capture and the encoder are under way.
  if (write(100) < 0) return -1;
  std::thread watcher(WatchPackets, sink, &stop, &packets);
  int rc = 0;
  for (int s = 0; s < o.switches && rc == 0; ++s) {
    hz = hz == 1000 ? 2000 : 1000;
    const Clock::time_point now = Clock::now();
    switches.push_back(Switch{now + player.Latency(), hz});
    rc = write(50);
  }
  if (rc == 0) rc = write(50);  // the last switch's packets
  player.Drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  watcher.join();
  if (rc < 0) return rc;
  // Each switch: the first packet after it, before the next one, that shows the new tone. A
  // packet may come a little before the switch's computed time when the reported latency was
  // high, so the search starts 50 ms early.
  size_t from = 0;
  for (size_t i = 0; i < switches.size(); ++i) {
    const Clock::time_point begin = switches[i].plays - std::chrono::milliseconds(50);
    const Clock::time_point end =
        i + 1 < switches.size() ? switches[i + 1].plays : switches[i].plays + std::chrono::seconds(2);
    bool found = false;
    for (size_t k = from; k < packets.size() && packets[k].arrival < end; ++k) {
      if (packets[k].arrival < begin || packets[k].hz != switches[i].hz) continue;
      ms->push_back(Ms(packets[k].arrival - switches[i].plays));
      from = k + 1;
      found = true;
      break;
    }
    if (!found) ++*lost;
  }
  std::printf("sound_bench: latency packets_classified=%zu\n", packets.size());
  return 0;
}

// A file of `seconds` of float32 stereo at 48 kHz: tones that change every second, under noise.
int WritePcm(const std::string& path, double seconds) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return -1;
  std::mt19937 rng(8);
  std::normal_distribution<float> noise(0.f, 0.05f);
  const long total = static_cast<long>(seconds * kRate);
  std::vector<float> buf(kRate * 2);
  double pa = 0, pb = 0;
  for (long start = 0; start < total; start += kRate) {
    const long n = std::min<long>(kRate, total - start);
    const double fa = 220.0 * (1 + (start / kRate) % 7), fb = 330.0 * (1 + (start / kRate) % 5);
    for (long i = 0; i < n; ++i) {
      pa += 2 * M_PI * fa / kRate;
      pb += 2 * M_PI * fb / kRate;
      buf[2 * i] = static_cast<float>(0.3 * std::sin(pa) + 0.1 * std::sin(3 * pb)) + noise(rng);
      buf[2 * i + 1] = static_cast<float>(0.3 * std::sin(pb) + 0.1 * std::sin(2 * pa)) + noise(rng);
    }
    if (std::fwrite(buf.data(), sizeof(float), static_cast<size_t>(n) * 2, f) != static_cast<size_t>(n) * 2) {
      std::fclose(f);
      return -1;
    }
  }
  return std::fclose(f) == 0 ? 0 : -1;
}

// Plays the file into the sink in 10 ms blocks, at the sink's pace.
int PlayFile(const std::string& server, const std::string& path) {
  Player player;
  if (player.Open(server) < 0) return -1;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::vector<float> block(kBlockFrames * 2);
  size_t got = 0;
  int rc = 0;
  while ((got = std::fread(block.data(), 8, kBlockFrames, f)) > 0)
    if ((rc = player.Write(block.data(), got)) < 0) break;
  std::fclose(f);
  player.Drain();
  return rc;
}

// ffmpeg's CPU time (user + system, s) encoding the file to MP3; NAN when it failed.
double FfmpegCpu(const std::string& ffmpeg, const std::string& pcm, double* wall) {
  std::vector<std::string> args = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "f32le", "-ar",
                                   "48000", "-ac", "2", "-i", pcm, "-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3",
                                   "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  const int err = posix_spawnp(&pid, ffmpeg.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return NAN;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return NAN;
  *wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] { return bench::OptionValue("sound_bench", argc, argv, &i); };
    if (a == "--switches") o.switches = std::max(1, std::atoi(value()));
    else if (a == "--cpu-seconds") o.cpuSeconds = std::max(1.0, std::strtod(value(), nullptr));
    else if (a == "--idle-seconds") o.idleSeconds = std::max(1.0, std::strtod(value(), nullptr));
    else if (a == "--ffmpeg") o.ffmpeg = value();
    else if (a == "--pcm") o.pcmFile = value();
    else if (a == "--log-level") o.logLevel = std::atoi(value());
    else {
      std::fprintf(stderr,
                   "usage: sound_bench [--switches N] [--cpu-seconds S] [--idle-seconds S] [--ffmpeg PATH]"
                   " [--pcm FILE] [--log-level N]\n");
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.pcmFile.empty()) o.pcmFile = std::string(std::getenv("ZELNOR_RUNTIME_DIR") ? std::getenv("ZELNOR_RUNTIME_DIR") : "/tmp") + "/sound_bench.f32";

  zelnor::testing::PulseServer pa;
  if (pa.Start({.rate = kRate, .channels = 2, .format = "float32le", .settle = true}) != 0) {
    std::fprintf(stderr, "%s\n", pa.Log().c_str());
    return Fail("the private PulseAudio did not start");
  }
  setenv("ZELNOR_AUDIO", "real", 1);
  if (int rc = bench::StartCore("sound_bench", o.logLevel); rc != 0) return rc;

  std::vector<double> latency;
  size_t lost = 0;
  double ours = NAN, ffmpegCpu = NAN, ffmpegWall = 0, cpuWall = 0, idle = NAN, idleWall = 0;
  {
    tablet_sim::TabletSim sim([](const std::string&) {});
    sim.SetResponseTimeout(5000);
    tablet_sim::ServerInfo info;
    if (int rc = bench::ConnectAndAdmit("sound_bench", sim, u"sound bench", &info); rc != 0) return rc;
    tablet_sim::DeviceInfo device;
    if (int rc = bench::ShowWholeDisplay("sound_bench", sim, info.displays.front(), &device); rc != 0) return rc;
    VELMAR_RESPONSE_RESULT result{};
    // Sound goes to a tablet whose stream runs and that shows the display page.
    if (sim.Start(&result) < 0 || result.result != RESULT_SUCCESS) return Fail("start", &sim);
    if (sim.ViewChanged(VELMAR_SCREEN_DISPLAY_PAGE) < 0) return Fail("view", &sim);
    if (sim.Sound(SOUND_INFO{1, 0}, &result) < 0 || result.result != RESULT_SUCCESS) return Fail("sound on", &sim);

    // The SOUND connection's packets, decoded here as they are taken off its queue, so that
    // the decoded samples of each packet can be looked at.
    tablet_sim::SoundSink sink([](const std::string& v) { std::fprintf(stderr, "sound_bench: violation: %s\n", v.c_str()); },
                               [](const std::string&) {});
    std::string why;
    if (sink.Start(&why) < 0) return Fail(why.c_str());
    sink.ConnectionOpened();
    std::atomic<bool> pumpStop{false};
    std::thread pump([&] {
      tablet_sim::Packet packet;
      while (!pumpStop.load())
        if (sim.WaitPacket(VELMAR_PORT_TYPE_SOUND, std::nullopt, std::nullopt, 100, &packet) == 0)
          sink.OnPacket(packet, Clock::now());
    });
    struct Joiner {
      std::atomic<bool>* stop;
      std::thread* t;
      ~Joiner() {
        *stop = true;
        if (t->joinable()) t->join();
      }
    } joiner{&pumpStop, &pump};

    // Latency.
    if (LatencyPhase(o, &sink, pa.Server(), &latency, &lost) < 0) return Fail("latency phase", &sim);
    std::printf("sound_bench: latency switches=%d measured=%zu lost=%zu p50=%.1f p99=%.1f min=%.1f max=%.1f\n",
                o.switches, latency.size(), lost, Percentile(latency, 50), Percentile(latency, 99),
                latency.empty() ? NAN : *std::min_element(latency.begin(), latency.end()),
                latency.empty() ? NAN : *std::max_element(latency.begin(), latency.end()));

    // CPU while playing.
    if (WritePcm(o.pcmFile, o.cpuSeconds) < 0) return Fail("cannot write the PCM file");
    const uint64_t packetsBefore = sink.Stats().packets;
    const double cpu0 = ThreadsCpu(kSoundThreads), sound0 = ThreadsCpu({"ZelnorSound"});
    const auto t0 = Clock::now();
    if (PlayFile(pa.Server(), o.pcmFile) < 0) return Fail("playing the PCM file");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what the capture still holds
    ours = ThreadsCpu(kSoundThreads) - cpu0;
    const double oursSound = ThreadsCpu({"ZelnorSound"}) - sound0;
    cpuWall = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t packetsPlayed = sink.Stats().packets - packetsBefore;
    ffmpegCpu = FfmpegCpu(o.ffmpeg, o.pcmFile, &ffmpegWall);
    std::printf("sound_bench: cpu seconds=%.1f wall=%.1f ours_cpu=%.3f ffmpeg_cpu=%.3f ffmpeg_wall=%.3f ratio=%.2f"
                " packets=%llu sound_thread=%.3f capture_thread=%.3f\n",
                o.cpuSeconds, cpuWall, ours, ffmpegCpu, ffmpegWall, ours / ffmpegCpu,
                static_cast<unsigned long long>(packetsPlayed), oursSound, ours - oursSound);
    std::remove(o.pcmFile.c_str());

    // Idle: sound still on, nothing playing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t idlePackets0 = sink.Stats().packets;
    const double idle0 = ThreadsCpu(kSoundThreads), idleSound0 = ThreadsCpu({"ZelnorSound"});
    const auto i0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
    idle = ThreadsCpu(kSoundThreads) - idle0;
    const double idleSound = ThreadsCpu({"ZelnorSound"}) - idleSound0;
    idleWall = std::chrono::duration<double>(Clock::now() - i0).count();
    std::printf("sound_bench: idle seconds=%.1f cpu=%.3f share_of_core_pct=%.3f packets=%llu sound_thread=%.3f"
                " capture_thread=%.3f\n",
                idleWall, idle, 100 * idle / idleWall,
                static_cast<unsigned long long>(sink.Stats().packets - idlePackets0), idleSound, idle - idleSound);
    pumpStop = true;
    pump.join();
    sim.Sound(SOUND_INFO{0, 0}, &result);
    sim.StopStream(&result);
    sim.Stop();
  }
  ZelnorCore_Cleanup();
  pa.Stop();

  std::printf("\n== sound on a private PulseAudio, 48 kHz float stereo null sink ==\n");
  std::printf("   latency, %zu of %d switches (1000/2000 Hz every 500 ms, 10 ms buffer), ms:"
              " p50 %.1f  p99 %.1f  (%zu not seen)\n",
              latency.size(), o.switches, Percentile(latency, 50), Percentile(latency, 99), lost);
  std::printf("   cpu, %.1f s of PCM: ZelnorSound + ZelnorSndCap %.3f s; ffmpeg libmp3lame 128k %.3f s"
              " (%.2f s wall); ratio %.2fx\n",
              cpuWall, ours, ffmpegCpu, ffmpegWall, ours / ffmpegCpu);
  std::printf("   idle, %.1f s, sound on, nothing playing: %.3f s CPU, %.3f%% of one core\n", idleWall, idle,
              100 * idle / idleWall);
  const double p50 = Percentile(latency, 50);
  std::printf("-- targets: latency p50 <= 200 ms %s (%.1f); cpu ratio <= 1.5x %s (%.2f); idle < 1%% %s (%.3f%%)\n",
              Verdict(p50 <= 200), p50, Verdict(ours / ffmpegCpu <= 1.5), ours / ffmpegCpu,
              Verdict(100 * idle / idleWall < 1), 100 * idle / idleWall);
  return 0;
}
