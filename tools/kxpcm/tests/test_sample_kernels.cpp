// The tool's sample kernels at every level against their plain versions:
// the channel order changed in place for HDMV's layouts and other orders
// of 1 to 16 channels at 2 and 3 bytes, over odd numbers of periods; the
// rounding of 24-bit samples to 16 bits at every low byte (the ties
// included), at full scale and at odd lengths.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_kernels.h"

using kxpcm::kernel_level;

namespace {

constexpr kernel_level kLevels[] = {kernel_level::reference, kernel_level::scalar, kernel_level::ssse3,
                                    kernel_level::avx2, kernel_level::avx512};

// Every order the tool makes for HDMV (its 2/0, 2/2, 3/2+LFE and 3/4+LFE
// assignments from WAVE's order) and a few others, among them reversals
// and rotations of up to 16 channels.
std::vector<std::vector<int>> orders() {
  std::vector<std::vector<int>> out = {
      {0}, {1, 0}, {0, 1, 3, 2}, {0, 1, 2, 4, 5, 3}, {0, 1, 2, 6, 4, 5, 7, 3}, {0, 1, 2, 4, 6, 7, 5, 3},
  };
  for (int n : {3, 5, 7, 8, 10, 11, 16}) {
    std::vector<int> rev(static_cast<size_t>(n)), rot(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      rev[static_cast<size_t>(k)] = n - 1 - k;
      rot[static_cast<size_t>(k)] = (k + 1) % n;
    }
    out.push_back(rev);
    out.push_back(rot);
  }
  return out;
}

TEST(SampleKernels, ChannelShuffleAsThePlainVersion) {
  std::mt19937 rng(8);
  for (kernel_level level : kLevels)
    for (const std::vector<int> &order : orders())
      for (uint32_t width : {2u, 3u})
        for (size_t periods : {0, 1, 2, 3, 5, 7, 8, 9, 31, 1000}) {
          const size_t bytes = periods * order.size() * width;
          std::vector<uint8_t> in(bytes + 32);
          for (uint8_t &b : in) b = static_cast<uint8_t>(rng());
          std::vector<uint8_t> want = in;
          kxpcm_tool::channel_shuffle::reference(want.data(), periods, order, width);
          const kxpcm_tool::channel_shuffle s(order, width, level);
          std::vector<uint8_t> got = in;
          s.apply(got.data(), periods);
          std::string name = std::to_string(order.size()) + " ch of " + std::to_string(width) + " bytes, " +
                             std::to_string(periods) + " periods, level " +
                             kxpcm::kKernelLevelNames[static_cast<int>(level)];
          // Bytes past the periods stay as they were.
          ASSERT_EQ(got, want) << name;
        }
}

TEST(SampleKernels, ChannelShuffleIsVectorisedWhereThePeriodFitsARegister) {
  const std::vector<int> hdmv71 = {0, 1, 2, 4, 6, 7, 5, 3};
  const bool ssse3 = kxpcm::cpu_kernel_level() >= kernel_level::ssse3;
  EXPECT_EQ(kxpcm_tool::channel_shuffle(hdmv71, 3).vectorised(), ssse3);
  EXPECT_EQ(kxpcm_tool::channel_shuffle(hdmv71, 2).vectorised(), ssse3);
  EXPECT_FALSE(kxpcm_tool::channel_shuffle(hdmv71, 3, kernel_level::reference).vectorised());
  EXPECT_TRUE(kxpcm_tool::channel_shuffle({0, 1, 2}, 3).identity());
}

// The plain rounding's results at its edges, then every kernel against it.
TEST(SampleKernels, NarrowTo16BitsRoundsToEven) {
  struct edge {
    uint32_t in;  // 24-bit value
    uint16_t out; // 16-bit value
  };
  const edge edges[] = {
      {0x000080, 0x0000},                                         // 0.5: to even 0
      {0x000180, 0x0002},                                         // 1.5: to even 2
      {0x000181, 0x0002}, {0x00017F, 0x0001}, {0xFFFF80, 0x0000}, // -0.5 to 0
      {0xFFFE80, 0xFFFE},                                         // -1.5 to -2
      {0x7FFFFF, 0x7FFF},                                         // would round past the top
      {0x7FFF80, 0x7FFF}, {0x800000, 0x8000}, {0x800080, 0x8000},
  };
  const kxpcm_tool::narrow_fn ref = kxpcm_tool::narrow_24_to_16_kernel(kernel_level::reference);
  for (const edge &e : edges) {
    const uint8_t in[3] = {static_cast<uint8_t>(e.in), static_cast<uint8_t>(e.in >> 8),
                           static_cast<uint8_t>(e.in >> 16)};
    uint8_t out[2] = {};
    ref(out, in, 1);
    EXPECT_EQ(out[0] | out[1] << 8, e.out) << std::hex << e.in;
  }
  std::mt19937 rng(24);
  for (kernel_level level : kLevels) {
    const kxpcm_tool::narrow_fn k = kxpcm_tool::narrow_24_to_16_kernel(level);
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 1001}) {
      std::vector<uint8_t> in(3 * n);
      for (size_t i = 0; i < n; ++i) {
        // Low bytes near the half, values near both ends.
        const uint32_t pick = static_cast<uint32_t>(rng());
        const uint32_t low = pick % 4 == 0 ? 0x80 : pick % 4 == 1 ? 0x7F + pick % 3 : pick >> 24;
        const uint32_t high = pick % 5 == 0 ? 0x7FFF : pick % 5 == 1 ? 0x8000 : (pick >> 8) & 0xFFFF;
        in[3 * i] = static_cast<uint8_t>(low);
        in[3 * i + 1] = static_cast<uint8_t>(high);
        in[3 * i + 2] = static_cast<uint8_t>(high >> 8);
      }
      std::vector<uint8_t> want(2 * n + 16, 0xEE), got(2 * n + 16, 0xEE);
      ref(want.data(), in.data(), n);
      k(got.data(), in.data(), n);
      ASSERT_EQ(got, want) << n << " samples, level " << kxpcm::kKernelLevelNames[static_cast<int>(level)];
    }
  }
}

} // namespace
