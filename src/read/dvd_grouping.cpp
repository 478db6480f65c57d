// DVD LPCM's groupings of 20- and 24-bit samples (dvd_grouping.h).
#include "read/dvd_grouping.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kxenc::read {
namespace {

// Samples a group of the grouping carries.
std::size_t group_samples(dvd_grouping g, uint32_t channels) {
  if (g == dvd_grouping::fours && channels != 1) return 4;
  return 2 * std::size_t{channels};
}

// Where sample k of `total` lies in a payload cut into groups of `group`
// samples (the last of them shorter where `total` is no multiple): its
// upper word at `hi`, its low part at `lo` (at 20 bits, the nibble the
// sample's place in the group chooses).
struct place {
  std::size_t hi, lo;
  bool high_nibble;
};
place locate(std::size_t k, std::size_t total, std::size_t group, uint32_t bits) {
  const std::size_t first = k / group * group, i = k - first;
  const std::size_t m = std::min(group, total - first);
  // 3 bytes a sample at 24 bits, 5 to every two at 20; a group's samples
  // are even in number.
  const std::size_t base = bits == 24 ? first * 3 : first / 2 * 5;
  return {base + 2 * i, base + 2 * m + (bits == 24 ? i : i / 2), i % 2 == 0};
}

} // namespace

std::size_t unpack_dvd(uint8_t *out, const uint8_t *in, std::size_t n, uint32_t channels, uint32_t bits,
                       dvd_grouping g) {
  const std::size_t pair = dvd_pair_bytes(channels, bits), pairs = pair != 0 ? n / pair : 0;
  const std::size_t total = pairs * 2 * channels, group = group_samples(g, channels);
  for (std::size_t k = 0; k < total; ++k) {
    const place at = locate(k, total, group, bits);
    const uint8_t lo = in[at.lo];
    out[3 * k] = bits == 24 ? lo : static_cast<uint8_t>(at.high_nibble ? lo & 0xF0u : lo << 4);
    out[3 * k + 1] = in[at.hi + 1];
    out[3 * k + 2] = in[at.hi];
  }
  return pairs * 2;
}

void regroup_dvd(uint8_t *out, const uint8_t *in, std::size_t n, uint32_t channels, uint32_t bits, dvd_grouping from,
                 dvd_grouping to) {
  if (n != 0) std::memcpy(out, in, n);
  if (!groupings_differ(channels, bits) || (bits != 20 && bits != 24)) return;
  const std::size_t pair = dvd_pair_bytes(channels, bits), whole = n / pair * pair;
  const std::size_t total = n / pair * 2 * channels;
  const std::size_t g_from = group_samples(from, channels), g_to = group_samples(to, channels);
  if (bits == 20) std::memset(out, 0, whole); // the nibbles are or-ed in
  for (std::size_t k = 0; k < total; ++k) {
    const place a = locate(k, total, g_from, bits), b = locate(k, total, g_to, bits);
    out[b.hi] = in[a.hi];
    out[b.hi + 1] = in[a.hi + 1];
    if (bits == 24) {
      out[b.lo] = in[a.lo];
      continue;
    }
    const uint8_t nibble = static_cast<uint8_t>(a.high_nibble ? in[a.lo] >> 4 : in[a.lo] & 0x0Fu);
    out[b.lo] = static_cast<uint8_t>(out[b.lo] | (b.high_nibble ? nibble << 4 : nibble));
  }
}

namespace detail {

void grouping_meter::start(uint32_t channels, uint32_t bits) {
  *this = grouping_meter{};
  channels_ = channels;
  bits_ = bits;
  for (std::vector<int32_t> &l : last_) l.assign(2 * std::size_t{channels}, 0);
}

bool grouping_meter::measure(const uint8_t *p, std::size_t n) {
  const std::size_t pairs = n / dvd_pair_bytes(channels_, bits_), bytes = pairs * 2 * channels_ * 3;
  static constexpr dvd_grouping kWays[2] = {dvd_grouping::periods, dvd_grouping::fours};
  for (std::size_t w = 0; w < 2; ++w) {
    read_[w].resize(bytes);
    if (bytes != 0) unpack_dvd(read_[w].data(), p, n, channels_, bits_, kWays[w]);
  }
  const bool alike = read_[0] == read_[1];
  if (!alike) {
    periods_ += pairs * 2;
    steps_ += pairs * 2 * channels_;
  }
  for (std::size_t w = 0; w < 2; ++w) sum_[w] += steps(read_[w], pairs * 2, last_[w]) * (alike ? 0 : 1);
  if (pairs != 0) have_last_ = true;
  return alike;
}

// The sum of the steps of `periods` sample periods from the channels' two
// `last` samples on (each channel's last and the one before), which
// become the last of them. A step is the change of the change from
// sample to sample, the second difference: near 0 for content that is
// continuous at the rate (a sine of f Hz steps 2 sin(pi f / rate) times as
// far by it as by its first difference), as far as by the first
// difference for content that is not.
double grouping_meter::steps(const std::vector<uint8_t> &samples, std::size_t periods,
                             std::vector<int32_t> &last) const {
  double sum = 0;
  for (std::size_t s = 0; s < periods; ++s)
    for (uint32_t c = 0; c < channels_; ++c) {
      const uint8_t *q = samples.data() + (s * channels_ + c) * 3;
      // Sign-extended from 24 bits by the arithmetic of unsigned values.
      const uint32_t u = uint32_t{q[0]} | uint32_t{q[1]} << 8 | uint32_t{q[2]} << 16;
      const int32_t v = static_cast<int32_t>(u ^ 0x800000u) - 0x800000;
      int32_t &a = last[2 * c], &b = last[2 * c + 1]; // the last sample, the one before
      if (have_last_ || s >= 2) sum += std::abs(static_cast<double>(v) - 2.0 * a + b);
      b = a;
      a = v;
    }
  return sum;
}

double grouping_meter::step(dvd_grouping g) const {
  return steps_ == 0 ? 0.0 : sum_[g == dvd_grouping::fours ? 1 : 0] / static_cast<double>(steps_);
}

grouping_result grouping_meter::figures(dvd_grouping used, grouping_basis basis) const {
  grouping_result r;
  r.used = used;
  r.basis = basis;
  r.periods_measured = periods_;
  if (periods_ == 0) return r;
  const dvd_grouping other = used == dvd_grouping::fours ? dvd_grouping::periods : dvd_grouping::fours;
  r.used_step = step(used);
  r.other_step = step(other);
  // A step of a least significant bit more on both sides: constant
  // content read rightly has steps of 0.
  r.ratio = (r.other_step + 1.0) / (r.used_step + 1.0);
  return r;
}

grouping_result grouping_meter::decide() const {
  if (periods_ == 0) return figures(dvd_grouping::periods, grouping_basis::no_evidence);
  const grouping_result fours = figures(dvd_grouping::fours, grouping_basis::content);
  if (fours.ratio >= grouping_result::kDecisive) return fours;
  grouping_result periods = figures(dvd_grouping::periods, grouping_basis::content);
  if (periods.ratio < grouping_result::kDecisive) periods.basis = grouping_basis::undecided;
  return periods;
}

} // namespace detail

} // namespace kxenc::read
