// Micro-benchmarks of the cram16 coder: the block coder, the skip pass and a
// whole frame through encode(), on 640x480 pictures of known content. The
// "per_block" counter is the time per 4x4 block.
//
// The trace that encode() writes goes to $REELWICK_BENCH_LOG, /dev/null by
// default, so it does not drown the report.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chunk/chunk.h"
#include "codec/codec.h"
#include "codec/cram16_coder.h"
#include "ppm/ppm.h"

namespace reelwick {
namespace {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kBlocks = (kW / 4) * (kH / 4);

enum picture_kind { flat, two_color, noisy };

// Samples of a picture whose blocks all take the path named by the kind.
std::vector<uint8_t> samples(picture_kind kind) {
  std::vector<uint8_t> s(static_cast<size_t>(kW) * kH * 3);
  std::mt19937 rng(42);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* px = &s[(static_cast<size_t>(y) * kW + static_cast<size_t>(x)) * 3];
      uint32_t c = 0;
      switch (kind) {
        case flat:
          c = 0x3060a0;
          break;
        case two_color:
          // A diagonal edge in every block, the colours changing across bands.
          c = (x % 4) > (y % 4) ? 0xe0c020u + static_cast<uint32_t>(y / 4 % 8) * 0x10
                                : 0x2040f0u - static_cast<uint32_t>(x / 4 % 8) * 0x100000;
          break;
        case noisy:
          c = rng() & 0xffffff;
          break;
      }
      px[0] = static_cast<uint8_t>(c >> 16);
      px[1] = static_cast<uint8_t>(c >> 8);
      px[2] = static_cast<uint8_t>(c);
    }
  }
  return s;
}

// The reader takes only files, so each picture goes through one, once.
const ppm* picture(picture_kind kind) {
  static std::map<picture_kind, std::unique_ptr<ppm>> cache;
  auto& slot = cache[kind];
  if (slot == nullptr) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/coder_bench.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    FILE* f = fdopen(fd, "wb");
    const std::vector<uint8_t> s = samples(kind);
    std::fprintf(f, "P6\n%d %d\n255\n", kW, kH);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
    slot = std::make_unique<ppm>(path.c_str());
    std::remove(path.c_str());
  }
  return slot.get();
}

// The full code of a frame, end word included, the way encode() makes it.
std::vector<uint8_t> full_code(const ppm* p) {
  std::vector<uint8_t> code(18 * static_cast<size_t>(kBlocks) + 2);
  uint8_t* bp = code.data();
  block_counts counts;
  for (int y = kH - 1; y > 0; y -= 4) {
    for (int x = 0; x < kW; x += 4) code_block(p, x, y, bp, counts);
  }
  append_word(bp, 0);
  code.resize(static_cast<size_t>(bp - code.data()));
  return code;
}

void per_block(benchmark::State& state) {
  state.counters["per_block"] = benchmark::Counter(
      kBlocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_code_block(benchmark::State& state, picture_kind kind) {
  const ppm* p = picture(kind);
  std::vector<uint8_t> code(18 * static_cast<size_t>(kBlocks) + 2);
  for (auto _ : state) {
    uint8_t* bp = code.data();
    block_counts counts;
    for (int y = kH - 1; y > 0; y -= 4) {
      for (int x = 0; x < kW; x += 4) code_block(p, x, y, bp, counts);
    }
    benchmark::DoNotOptimize(bp);
    benchmark::ClobberMemory();
  }
  per_block(state);
}
BENCHMARK_CAPTURE(BM_code_block, flat, flat);
BENCHMARK_CAPTURE(BM_code_block, two_color, two_color);
BENCHMARK_CAPTURE(BM_code_block, noisy, noisy);

// The skip pass on a frame against the previous one: against an identical
// frame every block folds into skip runs, against another every block is
// copied.
void BM_skip(benchmark::State& state, picture_kind before, picture_kind now) {
  const std::vector<uint8_t> last = full_code(picture(before));
  const std::vector<uint8_t> code = full_code(picture(now));
  std::vector<uint8_t> out(code.size());
  const int len = static_cast<int>(code.size());
  for (auto _ : state) {
    int skipped = 0;
    benchmark::DoNotOptimize(skip_unchanged(last.data(), code.data(), len, out.data(), skipped));
    benchmark::ClobberMemory();
  }
  per_block(state);
}
BENCHMARK_CAPTURE(BM_skip, unchanged_flat, flat, flat);
BENCHMARK_CAPTURE(BM_skip, unchanged_noisy, noisy, noisy);
BENCHMARK_CAPTURE(BM_skip, changed, flat, noisy);

// Whole frames through the codec: the same picture over and over, so from
// the second frame on every block is skipped, as in a still scene. The frames
// are made, not written.
void BM_encode(benchmark::State& state, picture_kind kind) {
  const ppm* p = picture(kind);
  FILE* f = std::tmpfile();
  if (f == nullptr) std::abort();
  {
    chunk_stream cs(f);
    cram16 codec;
    codec.init(&cs, kW, kH);
    codec.encode(p, 0);
    int frame = 1;
    for (auto _ : state) benchmark::DoNotOptimize(codec.encode(p, frame++));
    per_block(state);
  }
  std::fclose(f);
}
BENCHMARK_CAPTURE(BM_encode, flat, flat);
BENCHMARK_CAPTURE(BM_encode, two_color, two_color);
BENCHMARK_CAPTURE(BM_encode, noisy, noisy);

}  // namespace
}  // namespace reelwick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* log = std::getenv("REELWICK_BENCH_LOG");
  if (std::freopen(log != nullptr ? log : "/dev/null", "w", stderr) == nullptr) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
