#include "qc/loudness_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <ebur128.h>

#include "support/error.h"

namespace kxpcm_tool {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double energy_of(double lufs) { return std::isfinite(lufs) ? std::pow(10.0, (lufs + 0.691) / 10.0) : 0.0; }
double lufs_of(double energy) { return energy > 0 ? -0.691 + 10.0 * std::log10(energy) : -kInf; }

// BS.1770's gating of the 400 ms windows (integrated loudness) and EBU Tech
// 3342's of the 3 s windows (loudness range), from their loudness every
// 100 ms, in 0.01 LU bins with their energies summed exactly.
class gated_histogram {
public:
  void add(double lufs) {
    if (!(lufs >= kLow)) return; // the absolute gate, -70 LUFS (and -inf)
    const size_t k = std::min(kBins - 1, static_cast<size_t>((lufs - kLow) / kStep));
    ++count_[k];
    energy_[k] += energy_of(lufs);
  }
  // Mean loudness of the windows above the relative gate `gate_lu` below
  // the mean of all; -inf for none.
  double gated_mean(double gate_lu) const {
    double e = 0;
    uint64_t n = 0;
    for (size_t k = first_bin(relative_threshold(gate_lu)); k < kBins; ++k) {
      e += energy_[k];
      n += count_[k];
    }
    return n == 0 ? -kInf : lufs_of(e / static_cast<double>(n));
  }
  // The spread between the 10 % and 95 % points of the windows above a
  // relative gate of -20 LU.
  double range() const {
    const size_t from = first_bin(relative_threshold(20));
    uint64_t n = 0;
    for (size_t k = from; k < kBins; ++k) n += count_[k];
    if (n == 0) return 0;
    const auto at = [&](double fraction) {
      const auto want = static_cast<uint64_t>(std::floor(static_cast<double>(n - 1) * fraction + 0.5));
      uint64_t seen = 0;
      for (size_t k = from; k < kBins; ++k) {
        seen += count_[k];
        if (seen > want) return centre(k);
      }
      return centre(kBins - 1);
    };
    return at(0.95) - at(0.10);
  }

private:
  static double centre(size_t k) { return kLow + (static_cast<double>(k) + 0.5) * kStep; }
  double relative_threshold(double gate_lu) const {
    double e = 0;
    uint64_t n = 0;
    for (size_t k = 0; k < kBins; ++k) {
      e += energy_[k];
      n += count_[k];
    }
    return n == 0 ? kInf : lufs_of(e / static_cast<double>(n)) - gate_lu;
  }
  // The first bin whose windows are above `threshold` (a bin's windows
  // count as at its centre).
  static size_t first_bin(double threshold) {
    if (!(threshold > kLow)) return 0;
    const double k = std::ceil((threshold - kLow) / kStep - 0.5);
    return k >= static_cast<double>(kBins) ? kBins : static_cast<size_t>(k);
  }

  static constexpr double kLow = -70.0, kStep = 0.01;
  static constexpr size_t kBins = 9000; // up to +20 LUFS
  std::vector<uint64_t> count_ = std::vector<uint64_t>(kBins);
  std::vector<double> energy_ = std::vector<double>(kBins);
};

// One libebur128 state: the loudness of up to two channels of a programme
// every 100 ms, or (no loudness) the true peak of one channel.
struct state {
  ebur128_state *st = nullptr;
  std::vector<unsigned> channels; // the fed channels it takes, in order
  bool loudness = false;
  std::vector<int> gathered;

  state() = default;
  state(const state &) = delete;
  state &operator=(const state &) = delete;
  ~state() {
    if (st != nullptr) ebur128_destroy(&st);
  }
  void feed(const int32_t *x, size_t periods, size_t n) {
    const size_t m = channels.size();
    gathered.resize(periods * m);
    for (size_t q = 0; q < periods; ++q)
      for (size_t k = 0; k < m; ++k) gathered[q * m + k] = x[q * n + channels[k]];
    ebur128_add_frames_int(st, gathered.data(), periods);
  }
};

// A programme: its states, and its windows' loudness put together from
// theirs (BS.1770 sums the channels' weighted mean squares).
struct programme {
  std::vector<std::unique_ptr<state>> loudness, peaks;
  gated_histogram blocks, windows;
  double max_m = -kInf, max_s = -kInf;
  binned_curve momentary, short_term;
  double true_peak = 0;

  void end_block(uint64_t index, bool full) {
    double em = 0, es = 0;
    for (const auto &s : loudness) {
      double m = 0, v = 0;
      ebur128_loudness_momentary(s->st, &m);
      ebur128_loudness_shortterm(s->st, &v);
      em += energy_of(m);
      es += energy_of(v);
    }
    const double m = lufs_of(em), s = lufs_of(es);
    momentary.add(static_cast<float>(m), static_cast<float>(m));
    short_term.add(static_cast<float>(s), static_cast<float>(s));
    // Full windows only: 400 ms and 3 s.
    if (full && index >= 3) {
      max_m = std::max(max_m, m);
      blocks.add(m);
    }
    if (full && index >= 29) {
      max_s = std::max(max_s, s);
      windows.add(s);
    }
  }
};

std::unique_ptr<state> new_state(uint32_t rate, std::vector<unsigned> channels, std::vector<int> types) {
  auto s = std::make_unique<state>();
  s->loudness = !types.empty();
  s->st =
      ebur128_init(static_cast<unsigned>(channels.size()), rate, s->loudness ? EBUR128_MODE_S : EBUR128_MODE_TRUE_PEAK);
  if (s->st == nullptr) fail(exit_failure, "libebur128 cannot measure this stream");
  // A true-peak state filters nothing: its channel counts for no loudness.
  for (size_t k = 0; k < channels.size(); ++k)
    ebur128_set_channel(s->st, static_cast<unsigned>(k), s->loudness ? types[k] : EBUR128_UNUSED);
  s->channels = std::move(channels);
  return s;
}

} // namespace

int ebur128_type_of_weight(double weight) {
  if (weight == 0) return EBUR128_UNUSED;
  return weight > 1.2 ? EBUR128_LEFT_SURROUND : EBUR128_CENTER;
}

struct reference_loudness::impl {
  unsigned n = 0;
  uint32_t block = 4800, fill = 0;
  uint64_t blocks = 0;
  std::vector<programme> programmes;

  void end_block(bool full) {
    for (programme &p : programmes) p.end_block(blocks, full);
    ++blocks;
    fill = 0;
  }
};

reference_loudness::reference_loudness(uint32_t rate, unsigned channels, const std::vector<programme_plan> &plans)
    : impl_(std::make_unique<impl>()) {
  impl &m = *impl_;
  m.n = channels;
  m.block = std::max(1u, (rate + 5) / 10);
  m.programmes.resize(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    const programme_plan &plan = plans[i];
    programme &p = m.programmes[i];
    // Loudness in states of two channels each, true peak in one per channel.
    for (size_t k = 0; k < plan.channels.size(); k += 2) {
      std::vector<unsigned> chans;
      std::vector<int> types;
      for (size_t j = k; j < std::min(k + 2, plan.channels.size()); ++j) {
        chans.push_back(plan.channels[j]);
        types.push_back(ebur128_type_of_weight(plan.weights[j]));
      }
      p.loudness.push_back(new_state(rate, chans, types));
    }
    for (unsigned c : plan.channels) p.peaks.push_back(new_state(rate, {c}, {}));
  }
}

reference_loudness::~reference_loudness() = default;

void reference_loudness::feed(const int32_t *x, size_t periods) {
  impl &m = *impl_;
  while (periods > 0) {
    const size_t seg = std::min<size_t>(periods, m.block - m.fill);
    for (programme &p : m.programmes) {
      for (const auto &s : p.loudness) s->feed(x, seg, m.n);
      for (const auto &s : p.peaks) s->feed(x, seg, m.n);
    }
    x += seg * m.n;
    periods -= seg;
    m.fill += static_cast<uint32_t>(seg);
    if (m.fill == m.block) m.end_block(true);
  }
}

void reference_loudness::finish() {
  impl &m = *impl_;
  if (m.fill > 0) m.end_block(false);
  for (programme &p : m.programmes)
    for (const auto &s : p.peaks) {
      double v = 0;
      ebur128_true_peak(s->st, 0, &v);
      p.true_peak = std::max(p.true_peak, v);
    }
}

void reference_loudness::figures(size_t k, programme_figures &f) const {
  const programme &p = impl_->programmes[k];
  f.integrated_lufs = p.blocks.gated_mean(10);
  f.range_lu = p.windows.range();
  f.true_peak_dbtp = p.true_peak > 0 ? 20.0 * std::log10(p.true_peak) : -kInf;
  f.max_momentary_lufs = p.max_m;
  f.max_short_term_lufs = p.max_s;
  f.momentary = p.momentary;
  f.short_term = p.short_term;
}

} // namespace kxpcm_tool
