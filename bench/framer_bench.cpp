// The framer's throughput on what a tablet connection carries (large frames with small control
// packets between them) fed in 64 KiB reads, next to a plain memcpy of the same reads: the cost
// of reassembly, header checks and the payload copy over moving the bytes once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_processor.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kRead = 64 * 1024;
constexpr size_t kStreamSize = 64 * 1024 * 1024;

void Append(Bytes& stream, uint16_t major, uint16_t minor, size_t length, std::mt19937& random) {
  const size_t at = stream.size();
  stream.resize(at + VELMAR_HEADER_SIZE + length);
  VelmarWriteHeader(stream.data() + at, major, minor, static_cast<uint32_t>(length));
  for (size_t i = 0; i < length; ++i) stream[at + VELMAR_HEADER_SIZE + i] = static_cast<uint8_t>(random());
}

// Frames of 30 to 200 KB, each followed by one to four control or input packets.
const Bytes& Stream() {
  static const Bytes stream = [] {
    std::mt19937 random(20240607);
    std::uniform_int_distribution<size_t> frame(30000, 200000), small(0, 40), between(1, 4);
    Bytes s;
    s.reserve(kStreamSize + 300000);
    while (s.size() < kStreamSize) {
      Append(s, VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN_EX, frame(random), random);
      for (size_t n = between(random); n > 0; --n)
        Append(s, static_cast<uint16_t>(random() % VELMAR_MAJOR_MAX), static_cast<uint16_t>(random() % 9),
               small(random), random);
    }
    return s;
  }();
  return stream;
}

void BM_Framer(benchmark::State& state) {
  const Bytes& stream = Stream();
  auto connection = std::make_shared<_CLIENT_TCP_CONNECTION>();
  connection->ConnectionDataQueue.set_capacity(ZELNOR_READ_BUFFER_SIZE);
  Global.ZelnorCoreState = 1;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size();) {
      const size_t n = std::min({kRead, stream.size() - at, ZelnorCore_Socket_ReadRoom(*connection)});
      if (ZelnorCore_Socket_VelmarPacketParser(n, stream.data() + at, nullptr, connection) != 0) {
        state.SkipWithError("parser failed");
        return;
      }
      at += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& stream = Stream();
  Bytes ring(ZELNOR_READ_BUFFER_SIZE);
  for (auto _ : state) {
    size_t to = 0;
    for (size_t at = 0; at < stream.size(); at += kRead) {
      const size_t n = std::min(kRead, stream.size() - at);
      if (to + n > ring.size()) to = 0;
      std::memcpy(ring.data() + to, stream.data() + at, n);
      benchmark::ClobberMemory();
      to += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_Framer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

// Every packet is dropped at once: what is measured is the framing.
int ZelnorCore_Socket_VelmarPacketProccessor(uint16_t, uint16_t, const ClientPtr&, const ConnectionPtr&, uint8_t*,
                                             uint32_t) {
  return 0;
}

int main(int argc, char** argv) {
  DlSetDebugParam(0, DBG_NONE, DBG_NONE);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
