// The encoder's families, one per output format: every kernel of the
// back-end, for every layout that the settings check admits (formats,
// widths, channel counts, byte orders), random sample periods at lengths
// around the vector steps and the runs of 192 and at every short length,
// source and destination at every offset 0..63 and the source against the
// guard, from every place of the AES3 runs of 192, and in place where the
// format converts in place. Beside them, what the back-end table promises
// and whole streams at forced levels.
#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

#include "api/encoder.h"
#include "fake_host.h"
#include "format/formats.h"
#include "kx_enc_pcm.h"
#include "pack/backends.h"

using kxenc::format_desc;
using kxenc::kernel_fn;
using kxenc::kernel_params;

namespace kxkernels {
namespace {

// The channel status block that SMPTE 331M carries: any 24 bytes serve the
// comparison, these are not the library's.
constexpr uint8_t kStatus[24] = {0x85, 0x08, 0x01, 0xFF, 0, 0x10, 0, 0, 0, 0, 0,    0,
                                 0,    0,    0,    0,    0, 0,    0, 0, 0, 0, 0xE0, 0x5A};

struct layout {
  const format_desc *format;
  kernel_params params;
  kxenc::kernel_lookup kernel() const { return kxenc::backend_of(format).kernel; }
  std::string name() const {
    return std::string(format->key) + " " + std::to_string(params.channels) + " ch " + std::to_string(params.bits) +
           (params.big_endian ? " bit BE" : " bit LE");
  }
};

int32_t bits_code_of(uint32_t bits) { return bits == 16 ? PCM_BITS_16 : bits == 20 ? PCM_BITS_20 : PCM_BITS_24; }

// Every layout of the format that the settings check admits at 48000 or
// 96000 Hz.
std::vector<layout> admitted_layouts(const format_desc &f) {
  const uint16_t channel_counts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17, 64};
  std::vector<layout> out;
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
  const kxenc::stream_config c = kxenc::make_config(l.format, s, l.params.channels, 0, 1, 48000);
  kxenc::frame_plan p;
  kxenc::plan_stream(c, p);
  const uint32_t frame = (*p.samples)[0];
  if (l.format->pcm_type == PCM_TYPE_DVD) return size_t{p.out_frame_bytes[0]} / (frame / 2) * (periods / 2);
  return size_t{p.out_frame_bytes[0]} / frame * periods;
}

run_fn runner(kernel_fn k, const layout &l, uint32_t periods, uint32_t phase) {
  return [k, &l, periods, phase](uint8_t *dst, const uint8_t *src) {
    kernel_params p = l.params;
    p.phase = phase;
    k(dst, src, periods, p);
    return uint64_t{0};
  };
}

// One comparison of the level's kernel with the reference: `periods`
// random sample periods from the given place of the AES3 runs, at the
// given offsets and against the guard; in place too where the format
// converts in place.
void expect_matches(const layout &l, kernel_fn kernel, uint32_t periods, size_t src_offset, size_t dst_offset,
                    uint32_t seed) {
  const kernel_fn reference = l.kernel()(l.params, kernel_level::reference);
  const size_t in_bytes = size_t{periods} * l.params.channels * kxenc::sample_bytes(l.params.bits);
  const std::vector<uint8_t> input = kxtest::random_bytes(in_bytes, seed);
  const uint32_t phase = l.format->video_frames ? seed % 192 : 0;
  const std::string what = l.name() + ", " + std::to_string(periods) + " periods, phase " + std::to_string(phase);
  const placement at[] = {{src_offset, dst_offset}, {kAgainstGuard, dst_offset}};
  expect_as_reference(what, input, payload_bytes(l, periods), runner(reference, l, periods, phase),
                      runner(kernel, l, periods, phase), at);
  if (testing::Test::HasFatalFailure() || !l.format->stage_in_place) return;
  std::vector<uint8_t> want(input.size());
  runner(reference, l, periods, phase)(want.data(), input.data());
  for (size_t offset : {src_offset, kAgainstGuard}) {
    expect_in_place(what, input, want, offset, [&](uint8_t *buf) { runner(kernel, l, periods, phase)(buf, buf); });
    if (testing::Test::HasFatalFailure()) return;
  }
}

// The kernels of a format at a level, each at the lowest level that has it.
void check_format(const format_desc &f, kernel_level level) {
  const uint32_t lengths[] = {2, 6, 10, 62, 160, 192, 194, 386, 1602};
  const size_t offsets[] = {0, 1, 3, 7};
  // DVD LPCM packs pairs of sample periods; every other format takes odd
  // lengths too.
  const bool pairs = f.pcm_type == PCM_TYPE_DVD;
  uint32_t seed = 1;
  for (const layout &l : admitted_layouts(f)) {
    const kernel_fn kernel = l.kernel()(l.params, level);
    if (level != kernel_level::reference && kernel == l.kernel()(l.params, level_below(level))) continue;
    SCOPED_TRACE(l.name() + ", level " + level_name(level));
    // Lengths around the vector steps and the runs of 192.
    for (uint32_t base : lengths) {
      ++seed;
      expect_matches(l, kernel, pairs ? base : base - 1, offsets[seed % 4], offsets[(seed / 4) % 4], seed);
      if (testing::Test::HasFatalFailure()) return;
    }
    // Source and destination at every offset 0..63 from a 64-byte
    // boundary, and every short length: 1..33 periods (even ones for DVD
    // LPCM), then 33 + 8 k, past the ends of the vector steps and tiles.
    for (size_t offset = 0; offset < 64; ++offset) {
      const auto periods = static_cast<uint32_t>(offset < 33 ? offset + 1 : 33 + 8 * (offset - 32));
      expect_matches(l, kernel, pairs ? 2 * ((periods + 1) / 2) : periods, offset, (offset * 37 + 11) % 64, ++seed);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

// The lookups give the reference kernel only when asked for it, and the
// best kernel of a level is the one of the highest level the CPU runs.
TEST(EncoderKernels, LevelsAboveTheCpuAreItsBest) {
  for (const format_desc &f : kxenc::kFormats)
    for (const layout &l : admitted_layouts(f)) {
      SCOPED_TRACE(l.name());
      const kernel_fn reference = l.kernel()(l.params, kernel_level::reference);
      EXPECT_NE(l.kernel()(l.params, kernel_level::scalar), reference);
      EXPECT_EQ(l.kernel()(l.params, kernel_level::best), l.kernel()(l.params, kernel_level::avx512));
    }
  EXPECT_GE(kxenc::cpu_kernel_level(), kernel_level::scalar);
  EXPECT_LE(kxenc::cpu_kernel_level(), kernel_level::avx512);
}

// Every back-end has its plan and kernels, and a writer for every header
// its format has.
TEST(EncoderKernels, EveryBackEndHasItsPlanKernelsAndWriters) {
  for (const format_desc &f : kxenc::kFormats) {
    SCOPED_TRACE(f.key);
    const kxenc::backend &b = kxenc::backend_of(&f);
    EXPECT_EQ(b.pcm_type, f.pcm_type);
    EXPECT_NE(b.plan, nullptr);
    EXPECT_NE(b.kernel, nullptr);
    EXPECT_EQ(b.stream_header != nullptr, f.stream_header_bytes != 0);
    EXPECT_EQ(b.frame_header != nullptr, f.frame_header_bytes != 0);
  }
}

// Phase 0 is where a frame starts: the reference kernels' F bits and
// channel status block follow the AES3 rules there.
TEST(EncoderKernels, ReferenceAes3RunsStartAtPhaseZero) {
  kernel_params p;
  p.channels = 2;
  p.bits = 16;
  p.channel_status = kStatus;
  // SMPTE 302M: 0x1234, 0xABCD give 2C 48 9B 3D 58 where F is 1, 8B where it is 0.
  const uint8_t pair[] = {0x34, 0x12, 0xCD, 0xAB, 0x34, 0x12, 0xCD, 0xAB};
  uint8_t groups[10];
  const kxenc::kernel_lookup lookup = kxenc::backend_of(kxenc::find_format(PCM_TYPE_AES3_302M)).kernel;
  lookup(p, kernel_level::reference)(groups, pair, 2, p);
  EXPECT_EQ(std::vector<uint8_t>(groups, groups + 10),
            (std::vector<uint8_t>{0x2C, 0x48, 0x9B, 0x3D, 0x58, 0x2C, 0x48, 0x8B, 0x3D, 0x58}));
  p.phase = 191; // the second group starts the next run
  lookup(p, kernel_level::reference)(groups, pair, 2, p);
  EXPECT_EQ(groups[2], 0x8B);
  EXPECT_EQ(groups[7], 0x9B);
}

// Whole streams: the kernels chosen for the CPU and the forced reference
// kernels write the same bytes and the same FRAME_INFO records, and so do
// the kernels of every level in between (a level above the CPU's runs the
// CPU's).
TEST(EncoderKernels, ForcedReferenceStreamsEqualTheChosenOnes) {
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
      kxenc::force_kernel_level(e, kernel_level::reference);
    });
    EXPECT_EQ(chosen.result, 0);
    EXPECT_EQ(reference.bytes, chosen.bytes);
    EXPECT_EQ(kxtest::frame_sizes(reference.frames), kxtest::frame_sizes(chosen.frames));
    for (kernel_level level : {kernel_level::scalar, kernel_level::ssse3, kernel_level::avx2, kernel_level::avx512}) {
      SCOPED_TRACE("level " + level_name(level));
      static kernel_level forced;
      forced = level;
      const kxtest::encoded at = kxtest::encode(s, r.options, r.frc, r.rate, input, 4099,
                                                [](pcm_encoder_tt *e) { kxenc::force_kernel_level(e, forced); });
      EXPECT_EQ(at.bytes, chosen.bytes);
      EXPECT_EQ(kxtest::frame_sizes(at.frames), kxtest::frame_sizes(chosen.frames));
    }
  }
}

} // namespace

void add_encoder_families(std::vector<family> &out) {
  for (const format_desc &f : kxenc::kFormats)
    out.push_back({std::string("encode_") + f.key, [&f](kernel_level level) { check_format(f, level); }});
}

} // namespace kxkernels
