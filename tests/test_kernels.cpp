// Every fast kernel, at every level (portable, SSSE3, AVX2, AVX-512; a
// level the CPU lacks is a skipped test), against the plain reference
// kernel of its format: random sample periods of every layout the settings
// check admits, at odd and short lengths, with source and destination at
// every offset 0..63, from every place of the AES3 runs of 192, and in place
// where the format converts in place. The buffers are guarded in every
// build: the source ends against a page that may not be touched, the
// destination is fenced by 64-byte canaries and such a page. Then whole
// streams with the reference kernels, and with every level, forced equal
// the streams of the kernels the library chooses.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded.h"

#include "api/encoder.h"
#include "fake_host.h"
#include "format/formats.h"
#include "kx_enc_pcm.h"
#include "pack/backends.h"
#include "pack/select.h"

using kxpcm::format_desc;
using kxpcm::kernel_fn;
using kxpcm::kernel_level;
using kxpcm::kernel_params;

namespace {

using kxpcm_test::guarded;

// The channel status block that SMPTE 331M carries: any 24 bytes serve the
// comparison, these are not the library's.
constexpr uint8_t kStatus[24] = {0x85, 0x08, 0x01, 0xFF, 0, 0x10, 0, 0, 0, 0, 0,    0,
                                 0,    0,    0,    0,    0, 0,    0, 0, 0, 0, 0xE0, 0x5A};

struct layout {
  const format_desc *format;
  kernel_params params;
  kxpcm::kernel_lookup kernel() const { return kxpcm::backend_of(format).kernel; }
  std::string name() const {
    return std::string(format->key) + " " + std::to_string(params.channels) + " ch " + std::to_string(params.bits) +
           (params.big_endian ? " bit BE" : " bit LE");
  }
};

int32_t bits_code_of(uint32_t bits) { return bits == 16 ? PCM_BITS_16 : bits == 20 ? PCM_BITS_20 : PCM_BITS_24; }

// Every layout that some format admits at 48000 or 96000 Hz, as the
// settings check judges it.
std::vector<layout> admitted_layouts() {
  const uint16_t channel_counts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17, 64};
  std::vector<layout> out;
  for (const format_desc &f : kxpcm::kFormats)
    for (uint32_t bits : {16u, 20u, 24u})
      for (uint16_t n : channel_counts) {
        const pcm_a_settings s = kxtest::make_settings(f.pcm_type, n, bits_code_of(bits));
        if (pcmOutAudioCheckSettings(&s, 0, 48000) != PCM_CHECK_OK &&
            pcmOutAudioCheckSettings(&s, 0, 96000) != PCM_CHECK_OK)
          continue;
        for (bool be : {false, true}) {
          kernel_params p;
          p.channels = n;
          p.bits = bits;
          p.big_endian = be;
          p.channel_status = kStatus;
          out.push_back({&f, p});
        }
      }
  return out;
}

// Payload bytes of `periods` sample periods, as the format's plan has them:
// its output bytes per sample period (DVD LPCM at 20 bits: per pair of
// them) times the periods.
size_t payload_bytes(const layout &l, uint32_t periods) {
  pcm_a_settings s =
      kxtest::make_settings(l.format->pcm_type, static_cast<uint16_t>(l.params.channels), bits_code_of(l.params.bits));
  const kxpcm::stream_config c = kxpcm::make_config(l.format, s, l.params.channels, 0, 1, 48000);
  kxpcm::frame_plan p;
  kxpcm::plan_stream(c, p);
  const uint32_t frame = (*p.samples)[0];
  if (l.format->pcm_type == PCM_TYPE_DVD) return size_t{p.out_frame_bytes[0]} / (frame / 2) * (periods / 2);
  return size_t{p.out_frame_bytes[0]} / frame * periods;
}

// Enough for the longest input and payload of the tests (1602 periods of
// 64 channels of 3 bytes) and their canaries.
constexpr size_t kArena = size_t{1} << 20;
constexpr size_t kCanary = 64;
constexpr uint8_t kCanaryByte = 0xC3;

// Runs kernel k over the input, placed at `src_offset` mod 64 or, with
// `src_offset` kAgainstGuard, ending right at a guard page, into a payload
// at `dst_offset` mod 64 filled with `fill` beforehand, fenced by canaries
// ahead and behind and a guard page beyond: a byte left unwritten shows as
// the fill, a byte written outside the payload as a changed canary, a read
// past the input's end as a fault.
constexpr size_t kAgainstGuard = SIZE_MAX;

std::vector<uint8_t> run(kernel_fn k, const layout &l, const std::vector<uint8_t> &src_bytes, size_t src_offset,
                         size_t dst_offset, uint32_t periods, uint32_t phase, uint8_t fill) {
  static guarded src_arena(kArena), dst_arena(kArena);
  const size_t out_bytes = payload_bytes(l, periods);
  if (src_bytes.size() + 64 > kArena || out_bytes + 3 * kCanary > kArena) std::abort();

  // The input: against the guard page, or at its offset from a 64-byte
  // boundary as far back as that allows.
  uint8_t *src = src_arena.end() - src_bytes.size();
  if (src_offset != kAgainstGuard) src = src - 64 - reinterpret_cast<uintptr_t>(src) % 64 + src_offset % 64;
  std::copy(src_bytes.begin(), src_bytes.end(), src);

  // The payload at its offset, its canaries, then the guard page as close
  // behind as the offset allows.
  uint8_t *dst = dst_arena.end() - out_bytes - kCanary;
  dst = dst - 64 - reinterpret_cast<uintptr_t>(dst) % 64 + dst_offset % 64;
  std::memset(dst - kCanary, kCanaryByte, kCanary);
  std::memset(dst, fill, out_bytes);
  std::memset(dst + out_bytes, kCanaryByte, static_cast<size_t>(dst_arena.end() - (dst + out_bytes)));

  kernel_params p = l.params;
  p.phase = phase;
  k(dst, src, periods, p);

  const auto canary = [](const uint8_t *from, const uint8_t *to) {
    return std::all_of(from, to, [](uint8_t b) { return b == kCanaryByte; });
  };
  EXPECT_TRUE(canary(dst - kCanary, dst)) << "written ahead of the payload";
  EXPECT_TRUE(canary(dst + out_bytes, dst_arena.end())) << "written beyond the payload";
  return std::vector<uint8_t>(dst, dst + out_bytes);
}

std::string level_name(kernel_level level) {
  switch (level) {
  case kernel_level::reference: return "reference";
  case kernel_level::scalar: return "scalar";
  case kernel_level::ssse3: return "ssse3";
  case kernel_level::avx2: return "avx2";
  case kernel_level::avx512: return "avx512";
  default: return "best";
  }
}

// One comparison of a fast kernel with the reference: `periods` random
// sample periods, at the given source and destination offsets (from the
// start of buffers that end exactly with the input and the payload), from
// the given place of the AES3 runs; in place too where the format converts
// in place.
void expect_matches(const layout &l, kernel_level level, uint32_t periods, size_t src_offset, size_t dst_offset,
                    uint32_t seed) {
  const kernel_fn reference = l.kernel()(l.params, kernel_level::reference);
  const kernel_fn fast = l.kernel()(l.params, level);
  const size_t in_bytes = size_t{periods} * l.params.channels * kxpcm::sample_bytes(l.params.bits);
  const std::vector<uint8_t> input = kxtest::random_bytes(in_bytes, seed);
  const uint32_t phase = l.format->video_frames ? seed % 192 : 0;
  SCOPED_TRACE(l.name() + ", level " + level_name(level) + ", " + std::to_string(periods) + " periods, phase " +
               std::to_string(phase) + ", offsets " + std::to_string(src_offset) + "/" + std::to_string(dst_offset));
  const std::vector<uint8_t> want = run(reference, l, input, 0, 0, periods, phase, 0xAA);
  ASSERT_EQ(run(reference, l, input, 0, 0, periods, phase, 0x55), want) << "reference leaves bytes unwritten";
  ASSERT_EQ(run(fast, l, input, src_offset, dst_offset, periods, phase, 0x55), want);
  ASSERT_EQ(run(fast, l, input, src_offset, dst_offset, periods, phase, 0xAA), want);
  ASSERT_EQ(run(fast, l, input, kAgainstGuard, dst_offset, periods, phase, 0xAA), want) << "input against a guard";

  if (l.format->stage_in_place) {
    std::vector<uint8_t> buffer(src_offset + input.size());
    std::copy(input.begin(), input.end(), buffer.begin() + static_cast<std::ptrdiff_t>(src_offset));
    uint8_t *at = buffer.data() + src_offset;
    kernel_params p = l.params;
    p.phase = phase;
    fast(at, at, periods, p);
    ASSERT_EQ(std::vector<uint8_t>(at, at + input.size()), want) << "in place";
  }
}

// The fast levels, each a test of its own; one the CPU lacks is skipped.
class KernelLevel : public testing::TestWithParam<kernel_level> {
protected:
  void SetUp() override {
    if (GetParam() > kxpcm::cpu_kernel_level())
      GTEST_SKIP() << "this CPU runs no " << level_name(GetParam()) << " kernels";
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, KernelLevel,
                         testing::Values(kernel_level::scalar, kernel_level::ssse3, kernel_level::avx2,
                                         kernel_level::avx512),
                         [](const testing::TestParamInfo<kernel_level> &i) { return level_name(i.param); });

// Every fast kernel of the level, at lengths around the vector steps and
// the runs of 192.
TEST_P(KernelLevel, EveryFastKernelMatchesTheReference) {
  const uint32_t lengths[] = {2, 6, 10, 62, 160, 192, 194, 386, 1602};
  const size_t offsets[] = {0, 1, 3, 7};
  const kernel_level level = GetParam();
  uint32_t seed = 1;
  for (const layout &l : admitted_layouts())
    for (uint32_t base : lengths) {
      // DVD LPCM packs pairs of sample periods; every other format takes
      // odd lengths too.
      const uint32_t periods = l.format->pcm_type == PCM_TYPE_DVD ? base : base - 1;
      ++seed;
      expect_matches(l, level, periods, offsets[seed % 4], offsets[(seed / 4) % 4], seed);
      if (HasFatalFailure()) return;
    }
}

// Source and destination at every offset 0..63 from a 64-byte boundary,
// and every short length, for every fast kernel of the level.
TEST_P(KernelLevel, EveryAlignmentAndShortLength) {
  const kernel_level level = GetParam();
  uint32_t seed = 7;
  for (const layout &l : admitted_layouts()) {
    const bool pairs = l.format->pcm_type == PCM_TYPE_DVD;
    for (size_t offset = 0; offset < 64; ++offset) {
      // 1..33 periods (even ones for DVD LPCM), then 33 + 8 k: past the
      // ends of the vector steps and tiles.
      const auto periods = static_cast<uint32_t>(offset < 33 ? offset + 1 : 33 + 8 * (offset - 32));
      expect_matches(l, level, pairs ? 2 * ((periods + 1) / 2) : periods, offset, (offset * 37 + 11) % 64, ++seed);
      if (HasFatalFailure()) return;
    }
  }
}

// The lookups give the reference kernel only when asked for it, and the
// best kernel of a level is the one of the highest level the CPU runs.
TEST(Kernels, LevelsAboveTheCpuAreItsBest) {
  for (const layout &l : admitted_layouts()) {
    SCOPED_TRACE(l.name());
    const kernel_fn reference = l.kernel()(l.params, kernel_level::reference);
    EXPECT_NE(l.kernel()(l.params, kernel_level::scalar), reference);
    EXPECT_EQ(l.kernel()(l.params, kernel_level::best), l.kernel()(l.params, kernel_level::avx512));
  }
  EXPECT_GE(kxpcm::cpu_kernel_level(), kernel_level::scalar);
  EXPECT_LE(kxpcm::cpu_kernel_level(), kernel_level::avx512);
}

// Every back-end has its plan and kernels, and a writer for every header
// its format has.
TEST(Kernels, EveryBackEndHasItsPlanKernelsAndWriters) {
  for (const format_desc &f : kxpcm::kFormats) {
    SCOPED_TRACE(f.key);
    const kxpcm::backend &b = kxpcm::backend_of(&f);
    EXPECT_EQ(b.pcm_type, f.pcm_type);
    EXPECT_NE(b.plan, nullptr);
    EXPECT_NE(b.kernel, nullptr);
    EXPECT_EQ(b.stream_header != nullptr, f.stream_header_bytes != 0);
    EXPECT_EQ(b.frame_header != nullptr, f.frame_header_bytes != 0);
  }
}

// Phase 0 is where a frame starts: the reference kernels' F bits and
// channel status block follow the AES3 rules there.
TEST(Kernels, ReferenceAes3RunsStartAtPhaseZero) {
  kernel_params p;
  p.channels = 2;
  p.bits = 16;
  p.channel_status = kStatus;
  // SMPTE 302M: 0x1234, 0xABCD give 2C 48 9B 3D 58 where F is 1, 8B where it is 0.
  const uint8_t pair[] = {0x34, 0x12, 0xCD, 0xAB, 0x34, 0x12, 0xCD, 0xAB};
  uint8_t groups[10];
  kxpcm::backend_of(kxpcm::find_format(PCM_TYPE_AES3_302M)).kernel(p, kernel_level::reference)(groups, pair, 2, p);
  EXPECT_EQ(std::vector<uint8_t>(groups, groups + 10),
            (std::vector<uint8_t>{0x2C, 0x48, 0x9B, 0x3D, 0x58, 0x2C, 0x48, 0x8B, 0x3D, 0x58}));
  p.phase = 191; // the second group starts the next run
  kxpcm::backend_of(kxpcm::find_format(PCM_TYPE_AES3_302M)).kernel(p, kernel_level::reference)(groups, pair, 2, p);
  EXPECT_EQ(groups[2], 0x8B);
  EXPECT_EQ(groups[7], 0x9B);
}

// Whole streams: the kernels chosen for the CPU and the forced reference
// kernels write the same bytes and the same FRAME_INFO records, and so do
// the kernels of every level in between (a level above the CPU's runs the
// CPU's).
TEST(Kernels, ForcedReferenceStreamsEqualTheChosenOnes) {
  struct row {
    int32_t pcm_type;
    uint16_t channels;
    int32_t bits_code;
    uint32_t rate, options;
    int32_t frc;
  };
  const row rows[] = {
      {PCM_TYPE_DVD, 3, PCM_BITS_20, 48000, 0, 0},       {PCM_TYPE_DVD, 2, PCM_BITS_24, 96000, 1, 0},
      {PCM_TYPE_DVD, 8, PCM_BITS_16, 48000, 0, 0},       {PCM_TYPE_HDMV, 6, PCM_BITS_24, 48000, 0, 0},
      {PCM_TYPE_HDMV, 2, PCM_BITS_16, 96000, 1, 0},      {PCM_TYPE_STD_LPCM, 5, PCM_BITS_24, 48000, 0, 0},
      {PCM_TYPE_STD_LPCM, 1, PCM_BITS_16, 96000, 1, 0},  {PCM_TYPE_AES3_302M, 8, PCM_BITS_20, 48000, 0, 4},
      {PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 96000, 1, 7}, {PCM_TYPE_AES3_331M, 3, PCM_BITS_24, 48000, 1, 4},
      {PCM_TYPE_AES3_331M, 8, PCM_BITS_16, 96000, 0, 1}, {PCM_TYPE_AES3_382M, 17, PCM_BITS_20, 48000, 0, 7},
      {PCM_TYPE_AES3_382M, 4, PCM_BITS_16, 48000, 1, 3},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "pcm_type " << r.pcm_type << ", " << r.channels << " channels");
    kxtest::fake_host host;
    const pcm_a_settings s = kxtest::make_settings(r.pcm_type, r.channels, r.bits_code);
    // Five frames and a part of the next, whatever the frame size.
    const std::vector<uint8_t> input = kxtest::random_bytes(size_t{r.channels} * 3 * 4004 * 5 + 1001, 7);
    const kxtest::encoded chosen = kxtest::encode(s, r.options, r.frc, r.rate, input, 4099);
    const kxtest::encoded reference = kxtest::encode(s, r.options, r.frc, r.rate, input, 4099, [](pcm_encoder_tt *e) {
      kxpcm::force_kernel_level(e, kernel_level::reference);
    });
    EXPECT_EQ(chosen.result, 0);
    EXPECT_EQ(reference.bytes, chosen.bytes);
    EXPECT_EQ(kxtest::frame_sizes(reference.frames), kxtest::frame_sizes(chosen.frames));
    for (kernel_level level : {kernel_level::scalar, kernel_level::ssse3, kernel_level::avx2, kernel_level::avx512}) {
      SCOPED_TRACE("level " + level_name(level));
      static kernel_level forced;
      forced = level;
      const kxtest::encoded at = kxtest::encode(s, r.options, r.frc, r.rate, input, 4099,
                                                [](pcm_encoder_tt *e) { kxpcm::force_kernel_level(e, forced); });
      EXPECT_EQ(at.bytes, chosen.bytes);
      EXPECT_EQ(kxtest::frame_sizes(at.frames), kxtest::frame_sizes(chosen.frames));
    }
  }
}

} // namespace
