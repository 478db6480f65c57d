// The tool's families (tools/kxpcm/src/sample_kernels.h): the channel order
// changed in place for HDMV's layouts and other orders of 1 to 16
// channels at 2 and 3 bytes, over odd numbers of periods; the rounding of
// 24-bit samples to 16 bits at every low byte (the ties included), at full
// scale and at odd lengths. Built where the tool is.
#include <random>
#include <string>
#include <vector>

#include "harness.h"

#ifdef KX_TOOL_KERNELS

#include "media/sample_kernels.h"

namespace kxkernels {
namespace {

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

// The shuffle at every level (whether it is vectorised depends on the
// order as well as the level), in place against the guard and at an
// offset.
void check_shuffle(kernel_level level) {
  std::mt19937 rng(8);
  for (const std::vector<int> &order : orders())
    for (uint32_t width : {2u, 3u})
      for (size_t periods : {0, 1, 2, 3, 5, 7, 8, 9, 31, 1000}) {
        std::vector<uint8_t> in(periods * order.size() * width);
        for (uint8_t &b : in) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want = in;
        kxpcm_tool::channel_shuffle::reference(want.data(), periods, order, width);
        const kxpcm_tool::channel_shuffle s(order, width, level);
        const std::string what = std::to_string(order.size()) + " ch of " + std::to_string(width) + " bytes, " +
                                 std::to_string(periods) + " periods";
        for (size_t offset : {kAgainstGuard, size_t{5}}) {
          expect_in_place(what, in, want, offset, [&](uint8_t *buf) { s.apply(buf, periods); });
          if (testing::Test::HasFatalFailure()) return;
        }
      }
}

void check_narrow(kernel_level level) {
  const kxpcm_tool::narrow_fn ref = kxpcm_tool::narrow_24_to_16_kernel(kernel_level::reference);
  const kxpcm_tool::narrow_fn k = kxpcm_tool::narrow_24_to_16_kernel(level);
  if (level != kernel_level::reference && k == kxpcm_tool::narrow_24_to_16_kernel(level_below(level))) return;
  std::mt19937 rng(24);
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
    const auto run = [n](kxpcm_tool::narrow_fn f) {
      return [f, n](uint8_t *out, const uint8_t *src) {
        f(out, src, n);
        return uint64_t{0};
      };
    };
    const placement at[] = {{kAgainstGuard, 0}, {1, 3}, {0, kAgainstGuard}};
    expect_as_reference(std::to_string(n) + " samples", in, 2 * n, run(ref), run(k), at);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(ToolKernels, ChannelShuffleIsVectorisedWhereThePeriodFitsARegister) {
  const std::vector<int> hdmv71 = {0, 1, 2, 4, 6, 7, 5, 3};
  const bool ssse3 = kxenc::cpu_kernel_level() >= kernel_level::ssse3;
  EXPECT_EQ(kxpcm_tool::channel_shuffle(hdmv71, 3).vectorised(), ssse3);
  EXPECT_EQ(kxpcm_tool::channel_shuffle(hdmv71, 2).vectorised(), ssse3);
  EXPECT_FALSE(kxpcm_tool::channel_shuffle(hdmv71, 3, kernel_level::reference).vectorised());
  EXPECT_TRUE(kxpcm_tool::channel_shuffle({0, 1, 2}, 3).identity());
}

// The plain rounding's results at its edges (the kernels are held to it by
// the family).
TEST(ToolKernels, NarrowTo16BitsRoundsToEven) {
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
}

} // namespace

void add_meter_families(std::vector<family> &out); // kernels/meter.cpp

void add_tool_families(std::vector<family> &out) {
  out.push_back({"tool_shuffle", check_shuffle});
  out.push_back({"tool_narrow", check_narrow});
  add_meter_families(out);
}

} // namespace kxkernels

#else

// Built without the tool: it has no kernels to check.
void kxkernels::add_tool_families(std::vector<family> &) {}

#endif
