/*
 * Measures loudness, peaks, silences and clipping while frames pass on to an inner sink, and scans
 * the samples for SMPTE 337M data. stream() sets the limits and frame() feeds the samples. About a
 * second is held back until the scan has shown which channels carry data; then the programmes are
 * formed, the meter starts and the held samples run through it. From there the meter reports each
 * 100 ms block to on_block, and data found later is excluded from it. finish() comes last and
 * moves the figures into the result.
 */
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
#include "qc/delivery.h"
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

// BS.1770's channel weights; kLeftOut for a channel not in the programme.
constexpr double kFront = 1.0, kSurround = 1.41, kUnweighted = 0.0, kLeftOut = -1.0;

// Two lists in step, one entry per channel of the layout. A weight below 0 leaves the channel out
// of the programme; the 0 of an LFE keeps it in, without weight in the loudness.
struct parsed_layout {
  std::vector<std::string> names;
  std::vector<double> weights;
};

double weight_of_speaker(speaker s);

// The programme of --layout's channels, or of an HDMV assignment's.
parsed_layout programme_of(const layout_choice &c) {
  parsed_layout p;
  p.names = c.labels;
  for (const speaker sp : c.speakers) p.weights.push_back(sp == speaker::none ? kLeftOut : weight_of_speaker(sp));
  return p;
}
parsed_layout programme_of(const kxenc::hdmv_layout &l) {
  parsed_layout p;
  for (size_t k = 0; k < l.channels; ++k) {
    p.names.emplace_back(l.order[k].label);
    p.weights.push_back(weight_of_speaker(l.order[k].feeds));
  }
  return p;
}

double weight_of_speaker(speaker s) {
  switch (s) {
  case speaker::FL:
  case speaker::FLC: return kFront;
  case speaker::FR:
  case speaker::FRC: return kFront;
  // Speakers not named here, the centre among them, take the front weight through the default; the
  // back centre counts as a surround.
  case speaker::LFE: return kUnweighted;
  case speaker::BL:
  case speaker::SL:
  case speaker::BC: return kSurround;
  case speaker::BR:
  case speaker::SR: return kSurround;
  default: return kFront;
  }
}

std::string joined(const std::vector<std::string> &names, const char *sep = " ") {
  std::string s;
  for (const std::string &n : names) s += (s.empty() ? "" : sep) + n;
  return s;
}

// 1-based channels: "1-6", "7,8", "3".
std::vector<unsigned> channel_list(const std::string &text, const std::string &whole) {
  std::vector<unsigned> out;
  const auto bad = [&](const std::string &why) {
    fail_argument("bad --programme '" + whole + "': " + why +
                  "; give CHANNELS:LAYOUT[:NAME], such as 1-6:5.1:main or 7,8:2.0:stereo (channels from 1)");
  };
  // The loop also runs when `at` equals the size, so the empty item after a trailing comma is
  // refused too. "1-3,7" gives 0, 1, 2, 6.
  for (size_t at = 0; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const size_t dash = item.find('-');
    unsigned lo = 0, hi = 0;
    const auto number = [&](const std::string &s) {
      // Three digits at most keep std::stoul within its range and a range of channels below a
      // thousand entries.
      if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos || s == "0")
        bad("'" + item + "' is not a channel or a range of channels");
      return static_cast<unsigned>(std::stoul(s));
    };
    lo = number(item.substr(0, dash));
    hi = dash == std::string::npos ? lo : number(item.substr(dash + 1));
    if (hi < lo) bad("the range " + item + " runs backwards");
    for (unsigned c = lo; c <= hi; ++c) out.push_back(c - 1);
    at = comma + 1;
  }
  return out;
}

// --programme CHANNELS:LAYOUT[:NAME] against a stream of `n` channels.
programme_plan given_programme(const std::string &text, unsigned n) {
  // The text is split at its first two colons, as programme_targets_of does, so both see the same
  // label. In "1-6:5.1:main" they are at 3 and 7, and the layout is the 3 characters from 4 on.
  const size_t c1 = text.find(':'), c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
  if (c1 == std::string::npos)
    fail_argument("bad --programme '" + text + "': give CHANNELS:LAYOUT[:NAME], such as 1-6:5.1:main");
  const std::vector<unsigned> channels = channel_list(text.substr(0, c1), text);
  std::string layout = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  const std::string label = c2 == std::string::npos ? "" : text.substr(c2 + 1);
  const parsed_layout p = programme_of(parse_layout(layout, "--programme"));
  // The counts have to agree, because below the k-th speaker of the layout is given to the k-th
  // channel of the list.
  if (p.weights.size() != channels.size())
    fail_argument("bad --programme '" + text + "': " + layout + " has " + std::to_string(p.weights.size()) +
                  " channels and " + text.substr(0, c1) + " names " + std::to_string(channels.size()));
  // The channels are counted from 0 by now, hence the 1 added for the message. Before the stream
  // is known, `n` is the most that can be measured, and stream() repeats the check with the real
  // count.
  for (unsigned c : channels)
    if (c >= n)
      fail_argument("--programme " + text + " names channel " + std::to_string(c + 1) + ", the stream has " +
                    std::to_string(n) + (n < measured_channels_max ? "" : " measured"));
  programme_plan plan;
  plan.label = label;
  plan.name = (label.empty() ? "" : label + ": ") + "channels " + text.substr(0, c1) + " as " + layout + " (" +
              joined(p.names) + ")";
  for (size_t k = 0; k < channels.size(); ++k)
    if (p.weights[k] >= 0) {
      plan.channels.push_back(channels[k]);
      plan.weights.push_back(p.weights[k]);
    }
  return plan;
}

// The programmes --programme names, data channels left out.
std::vector<programme_plan> given_programmes(const std::vector<std::string> &specs, unsigned n,
                                             const std::vector<bool> &data, std::string &note) {
  std::vector<programme_plan> out;
  for (const std::string &spec : specs) {
    // The copy keeps the label and the name, so the name still lists channels that are then
    // dropped as data.
    programme_plan plan = given_programme(spec, n), kept = plan;
    kept.channels.clear();
    kept.weights.clear();
    for (size_t k = 0; k < plan.channels.size(); ++k)
      if (!data[plan.channels[k]]) {
        kept.channels.push_back(plan.channels[k]);
        kept.weights.push_back(plan.weights[k]);
      }
    // A programme with nothing but data channels disappears, so the result can be shorter than the
    // list of --programme options and its indexes need not match theirs.
    if (!kept.channels.empty()) out.push_back(std::move(kept));
  }
  note = "the programmes are the ones --programme names, each measured on its own";
  return out;
}

// The programmes of a stream, data channels left out.
std::vector<programme_plan> plan_programmes(const rd::stream_info &info, const std::string &layout,
                                            bool override_layout, const std::vector<bool> &data, std::string &note) {
  const unsigned n = info.channels;
  std::vector<programme_plan> out;
  // The c-th entry of the layout is channel c of the stream. Nothing is added when every channel
  // is left out or carries data, so the plans can end up empty.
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
  // A stream that signals its own assignment keeps it, unless --layout
  // names the same speakers or --layout-override says to take --layout's.
  const kxenc::hdmv_layout *hdmv = info.pcm_type == PCM_TYPE_HDMV ? info.layout : nullptr;
  std::optional<layout_choice> given;
  if (!layout.empty()) given = parse_layout(layout);
  // A --layout that agrees with the stream changes nothing in the measurement: the code goes on to
  // the stream's own assignment and only mentions the option in the note.
  const bool agrees = given && hdmv != nullptr && layout_agrees(*given, *hdmv);
  if (given && hdmv != nullptr && !agrees && !override_layout)
    fail_argument("--layout " + layout + " does not agree with the stream's own channel assignment, " +
                  stream_layout_text(*hdmv) +
                  "; give a layout of its speakers, or --layout-override to measure "
                  "the channels as --layout names them");
  if (given && !agrees) {
    const parsed_layout p = programme_of(*given);
    // More names than channels is an error; fewer are allowed, and the note says from which
    // channel on the rest is left out.
    if (p.weights.size() > n)
      fail_argument("--layout " + layout + " names " + std::to_string(p.weights.size()) + " channels, the stream has " +
                    std::to_string(n));
    one_programme(p, "--layout " + layout + ": " + joined(p.names));
    note = "the programme is the channels --layout names";
    if (hdmv != nullptr) note += " (--layout-override, against the stream's " + stream_layout_text(*hdmv) + ")";
    if (p.weights.size() < n) note += "; channels " + std::to_string(p.weights.size() + 1) + " on are not in it";
    return out;
  }
  // An assignment for another number of channels than are measured is not used, and the choice
  // falls through to the cases below.
  if (hdmv != nullptr && hdmv->channels == n) {
    const parsed_layout p = programme_of(*hdmv);
    one_programme(p, std::string("HDMV ") + hdmv->name + ": " + joined(p.names));
    note = "channel weighting from the stream's channel assignment (the LFE is left out)";
    if (agrees) note += "; --layout " + layout + " names the same speakers";
    return out;
  }
  // Formats tied to video frames skip the usual layouts and are measured in channel pairs.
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
    // The last channel of an odd count stands alone: 5 channels give two pairs and a single one.
    // The name goes by the channels left, so a pair with data on one side is measured as mono on
    // the other.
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

// ------------------------------------------------------------- the curves

void binned_curve::add(float lo, float hi) {
  // A new bin opens only when the last holds width_ points, so at a merge every bin is full. With
  // a capacity of 4, the fifth point turns four bins of width 1 into two of width 2 and opens a
  // third. Merging takes bins in pairs, so capacity_ has to be even.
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
  // A bin keeps the lowest and highest value put into it, so short peaks survive the merging.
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
      // Input steps by all `n` channels and output by `m`. The little-endian bytes are shifted to
      // the top of the word, so the sign bit falls into place: the 16-bit bytes FF 7F become
      // 0x7FFF0000.
      const uint8_t *b = s + (p * n + c) * W;
      out[p * m + c] = static_cast<int32_t>(W == 2 ? uint32_t{b[0]} << 16 | uint32_t{b[1]} << 24
                                                   : uint32_t{b[0]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 24);
    }
}

} // namespace

struct qc_sink::impl {
  // What the sink keeps of a channel beside the meter's figures.
  struct channel {
    // zero_start has a meaning only while zero_run is above 0. The run carries over from block to
    // block, so a silence can be longer than a block.
    uint64_t zero_run = 0, zero_start = 0;
    float second_peak = 0; // the sample peak of the second so far (--loudness-log)
    channel_figures fig;
  };
  // A channel whose SMPTE 337M data was found after the programmes were
  // formed: excluded from the meter up to `to` (a period, exclusive).
  struct late_data {
    // `from` stays at the first burst for the report, while `to` moves on as further bursts are
    // found.
    uint64_t from = 0, to = 0;
    bool partly_measured = false;
  };

  qc_options opt;
  bool measure = false;
  std::optional<qc::target> target;
  // Set by the first stream record with channels and a rate; until then the samples of frames are
  // ignored.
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
  // With --loudness-log: each programme's 100 ms series.
  std::vector<std::vector<float>> momentary_series, short_term_series;
  uint64_t blocks = 0;   // 100 ms blocks measured
  uint64_t measured = 0; // sample periods measured
  // Runs ahead of `measured` by the held periods until the meter starts. The scanner is given its
  // position by it, and stream violations their time.
  uint64_t live = 0;     // sample periods read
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
  void watch_peaks(channel &k, unsigned c, const qc::block_view &v);
  void close_silence(channel &c);
  void channel_figures_of(const qc::meter_result &res, qc_result &r);
  void programme_figures_of(const qc::meter_result &res, qc_result &r);
  void late_data_notes(qc_result &r) const;
};

void qc_sink::impl::start_programmes(qc_result &r) {
  const activity doing("setting up the loudness meter for " + std::to_string(measured_channels) + " channels at " +
                       std::to_string(info.sample_rate) + " Hz");
  probing = false;
  // The data channels have to be read before the plans are made, since planning leaves them out.
  // The flags set from them here are renewed at the end, when later data is known too.
  planned_data = scanner ? scanner->data_channels() : std::vector<bool>(info.channels, false);
  for (unsigned c = 0; c < ch.size(); ++c) ch[c].fig.data = planned_data[c];
  if (measure) {
    rd::stream_info measured_info = info;
    // The count is cut to the measured channels so that no plan can name one the meter is not
    // given.
    measured_info.channels = measured_channels;
    plans = opt.programmes.empty() ? plan_programmes(measured_info, opt.layout, opt.layout_override, planned_data, note)
                                   : given_programmes(opt.programmes, measured_info.channels, planned_data, note);
    if (measured_channels < info.channels)
      note += "; channels " + std::to_string(measured_channels + 1) + " on are not measured (at most " +
              std::to_string(measured_channels_max) + ")";
    r.layout_note = note;
    start_meter();
  }
  // The held samples were scanned as they arrived and `live` already counts them, so they go only
  // through the meters here.
  if (held_periods > 0) run(held.data(), held_periods);
  held.clear();
  // clear() alone would keep the memory, which can be some 16 MiB for 4 Mi samples of 4 bytes.
  held.shrink_to_fit();
  held_periods = 0;
}

// Needs the plans, and has to be done before the first sample is fed. The exclusion lag set below
// is 14400 periods at 48000 Hz with two channels; the limit on samples takes over only at high
// rates or channel counts.
void qc_sink::impl::start_meter() {
  qc::meter_options o;
  o.rate = info.sample_rate;
  o.channels = measured_channels;
  o.bits = info.bits == 16 ? 16 : info.bits == 20 ? 20 : 24;
  for (const programme_plan &plan : plans) o.programmes.push_back({plan.name, plan.channels, plan.weights});
  o.true_peak = opt.true_peak == "libebur128" ? qc::tp_design::libebur128 : qc::tp_design::bs1770;
  o.range_step = 1;
  // The meter need not keep a series, as on_block gathers the curves, and the log's series where
  // wanted, from each block.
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
    // A stream the meter cannot take ends as a failure of the run, not as a usage error.
    engine = std::make_unique<qc::meter>(o);
  } catch (const std::invalid_argument &e) {
    fail(exit_failure, std::string("cannot measure the loudness of this stream: ") + e.what());
  }
  if (!engine->thread_note().empty()) kxpcm_tool::note(engine->thread_note());
  // on_block indexes these by programme, so they need their size before any block arrives.
  momentary.resize(plans.size());
  short_term.resize(plans.size());
  // The series stay empty without a log, and that emptiness is what on_block and
  // programme_figures_of test.
  if (!opt.loudness_log.empty()) {
    momentary_series.resize(plans.size());
    short_term_series.resize(plans.size());
  }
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
  // Bit k stands for interleaved sample k, so its period is k / n: with 2 channels, bit 5 of the
  // second word is sample 69, in period 34. Unused bits of the last word have to be 0, or rows
  // would be written past its end.
  for (size_t k = 0; k < (periods * n + 63) / 64; ++k)
    for (uint64_t bits = marks[k]; bits != 0; bits &= bits - 1)
      rows[(64 * k + static_cast<size_t>(std::countr_zero(bits))) / n] = 1;
  scanner->scan_marked(x, periods, live, rows.data());
  // Advanced only after the scan, which needs the position of the stretch's first period.
  live += periods;
}

// A frame's samples: widened for the meter, the samples that may be a
// SMPTE 337M Pa word marked in the same pass so that the scan reads only
// their periods; then measured or held back. Once the meter runs alone,
// they are widened straight into its buffers and scanned there, before it
// measures them.
void qc_sink::impl::samples(const uint8_t *s, size_t periods, unsigned width) {
  const size_t n = info.channels, m = measured_channels;
  // The direct path needs all channels measured and no reference, since the reference has to be
  // fed widened samples of its own. `live` is advanced inside the callback by scan_marked, so only
  // `measured` is added to here.
  if (engine && !reference && m == n) {
    engine->feed_raw(s, periods, width, [&](const int32_t *x, size_t p, const uint64_t *marks) {
      scan_marked(x, p, marks);
      if (scanner->found()) exclude_late_data();
    });
    measured += periods;
    return;
  }
  converted.resize(periods * m);
  // Beyond the measured channels no sample is widened or marked, so in the other branch the scan
  // reads the raw samples of all channels instead.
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
  // Excluding before run() gives the meter the new spans before it is fed the samples they were
  // found in.
  if (engine && scanner->found()) exclude_late_data();
  run(converted.data(), periods);
}

// Channels whose data was found after the programmes were formed: left
// out of the meter from their first burst on, for as long as bursts come
// (each span reaches one burst spacing past the last burst).
void qc_sink::impl::exclude_late_data() {
  for (const data_stream &d : scanner->streams())
    for (unsigned c = d.channel; c <= d.channel + (d.pair ? 1u : 0u); ++c) {
      // Channels known as data when the plans were made are in no programme and need no exclusion.
      if (c >= measured_channels || planned_data[c]) continue;
      // With the last burst at 61536 and a spacing of 1536, the span ends before 63072. The least
      // step of 1 covers a single burst, which has no spacing yet.
      const uint64_t to = d.last_period + std::max<uint64_t>(1, d.max_spacing);
      auto [it, fresh] = late.try_emplace(c, late_data{d.first_period, d.first_period, false});
      late_data &l = it->second;
      // This runs again for each stretch once data is found; a span that has not grown asks
      // nothing more of the meter.
      if (to <= l.to) continue;
      // Only the new part is handed over, with its last period included: after a span up to 63072,
      // a burst there excludes 63072 to 64607. A false return is noted as data already measured in
      // part.
      if (!engine->exclude(c, l.to, to - 1)) l.partly_measured = true;
      l.to = to;
    }
}

void qc_sink::impl::close_silence(channel &c) {
  // The run has to be longer than the limit, not equal: at 48000 Hz and 0.5 s, 24000 zeros are not
  // listed and 24001 are. Past the first 100 silences only the total goes on counting.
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
    // The start is set only when no run is open, so a run from earlier blocks keeps its own.
    if (k.zero_run == 0) k.zero_start = from;
    k.zero_run += count;
  };
  if (v.sums->lo[c] == 0 && v.sums->hi[c] == 0) return extend(v.first_period, len);
  // With a limit shorter than the block, a silence can begin and end inside it, so every sample is
  // looked at.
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
  // The leading zeros still belong to the run from the block before, so they are added before it
  // is closed; the trailing ones then open a new run. Zeros in between are fewer than a block and
  // cannot exceed the limit.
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
    // The negative side counts only at the lowest value of int32_t, the positive side from clip_hi
    // up, which depends on the sample width.
    if (x < clip_hi && x != std::numeric_limits<int32_t>::min()) continue;
    const double t = static_cast<double>(v.first_period + p) / info.sample_rate;
    // Times are compared within half a period because sums of `d` are not exact. Clips at periods
    // 100, 101 and 102 thus make one span of three periods, across a block border as well. The
    // last span can still grow when the list is full.
    if (!spans.empty() && std::abs(spans.back().start + spans.back().seconds - t) < d / 2)
      spans.back().seconds += d;
    else if (spans.size() < listed_spans)
      spans.push_back({t, d});
  }
}

// With --loudness-log: the sample peak of each second, from the blocks'
// ranges (|lo| and |hi| as a fraction of full scale; lo may be -2^31); a
// block in which the channel carries data adds nothing.
void qc_sink::impl::watch_peaks(channel &k, unsigned c, const qc::block_view &v) {
  if ((v.excluded >> c & 1) == 0) {
    // The change of sign is done in double, since 2^31 does not fit an int32_t.
    const double peak = std::max(-static_cast<double>(v.sums->lo[c]), static_cast<double>(v.sums->hi[c])) / full_scale;
    k.second_peak = std::max(k.second_peak, static_cast<float>(std::max(0.0, peak)));
  }
  // Blocks count from 0, so blocks 9, 19 and so on complete a second. An excluded block still gets
  // here, which keeps the list in step with time.
  if ((v.index + 1) % 10 == 0) {
    k.fig.peak_per_second.push_back(k.second_peak);
    k.second_peak = 0;
  }
}

// Each 100 ms block as the meter measured it: the curves, silences and
// clipped spans, which it does not keep.
void qc_sink::impl::on_block(const qc::block_view &v) {
  blocks = v.index + 1;
  for (unsigned c = 0; c < ch.size(); ++c) {
    channel &k = ch[c];
    if (!opt.loudness_log.empty()) watch_peaks(k, c, v);
    if ((v.excluded >> c & 1) != 0) {
      // The silence is closed so that zeros before and after a stretch of data do not join into
      // one. The flat point added next keeps the envelope's bins aligned with time.
      close_silence(k);
      k.fig.envelope.add(0, 0);
      continue;
    }
    k.fig.envelope.add(static_cast<float>(v.sums->lo[c] / full_scale), static_cast<float>(v.sums->hi[c] / full_scale));
    watch_silence(k, c, v);
    if (v.sums->clips[c] > 0) watch_clips(k, c, v);
  }
  // The points come one per programme, in the order in which start_meter handed the plans over.
  for (size_t i = 0; i < v.points.size(); ++i) {
    momentary[i].add(v.points[i].momentary, v.points[i].momentary);
    short_term[i].add(v.points[i].short_term, v.points[i].short_term);
    if (!momentary_series.empty()) {
      momentary_series[i].push_back(v.points[i].momentary);
      short_term_series[i].push_back(v.points[i].short_term);
    }
  }
}

qc_sink::qc_sink(const qc_options &o, rd::sink &inner, bool measure) : impl_(std::make_unique<impl>()), inner_(inner) {
  impl_->opt = o;
  impl_->measure = measure;
  // A name that matches no level leaves the preset `best` in place.
  for (int k = 0; k < static_cast<int>(std::size(kxenc::kKernelLevelNames)); ++k)
    if (o.kernels == kxenc::kKernelLevelNames[k]) impl_->level = static_cast<kxenc::kernel_level>(k);
  impl_->kernels = qc::meter_kernels_for(impl_->level);
  if (!o.target.empty()) impl_->target = target_option(o.target);
  // The layout is parsed only for its usage error, so that a bad one is reported before any stream
  // is read.
  if (!o.layout.empty()) (void)parse_layout(o.layout);
  if (!o.layout.empty() && !o.programmes.empty())
    fail_argument("give --layout (one programme) or --programme (each one), not both");
  for (const std::string &p : o.programmes) given_programme(p, measured_channels_max);
  result_.programme_targets = programme_targets_of(o);
  if (o.true_peak != "bs1770" && o.true_peak != "libebur128")
    fail_argument("bad --true-peak-filter '" + o.true_peak + "': give bs1770 or libebur128");
  // Written as a negated range so that a NaN, for which every comparison is false, is refused too.
  if (!(o.silence_seconds >= 0.001 && o.silence_seconds <= 1e6))
    fail_argument("bad --silence " + fixed_text(o.silence_seconds, 3) + ": give 0.001 to 1000000 seconds");
  result_.target = impl_->target;
  result_.silence_seconds = o.silence_seconds;
}

qc_sink::~qc_sink() = default;

void qc_sink::stream(const rd::stream_info &i) {
  inner_.stream(i);
  impl &m = *impl_;
  // Only the first usable record sets up the meter. Zero channels or a zero rate are turned away
  // here because both are divided by later.
  if (m.known || i.channels == 0 || i.sample_rate == 0) return;
  m.known = true;
  m.info = i;
  m.measured_channels = std::min(i.channels, measured_channels_max);
  // The scanner covers all channels of the stream, also those beyond the measured ones.
  m.scanner = std::make_unique<smpte337_scanner>(i.channels, i.bits);
  m.ch.resize(m.measured_channels);
  m.silence_periods = static_cast<uint64_t>(m.opt.silence_seconds * i.sample_rate);
  m.clip_hi = qc::clip_levels::for_bits(i.bits == 16 ? 16 : i.bits == 20 ? 20 : 24).hi;
  // About a second, at most 4 Mi samples.
  m.probe_periods = std::max<size_t>(1, std::min<size_t>(i.sample_rate, (size_t{4} << 20) / i.channels));
  // A trial plan with no data channels, made only for its errors: a layout that does not fit is
  // reported now and not after the first second. The plans and the note are dropped.
  if (!m.opt.layout.empty() && m.measure) {
    std::string ignored;
    rd::stream_info measured_info = i;
    measured_info.channels = m.measured_channels;
    plan_programmes(measured_info, m.opt.layout, m.opt.layout_override, std::vector<bool>(i.channels, false),
                    ignored); // a layout too wide, or against the stream's own
    if (m.opt.layout_override && i.layout != nullptr && !layout_agrees(parse_layout(m.opt.layout), *i.layout))
      tool_warning("--layout " + m.opt.layout + " is applied over the stream's own channel assignment, " +
                   stream_layout_text(*i.layout) + " (--layout-override)");
  }
  for (const std::string &p : m.opt.programmes) given_programme(p, m.measured_channels);
  result_.rate = i.sample_rate;
  result_.channels = i.channels;
}

// Every frame is passed on and counted, but only samples of 2 or 3 bytes are scanned and measured.
// A remainder smaller than a full period is dropped by the division.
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
  // Tested after a whole frame, so more than probe_periods can be held. If the stream ends before
  // this is reached, finish() starts the meter.
  if (m.held_periods >= m.probe_periods) m.start_programmes(result_);
}

void qc_sink::violation(const rd::violation &v) {
  inner_.violation(v);
  ++result_.stream_violations_total;
  if (result_.stream_violations.size() < listed_stream_violations) {
    // The time is the position read so far, 0 before the stream is known. Entries stop at 500,
    // while the total counts on.
    const double t = impl_->known ? static_cast<double>(impl_->live) / impl_->info.sample_rate : 0.0;
    std::string where = v.frame < 0 ? "stream" : "frame " + std::to_string(v.frame);
    result_.stream_violations.push_back(
        {t, rd::check_name(v.kind), where + ", byte " + std::to_string(v.offset) + ": " + v.reason});
  }
}

void qc_sink::channel_status(const rd::channel_status &cs, int64_t frame) { inner_.channel_status(cs, frame); }

// Reads result_.data, which finish() fills, so it has to be called after that. Records without a
// first status, or whose first is not professional, are skipped.
std::vector<std::string> qc_sink::status_against_data(const std::vector<rd::channel_status_record> &records) const {
  std::vector<std::string> out;
  for (const rd::channel_status_record &rec : records) {
    if (!rec.first || !rec.first->professional) continue;
    const unsigned c = rec.channel;
    const data_stream *found = nullptr;
    // A data stream over a pair covers its own channel and the next one, so either channel's
    // status is compared with it.
    for (const data_stream &d : result_.data)
      if (d.channel == c || (d.pair && d.channel + 1 == c)) found = &d;
    const std::string who = "channel " + std::to_string(c + 1) + "'s channel status";
    if (!rec.first->linear_pcm && found == nullptr)
      out.push_back(who + " says non-audio, but its samples are PCM (no SMPTE 337M data found)");
    if (rec.first->linear_pcm && found != nullptr)
      out.push_back(who + " says linear PCM, but its samples carry SMPTE 337M data (" +
                    smpte338_type_name(found->main_type()) + ")");
  }
  return out;
}

void qc_sink::impl::channel_figures_of(const qc::meter_result &res, qc_result &r) {
  const std::vector<bool> data_now = scanner->data_channels();
  for (unsigned c = 0; c < ch.size(); ++c) {
    channel &k = ch[c];
    // A silence that lasts to the end of the stream has no later sample to close it, so it is
    // closed here.
    close_silence(k);
    k.fig.data = data_now[c];
    // The zeros between bursts of data are no silence, so what was listed before the data was
    // found is cleared.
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
    // The figures are moved out, which leaves the channel spent; this and the moves in
    // programme_figures_of allow one call only.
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
    f.max_momentary_block = p.max_momentary_block;
    f.max_short_term_block = p.max_short_term_block;
    // Without both values the peak's place keeps its defaults. With them, the start and the end
    // are the same sample, which the judge's text words as "at".
    if (p.true_peak_channel >= 0 && p.true_peak_period >= 0) {
      // The meter gives the sample the true peak was read at.
      f.true_peak_channel = p.true_peak_channel;
      f.true_peak_seconds = static_cast<double>(p.true_peak_period) / info.sample_rate;
      f.true_peak_until = f.true_peak_seconds;
    }
    f.momentary = std::move(momentary[i]);
    f.short_term = std::move(short_term[i]);
    if (!momentary_series.empty()) {
      f.momentary_series = std::move(momentary_series[i]);
      f.short_term_series = std::move(short_term_series[i]);
    }
    // Called once the meter's figures are stored, so whatever the reference writes over them
    // stands; the sample peak set next is the meter's.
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
        // Data known at planning is in no plan, so a match here is a channel whose data was found
        // later. For a pair the second channel matches as well.
        if (c != d.channel && !(d.pair && c == d.channel + 1)) continue;
        const std::string who = "channel " + std::to_string(c + 1) +
                                " carries SMPTE 337M data that begins after the "
                                "first second";
        const auto l = late.find(c);
        // The reference is fed everything, without exclusions, so with it the data counts as
        // measured.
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
  // A stream shorter than the probe still has its samples held; they are planned for and measured
  // now. Without measuring, this only sets the data flags.
  if (m.probing) m.start_programmes(r);
  m.scanner->finish();
  r.data = m.scanner->streams();
  r.seconds = static_cast<double>(m.measured) / m.info.sample_rate;
  r.measured = m.measure;
  if (m.engine) {
    // The last spans have to reach the meter before it finishes, while the periods it lags behind
    // can still be left out.
    if (m.scanner->found()) m.exclude_late_data();
    const qc::meter_result &res = m.engine->finish();
    if (m.reference) m.reference->finish();
    r.periods = res.periods;
    r.block_periods = res.block_periods;
    // Tested after the meter has finished, as that can deliver further blocks: 25 blocks give two
    // full seconds and one partial peak.
    if (!m.opt.loudness_log.empty() && m.blocks % 10 != 0)
      for (impl::channel &k : m.ch) k.fig.peak_per_second.push_back(k.second_peak); // the last, partial second
    m.channel_figures_of(res, r);
    m.programme_figures_of(res, r);
  }
  // The notes compare r.data with r.programmes, and judge_target reads channels and programmes, so
  // both come after the figures are in the result.
  m.late_data_notes(r);
  if (m.target || !r.programme_targets.empty()) judge_target(r);
  return r;
}

} // namespace kxpcm_tool
