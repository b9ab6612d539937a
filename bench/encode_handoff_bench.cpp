// The display's encoder hand-off and colour conversion at 1920 x 1080, each next to the way it
// was done before in the same run: the YUV picture handed to the encoder by reference against a
// picture libavcodec has to copy first (the same encoder, the same picture), and the conversion
// of a 400 x 60 change or of a resent unchanged picture against the conversion of the whole one.
// Prints the times and their ratios.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_encoder.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<uint8_t> Picture() {
  std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &bgra[(size_t(y) * kWidth + x) * 4];
      p[0] = uint8_t(x + y), p[1] = uint8_t(x * 3), p[2] = uint8_t(y * 5), p[3] = 255;
    }
  return bgra;
}

struct Record {
  std::vector<uint8_t> bgra = Picture();
  std::shared_ptr<_DISP_INFO> d = std::make_shared<_DISP_INFO>();
  Record() {
    d->Width = kWidth;
    d->Height = kHeight;
    d->rgb_frame_buff = bgra.data();
    if (ZelnorCore_Display_FFmpegInit(d) != 0 || ZelnorCore_Display_Transcode(d) != 0) d.reset();
  }
  ~Record() {
    if (d) ZelnorCore_Display_FFmpegCleanup(d);
  }
};

// Arg 1: the record's reference-counted picture; 0: the same planes in a frame that owns no
// buffer, which avcodec_send_frame copies.
void BM_EncodeHandOff(benchmark::State& state) {
  Record r;
  if (!r.d) return state.SkipWithError("encoder set-up failed");
  AVFramePtr borrowed(av_frame_alloc());
  AVFrame* yuv = r.d->yuv_frame.get();
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    borrowed->data[i] = yuv->data[i];
    borrowed->linesize[i] = yuv->linesize[i];
  }
  borrowed->format = yuv->format;
  borrowed->width = yuv->width;
  borrowed->height = yuv->height;
  AVFrame* frame = state.range(0) ? yuv : borrowed.get();
  AVPacketPtr packet(av_packet_alloc());
  int64_t pts = 0;
  for (auto _ : state) {
    frame->pts = pts++;
    if (avcodec_send_frame(r.d->codec_context.get(), frame) < 0 ||
        avcodec_receive_packet(r.d->codec_context.get(), packet.get()) < 0)
      return state.SkipWithError("encode failed");
    av_packet_unref(packet.get());
  }
}

// Arg 0: the whole picture; 1: the rows of a 400 x 60 change; 2: a resent unchanged picture.
void BM_Transcode(benchmark::State& state) {
  Record r;
  if (!r.d) return state.SkipWithError("encoder set-up failed");
  for (auto _ : state) {
    r.d->I420BandOnly = state.range(0) != 0;
    r.d->ChangedTop = 511;
    r.d->ChangedBottom = state.range(0) == 1 ? 571 : 511;
    if (ZelnorCore_Display_Transcode(r.d) != 0) return state.SkipWithError("conversion failed");
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_EncodeHandOff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transcode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // One run, or the median of repeated ones.
    for (const Run& run : runs)
      if (run.iterations > 0 && (run.aggregate_name.empty() || run.aggregate_name == "median"))
        seconds_[run.run_name.str()] = run.real_accumulated_time / double(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const std::string& a, const std::string& b) const {
    const auto x = seconds_.find(a), y = seconds_.find(b);
    if (x != seconds_.end() && y != seconds_.end() && y->second > 0)
      std::printf("%s: %.3f\n", what, x->second / y->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  DlSetDebugParam(0, DBG_NONE, DBG_NONE);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("encode, picture by reference / copied by libavcodec", "BM_EncodeHandOff/1",
                      "BM_EncodeHandOff/0");
  reporter.PrintRatio("conversion, 400x60 change / whole picture", "BM_Transcode/1", "BM_Transcode/0");
  reporter.PrintRatio("conversion, resent unchanged / whole picture", "BM_Transcode/2", "BM_Transcode/0");
  benchmark::Shutdown();
  return 0;
}
