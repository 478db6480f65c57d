// The reader's kernels at every level (portable, SSSE3, AVX2, AVX-512; a
// level the CPU lacks is a skipped test) against their plain references:
// SMPTE 302M groups of every width, clean and damaged (each of V, U, C and
// F off, in a plain group and in a group at an F place), at odd and short
// lengths, from every place of the runs of 192, with source and output at
// odd offsets; the byte swap of 2- and 3-byte samples likewise. The source
// ends against a page that may not be touched, the output is fenced by
// canaries and such a page, in every build.

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded.h"

#include "common/cpu_level.h"
#include "read/kernels.h"

using kxpcm::kernel_level;
namespace kr = kxpcm::read;

namespace {

using kxpcm_test::guarded;

constexpr size_t kArena = size_t{1} << 18;
constexpr size_t kCanary = 64;
constexpr uint8_t kCanaryByte = 0xC3, kFill = 0x5A;
constexpr size_t kAgainstGuard = SIZE_MAX;

// The input placed at `offset` past a 64-byte boundary, or ending right at
// the guard page; the output at `out_offset`, ending `kCanary` bytes before
// its guard page, the canaries ahead and behind.
struct placed {
  uint8_t *src, *out;
};
placed place(const std::vector<uint8_t> &in, size_t offset, size_t out_bytes, size_t out_offset) {
  static guarded src_arena(kArena), out_arena(kArena);
  if (in.size() + 128 > kArena || out_bytes + 3 * kCanary + 64 > kArena) std::abort();
  uint8_t *src = src_arena.end() - in.size();
  if (offset != kAgainstGuard) src = src - 64 - reinterpret_cast<uintptr_t>(src) % 64 + offset % 64;
  if (!in.empty()) std::memcpy(src, in.data(), in.size());
  uint8_t *out = out_arena.end() - kCanary - out_bytes - 64;
  out = out - reinterpret_cast<uintptr_t>(out) % 64 + out_offset % 64;
  std::memset(out - kCanary, kCanaryByte, kCanary);
  std::memset(out, kFill, out_bytes);
  std::memset(out + out_bytes, kCanaryByte, kCanary);
  return {src, out};
}

void expect_fences(const uint8_t *out, size_t out_bytes, const std::string &what) {
  for (size_t k = 0; k < kCanary; ++k) {
    ASSERT_EQ(out[-1 - static_cast<ptrdiff_t>(k)], kCanaryByte) << what << ": wrote before the output";
    ASSERT_EQ(out[out_bytes + k], kCanaryByte) << what << ": wrote past the output";
  }
}

constexpr kernel_level kLevels[] = {kernel_level::scalar, kernel_level::ssse3, kernel_level::avx2,
                                    kernel_level::avx512};

class ReadKernels : public ::testing::TestWithParam<kernel_level> {
protected:
  void SetUp() override {
    if (GetParam() > kxpcm::cpu_kernel_level())
      GTEST_SKIP() << "this CPU lacks " << kxpcm::kKernelLevelNames[static_cast<int>(GetParam())];
  }
};

// 302M groups written bit by bit, most significant first: each subframe's
// audio word least significant bit first, then V U C F.
class group_writer {
public:
  explicit group_writer(std::vector<uint8_t> &out) : out_(out) {}
  void bit(uint32_t b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b != 0) out_.back() = static_cast<uint8_t>(out_.back() | 0x80u >> n_ % 8);
    ++n_;
  }

private:
  std::vector<uint8_t> &out_;
  size_t n_ = 0;
};

// Clean groups of random audio, the first at `place` of its frame.
std::vector<uint8_t> clean_groups(uint32_t bits, size_t groups, size_t place, std::mt19937 &rng) {
  std::vector<uint8_t> out;
  group_writer w(out);
  for (size_t g = 0; g < groups; ++g)
    for (uint32_t f = 0; f < 2; ++f) {
      const uint32_t a = static_cast<uint32_t>(rng()) & ((1u << bits) - 1u);
      for (uint32_t i = 0; i < bits; ++i) w.bit(a >> i & 1u);
      w.bit(1);
      w.bit(0);
      w.bit(0);
      w.bit(f == 0 && (place + g) % 192 == 0 ? 1 : 0);
    }
  return out;
}

// The damage done to clean groups: none, one of the V U C F bits of one
// subframe flipped (in a plain group or one at an F place), or all bytes
// random.
enum class damage { none, v, u, c, f, f_at_place, random };
constexpr damage kDamages[] = {damage::none, damage::v,          damage::u,     damage::c,
                               damage::f,    damage::f_at_place, damage::random};

// Returns whether a V U C F bit was flipped.
bool spoil(std::vector<uint8_t> &bytes, uint32_t bits, size_t groups, size_t place, damage d, std::mt19937 &rng) {
  if (d == damage::none || groups == 0) return false;
  if (d == damage::random) {
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
    return false;
  }
  const uint32_t gb = kxpcm::smpte302m_group_bytes(bits), sub = bits + 4;
  size_t g = rng() % groups;
  if (d == damage::f_at_place) {
    const size_t first = (192 - place % 192) % 192; // the first group at an F place
    if (first >= groups) return false;
    g = first;
  }
  const uint32_t f = d == damage::f_at_place ? 0 : static_cast<uint32_t>(rng() % 2);
  const uint32_t field = d == damage::v ? 0 : d == damage::u ? 1 : d == damage::c ? 2 : 3;
  const size_t bit = g * gb * 8 + f * sub + bits + field; // from the group's first bit
  bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] ^ (0x80u >> bit % 8));
  return true;
}

TEST_P(ReadKernels, Smpte302mUnpacksAsTheReference) {
  std::mt19937 rng(302);
  const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 191, 192, 193, 383, 385, 1001};
  const size_t places[] = {0, 1, 3, 100, 190, 191};
  for (uint32_t bits : {16u, 20u, 24u}) {
    const kr::unpack_302m_fn ref = kr::unpack_302m_kernel(bits, kernel_level::reference);
    const kr::unpack_302m_fn k = kr::unpack_302m_kernel(bits, GetParam());
    const uint32_t ob = bits == 16 ? 2 : 3;
    for (size_t groups : lengths)
      for (size_t pl : places)
        for (damage d : kDamages) {
          std::vector<uint8_t> in = clean_groups(bits, groups, pl, rng);
          const bool spoilt = spoil(in, bits, groups, pl, d, rng);
          const size_t out_bytes = groups * 2 * ob;
          std::vector<uint8_t> want(out_bytes + 1);
          const bool want_clean = ref(want.data(), in.data(), groups, pl);
          want.resize(out_bytes);
          if (d != damage::random) {
            EXPECT_EQ(want_clean, !spoilt) << bits << " bits, " << groups << " groups";
          }
          for (size_t offset : {size_t{0}, size_t{1}, size_t{7}, kAgainstGuard}) {
            const size_t out_offset = (offset == kAgainstGuard ? 5 : offset + 3) % 64;
            const std::string what = std::to_string(bits) + " bits, " + std::to_string(groups) + " groups from place " +
                                     std::to_string(pl) + ", damage " + std::to_string(static_cast<int>(d)) +
                                     ", offset " + std::to_string(offset);
            const placed at = place(in, offset, out_bytes, out_offset);
            const bool clean = k(at.out, at.src, groups, pl);
            ASSERT_EQ(clean, want_clean) << what;
            ASSERT_EQ(std::vector<uint8_t>(at.out, at.out + out_bytes), want) << what;
            expect_fences(at.out, out_bytes, what);
          }
        }
  }
}

TEST_P(ReadKernels, SampleSwapAsTheReference) {
  std::mt19937 rng(16);
  for (uint32_t w : {2u, 3u}) {
    const kr::swap_samples_fn ref = kr::swap_samples_kernel(w, kernel_level::reference);
    const kr::swap_samples_fn k = kr::swap_samples_kernel(w, GetParam());
    for (size_t n : {0, 1, 2, 5, 6, 7, 8, 10, 11, 15, 16, 17, 21, 31, 32, 33, 64, 1001}) {
      std::vector<uint8_t> in(n * w);
      for (uint8_t &b : in) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> want(in.size() + 1);
      ref(want.data(), in.data(), n);
      want.resize(in.size());
      for (size_t offset : {size_t{0}, size_t{3}, size_t{13}, kAgainstGuard}) {
        const std::string what =
            std::to_string(w) + "-byte samples, " + std::to_string(n) + ", offset " + std::to_string(offset);
        const placed at = place(in, offset, in.size(), (offset == kAgainstGuard ? 1 : offset + 1) % 64);
        k(at.out, at.src, n);
        ASSERT_EQ(std::vector<uint8_t>(at.out, at.out + in.size()), want) << what;
        expect_fences(at.out, in.size(), what);
      }
    }
  }
}

TEST_P(ReadKernels, Smpte382mInterleavesAsTheReference) {
  std::mt19937 rng(382);
  for (uint32_t w : {2u, 3u}) {
    const kr::interleave_fn ref = kr::interleave_382m_kernel(w, kernel_level::reference);
    const kr::interleave_fn k = kr::interleave_382m_kernel(w, GetParam());
    for (uint32_t ch : {1u, 2u, 3u, 8u, 16u})
      for (size_t periods : {0, 1, 7, 1601, 1602}) {
        std::vector<uint8_t> in(periods * ch * w);
        for (uint8_t &b : in) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want(in.size() + 1);
        ref(want.data(), in.data(), periods, ch);
        want.resize(in.size());
        const std::string what = std::to_string(ch) + " channels of " + std::to_string(w) + " bytes, " +
                                 std::to_string(periods) + " periods";
        const placed at = place(in, kAgainstGuard, in.size(), 3);
        k(at.out, at.src, periods, ch);
        ASSERT_EQ(std::vector<uint8_t>(at.out, at.out + in.size()), want) << what;
        expect_fences(at.out, in.size(), what);
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, ReadKernels, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<kernel_level> &i) {
                           return std::string(kxpcm::kKernelLevelNames[static_cast<int>(i.param)]);
                         });

// The reference swap is the plain definition: byte k of each sample from
// byte width - 1 - k.
TEST(ReadKernelReference, SwapReversesEachSample) {
  const uint8_t in[] = {1, 2, 3, 4, 5, 6};
  uint8_t out[6] = {};
  kr::swap_samples_kernel(3, kernel_level::reference)(out, in, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  kr::swap_samples_kernel(2, kernel_level::reference)(out, in, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{2, 1, 4, 3, 6, 5}));
}

} // namespace
