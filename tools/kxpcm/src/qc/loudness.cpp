#include "qc/loudness.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include "kx_enc_pcm.h"
#include "media/channels.h"
#include "qc/loudness_reference.h"
#include "qc/meter.h"
#include "support/activity.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {

namespace rd = kxenc::read;
using json = nlohmann::json;

namespace {

constexpr double full_scale = 2147483648.0; // 2^31: samples are full scale at the top bit
constexpr size_t listed_spans = 100;        // silences and clipped spans listed per channel
constexpr size_t listed_stream_violations = 500;
// Channels measured at most: each takes a few meters and curves.
constexpr unsigned measured_channels_max = 64;

// BS.1770's channel weights.
constexpr double kFront = 1.0, kSurround = 1.41, kUnweighted = 0.0, kLeftOut = -1.0;

// A channel label of --layout and its weight; kLeftOut for "-" (not in
// the programme).
struct label {
  const char *name;
  double weight;
};
const label labels[] = {
    {"L", kFront},        {"R", kFront},      {"C", kFront},      {"M", kFront},
    {"LFE", kUnweighted}, {"Ls", kSurround},  {"Rs", kSurround},  {"Lss", kSurround},
    {"Rss", kSurround},   {"Lrs", kSurround}, {"Rrs", kSurround}, {"Rls", kSurround},
    {"Lb", kSurround},    {"Rb", kSurround},  {"Cs", kSurround},  {"-", kLeftOut},
};

struct parsed_layout {
  std::vector<std::string> names;
  std::vector<double> weights;
};

parsed_layout parse_layout(const std::string &text) {
  std::string list = text;
  if (text == "2.0") list = "L,R";
  if (text == "5.1") list = "L,R,C,LFE,Ls,Rs";
  if (text == "7.1") list = "L,R,C,LFE,Ls,Rs,Lrs,Rrs";
  parsed_layout p;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    bool known = false;
    for (const label &l : labels)
      if (item == l.name) {
        p.names.push_back(item);
        p.weights.push_back(l.weight);
        known = true;
      }
    if (!known)
      fail_argument("bad --layout '" + text +
                    "': give 2.0, 5.1, 7.1 or a list of the stream's channels such as "
                    "L,R,C,LFE,Ls,Rs (L R C M LFE Ls Rs Lss Rss Lrs Rrs Rls Lb Rb Cs, - for a channel left out)");
    at = comma + 1;
  }
  return p;
}

double weight_of_speaker(speaker s) {
  switch (s) {
  case speaker::FL:
  case speaker::FLC: return kFront;
  case speaker::FR:
  case speaker::FRC: return kFront;
  case speaker::LFE: return kUnweighted;
  case speaker::BL:
  case speaker::SL:
  case speaker::BC: return kSurround;
  case speaker::BR:
  case speaker::SR: return kSurround;
  default: return kFront;
  }
}

// The HDMV channel assignment whose channels the programme takes: the one
// written for the count, or mono for one channel.
const kxenc::hdmv_layout *hdmv_programme_layout(unsigned channels) {
  for (const kxenc::hdmv_layout &l : kxenc::kHdmvLayouts)
    if (l.channels == channels && (l.written || channels == 1)) return &l;
  return nullptr;
}

// "L,R,C,Ls,Rs,LFE": the layout's labels, as --layout takes them.
std::string hdmv_labels(const kxenc::hdmv_layout &l) {
  std::string s;
  for (size_t k = 0; k < l.channels; ++k) s += std::string(k == 0 ? "" : ",") + l.order[k].label;
  return s;
}

std::string joined(const std::vector<std::string> &names, const char *sep = " ") {
  std::string s;
  for (const std::string &n : names) s += (s.empty() ? "" : sep) + n;
  return s;
}

// The programmes of a stream, data channels left out.
std::vector<programme_plan> plan_programmes(const rd::stream_info &info, const std::string &layout,
                                            const std::vector<bool> &data, std::string &note) {
  const unsigned n = info.channels;
  std::vector<programme_plan> out;
  const auto one_programme = [&](const parsed_layout &p, const std::string &name) {
    programme_plan plan;
    for (unsigned c = 0; c < p.weights.size() && c < n; ++c)
      if (p.weights[c] >= 0 && !data[c]) {
        plan.channels.push_back(c);
        plan.weights.push_back(p.weights[c]);
      }
    plan.name = name;
    if (!plan.channels.empty()) out.push_back(plan);
  };
  if (!layout.empty()) {
    const parsed_layout p = parse_layout(layout);
    if (p.weights.size() > n)
      fail_argument("--layout " + layout + " names " + std::to_string(p.weights.size()) + " channels, the stream has " +
                    std::to_string(n));
    one_programme(p, "--layout " + layout + ": " + joined(p.names));
    note = "the programme is the channels --layout names";
    if (p.weights.size() < n) note += "; channels " + std::to_string(p.weights.size() + 1) + " on are not in it";
    return out;
  }
  if (const kxenc::hdmv_layout *hdmv = info.pcm_type == PCM_TYPE_HDMV ? hdmv_programme_layout(n) : nullptr) {
    const parsed_layout p = parse_layout(hdmv_labels(*hdmv));
    one_programme(p, std::string("HDMV ") + hdmv->name + ": " + joined(p.names));
    note = "channel weighting from the stream's channel assignment (the LFE is left out)";
    return out;
  }
  if (!video_frames_of(info.pcm_type)) {
    const channel_layout l = usual_layout(n);
    if (!l.speakers.empty()) {
      parsed_layout p;
      for (speaker s : l.speakers) {
        p.names.push_back(speaker_name(s));
        p.weights.push_back(weight_of_speaker(s));
      }
      one_programme(p, layout_name(l.speakers) + ": " + joined(p.names));
      note = "channel weighting from the usual layout of " + std::to_string(n) + " channels (the LFE is left out)";
      return out;
    }
  }
  // Each channel pair a stereo programme of its own.
  for (unsigned c = 0; c < n; c += 2) {
    programme_plan plan;
    const bool pair = c + 1 < n;
    for (unsigned k = c; k < c + (pair ? 2u : 1u); ++k)
      if (!data[k]) {
        plan.channels.push_back(k);
        plan.weights.push_back(kFront);
      }
    if (plan.channels.size() == 2)
      plan.name = "channels " + std::to_string(c + 1) + " and " + std::to_string(c + 2) + " as stereo";
    else if (plan.channels.size() == 1)
      plan.name = "channel " + std::to_string(plan.channels[0] + 1) + " as mono";
    if (!plan.channels.empty()) out.push_back(plan);
  }
  note = "each channel pair is measured as a stereo programme of its own (--layout 2.0, 5.1, 7.1 or a list names "
         "the programme)";
  return out;
}

} // namespace

std::string delivery_target::text() const {
  std::string s = fixed_text(lufs) + " LUFS +-" + fixed_text(tolerance_lu) + " LU";
  if (max_true_peak_dbtp) s += ", true peak at most " + fixed_text(*max_true_peak_dbtp) + " dBTP";
  return s;
}

delivery_target parse_target(const std::string &text) {
  delivery_target t;
  t.name = text;
  if (text == "ebu-r128") {
    t.lufs = -23.0;
    t.tolerance_lu = 0.5;
    t.max_true_peak_dbtp = -1.0;
    return t;
  }
  if (text == "atsc-a85") {
    t.lufs = -24.0;
    t.tolerance_lu = 2.0;
    t.max_true_peak_dbtp = -2.0;
    return t;
  }
  const auto number_of = [&](const std::string &s, double lo, double hi) {
    size_t used = 0;
    double v = 0;
    try {
      v = std::stod(s, &used);
    } catch (const std::exception &) {
      used = 0;
    }
    if (used == 0 || used != s.size() || !std::isfinite(v) || v < lo || v > hi)
      fail_argument("bad --target '" + text +
                    "': give ebu-r128, atsc-a85 or LUFS[:DBTP] such as -23 or -16:-1 "
                    "(LUFS -70 to 0, DBTP -70 to 10)");
    return v;
  };
  const size_t colon = text.find(':');
  t.lufs = number_of(text.substr(0, colon), -70, 0);
  if (colon != std::string::npos) t.max_true_peak_dbtp = number_of(text.substr(colon + 1), -70, 10);
  return t;
}

// ------------------------------------------------------------- the curves

void binned_curve::add(float lo, float hi) {
  if (filled_ == 0 || filled_ == width_) {
    if (bins_.size() == capacity_) {
      // Merge neighbours: half the bins, each twice as wide.
      for (size_t k = 0; k < bins_.size() / 2; ++k)
        bins_[k] = {std::min(bins_[2 * k].lo, bins_[2 * k + 1].lo), std::max(bins_[2 * k].hi, bins_[2 * k + 1].hi)};
      bins_.resize(bins_.size() / 2);
      width_ *= 2;
      // The last bin is now full; a new one begins below.
    }
    bins_.push_back({lo, hi});
    filled_ = 1;
    return;
  }
  bin &b = bins_.back();
  b.lo = std::min(b.lo, lo);
  b.hi = std::max(b.hi, hi);
  ++filled_;
}

// ------------------------------------------------------------ the sink

namespace {

// The first `m` of `n` channels of each period, widened.
template <unsigned W> void widen_first(const uint8_t *s, size_t periods, size_t n, size_t m, int32_t *out) {
  for (size_t p = 0; p < periods; ++p)
    for (size_t c = 0; c < m; ++c) {
      const uint8_t *b = s + (p * n + c) * W;
      out[p * m + c] = static_cast<int32_t>(W == 2 ? uint32_t{b[0]} << 16 | uint32_t{b[1]} << 24
                                                   : uint32_t{b[0]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 24);
    }
}

} // namespace

struct qc_sink::impl {
  // What the sink keeps of a channel beside the meter's figures.
  struct channel {
    uint64_t zero_run = 0, zero_start = 0;
    channel_figures fig;
  };
  // A channel whose SMPTE 337M data was found after the programmes were
  // formed: excluded from the meter up to `to` (a period, exclusive).
  struct late_data {
    uint64_t from = 0, to = 0;
    bool partly_measured = false;
  };

  qc_options opt;
  bool measure = false;
  std::optional<delivery_target> target;
  bool known = false;
  rd::stream_info info;
  unsigned measured_channels = 0; // the first ones, at most 64
  std::unique_ptr<smpte337_scanner> scanner;
  kxenc::kernel_level level = kxenc::kernel_level::best;
  qc::meter_kernels kernels;
  std::vector<int32_t> converted;
  std::vector<uint64_t> marks; // a bit per sample that may be a Pa word
  std::vector<uint8_t> rows;   // and the periods that hold one
  // Held back until the data channels are known.
  std::vector<int32_t> held;
  size_t held_periods = 0, probe_periods = 0;
  bool probing = true;
  std::vector<programme_plan> plans;
  std::vector<bool> planned_data; // data channels when the programmes were formed
  std::map<unsigned, late_data> late;
  std::unique_ptr<qc::meter> engine;
  std::unique_ptr<reference_loudness> reference;
  std::vector<channel> ch;
  std::vector<binned_curve> momentary, short_term; // per programme
  uint64_t measured = 0;                           // sample periods measured
  uint64_t live = 0;                               // sample periods read
  uint64_t silence_periods = 0;
  double clip_hi = 2147483647.0;
  std::string note;

  void start_programmes(qc_result &r);
  void start_meter();
  void run(const int32_t *x, size_t periods);
  void samples(const uint8_t *s, size_t periods, unsigned width);
  void scan_marked(const int32_t *x, size_t periods, const uint64_t *marks);
  void exclude_late_data();
  void on_block(const qc::block_view &v);
  void watch_silence(channel &k, unsigned c, const qc::block_view &v);
  void watch_clips(channel &k, unsigned c, const qc::block_view &v);
  void close_silence(channel &c);
  void channel_figures_of(const qc::meter_result &res, qc_result &r);
  void programme_figures_of(const qc::meter_result &res, qc_result &r);
  void late_data_notes(qc_result &r) const;
};

void qc_sink::impl::start_programmes(qc_result &r) {
  const activity doing("setting up the loudness meter for " + std::to_string(measured_channels) + " channels at " +
                       std::to_string(info.sample_rate) + " Hz");
  probing = false;
  planned_data = scanner ? scanner->data_channels() : std::vector<bool>(info.channels, false);
  for (unsigned c = 0; c < ch.size(); ++c) ch[c].fig.data = planned_data[c];
  if (measure) {
    rd::stream_info measured_info = info;
    measured_info.channels = measured_channels;
    plans = plan_programmes(measured_info, opt.layout, planned_data, note);
    if (measured_channels < info.channels)
      note += "; channels " + std::to_string(measured_channels + 1) + " on are not measured (at most " +
              std::to_string(measured_channels_max) + ")";
    r.layout_note = note;
    start_meter();
  }
  if (held_periods > 0) run(held.data(), held_periods);
  held.clear();
  held.shrink_to_fit();
  held_periods = 0;
}

void qc_sink::impl::start_meter() {
  qc::meter_options o;
  o.rate = info.sample_rate;
  o.channels = measured_channels;
  o.bits = info.bits == 16 ? 16 : info.bits == 20 ? 20 : 24;
  for (const programme_plan &plan : plans) o.programmes.push_back({plan.name, plan.channels, plan.weights});
  o.true_peak = opt.true_peak == "libebur128" ? qc::tp_design::libebur128 : qc::tp_design::bs1770;
  o.range_step = 1;
  o.programme_series = false;
  o.level = level;
  // Data found after the programmes were formed is found a burst or two
  // after it begins (two bursts of E-AC-3 span 128 ms): 300 ms (at most
  // 1 Mi samples) are left between the samples read and those measured,
  // for its exclusion.
  o.exclusion_lag =
      static_cast<uint32_t>(std::min<size_t>(info.sample_rate * size_t{3} / 10, (size_t{1} << 20) / o.channels));
  o.on_block = [this](const qc::block_view &v) { on_block(v); };
  try {
    engine = std::make_unique<qc::meter>(o);
  } catch (const std::invalid_argument &e) {
    fail(exit_failure, std::string("cannot measure the loudness of this stream: ") + e.what());
  }
  if (!engine->thread_note().empty()) kxpcm_tool::note(engine->thread_note());
  momentary.resize(plans.size());
  short_term.resize(plans.size());
  if (opt.reference) reference = std::make_unique<reference_loudness>(info.sample_rate, measured_channels, plans);
}

void qc_sink::impl::run(const int32_t *x, size_t periods) {
  if (engine) engine->feed(x, periods);
  if (reference) reference->feed(x, periods);
  measured += periods;
}

// The periods of a stretch that may hold a SMPTE 337M Pa word, from the
// widening's marks, for the scan to read alone.
void qc_sink::impl::scan_marked(const int32_t *x, size_t periods, const uint64_t *marks) {
  const size_t n = info.channels;
  rows.assign(periods, 0);
  for (size_t k = 0; k < (periods * n + 63) / 64; ++k)
    for (uint64_t bits = marks[k]; bits != 0; bits &= bits - 1)
      rows[(64 * k + static_cast<size_t>(std::countr_zero(bits))) / n] = 1;
  scanner->scan_marked(x, periods, live, rows.data());
  live += periods;
}

// A frame's samples: widened for the meter, the samples that may be a
// SMPTE 337M Pa word marked in the same pass so that the scan reads only
// their periods; then measured or held back. Once the meter runs alone,
// they are widened straight into its buffers and scanned there, before it
// measures them.
void qc_sink::impl::samples(const uint8_t *s, size_t periods, unsigned width) {
  const size_t n = info.channels, m = measured_channels;
  if (engine && !reference && m == n) {
    engine->feed_raw(s, periods, width, [&](const int32_t *x, size_t p, const uint64_t *marks) {
      scan_marked(x, p, marks);
      if (scanner->found()) exclude_late_data();
    });
    measured += periods;
    return;
  }
  converted.resize(periods * m);
  if (m == n) {
    marks.resize((periods * n + 63) / 64);
    kernels.widen(s, periods * n, width, converted.data(), marks.data());
    scan_marked(converted.data(), periods, marks.data());
  } else {
    (width == 2 ? widen_first<2> : widen_first<3>)(s, periods, n, m, converted.data());
    scanner->scan_raw(s, periods, live, width, false);
    live += periods;
  }
  if (probing) {
    held.insert(held.end(), converted.begin(), converted.end());
    held_periods += periods;
    return;
  }
  if (engine && scanner->found()) exclude_late_data();
  run(converted.data(), periods);
}

// Channels whose data was found after the programmes were formed: left
// out of the meter from their first burst on, for as long as bursts come
// (each span reaches one burst spacing past the last burst).
void qc_sink::impl::exclude_late_data() {
  for (const data_stream &d : scanner->streams())
    for (unsigned c = d.channel; c <= d.channel + (d.pair ? 1u : 0u); ++c) {
      if (c >= measured_channels || planned_data[c]) continue;
      const uint64_t to = d.last_period + std::max<uint64_t>(1, d.max_spacing);
      auto [it, fresh] = late.try_emplace(c, late_data{d.first_period, d.first_period, false});
      late_data &l = it->second;
      if (to <= l.to) continue;
      if (!engine->exclude(c, l.to, to - 1)) l.partly_measured = true;
      l.to = to;
    }
}

void qc_sink::impl::close_silence(channel &c) {
  if (c.zero_run > silence_periods && !c.fig.data) {
    ++c.fig.silences_total;
    if (c.fig.silences.size() < listed_spans)
      c.fig.silences.push_back(
          {static_cast<double>(c.zero_start) / info.sample_rate, static_cast<double>(c.zero_run) / info.sample_rate});
  }
  c.zero_run = 0;
}

// Runs of zeros: a block of zeros (its range 0 to 0) extends the run;
// otherwise only its leading and trailing zeros can be part of a silence
// as long as the one listed, unless that is shorter than a block.
void qc_sink::impl::watch_silence(channel &k, unsigned c, const qc::block_view &v) {
  const size_t len = v.periods, n = measured_channels;
  const int32_t *x = v.samples + c;
  const auto extend = [&](uint64_t from, size_t count) {
    if (count == 0) return;
    if (k.zero_run == 0) k.zero_start = from;
    k.zero_run += count;
  };
  if (v.sums->lo[c] == 0 && v.sums->hi[c] == 0) return extend(v.first_period, len);
  if (silence_periods < len) {
    for (size_t p = 0; p < len; ++p)
      if (x[p * n] == 0)
        extend(v.first_period + p, 1);
      else if (k.zero_run != 0)
        close_silence(k);
    return;
  }
  size_t lead = 0, tail = 0;
  while (x[lead * n] == 0) ++lead; // the block holds a sample other than 0
  while (x[(len - 1 - tail) * n] == 0) ++tail;
  extend(v.first_period, lead);
  close_silence(k);
  extend(v.first_period + len - tail, tail);
}

// Spans of clipped samples, the first ones, in blocks that hold any.
void qc_sink::impl::watch_clips(channel &k, unsigned c, const qc::block_view &v) {
  const size_t n = measured_channels;
  std::vector<span> &spans = k.fig.clips;
  const double d = 1.0 / info.sample_rate;
  for (size_t p = 0; p < v.periods; ++p) {
    const int32_t x = v.samples[p * n + c];
    if (x < clip_hi && x != std::numeric_limits<int32_t>::min()) continue;
    const double t = static_cast<double>(v.first_period + p) / info.sample_rate;
    if (!spans.empty() && std::abs(spans.back().start + spans.back().seconds - t) < d / 2)
      spans.back().seconds += d;
    else if (spans.size() < listed_spans)
      spans.push_back({t, d});
  }
}

// Each 100 ms block as the meter measured it: the curves, silences and
// clipped spans, which it does not keep.
void qc_sink::impl::on_block(const qc::block_view &v) {
  for (unsigned c = 0; c < ch.size(); ++c) {
    channel &k = ch[c];
    if ((v.excluded >> c & 1) != 0) {
      close_silence(k);
      k.fig.envelope.add(0, 0);
      continue;
    }
    k.fig.envelope.add(static_cast<float>(v.sums->lo[c] / full_scale), static_cast<float>(v.sums->hi[c] / full_scale));
    watch_silence(k, c, v);
    if (v.sums->clips[c] > 0) watch_clips(k, c, v);
  }
  for (size_t i = 0; i < v.points.size(); ++i) {
    momentary[i].add(v.points[i].momentary, v.points[i].momentary);
    short_term[i].add(v.points[i].short_term, v.points[i].short_term);
  }
}

qc_sink::qc_sink(const qc_options &o, rd::sink &inner, bool measure) : impl_(std::make_unique<impl>()), inner_(inner) {
  impl_->opt = o;
  impl_->measure = measure;
  for (int k = 0; k < static_cast<int>(std::size(kxenc::kKernelLevelNames)); ++k)
    if (o.kernels == kxenc::kKernelLevelNames[k]) impl_->level = static_cast<kxenc::kernel_level>(k);
  impl_->kernels = qc::meter_kernels_for(impl_->level);
  if (!o.target.empty()) impl_->target = parse_target(o.target);
  if (!o.layout.empty()) parse_layout(o.layout);
  if (o.true_peak != "bs1770" && o.true_peak != "libebur128")
    fail_argument("bad --true-peak-filter '" + o.true_peak + "': give bs1770 or libebur128");
  if (!(o.silence_seconds >= 0.001 && o.silence_seconds <= 1e6))
    fail_argument("bad --silence " + fixed_text(o.silence_seconds, 3) + ": give 0.001 to 1000000 seconds");
  result_.target = impl_->target;
  result_.silence_seconds = o.silence_seconds;
}

qc_sink::~qc_sink() = default;

void qc_sink::stream(const rd::stream_info &i) {
  inner_.stream(i);
  impl &m = *impl_;
  if (m.known || i.channels == 0 || i.sample_rate == 0) return;
  m.known = true;
  m.info = i;
  m.measured_channels = std::min(i.channels, measured_channels_max);
  m.scanner = std::make_unique<smpte337_scanner>(i.channels, i.bits);
  m.ch.resize(m.measured_channels);
  m.silence_periods = static_cast<uint64_t>(m.opt.silence_seconds * i.sample_rate);
  m.clip_hi = qc::clip_levels::for_bits(i.bits == 16 ? 16 : i.bits == 20 ? 20 : 24).hi;
  // About a second, at most 4 Mi samples.
  m.probe_periods = std::max<size_t>(1, std::min<size_t>(i.sample_rate, (size_t{4} << 20) / i.channels));
  if (!m.opt.layout.empty() && m.measure) {
    std::string ignored;
    rd::stream_info measured_info = i;
    measured_info.channels = m.measured_channels;
    plan_programmes(measured_info, m.opt.layout, std::vector<bool>(i.channels, false), ignored); // a layout too wide
  }
  result_.rate = i.sample_rate;
  result_.channels = i.channels;
}

void qc_sink::frame(const rd::frame_record &r, std::span<const uint8_t> samples) {
  inner_.frame(r, samples);
  impl &m = *impl_;
  ++result_.frames;
  if (!m.known || samples.empty()) return;
  const size_t w = m.info.sample_bytes, n = m.info.channels;
  if (w != 2 && w != 3) return;
  const size_t periods = samples.size() / w / n;
  if (video_frames_of(m.info.pcm_type)) m.scanner->frame_start(m.live);
  // Without measuring, the SMPTE 337M scan alone, on the samples as the
  // reader gives them (little-endian).
  if (!m.measure) {
    m.scanner->scan_raw(samples.data(), periods, m.live, static_cast<unsigned>(w), false);
    m.live += periods;
    return;
  }
  if (!m.probing) return m.samples(samples.data(), periods, static_cast<unsigned>(w));
  const activity doing("holding the first second of samples back for the loudness meter");
  m.samples(samples.data(), periods, static_cast<unsigned>(w));
  if (m.held_periods >= m.probe_periods) m.start_programmes(result_);
}

void qc_sink::violation(const rd::violation &v) {
  inner_.violation(v);
  ++result_.stream_violations_total;
  if (result_.stream_violations.size() < listed_stream_violations) {
    const double t = impl_->known ? static_cast<double>(impl_->live) / impl_->info.sample_rate : 0.0;
    std::string where = v.frame < 0 ? "stream" : "frame " + std::to_string(v.frame);
    result_.stream_violations.push_back(
        {t, rd::check_name(v.kind), where + ", byte " + std::to_string(v.offset) + ": " + v.reason});
  }
}

void qc_sink::channel_status(const rd::channel_status &cs, int64_t frame) { inner_.channel_status(cs, frame); }

namespace {

// The figures against the delivery target: the loudness and the true peak
// of each programme, and any clipping.
void judge_target(qc_result &r, const delivery_target &t) {
  for (const programme_figures &f : r.programmes) {
    const std::string who = r.programmes.size() > 1 ? f.plan.name + ": " : "";
    if (!std::isfinite(f.integrated_lufs) || std::abs(f.integrated_lufs - t.lufs) > t.tolerance_lu + 1e-9)
      r.violations.push_back({"integrated_lufs",
                              who + "integrated loudness " + fixed_text(f.integrated_lufs) +
                                  " LUFS misses the target " + fixed_text(t.lufs) + " LUFS +-" +
                                  fixed_text(t.tolerance_lu) + " LU (" + t.name + ")",
                              -1});
    if (t.max_true_peak_dbtp && f.true_peak_dbtp > *t.max_true_peak_dbtp + 1e-9)
      r.violations.push_back({"true_peak_dbtp",
                              who + "true peak " + fixed_text(f.true_peak_dbtp) +
                                  " dBTP is above the target's maximum " + fixed_text(*t.max_true_peak_dbtp) +
                                  " dBTP (" + t.name + ")",
                              -1});
  }
  for (unsigned c = 0; c < r.channel.size(); ++c) {
    const channel_figures &k = r.channel[c];
    if (k.clipped > 0 && !k.data)
      r.violations.push_back({"clipped_samples",
                              "channel " + std::to_string(c + 1) + ": " + std::to_string(k.clipped) + " sample" +
                                  (k.clipped == 1 ? "" : "s") + " clipped at full scale, the first at " +
                                  fixed_text(k.first_clip_seconds, 3) + " s (no clipping under any target)",
                              k.first_clip_seconds});
  }
}

} // namespace

void qc_sink::impl::channel_figures_of(const qc::meter_result &res, qc_result &r) {
  const std::vector<bool> data_now = scanner->data_channels();
  for (unsigned c = 0; c < ch.size(); ++c) {
    channel &k = ch[c];
    close_silence(k);
    k.fig.data = data_now[c];
    if (k.fig.data) {
      k.fig.silences.clear();
      k.fig.silences_total = 0;
    }
    const qc::channel_result &q = res.channel[c];
    k.fig.peak_dbfs = qc::decibels(q.sample_peak);
    k.fig.rms_dbfs = qc::decibels(q.rms);
    k.fig.dc_offset = q.dc;
    k.fig.clipped = q.clips;
    k.fig.first_clip_seconds =
        q.first_clip_period < 0 ? -1.0 : static_cast<double>(q.first_clip_period) / info.sample_rate;
    r.channel.push_back(std::move(k.fig));
  }
}

void qc_sink::impl::programme_figures_of(const qc::meter_result &res, qc_result &r) {
  for (size_t i = 0; i < plans.size(); ++i) {
    const qc::programme_result &p = res.programmes[i];
    programme_figures f;
    f.plan = plans[i];
    f.integrated_lufs = p.integrated_lufs;
    f.range_lu = p.range_lu;
    f.true_peak_dbtp = qc::decibels(p.true_peak);
    f.max_momentary_lufs = p.max_momentary_lufs;
    f.max_short_term_lufs = p.max_short_term_lufs;
    f.momentary = std::move(momentary[i]);
    f.short_term = std::move(short_term[i]);
    if (reference) reference->figures(i, f);
    f.sample_peak_dbfs = qc::decibels(p.sample_peak);
    r.programmes.push_back(std::move(f));
  }
}

// Data channels found only after the first second, as measured.
void qc_sink::impl::late_data_notes(qc_result &r) const {
  const auto say = [&](const std::string &s) { r.layout_note += (r.layout_note.empty() ? "" : "; ") + s; };
  for (const data_stream &d : r.data)
    for (const programme_figures &f : r.programmes)
      for (unsigned c : f.plan.channels) {
        if (c != d.channel && !(d.pair && c == d.channel + 1)) continue;
        const std::string who = "channel " + std::to_string(c + 1) +
                                " carries SMPTE 337M data that begins after the "
                                "first second";
        const auto l = late.find(c);
        if (reference || l == late.end()) {
          say(who + " and is measured with its programme");
          continue;
        }
        say(who + ", at " + fixed_text(static_cast<double>(l->second.from) / info.sample_rate, 3) +
            " s, and is left out of its programme from there" +
            (l->second.partly_measured ? " (its first 100 ms of data were measured before it was found)" : ""));
      }
}

const qc_result &qc_sink::finish() {
  impl &m = *impl_;
  qc_result &r = result_;
  if (!m.known) return r;
  if (m.probing) m.start_programmes(r);
  m.scanner->finish();
  r.data = m.scanner->streams();
  r.seconds = static_cast<double>(m.measured) / m.info.sample_rate;
  r.measured = m.measure;
  if (m.engine) {
    if (m.scanner->found()) m.exclude_late_data();
    const qc::meter_result &res = m.engine->finish();
    if (m.reference) m.reference->finish();
    m.channel_figures_of(res, r);
    m.programme_figures_of(res, r);
  }
  m.late_data_notes(r);
  if (m.target) judge_target(r, *m.target);
  return r;
}

} // namespace kxpcm_tool
