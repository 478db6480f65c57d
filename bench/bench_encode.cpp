// Encoding speed of every format as a multiple of the time a plain memcpy
// of the same input bytes takes, both measured in the same run.
//
//   x_copy  encode time / copy time (1.0 would be copy speed)
//   bytes_per_second  input bytes consumed per second
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_enc_pcm.h"

namespace {

constexpr size_t kInputBytes = 8u << 20;
constexpr size_t kPutBytes = 64u << 10;

uint32_t take_all(bufstream_tt *, const uint8_t *bytes, uint32_t count) {
  benchmark::DoNotOptimize(bytes);
  return count;
}
uint32_t accept(bufstream_tt *, uint32_t, uint32_t, void *, uint32_t) { return 0; }

const std::vector<uint8_t> &input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kInputBytes);
    uint32_t x = 2463534242u;
    for (uint8_t &b : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    return v;
  }();
  return data;
}

// Seconds per copy of the input, the best of several runs.
double copy_seconds(size_t n) {
  static std::vector<uint8_t> out(kInputBytes);
  double best = 1e9;
  for (int rep = 0; rep < 15; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(out.data(), input().data(), n);
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void encode(benchmark::State &state, int32_t pcm_type, uint16_t channels, int32_t bits,
            uint32_t options) {
  pcm_a_settings s;
  std::memset(&s, 0, sizeof s);
  s.pcm_type = pcm_type;
  s.num_channels = channels;
  s.bits_code = bits;
  s.drc_code = 128;
  bufstream_tt bs{};
  bs.write_bytes = take_all;
  bs.side_info = accept;
  const std::vector<uint8_t> &in = input();
  const size_t unit = (bits == PCM_BITS_16 ? 2u : 3u) * channels;
  const size_t n = in.size() / unit * unit;

  double encode_total = 0;
  for (auto _ : state) {
    pcm_encoder_tt *enc = pcmOutAudioNew(nullptr, &s, options, 4, 48000);
    if (enc == nullptr || pcmOutAudioInit(enc, &bs) != 0) {
      state.SkipWithError("settings refused");
      pcmOutAudioFree(enc);
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < n; pos += kPutBytes)
      pcmOutAudioPutBytes(enc, in.data() + pos, static_cast<uint32_t>(std::min(kPutBytes, n - pos)));
    pcmOutAudioDone(enc, 0);
    encode_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pcmOutAudioFree(enc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["x_copy"] = encode_total / static_cast<double>(state.iterations()) / copy_seconds(n);
}

// formats at typical settings, little- and big-endian input
BENCHMARK_CAPTURE(encode, std_lpcm_2ch_16, PCM_TYPE_STD_LPCM, 2, PCM_BITS_16, 0u);
BENCHMARK_CAPTURE(encode, std_lpcm_8ch_24_be, PCM_TYPE_STD_LPCM, 8, PCM_BITS_24, PCM_OPT_BIG_ENDIAN);
BENCHMARK_CAPTURE(encode, dvd_2ch_16, PCM_TYPE_DVD, 2, PCM_BITS_16, 0u);
BENCHMARK_CAPTURE(encode, dvd_2ch_20, PCM_TYPE_DVD, 2, PCM_BITS_20, 0u);
BENCHMARK_CAPTURE(encode, dvd_4ch_24, PCM_TYPE_DVD, 4, PCM_BITS_24, 0u);
BENCHMARK_CAPTURE(encode, hdmv_8ch_24, PCM_TYPE_HDMV, 8, PCM_BITS_24, 0u);
BENCHMARK_CAPTURE(encode, hdmv_2ch_16, PCM_TYPE_HDMV, 2, PCM_BITS_16, 0u);
BENCHMARK_CAPTURE(encode, smpte302m_8ch_24, PCM_TYPE_AES3_302M, 8, PCM_BITS_24, 0u);
BENCHMARK_CAPTURE(encode, smpte302m_2ch_16, PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 0u);
BENCHMARK_CAPTURE(encode, smpte302m_4ch_20_be, PCM_TYPE_AES3_302M, 4, PCM_BITS_20, PCM_OPT_BIG_ENDIAN);
BENCHMARK_CAPTURE(encode, smpte331m_8ch_24, PCM_TYPE_AES3_331M, 8, PCM_BITS_24, 0u);
BENCHMARK_CAPTURE(encode, smpte331m_2ch_16, PCM_TYPE_AES3_331M, 2, PCM_BITS_16, 0u);
BENCHMARK_CAPTURE(encode, smpte382m_8ch_24, PCM_TYPE_AES3_382M, 8, PCM_BITS_24, 0u);
BENCHMARK_CAPTURE(encode, smpte382m_4ch_16_be, PCM_TYPE_AES3_382M, 4, PCM_BITS_16, PCM_OPT_BIG_ENDIAN);

// the other byte order of the converters above, and odd channel counts
BENCHMARK_CAPTURE(encode, std_lpcm_6ch_24, PCM_TYPE_STD_LPCM, 6, PCM_BITS_24, 0u);
BENCHMARK_CAPTURE(encode, hdmv_6ch_20, PCM_TYPE_HDMV, 6, PCM_BITS_20, 0u);
BENCHMARK_CAPTURE(encode, dvd_2ch_24_be, PCM_TYPE_DVD, 2, PCM_BITS_24, PCM_OPT_BIG_ENDIAN);
BENCHMARK_CAPTURE(encode, dvd_5ch_20_be, PCM_TYPE_DVD, 5, PCM_BITS_20, PCM_OPT_BIG_ENDIAN);
BENCHMARK_CAPTURE(encode, smpte302m_2ch_24_be, PCM_TYPE_AES3_302M, 2, PCM_BITS_24, PCM_OPT_BIG_ENDIAN);
BENCHMARK_CAPTURE(encode, smpte331m_6ch_20_be, PCM_TYPE_AES3_331M, 6, PCM_BITS_20, PCM_OPT_BIG_ENDIAN);
BENCHMARK_CAPTURE(encode, smpte331m_3ch_24, PCM_TYPE_AES3_331M, 3, PCM_BITS_24, 0u);
BENCHMARK_CAPTURE(encode, smpte382m_3ch_24_be, PCM_TYPE_AES3_382M, 3, PCM_BITS_24, PCM_OPT_BIG_ENDIAN);
BENCHMARK_CAPTURE(encode, smpte382m_2ch_16, PCM_TYPE_AES3_382M, 2, PCM_BITS_16, 0u);

} // namespace

BENCHMARK_MAIN();
