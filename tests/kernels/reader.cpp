// The reader's families: SMPTE 302M groups of every width, clean and
// damaged (each of V, U, C and F off, in a plain group and in a group at an
// F place, or all bytes random), at odd and short lengths, from every place
// of the runs of 192; the byte swap of 2- and 3-byte samples; the SMPTE
// 382M interleave of 1 to 16 channels; DVD LPCM's two groupings of 20- and
// 24-bit samples read and regrouped (one portable function each, against
// references written here from the layouts). Each at offsets and against
// the guard.
#include <random>
#include <string>
#include <vector>

#include "harness.h"

#include "format/aes3.h"
#include "read/dvd_grouping.h"
#include "read/kernels.h"

namespace kr = kxenc::read;

namespace kxkernels {
namespace {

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
  const uint32_t gb = kxenc::smpte302m_group_bytes(bits), sub = bits + 4;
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

const placement kPlacements[] = {{0, 3}, {1, 4}, {7, 10}, {kAgainstGuard, 5}};

void check_302m(kernel_level level) {
  std::mt19937 rng(302);
  const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 191, 192, 193, 383, 385, 1001};
  const size_t places[] = {0, 1, 3, 100, 190, 191};
  for (uint32_t bits : {16u, 20u, 24u}) {
    const kr::unpack_302m_fn ref = kr::unpack_302m_kernel(bits, kernel_level::reference);
    const kr::unpack_302m_fn k = kr::unpack_302m_kernel(bits, level);
    if (level != kernel_level::reference && k == kr::unpack_302m_kernel(bits, level_below(level))) continue;
    const uint32_t ob = bits == 16 ? 2 : 3;
    for (size_t groups : lengths)
      for (size_t pl : places)
        for (damage d : kDamages) {
          std::vector<uint8_t> in = clean_groups(bits, groups, pl, rng);
          const bool spoilt = spoil(in, bits, groups, pl, d, rng);
          const auto run = [groups, pl](kr::unpack_302m_fn f) {
            return [f, groups, pl](uint8_t *out, const uint8_t *src) { return uint64_t{f(out, src, groups, pl)}; };
          };
          const std::string what = std::to_string(bits) + " bits, " + std::to_string(groups) + " groups from place " +
                                   std::to_string(pl) + ", damage " + std::to_string(static_cast<int>(d));
          // The reference finds the damage done (random bytes may be clean).
          if (d != damage::random) {
            std::vector<uint8_t> out(groups * 2 * ob + 1);
            EXPECT_EQ(ref(out.data(), in.data(), groups, pl), !spoilt) << what;
          }
          expect_as_reference(what, in, groups * 2 * ob, run(ref), run(k), kPlacements);
          if (testing::Test::HasFatalFailure()) return;
        }
  }
}

void check_swap(kernel_level level) {
  std::mt19937 rng(16);
  for (uint32_t w : {2u, 3u}) {
    const kr::swap_samples_fn ref = kr::swap_samples_kernel(w, kernel_level::reference);
    const kr::swap_samples_fn k = kr::swap_samples_kernel(w, level);
    if (level != kernel_level::reference && k == kr::swap_samples_kernel(w, level_below(level))) continue;
    for (size_t n : {0, 1, 2, 5, 6, 7, 8, 10, 11, 15, 16, 17, 21, 31, 32, 33, 64, 1001}) {
      std::vector<uint8_t> in(n * w);
      for (uint8_t &b : in) b = static_cast<uint8_t>(rng());
      const auto run = [n](kr::swap_samples_fn f) {
        return [f, n](uint8_t *out, const uint8_t *src) {
          f(out, src, n);
          return uint64_t{0};
        };
      };
      const placement at[] = {{0, 1}, {3, 4}, {13, 14}, {kAgainstGuard, 1}};
      expect_as_reference(std::to_string(w) + "-byte samples, " + std::to_string(n), in, in.size(), run(ref), run(k),
                          at);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

void check_382m(kernel_level level) {
  std::mt19937 rng(382);
  for (uint32_t w : {2u, 3u}) {
    const kr::interleave_fn ref = kr::interleave_382m_kernel(w, kernel_level::reference);
    const kr::interleave_fn k = kr::interleave_382m_kernel(w, level);
    if (level != kernel_level::reference && k == kr::interleave_382m_kernel(w, level_below(level))) continue;
    for (uint32_t ch : {1u, 2u, 3u, 8u, 16u})
      for (size_t periods : {0, 1, 7, 1601, 1602}) {
        std::vector<uint8_t> in(periods * ch * w);
        for (uint8_t &b : in) b = static_cast<uint8_t>(rng());
        const auto run = [periods, ch](kr::interleave_fn f) {
          return [f, periods, ch](uint8_t *out, const uint8_t *src) {
            f(out, src, periods, ch);
            return uint64_t{0};
          };
        };
        const placement at[] = {{kAgainstGuard, 3}, {5, 0}};
        expect_as_reference(std::to_string(ch) + " channels of " + std::to_string(w) + " bytes, " +
                                std::to_string(periods) + " periods",
                            in, in.size(), run(ref), run(k), at);
        if (testing::Test::HasFatalFailure()) return;
      }
  }
}

// DVD LPCM, the reference: the payload's samples in order, each as (upper
// word, low part), cut into groups of `group` samples (the last one
// shorter), each group's upper words, then its low parts.
struct dvd_sample {
  uint8_t hi, mid, lo;
};
size_t dvd_group(kr::dvd_grouping g, uint32_t ch) { return g == kr::dvd_grouping::fours && ch != 1 ? 4 : 2 * ch; }

std::vector<dvd_sample> dvd_samples(const uint8_t *in, size_t total, size_t group, uint32_t bits) {
  std::vector<dvd_sample> s;
  for (size_t first = 0; first < total; first += group) {
    const size_t m = std::min(group, total - first);
    const uint8_t *g = in + (bits == 24 ? first * 3 : first / 2 * 5);
    for (size_t i = 0; i < m; ++i) {
      const uint8_t lo = bits == 24 ? g[2 * m + i] : static_cast<uint8_t>(g[2 * m + i / 2] << (i % 2 == 0 ? 0 : 4));
      s.push_back({g[2 * i], g[2 * i + 1], static_cast<uint8_t>(bits == 24 ? lo : lo & 0xF0)});
    }
  }
  return s;
}

void dvd_put(uint8_t *out, const std::vector<dvd_sample> &s, size_t group, uint32_t bits) {
  for (size_t first = 0; first < s.size(); first += group) {
    const size_t m = std::min(group, s.size() - first);
    uint8_t *g = out + (bits == 24 ? first * 3 : first / 2 * 5);
    for (size_t i = 0; i < m; ++i) {
      g[2 * i] = s[first + i].hi;
      g[2 * i + 1] = s[first + i].mid;
      if (bits == 24)
        g[2 * m + i] = s[first + i].lo;
      else if (i % 2 == 0)
        g[2 * m + i / 2] = s[first + i].lo;
      else
        g[2 * m + i / 2] = static_cast<uint8_t>(g[2 * m + i / 2] | s[first + i].lo >> 4);
    }
  }
}

void check_dvd(kernel_level level) {
  if (level != kernel_level::reference) return; // one portable function each
  std::mt19937 rng(600);
  constexpr kr::dvd_grouping kWays[] = {kr::dvd_grouping::periods, kr::dvd_grouping::fours};
  for (uint32_t bits : {20u, 24u})
    for (uint32_t ch = 1; ch <= 8; ++ch)
      for (size_t pairs : {0, 1, 2, 3, 40, 80})
        for (size_t extra : {0, 1, 4}) {
          const size_t pair = kr::dvd_pair_bytes(ch, bits), n = pairs * pair + extra, total = pairs * 2 * ch;
          std::vector<uint8_t> in(n);
          for (uint8_t &b : in) b = static_cast<uint8_t>(rng());
          const std::string what = std::to_string(ch) + " ch " + std::to_string(bits) + " bits, " +
                                   std::to_string(pairs) + " pairs and " + std::to_string(extra);
          for (kr::dvd_grouping g : kWays) {
            const auto reference = [&](uint8_t *out, const uint8_t *src) {
              for (const dvd_sample &x : dvd_samples(src, total, dvd_group(g, ch), bits)) {
                *out++ = x.lo;
                *out++ = x.mid;
                *out++ = x.hi;
              }
              return uint64_t{pairs * 2};
            };
            const auto kernel = [&](uint8_t *out, const uint8_t *src) {
              return uint64_t{kr::unpack_dvd(out, src, n, ch, bits, g)};
            };
            expect_as_reference("read as " + std::string(kr::grouping_name(g)) + ", " + what, in, total * 3, reference,
                                kernel, kPlacements);
            if (testing::Test::HasFatalFailure()) return;
          }
          for (kr::dvd_grouping from : kWays) {
            const kr::dvd_grouping to = from == kWays[0] ? kWays[1] : kWays[0];
            const auto reference = [&](uint8_t *out, const uint8_t *src) {
              std::copy(src, src + n, out);
              dvd_put(out, dvd_samples(src, total, dvd_group(from, ch), bits), dvd_group(to, ch), bits);
              return uint64_t{0};
            };
            const auto kernel = [&](uint8_t *out, const uint8_t *src) {
              kr::regroup_dvd(out, src, n, ch, bits, from, to);
              return uint64_t{0};
            };
            expect_as_reference("regrouped from " + std::string(kr::grouping_name(from)) + ", " + what, in, n,
                                reference, kernel, kPlacements);
            if (testing::Test::HasFatalFailure()) return;
          }
        }
}

// The reference swap is the plain definition: byte k of each sample from
// byte width - 1 - k.
TEST(ReaderKernels, ReferenceSwapReversesEachSample) {
  const uint8_t in[] = {1, 2, 3, 4, 5, 6};
  uint8_t out[6] = {};
  kr::swap_samples_kernel(3, kernel_level::reference)(out, in, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  kr::swap_samples_kernel(2, kernel_level::reference)(out, in, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{2, 1, 4, 3, 6, 5}));
}

} // namespace

void add_reader_families(std::vector<family> &out) {
  out.push_back({"read_302m", check_302m});
  out.push_back({"read_swap", check_swap});
  out.push_back({"read_382m", check_382m});
  out.push_back({"read_dvd", check_dvd});
}

} // namespace kxkernels
