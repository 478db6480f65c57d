// The signals and their timing.
//
// Sines. A frequency of m millihertz at `rate` advances m / (1000 x rate)
// of a cycle each sample period; with D = 1000 x rate and g = gcd(m, D)
// the phases a sine reaches are g / D apart and repeat every D / g
// periods. Each sine starts a fraction of a step away from phase 0 so that
// one of its phases is the crest (D / 4): the largest sample is the level
// asked for, at every frequency and rate, and the RMS over whole periods is
// the level less 3.01 dB exactly.
//
// The EBU stereo line-up (EBU Tech 3304): 1 kHz at -18 dBFS in both
// channels, the left channel interrupted for 250 ms every 3 s, the right
// one continuous, so that left and right, and a swap of them, are told
// apart by ear and on a meter. The break falls at the end of each 3-second
// cycle: the line-up starts with both channels sounding. 250 ms and 3 s are
// whole cycles of 1 kHz, so every edge falls on phase 0 (no click) and the
// left channel's RMS is the tone's less 10 log10(12/11) dB.
//
// The identification. Multichannel line-ups differ between broadcasters
// and no single one is the standard for 5.1 identification; this one is
// the tool's own, on the stereo line-up's tone and level. In 250 ms units:
// each channel in turn (its turn k from 0, in channel order) sounds alone
// in k + 1 bursts of one unit with one-unit gaps, then two units of
// silence; after the last channel every channel sounds for 12 units (3 s)
// and all are silent for 4 units before the sequence begins again. An
// LFE channel sounds at 80 Hz, whose 250 ms are 20 whole cycles. With T
// channels the sequence lasts T^2 + 3T + 16 units (17.5 s for 5.1).
//
// Pink noise. One period of noise made in the frequency domain: every
// frequency bin from 20 Hz to 20 kHz (to 0.45 x the rate below 44.4 kHz)
// at an amplitude of 1 / sqrt(f), so that each octave carries the same
// power, at a phase drawn from a fixed-seed mt19937_64 (whose sequence the
// C++ standard fixes); nothing outside the band. The period is the
// smallest power of two of samples not shorter than a second. Channels
// share the period, each started at its own offset (the period over the
// number of pink channels), so that no two sound in step. The level is the
// RMS over the source's whole length, made exact by scaling each channel
// for the part of the period its length covers.
#include "media/lineup.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>

#include "support/error.h"

namespace kxpcm_tool::lineup {
namespace {

constexpr unsigned kMaxChannels = 64;
constexpr uint64_t kIdentLfeMillihertz = 80000;
constexpr double kFullScale = 2147483648.0;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A decimal number of at most `decimals` decimals, times 10^decimals.
std::optional<uint64_t> fixed_point(std::string_view s, unsigned decimals) {
  uint64_t v = 0;
  unsigned after = 0;
  bool dot = false, digits = false;
  for (char c : s) {
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9' || (dot && after == decimals) || v > 1'000'000'000'000u) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    digits = true;
    after += dot ? 1 : 0;
  }
  if (!digits) return std::nullopt;
  for (; after < decimals; ++after) v *= 10;
  return v;
}

// "1000", "997.5", "1k", "1.5kHz", "440Hz": millihertz, at least 1 Hz.
std::optional<uint64_t> frequency(std::string_view s) {
  std::string t = lower(s);
  if (t.ends_with("hz")) t.resize(t.size() - 2);
  const bool kilo = t.ends_with('k');
  if (kilo) t.pop_back();
  const std::optional<uint64_t> v = fixed_point(t, kilo ? 6 : 3);
  if (!v || *v < 1000 || *v > 1'000'000'000u) return std::nullopt;
  return v;
}

// "-18", "-20.5dBFS", "0 dB": dBFS from -150 to 0.
std::optional<double> level(std::string_view s) {
  std::string t = lower(s);
  for (const char *unit : {"dbfs", "db"})
    if (t.ends_with(unit)) {
      t.resize(t.size() - std::string_view(unit).size());
      break;
    }
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || v > 0 || v < -150)
    return std::nullopt;
  return v;
}

// "3", "1-6", "1,2,7-8": channels from 0, ascending; or why not.
std::string channel_list(std::string_view s, std::vector<unsigned> &out) {
  const std::string usage = "channels are numbers from 1, e.g. 3, 1-6 or 1,2,7-8";
  std::vector<bool> seen(kMaxChannels + 1, false);
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = std::min(s.find(',', start), s.size());
    const std::string_view item = s.substr(start, comma - start);
    const size_t dash = item.find('-');
    unsigned lo = 0, hi = 0;
    const auto number = [](std::string_view t, unsigned &v) {
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      return !t.empty() && ec == std::errc() && end == t.data() + t.size();
    };
    if (!number(item.substr(0, dash), lo) || (dash != std::string_view::npos && !number(item.substr(dash + 1), hi)))
      return usage;
    if (dash == std::string_view::npos) hi = lo;
    if (lo == 0) return "channels count from 1: " + usage;
    if (hi < lo) return "a channel range goes upwards, e.g. 1-6";
    if (hi > kMaxChannels) return "a stream has at most 64 channels";
    for (unsigned c = lo; c <= hi; ++c) {
      if (seen[c]) return "channel " + std::to_string(c) + " is named twice";
      seen[c] = true;
    }
    start = comma + 1;
  }
  for (unsigned c = 1; c <= kMaxChannels; ++c)
    if (seen[c]) out.push_back(c - 1);
  return {};
}

// The signal before the colon; `r` holds the defaults.
std::string signal_of(std::string_view sig, request &r) {
  const size_t at = sig.find('@');
  const std::string name = lower(sig.substr(0, at));
  const std::optional<std::string_view> lvl =
      at == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(sig.substr(at + 1));
  const std::string level_usage = "the level is dBFS, a number from -150 to 0, e.g. -18";
  if (name == "silence") {
    r.kind = signal_kind::silence;
    return lvl ? "silence takes no level" : "";
  }
  if (name == "ebu" || name == "ident" || name == "pink") {
    r.kind = name == "ebu" ? signal_kind::ebu_stereo : name == "ident" ? signal_kind::ident : signal_kind::pink;
    if (!lvl) return r.kind == signal_kind::pink ? "pink noise needs its RMS level, e.g. pink@-20" : "";
    const std::optional<double> v = level(*lvl);
    if (!v) return level_usage;
    r.dbfs = *v;
    return {};
  }
  r.kind = signal_kind::sine;
  const std::optional<uint64_t> f = frequency(sig.substr(0, at));
  if (!f)
    return at == 0 || name.empty() || (name[0] >= 'a' && name[0] <= 'z' && name != "k")
               ? "give FREQ@LEVEL (e.g. 1000@-18), ebu, ident, pink@LEVEL or silence"
               : "the frequency is Hz from 1, e.g. 1000, 997.5 or 1k, with at most 3 decimals of Hz";
  r.millihertz = *f;
  if (!lvl) return "give the level after the frequency, e.g. " + std::string(sig) + "@-18";
  const std::optional<double> v = level(*lvl);
  if (!v) return level_usage;
  r.dbfs = *v;
  return {};
}

} // namespace

parsed_request parse_tone(std::string_view text) {
  parsed_request out;
  request r;
  r.text = std::string(text);
  const size_t colon = text.find(':');
  std::string why = text.empty() ? "give FREQ@LEVEL (e.g. 1000@-18), ebu, ident, pink@LEVEL or silence"
                                 : signal_of(text.substr(0, colon), r);
  if (why.empty() && colon != std::string_view::npos) {
    const std::string_view list = text.substr(colon + 1);
    why = list.empty() ? "give the channels after ':', e.g. " + std::string(text.substr(0, colon)) + ":1-2"
                       : channel_list(list, r.channels);
  }
  if (!why.empty()) {
    out.error = "bad --tone '" + std::string(text) + "': " + why;
    return out;
  }
  out.value = std::move(r);
  return out;
}

parsed_seconds parse_duration(std::string_view text, std::string_view option) {
  parsed_seconds out;
  std::string t = lower(text);
  double unit = 1;
  for (const auto &[suffix, scale] :
       {std::pair<const char *, double>{"ms", 1e-3}, {"min", 60}, {"s", 1}, {"m", 60}, {"h", 3600}})
    if (t.ends_with(suffix)) {
      t.resize(t.size() - std::string_view(suffix).size());
      unit = scale;
      break;
    }
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  const double seconds = v * unit;
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > max_tone_seconds) {
    out.error = "bad " + std::string(option) + " '" + std::string(text) +
                "': give a duration above 0 and at most 1000000 s, e.g. 30s, 1.5s, 500ms or 2m";
    return out;
  }
  out.seconds = seconds;
  return out;
}

// ---------------------------------------------------------------------------
// The requests on the stream
// ---------------------------------------------------------------------------

namespace {

std::string fit_error(const request &r, unsigned channels, uint32_t rate) {
  const std::string head = "bad --tone '" + r.text + "': ";
  for (unsigned c : r.channels)
    if (c >= channels)
      return head + "the stream has " + std::to_string(channels) + " channel" + (channels == 1 ? "" : "s") + " (1 to " +
             std::to_string(channels) + ")";
  const bool toned = r.kind == signal_kind::sine || r.kind == signal_kind::ebu_stereo || r.kind == signal_kind::ident;
  if (toned && r.millihertz * 2 >= uint64_t{rate} * 1000)
    return head + std::to_string(r.millihertz / 1000) + " Hz is not below half the rate (" + std::to_string(rate / 2) +
           " Hz): give a lower frequency or a higher --rate";
  if (r.kind == signal_kind::ebu_stereo && (r.channels.empty() ? channels != 2 : r.channels.size() != 2))
    return head + "the EBU line-up is stereo: name its two channels, left first, e.g. ebu:1-2";
  return {};
}

channel_signal signal_for(const request &r, bool lfe) {
  channel_signal s;
  s.kind = r.kind;
  s.millihertz = r.kind == signal_kind::ident && lfe ? kIdentLfeMillihertz : r.millihertz;
  s.dbfs = r.dbfs;
  s.lfe = lfe;
  return s;
}

} // namespace

plan resolve(const std::vector<request> &requests, unsigned channels, uint32_t rate, const std::vector<bool> &lfe) {
  plan p;
  if (channels == 0 || channels > kMaxChannels || rate < 8000) {
    p.error = "a line-up is made for 1 to 64 channels at 8000 Hz or more";
    return p;
  }
  p.channels.resize(channels);
  std::vector<const request *> by(channels, nullptr);
  const request *rest = nullptr;
  for (const request &r : requests) {
    if (p.error = fit_error(r, channels, rate); !p.error.empty()) return p;
    if (r.channels.empty()) {
      if (rest != nullptr) {
        p.error = "--tone '" + rest->text + "' and '" + r.text +
                  "' both take every channel: give channels to one of them, e.g. " + r.text + ":3";
        return p;
      }
      rest = &r;
    }
    for (unsigned c : r.channels) {
      if (by[c] != nullptr) {
        p.error = "channel " + std::to_string(c + 1) + " is given by both --tone '" + by[c]->text + "' and '" + r.text +
                  "': give each channel once";
        return p;
      }
      by[c] = &r;
    }
  }
  unsigned left_right = 0;
  for (unsigned c = 0; c < channels; ++c) {
    const bool is_lfe = c < lfe.size() && lfe[c];
    const request *r = by[c];
    // Unnamed, an LFE takes no full-band signal.
    if (r == nullptr && rest != nullptr &&
        !(is_lfe && (rest->kind == signal_kind::sine || rest->kind == signal_kind::pink)))
      r = rest;
    p.channels[c].lfe = is_lfe;
    if (r == nullptr) continue;
    p.channels[c] = signal_for(*r, is_lfe);
    if (r->kind == signal_kind::ebu_stereo) p.channels[c].role = left_right++ % 2;
    if (r->kind == signal_kind::ident) p.channels[c].role = p.ident_turns++;
  }
  return p;
}

std::vector<request> default_requests(unsigned channels) {
  request r;
  r.kind = channels == 1 ? signal_kind::sine : channels == 2 ? signal_kind::ebu_stereo : signal_kind::ident;
  r.text = channels == 1 ? "1000@-18" : channels == 2 ? "ebu" : "ident";
  return {r};
}

cadence cadence_of(uint32_t rate, unsigned ident_turns) {
  cadence c;
  const auto unit = static_cast<uint64_t>(std::llround(rate / 4.0));
  c.ebu_cycle = uint64_t{rate} * 3;
  c.ebu_break = unit;
  c.ident_unit = unit;
  const uint64_t t = ident_turns;
  c.ident_cycle = (t * t + 3 * t + 16) * unit;
  return c;
}

// ---------------------------------------------------------------------------
// Pink noise
// ---------------------------------------------------------------------------

namespace {

// In place, n a power of two; inverse without the 1/n.
void fft(std::vector<std::complex<double>> &a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  std::vector<std::complex<double>> w(n / 2);
  for (size_t k = 0; k < n / 2; ++k)
    w[k] = std::polar(1.0, (inverse ? 2 : -2) * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t stride = n / len;
    for (size_t i = 0; i < n; i += len)
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w[k * stride];
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
  }
}

// One period of the noise, its RMS 1.
std::vector<double> pink_table(uint32_t rate) {
  const size_t n = pink_period(rate);
  const double lo = 20, hi = std::min(20000.0, 0.45 * rate);
  std::vector<std::complex<double>> x(n);
  std::mt19937_64 rng(0x70696E6B); // "pink"
  for (size_t k = 1; k < n / 2; ++k) {
    const double f = static_cast<double>(k) * rate / static_cast<double>(n);
    const double phase = static_cast<double>(rng() >> 11) * 0x1p-53 * 2 * std::numbers::pi;
    if (f < lo || f > hi) continue;
    x[k] = std::polar(1 / std::sqrt(f), phase);
    x[n - k] = std::conj(x[k]);
  }
  fft(x, true);
  std::vector<double> t(n);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += x[i].real() * x[i].real();
  const double scale = 1 / std::sqrt(sum / static_cast<double>(n));
  for (size_t i = 0; i < n; ++i) t[i] = x[i].real() * scale;
  return t;
}

double peak_of(const std::vector<double> &t) {
  double m = 0;
  for (double v : t) m = std::max(m, std::fabs(v));
  return m;
}

} // namespace

uint64_t pink_period(uint32_t rate) { return std::bit_ceil(uint64_t{std::max<uint32_t>(rate, 2)}); }

double pink_crest_db(uint32_t rate) { return 20 * std::log10(peak_of(pink_table(rate))); }

// ---------------------------------------------------------------------------
// The line-up source
// ---------------------------------------------------------------------------

namespace {

// Sample periods on, within a repeating cycle: [first, last) runs.
struct gate {
  uint64_t cycle = 0; // 0: always on
  std::vector<std::pair<uint64_t, uint64_t>> on;
  // Whether period t sounds, and for how many periods that stays so.
  std::pair<bool, uint64_t> at(uint64_t t) const {
    if (cycle == 0) return {true, std::numeric_limits<uint64_t>::max()};
    const uint64_t u = t % cycle;
    const auto it = std::upper_bound(on.begin(), on.end(), u, [](uint64_t v, const auto &r) { return v < r.second; });
    if (it != on.end() && it->first <= u) return {true, it->second - u};
    return {false, (it != on.end() ? it->first : cycle) - u};
  }
};

gate ebu_gate(const cadence &c, unsigned role) {
  gate g;
  if (role == 0) g = {c.ebu_cycle, {{0, c.ebu_cycle - c.ebu_break}}};
  return g;
}

gate ident_gate(const cadence &c, unsigned turn, unsigned turns) {
  gate g;
  g.cycle = c.ident_cycle;
  const uint64_t u = c.ident_unit, k = turn, start = (k * k + 3 * k) * u;
  for (uint64_t b = 0; b <= k; ++b) g.on.emplace_back(start + 2 * b * u, start + (2 * b + 1) * u);
  const uint64_t all = (uint64_t{turns} * turns + 3 * uint64_t{turns}) * u;
  g.on.emplace_back(all, all + 12 * u);
  return g;
}

// A sine's phases: index j of the period, j(n) = n x step mod period, is
// phase phi0 + g j of D.
struct sine_wave {
  double amplitude = 0;
  uint64_t period = 1, step = 0;
  int64_t phi0 = 0;
  uint64_t g = 1, d = 1;
  std::vector<double> table; // sin of each phase, when the period is short

  sine_wave(uint64_t millihertz, double dbfs, uint32_t rate) : amplitude(std::pow(10.0, dbfs / 20)) {
    d = uint64_t{rate} * 1000;
    g = std::gcd(millihertz, d);
    period = d / g;
    step = (millihertz / g) % period;
    const auto r = static_cast<int64_t>((d / 4) % g), half = static_cast<int64_t>(g / 2);
    phi0 = r <= half ? r : r - static_cast<int64_t>(g);
    if (period <= 65536) {
      table.resize(period);
      for (uint64_t j = 0; j < period; ++j) table[j] = raw(j);
    }
  }
  double raw(uint64_t j) const {
    const double phase = static_cast<double>(phi0 + static_cast<int64_t>(g * j)) / static_cast<double>(d);
    return std::sin(2 * std::numbers::pi * phase);
  }
  uint64_t index(uint64_t n) const { return static_cast<uint64_t>((n % period) * step % period); }
  double value(uint64_t j) const { return amplitude * (table.empty() ? raw(j) : table[j]); }
};

inline int32_t to_int32(double v) {
  const double s = std::clamp(std::round(v * kFullScale), -kFullScale, kFullScale - 1);
  return static_cast<int32_t>(s);
}
inline void put(int32_t &out, double v) { out = to_int32(v); }
inline void put(double &out, double v) { out = v; }

struct channel_gen {
  signal_kind kind = signal_kind::silence;
  gate when;
  std::optional<sine_wave> sine;
  uint64_t pink_offset = 0;
  double pink_scale = 0;
};

class lineup_source final : public audio_source {
public:
  lineup_source(const plan &p, uint32_t rate, int64_t frames, channel_layout layout) {
    name_ = "line-up";
    rate_ = rate;
    channels_ = static_cast<unsigned>(p.channels.size());
    frames_ = frames;
    layout_ = std::move(layout);
    const cadence c = cadence_of(rate, p.ident_turns);
    unsigned pinks = 0, pink_turn = 0;
    for (const channel_signal &s : p.channels) pinks += s.kind == signal_kind::pink ? 1 : 0;
    if (pinks > 0) pink_ = pink_table(rate);
    for (const channel_signal &s : p.channels) {
      channel_gen g;
      g.kind = s.kind;
      if (s.kind == signal_kind::sine || s.kind == signal_kind::ebu_stereo || s.kind == signal_kind::ident)
        g.sine.emplace(s.millihertz, s.dbfs, rate);
      if (s.kind == signal_kind::ebu_stereo) g.when = ebu_gate(c, s.role);
      if (s.kind == signal_kind::ident) g.when = ident_gate(c, s.role, p.ident_turns);
      if (s.kind == signal_kind::pink) pink_channel(g, s.dbfs, pink_turn++, pinks);
      gens_.push_back(std::move(g));
    }
  }

  size_t read(int32_t *out, size_t frames) override { return fill(out, frames); }
  size_t read(double *out, size_t frames) override { return fill(out, frames); }

private:
  // The scale that makes the channel's RMS over the source's length the
  // level: its length covers whole periods (each of RMS 1) and a part of
  // one from its offset.
  void pink_channel(channel_gen &g, double dbfs, unsigned turn, unsigned pinks) {
    const uint64_t n = pink_.size(), len = static_cast<uint64_t>(frames_);
    g.pink_offset = n * turn / pinks;
    double part = 0;
    for (uint64_t i = 0; i < len % n; ++i) part += pink_[(g.pink_offset + i) % n] * pink_[(g.pink_offset + i) % n];
    const double mean = (static_cast<double>(len / n) * static_cast<double>(n) + part) / static_cast<double>(len);
    const double target = std::pow(10.0, dbfs / 20);
    g.pink_scale = target / std::sqrt(mean);
    const double peak = g.pink_scale * peak_of(pink_);
    if (peak >= 1) {
      char advice[160];
      std::snprintf(advice, sizeof advice,
                    "%.2f dBFS RMS clips: its peaks stand %.1f dB above its RMS; give %.1f or lower", dbfs,
                    20 * std::log10(peak / target), dbfs - 20 * std::log10(peak) - 0.05);
      fail_argument("pink noise at " + std::string(advice));
    }
  }

  template <class T> size_t fill(T *out, size_t frames) {
    const auto left = static_cast<uint64_t>(frames_) - pos_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, left));
    for (unsigned c = 0; c < channels_; ++c) fill_channel(gens_[c], out + c, n);
    pos_ += n;
    return n;
  }

  template <class T> void fill_channel(const channel_gen &g, T *out, size_t n) const {
    const size_t stride = channels_;
    for (size_t i = 0; i < n;) {
      const auto [on, run] = g.kind == signal_kind::silence ? std::pair<bool, uint64_t>{false, n} : g.when.at(pos_ + i);
      const size_t end = run >= n - i ? n : i + static_cast<size_t>(run); // an endless run ends with the read
      if (!on) {
        for (; i < end; ++i) put(out[i * stride], 0.0);
      } else if (g.sine) {
        const sine_wave &s = *g.sine;
        for (uint64_t j = s.index(pos_ + i); i < end;
             ++i, j = j + s.step >= s.period ? j + s.step - s.period : j + s.step)
          put(out[i * stride], s.value(j));
      } else {
        const uint64_t p = pink_.size();
        for (; i < end; ++i) put(out[i * stride], g.pink_scale * pink_[(g.pink_offset + pos_ + i) % p]);
      }
    }
  }

  std::vector<channel_gen> gens_;
  std::vector<double> pink_;
  uint64_t pos_ = 0;
};

void must_match(const audio_source &lineup, const audio_source &programme, const char *what) {
  if (lineup.rate() != programme.rate() || lineup.channels() != programme.channels())
    fail_argument(std::string("the ") + what + " is " + std::to_string(lineup.channels()) + " channels at " +
                  std::to_string(lineup.rate()) + " Hz, " + programme.name() + " " +
                  std::to_string(programme.channels()) + " at " + std::to_string(programme.rate()) +
                  " Hz: make the line-up at the programme's rate and channels");
}

// The programme's description, for a source that stands for it.
void take_description(audio_source &self, const audio_source &programme) { self.set_identity(programme.identity()); }

class lead_in_source final : public audio_source {
public:
  lead_in_source(std::unique_ptr<audio_source> lineup, std::unique_ptr<audio_source> programme)
      : a_(std::move(lineup)), b_(std::move(programme)) {
    must_match(*a_, *b_, "line-up");
    name_ = b_->name();
    rate_ = b_->rate();
    channels_ = b_->channels();
    const int64_t lead = a_->frames();
    frames_ = lead >= 0 && b_->frames() >= 0 ? lead + b_->frames() : -1;
    promised_ = lead >= 0 && b_->declared_frames() >= 0 ? lead + b_->declared_frames() : -1;
    bits_ = b_->bits();
    layout_ = b_->layout();
    floating_ = b_->floating();
    note_ = b_->note();
    // The stream starts with the line-up: the programme's time reference
    // less the lead-in, when it is that late in the day.
    if (const std::optional<uint64_t> t = b_->time_reference(); t && lead >= 0 && *t >= static_cast<uint64_t>(lead))
      time_reference_ = *t - static_cast<uint64_t>(lead);
    take_description(*this, *b_);
  }
  size_t read(int32_t *out, size_t frames) override { return next(out, frames); }
  size_t read(double *out, size_t frames) override { return next(out, frames); }

private:
  template <class T> size_t next(T *out, size_t frames) {
    if (!lead_done_) {
      if (const size_t n = a_->read(out, frames); n > 0) return n;
      lead_done_ = true;
    }
    const size_t n = b_->read(out, frames);
    note_ = b_->note();
    return n;
  }
  std::unique_ptr<audio_source> a_, b_;
  bool lead_done_ = false;
};

inline int32_t add(int32_t a, int32_t b) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(int64_t{a} + b, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}
inline double add(double a, double b) { return a + b; }

class mix_source final : public audio_source {
public:
  mix_source(std::unique_ptr<audio_source> lineup, std::unique_ptr<audio_source> programme)
      : a_(std::move(lineup)), b_(std::move(programme)) {
    must_match(*a_, *b_, "line-up");
    name_ = b_->name();
    rate_ = b_->rate();
    channels_ = b_->channels();
    frames_ = b_->frames();
    promised_ = b_->declared_frames();
    bits_ = b_->bits();
    layout_ = b_->layout();
    floating_ = b_->floating();
    note_ = b_->note();
    time_reference_ = b_->time_reference();
    take_description(*this, *b_);
  }
  size_t read(int32_t *out, size_t frames) override { return next(out, frames, ints_); }
  size_t read(double *out, size_t frames) override { return next(out, frames, doubles_); }

private:
  template <class T> size_t next(T *out, size_t frames, std::vector<T> &scratch) {
    const size_t n = b_->read(out, frames);
    note_ = b_->note();
    if (n == 0 || lineup_done_) return n;
    if (scratch.size() < n * channels_) scratch.resize(n * channels_);
    size_t got = 0;
    while (got < n && !lineup_done_) {
      const size_t k = a_->read(scratch.data() + got * channels_, n - got);
      lineup_done_ = k == 0;
      got += k;
    }
    for (size_t i = 0; i < got * channels_; ++i) out[i] = add(out[i], scratch[i]);
    return n;
  }
  std::unique_ptr<audio_source> a_, b_;
  std::vector<int32_t> ints_;
  std::vector<double> doubles_;
  bool lineup_done_ = false;
};

} // namespace

std::unique_ptr<audio_source> make_source(const plan &p, uint32_t rate, int64_t frames, channel_layout layout) {
  if (!p.error.empty()) fail_argument(p.error);
  if (frames < 1 || p.channels.empty()) fail_argument("a line-up lasts at least one sample period on a channel");
  return std::make_unique<lineup_source>(p, rate, frames, std::move(layout));
}

std::unique_ptr<audio_source> make_lead_in(std::unique_ptr<audio_source> lineup,
                                           std::unique_ptr<audio_source> programme) {
  return std::make_unique<lead_in_source>(std::move(lineup), std::move(programme));
}

std::unique_ptr<audio_source> make_mix(std::unique_ptr<audio_source> lineup, std::unique_ptr<audio_source> programme) {
  return std::make_unique<mix_source>(std::move(lineup), std::move(programme));
}

} // namespace kxpcm_tool::lineup
