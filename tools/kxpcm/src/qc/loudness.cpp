#include "qc/loudness.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <ebur128.h>

#include "kx_enc_pcm.h"
#include "media/channels.h"
#include "qc/delivery.h"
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
// Sample periods libebur128's true-peak interpolator reaches back (its
// filter's half length, rounded up).
constexpr double true_peak_reach = 24;

double db_of(double linear) {
  return linear > 0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

struct parsed_layout {
  std::vector<std::string> names;
  std::vector<int> types;
};

int type_of_speaker(speaker s);

// The programme of --layout's channels, or of an HDMV assignment's.
parsed_layout programme_of(const layout_choice &c) {
  parsed_layout p;
  p.names = c.labels;
  for (const speaker sp : c.speakers) p.types.push_back(sp == speaker::none ? -1 : type_of_speaker(sp));
  return p;
}
parsed_layout programme_of(const kxenc::hdmv_layout &l) {
  parsed_layout p;
  for (size_t k = 0; k < l.channels; ++k) {
    p.names.emplace_back(l.order[k].label);
    p.types.push_back(type_of_speaker(l.order[k].feeds));
  }
  return p;
}

int type_of_speaker(speaker s) {
  switch (s) {
  case speaker::FL:
  case speaker::FLC: return EBUR128_LEFT;
  case speaker::FR:
  case speaker::FRC: return EBUR128_RIGHT;
  case speaker::LFE: return EBUR128_UNUSED;
  case speaker::BL:
  case speaker::SL:
  case speaker::BC: return EBUR128_LEFT_SURROUND;
  case speaker::BR:
  case speaker::SR: return EBUR128_RIGHT_SURROUND;
  default: return EBUR128_CENTER;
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
  for (size_t at = 0; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const size_t dash = item.find('-');
    unsigned lo = 0, hi = 0;
    const auto number = [&](const std::string &s) {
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
  const size_t c1 = text.find(':'), c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
  if (c1 == std::string::npos)
    fail_argument("bad --programme '" + text + "': give CHANNELS:LAYOUT[:NAME], such as 1-6:5.1:main");
  const std::vector<unsigned> channels = channel_list(text.substr(0, c1), text);
  std::string layout = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  const std::string label = c2 == std::string::npos ? "" : text.substr(c2 + 1);
  const parsed_layout p = programme_of(parse_layout(layout, "--programme"));
  if (p.types.size() != channels.size())
    fail_argument("bad --programme '" + text + "': " + layout + " has " + std::to_string(p.types.size()) +
                  " channels and " + text.substr(0, c1) + " names " + std::to_string(channels.size()));
  for (unsigned c : channels)
    if (c >= n)
      fail_argument("--programme " + text + " names channel " + std::to_string(c + 1) + ", the stream has " +
                    std::to_string(n) + (n < measured_channels_max ? "" : " measured"));
  programme_plan plan;
  plan.label = label;
  plan.name = (label.empty() ? "" : label + ": ") + "channels " + text.substr(0, c1) + " as " + layout + " (" +
              joined(p.names) + ")";
  for (size_t k = 0; k < channels.size(); ++k)
    if (p.types[k] >= 0) {
      plan.channels.push_back(channels[k]);
      plan.types.push_back(p.types[k]);
    }
  return plan;
}

// The programmes --programme names, data channels left out.
std::vector<programme_plan> given_programmes(const std::vector<std::string> &specs, unsigned n,
                                             const std::vector<bool> &data, std::string &note) {
  std::vector<programme_plan> out;
  for (const std::string &spec : specs) {
    programme_plan plan = given_programme(spec, n), kept = plan;
    kept.channels.clear();
    kept.types.clear();
    for (size_t k = 0; k < plan.channels.size(); ++k)
      if (!data[plan.channels[k]]) {
        kept.channels.push_back(plan.channels[k]);
        kept.types.push_back(plan.types[k]);
      }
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
  const auto one_programme = [&](const parsed_layout &p, const std::string &name) {
    programme_plan plan;
    for (unsigned c = 0; c < p.types.size() && c < n; ++c)
      if (p.types[c] >= 0 && !data[c]) {
        plan.channels.push_back(c);
        plan.types.push_back(p.types[c]);
      }
    plan.name = name;
    if (!plan.channels.empty()) out.push_back(plan);
  };
  // A stream that signals its own assignment keeps it, unless --layout
  // names the same speakers or --layout-override says to take --layout's.
  const kxenc::hdmv_layout *hdmv = info.pcm_type == PCM_TYPE_HDMV ? info.layout : nullptr;
  std::optional<layout_choice> given;
  if (!layout.empty()) given = parse_layout(layout);
  const bool agrees = given && hdmv != nullptr && layout_agrees(*given, *hdmv);
  if (given && hdmv != nullptr && !agrees && !override_layout)
    fail_argument("--layout " + layout + " does not agree with the stream's own channel assignment, " +
                  stream_layout_text(*hdmv) +
                  "; give a layout of its speakers, or --layout-override to measure "
                  "the channels as --layout names them");
  if (given && !agrees) {
    const parsed_layout p = programme_of(*given);
    if (p.types.size() > n)
      fail_argument("--layout " + layout + " names " + std::to_string(p.types.size()) + " channels, the stream has " +
                    std::to_string(n));
    one_programme(p, "--layout " + layout + ": " + joined(p.names));
    note = "the programme is the channels --layout names";
    if (hdmv != nullptr) note += " (--layout-override, against the stream's " + stream_layout_text(*hdmv) + ")";
    if (p.types.size() < n) note += "; channels " + std::to_string(p.types.size() + 1) + " on are not in it";
    return out;
  }
  if (hdmv != nullptr && hdmv->channels == n) {
    const parsed_layout p = programme_of(*hdmv);
    one_programme(p, std::string("HDMV ") + hdmv->name + ": " + joined(p.names));
    note = "channel weighting from the stream's channel assignment (the LFE is left out)";
    if (agrees) note += "; --layout " + layout + " names the same speakers";
    return out;
  }
  if (!video_frames_of(info.pcm_type)) {
    const channel_layout l = usual_layout(n);
    if (!l.speakers.empty()) {
      parsed_layout p;
      for (speaker s : l.speakers) {
        p.names.push_back(speaker_name(s));
        p.types.push_back(type_of_speaker(s));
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
        plan.types.push_back(pair ? (k == c ? EBUR128_LEFT : EBUR128_RIGHT) : EBUR128_CENTER);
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

// BS.1770 gating of the 400 ms blocks (integrated loudness) and EBU Tech
// 3342's of the 3 s windows (loudness range), from the loudness libebur128
// gives for each, every 100 ms. Blocks are kept in a histogram of 0.01 LU
// bins with their energies summed exactly, so that memory stays the same
// for any duration.
class gated_histogram {
public:
  void add(double lufs) {
    if (!(lufs >= lo_)) return; // the absolute gate, -70 LUFS (and -inf)
    const size_t k = std::min(bins_ - 1, static_cast<size_t>((lufs - lo_) / step_));
    ++count_[k];
    energy_[k] += energy_of(lufs);
  }
  // Mean loudness of the blocks above the relative gate `gate_lu` below
  // the mean of all; -inf for none.
  double gated_mean(double gate_lu) const {
    const double threshold = relative_threshold(gate_lu);
    double e = 0;
    uint64_t n = 0;
    for (size_t k = first_bin(threshold); k < bins_; ++k) {
      e += energy_[k];
      n += count_[k];
    }
    return n == 0 ? -std::numeric_limits<double>::infinity() : lufs_of(e / static_cast<double>(n));
  }
  // The spread between the 10 % and 95 % points of the blocks above a
  // relative gate of -20 LU.
  double range() const {
    const size_t from = first_bin(relative_threshold(20));
    uint64_t n = 0;
    for (size_t k = from; k < bins_; ++k) n += count_[k];
    if (n == 0) return 0;
    const auto at = [&](double fraction) {
      const uint64_t want = static_cast<uint64_t>(std::floor(static_cast<double>(n - 1) * fraction + 0.5));
      uint64_t seen = 0;
      for (size_t k = from; k < bins_; ++k) {
        seen += count_[k];
        if (seen > want) return centre(k);
      }
      return centre(bins_ - 1);
    };
    return at(0.95) - at(0.10);
  }

private:
  static double energy_of(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }
  static double lufs_of(double energy) { return -0.691 + 10.0 * std::log10(energy); }
  double centre(size_t k) const { return lo_ + (static_cast<double>(k) + 0.5) * step_; }
  double relative_threshold(double gate_lu) const {
    double e = 0;
    uint64_t n = 0;
    for (size_t k = 0; k < bins_; ++k) {
      e += energy_[k];
      n += count_[k];
    }
    return n == 0 ? std::numeric_limits<double>::infinity() : lufs_of(e / static_cast<double>(n)) - gate_lu;
  }
  // The first bin whose blocks are above `threshold` (a bin's blocks count
  // as at its centre).
  size_t first_bin(double threshold) const {
    if (!(threshold > lo_)) return 0;
    const double k = std::ceil((threshold - lo_) / step_ - 0.5);
    return k >= static_cast<double>(bins_) ? bins_ : static_cast<size_t>(k);
  }

  static constexpr double lo_ = -70.0, step_ = 0.01;
  static constexpr size_t bins_ = 9000; // up to +20 LUFS
  std::vector<uint64_t> count_ = std::vector<uint64_t>(bins_);
  std::vector<double> energy_ = std::vector<double>(bins_);
};

} // namespace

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

// Samples handed to the measuring threads: whole sample periods,
// interleaved, full scale at the top bit.
struct sample_chunk {
  std::vector<int32_t> samples;
  size_t periods = 0;
};

// A programme's loudness over time, put together from its meters: each
// meter measures a few of its channels, and the programme's momentary and
// short-term energy in a 100 ms block is the sum of theirs (BS.1770 sums
// the weighted mean squares of the channels). Blocks are taken in order
// once every meter has given its share; the meters run in threads of
// their own.
class programme_loudness {
public:
  explicit programme_loudness(size_t meters) : meters_(meters) {}

  // A meter's momentary and short-term loudness at the end of block
  // `index` (`full`: a whole 100 ms).
  void deposit(uint64_t index, double momentary, double short_term, bool full) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (base_ + pending_.size() <= index) pending_.push_back({});
    share &e = pending_[index - base_];
    e.m += energy_of(momentary);
    e.s += energy_of(short_term);
    e.full = e.full && full;
    ++e.count;
    while (!pending_.empty() && pending_.front().count == meters_) {
      take(pending_.front());
      pending_.pop_front();
      ++base_;
    }
  }

  // Read after the meters' threads have ended.
  gated_histogram gate_blocks, gate_windows;
  double max_m = -std::numeric_limits<double>::infinity(), max_s = -std::numeric_limits<double>::infinity();
  int64_t max_m_block = -1, max_s_block = -1; // the last block of each maximum's window
  binned_curve momentary, short_term;
  bool keep_series = false; // --loudness-log
  std::vector<float> momentary_series, short_term_series;

private:
  struct share {
    double m = 0, s = 0;
    bool full = true;
    size_t count = 0;
  };
  static double energy_of(double lufs) { return std::isfinite(lufs) ? std::pow(10.0, (lufs + 0.691) / 10.0) : 0.0; }
  static double lufs_of(double energy) {
    return energy > 0 ? -0.691 + 10.0 * std::log10(energy) : -std::numeric_limits<double>::infinity();
  }
  void take(const share &e) {
    const double m = lufs_of(e.m), s = lufs_of(e.s);
    momentary.add(static_cast<float>(m), static_cast<float>(m));
    short_term.add(static_cast<float>(s), static_cast<float>(s));
    if (keep_series) {
      momentary_series.push_back(static_cast<float>(m));
      short_term_series.push_back(static_cast<float>(s));
    }
    ++blocks_;
    // Full windows only: 400 ms and 3 s.
    const auto at = static_cast<int64_t>(blocks_ - 1);
    if (e.full && blocks_ >= 4) {
      if (m > max_m) max_m_block = at;
      max_m = std::max(max_m, m);
      gate_blocks.add(m);
    }
    if (e.full && blocks_ >= 30) {
      if (s > max_s) max_s_block = at;
      max_s = std::max(max_s, s);
      gate_windows.add(s);
    }
  }

  size_t meters_;
  std::mutex mutex_;
  std::deque<share> pending_;
  uint64_t base_ = 0, blocks_ = 0;
};

// One libebur128 state fed from the chunks: the loudness of up to two
// channels of a programme every 100 ms, or the true peak of one channel
// (the heavier work, spread wider).
struct meter {
  ebur128_state *st = nullptr;
  std::vector<unsigned> channels;          // stream channels fed, in order
  programme_loudness *programme = nullptr; // none: a true-peak meter
  std::vector<int> gathered;
  uint32_t block = 4800, fill = 0;
  uint64_t blocks = 0;
  // A true-peak meter's maximum and the 100 ms block it was found in.
  double peak = 0;
  int64_t peak_block = -1;

  meter() = default;
  meter(const meter &) = delete;
  meter &operator=(const meter &) = delete;
  ~meter() {
    if (st != nullptr) ebur128_destroy(&st);
  }

  void end_block(bool full) {
    double m = 0, s = 0;
    ebur128_loudness_momentary(st, &m);
    ebur128_loudness_shortterm(st, &s);
    programme->deposit(blocks++, m, s, full);
    fill = 0;
  }

  void feed(const int32_t *x, size_t periods, size_t n) {
    size_t done = 0;
    const size_t m = channels.size();
    while (done < periods) {
      const size_t seg = std::min<size_t>(periods - done, block - fill);
      const int32_t *base = x + done * n;
      gathered.resize(seg * m);
      for (size_t q = 0; q < seg; ++q)
        for (size_t k = 0; k < m; ++k) gathered[q * m + k] = base[q * n + channels[k]];
      ebur128_add_frames_int(st, gathered.data(), seg);
      done += seg;
      fill += static_cast<uint32_t>(seg);
      if (programme == nullptr) {
        double v = 0;
        if (ebur128_prev_true_peak(st, 0, &v) == EBUR128_SUCCESS && v > peak) {
          peak = v;
          peak_block = static_cast<int64_t>(blocks);
        }
        if (fill == block) {
          fill = 0;
          ++blocks;
        }
      } else if (fill == block) {
        end_block(true);
      }
    }
  }
};

// A thread that feeds its meters every chunk, in order.
class meter_thread {
public:
  meter_thread() = default;
  ~meter_thread() { stop(); }
  // What each chunk goes through, in order.
  std::vector<std::function<void(const sample_chunk &)>> jobs;

  void start() {
    thread_ = std::thread([this] { loop(); });
  }
  // Waits while the thread is a few chunks behind, so that memory stays flat.
  void push(const std::shared_ptr<const sample_chunk> &c) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < 4; });
    queue_.push_back(c);
    ready_.notify_one();
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      ready_.notify_one();
    }
    thread_.join();
  }

private:
  void loop() {
    for (;;) {
      std::shared_ptr<const sample_chunk> c;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        c = queue_.front();
        queue_.pop_front();
        room_.notify_one();
      }
      for (auto &job : jobs) job(*c);
    }
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::shared_ptr<const sample_chunk>> queue_;
  bool done_ = false;
};

struct qc_sink::impl {
  struct programme {
    programme_plan plan;
    std::unique_ptr<programme_loudness> loudness;
    std::vector<meter *> meters; // its true-peak meters
  };
  struct channel {
    uint64_t peak = 0;
    double sum = 0, sumsq = 0;
    uint64_t clipped = 0;
    uint64_t zero_run = 0, zero_start = 0;
    int32_t lo = std::numeric_limits<int32_t>::max(), hi = std::numeric_limits<int32_t>::min();
    float second_peak = 0; // the sample peak of the second so far (--loudness-log)
    channel_figures fig;
  };

  qc_options opt;
  bool measure = false;
  std::optional<qc::target> target;
  bool known = false;
  rd::stream_info info;
  std::unique_ptr<smpte337_scanner> scanner;
  std::vector<int32_t> converted;
  // Held back until the data channels are known.
  std::vector<int32_t> held;
  size_t held_periods = 0, probe_periods = 0;
  bool probing = true;
  std::vector<programme> programmes;
  std::vector<std::unique_ptr<meter>> meters;
  std::vector<std::unique_ptr<meter_thread>> threads;
  std::shared_ptr<sample_chunk> chunk;
  size_t chunk_periods = 8192;
  std::vector<channel> ch;
  uint64_t measured = 0; // sample periods measured
  uint64_t live = 0;     // sample periods read
  uint32_t block = 4800, block_fill = 0;
  uint64_t blocks_ended = 0;
  bool final_block = false; // the stream's last block, shorter than 100 ms
  uint64_t silence_periods = 0;
  int32_t clip_hi = std::numeric_limits<int32_t>::max();
  std::string note;

  ~impl() {
    for (auto &t : threads) t->stop();
  }

  // A loudness meter of a programme, or without one a true-peak meter.
  meter &new_meter(const std::vector<unsigned> &channels, const std::vector<int> &types, programme_loudness *p) {
    auto m = std::make_unique<meter>();
    m->st = ebur128_init(static_cast<unsigned>(channels.size()), info.sample_rate,
                         p != nullptr ? EBUR128_MODE_S : EBUR128_MODE_TRUE_PEAK);
    if (m->st == nullptr) fail(exit_failure, "libebur128 cannot measure this stream");
    // A true-peak meter filters nothing: its channel counts for no loudness.
    for (size_t k = 0; k < channels.size(); ++k)
      ebur128_set_channel(m->st, static_cast<unsigned>(k), p != nullptr ? types[k] : EBUR128_UNUSED);
    m->channels = channels;
    m->programme = p;
    m->block = block;
    meters.push_back(std::move(m));
    return *meters.back();
  }

  void start_programmes(qc_result &r) {
    probing = false;
    const std::vector<bool> data = scanner ? scanner->data_channels() : std::vector<bool>(info.channels, false);
    for (unsigned c = 0; c < ch.size(); ++c) ch[c].fig.data = data[c];
    if (measure) {
      rd::stream_info measured_info = info;
      measured_info.channels = static_cast<uint32_t>(ch.size());
      for (programme_plan &plan : opt.programmes.empty()
                                      ? plan_programmes(measured_info, opt.layout, opt.layout_override, data, note)
                                      : given_programmes(opt.programmes, measured_info.channels, data, note)) {
        programme p;
        // Loudness in meters of two channels each, true peak in one per
        // channel.
        const size_t parts = (plan.channels.size() + 1) / 2;
        p.loudness = std::make_unique<programme_loudness>(parts);
        p.loudness->keep_series = !opt.loudness_log.empty();
        for (size_t k = 0; k < plan.channels.size(); k += 2) {
          const auto from = static_cast<std::ptrdiff_t>(k),
                     to = static_cast<std::ptrdiff_t>(std::min(k + 2, plan.channels.size()));
          new_meter(std::vector<unsigned>(plan.channels.begin() + from, plan.channels.begin() + to),
                    std::vector<int>(plan.types.begin() + from, plan.types.begin() + to), p.loudness.get());
        }
        for (unsigned c : plan.channels) p.meters.push_back(&new_meter({c}, {EBUR128_UNUSED}, nullptr));
        p.plan = std::move(plan);
        programmes.push_back(std::move(p));
      }
      if (ch.size() < info.channels)
        note += "; channels " + std::to_string(ch.size() + 1) + " on are not measured (at most " +
                std::to_string(measured_channels_max) + ")";
      r.layout_note = note;
      // The channel figures and the meters shared out over the machine's
      // threads.
      const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
      const size_t count = std::min<size_t>(meters.size() + 1, std::max(1u, hw - 1));
      for (size_t t = 0; t < count; ++t) threads.push_back(std::make_unique<meter_thread>());
      threads[0]->jobs.push_back([this](const sample_chunk &c) { stats(c.samples.data(), c.periods); });
      size_t next = 1;
      const size_t n = info.channels;
      for (auto &m : meters)
        threads[next++ % count]->jobs.push_back(
            [mp = m.get(), n](const sample_chunk &c) { mp->feed(c.samples.data(), c.periods, n); });
      for (auto &t : threads) t->start();
      chunk_periods = std::max<size_t>(1, std::min<size_t>(8192, (size_t{1} << 18) / info.channels));
    }
    if (held_periods > 0) run(held.data(), held_periods);
    held.clear();
    held.shrink_to_fit();
    held_periods = 0;
  }

  void dispatch() {
    if (!chunk || chunk->periods == 0) return;
    std::shared_ptr<const sample_chunk> c = std::move(chunk);
    chunk.reset();
    for (auto &t : threads) t->push(c);
  }

  // Hands the samples to the meters in chunks.
  void to_meters(const int32_t *x, size_t periods) {
    const size_t n = info.channels;
    size_t done = 0;
    while (done < periods) {
      if (!chunk) {
        chunk = std::make_shared<sample_chunk>();
        chunk->samples.reserve(chunk_periods * n);
      }
      const size_t take = std::min(periods - done, chunk_periods - chunk->periods);
      chunk->samples.insert(chunk->samples.end(), x + done * n, x + (done + take) * n);
      chunk->periods += take;
      done += take;
      if (chunk->periods == chunk_periods) dispatch();
    }
  }

  void end_block() {
    ++blocks_ended;
    for (channel &c : ch) {
      c.fig.envelope.add(static_cast<float>(c.lo / full_scale), static_cast<float>(c.hi / full_scale));
      if (!opt.loudness_log.empty()) {
        // |lo| and |hi| as a fraction of full scale (lo may be -2^31).
        const double peak = std::max(-static_cast<double>(c.lo), static_cast<double>(c.hi)) / full_scale;
        c.second_peak = std::max(c.second_peak, static_cast<float>(std::max(0.0, peak)));
        if (blocks_ended % 10 == 0 || final_block) {
          c.fig.peak_per_second.push_back(c.second_peak);
          c.second_peak = 0;
        }
      }
      c.lo = std::numeric_limits<int32_t>::max();
      c.hi = std::numeric_limits<int32_t>::min();
    }
    block_fill = 0;
  }

  void close_silence(channel &c) {
    if (c.zero_run > silence_periods && !c.fig.data) {
      ++c.fig.silences_total;
      if (c.fig.silences.size() < listed_spans)
        c.fig.silences.push_back(
            {static_cast<double>(c.zero_start) / info.sample_rate, static_cast<double>(c.zero_run) / info.sample_rate});
    }
    c.zero_run = 0;
  }

  // Measures `periods` periods in the threads.
  void run(const int32_t *x, size_t periods) { to_meters(x, periods); }

  // The channel figures.
  void stats(const int32_t *x, size_t periods) {
    const size_t n = info.channels;
    size_t done = 0;
    while (done < periods) {
      const size_t seg = std::min<size_t>(periods - done, block - block_fill);
      const int32_t *base = x + done * n;
      for (size_t c = 0; c < ch.size(); ++c) {
        channel &k = ch[c];
        uint64_t peak = k.peak, clipped = k.clipped, run_len = k.zero_run, run_start = k.zero_start;
        double sum = 0, sumsq = 0;
        int32_t lo = k.lo, hi = k.hi;
        for (size_t p = 0; p < seg; ++p) {
          const int32_t v = base[p * n + c];
          const int64_t w = v;
          const uint64_t a = static_cast<uint64_t>(w < 0 ? -w : w);
          peak = std::max(peak, a);
          sum += static_cast<double>(v);
          sumsq += static_cast<double>(w * w);
          lo = std::min(lo, v);
          hi = std::max(hi, v);
          if (v == clip_hi || v == std::numeric_limits<int32_t>::min()) {
            const uint64_t at = measured + done + p;
            if (clipped == 0) k.fig.first_clip_seconds = static_cast<double>(at) / info.sample_rate;
            ++clipped;
            std::vector<span> &spans = k.fig.clips;
            const double t = static_cast<double>(at) / info.sample_rate, d = 1.0 / info.sample_rate;
            if (!spans.empty() && std::abs(spans.back().start + spans.back().seconds - t) < d / 2)
              spans.back().seconds += d;
            else if (spans.size() < listed_spans)
              spans.push_back({t, d});
          }
          if (v == 0) {
            if (run_len == 0) run_start = measured + done + p;
            ++run_len;
          } else if (run_len != 0) {
            k.zero_run = run_len;
            k.zero_start = run_start;
            close_silence(k);
            run_len = 0;
          }
        }
        k.peak = peak;
        k.clipped = clipped;
        k.zero_run = run_len;
        k.zero_start = run_start;
        k.sum += sum;
        k.sumsq += sumsq;
        k.lo = lo;
        k.hi = hi;
      }
      done += seg;
      block_fill += static_cast<uint32_t>(seg);
      if (block_fill == block) end_block();
    }
    measured += periods;
  }

  // A programme's figures from its meters, once they have ended.
  programme_figures figures_of(const programme &p) const {
    programme_figures f;
    const programme_loudness &l = *p.loudness;
    f.plan = p.plan;
    f.integrated_lufs = l.gate_blocks.gated_mean(10);
    f.range_lu = l.gate_windows.range();
    double tp = 0;
    const meter *loudest = nullptr;
    for (const meter *pk : p.meters) {
      double v = 0;
      ebur128_true_peak(pk->st, 0, &v);
      if (loudest == nullptr || v > tp) loudest = pk;
      tp = std::max(tp, v);
    }
    if (loudest != nullptr && tp > 0 && loudest->peak_block >= 0) {
      // The block the interpolator gave it in; its filter reaches a few
      // samples back into the block before.
      const double b = static_cast<double>(loudest->peak_block) * block;
      f.true_peak_channel = static_cast<int>(loudest->channels[0]);
      f.true_peak_seconds = std::max(0.0, b - true_peak_reach) / info.sample_rate;
      f.true_peak_until = std::min(b + block, static_cast<double>(measured)) / info.sample_rate;
    }
    uint64_t sp = 0;
    for (unsigned c : p.plan.channels) sp = std::max(sp, ch[c].peak);
    f.true_peak_dbtp = db_of(tp);
    f.sample_peak_dbfs = db_of(static_cast<double>(sp) / full_scale);
    f.max_momentary_lufs = l.max_m;
    f.max_short_term_lufs = l.max_s;
    f.max_momentary_block = l.max_m_block;
    f.max_short_term_block = l.max_s_block;
    f.momentary = l.momentary;
    f.short_term = l.short_term;
    f.momentary_series = l.momentary_series;
    f.short_term_series = l.short_term_series;
    return f;
  }

  // The last chunk, then every thread finished.
  void drain() {
    dispatch();
    for (auto &t : threads) t->stop();
    for (auto &m : meters)
      if (m->programme != nullptr && m->fill > 0) m->end_block(false);
  }
};

qc_sink::qc_sink(const qc_options &o, rd::sink &inner, bool measure) : impl_(std::make_unique<impl>()), inner_(inner) {
  impl_->opt = o;
  impl_->measure = measure;
  if (!o.target.empty()) impl_->target = target_option(o.target);
  if (!o.layout.empty()) (void)parse_layout(o.layout);
  if (!o.layout.empty() && !o.programmes.empty())
    fail_argument("give --layout (one programme) or --programme (each one), not both");
  for (const std::string &p : o.programmes) given_programme(p, measured_channels_max);
  result_.programme_targets = programme_targets_of(o);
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
  m.scanner = std::make_unique<smpte337_scanner>(i.channels, i.bits);
  m.ch.resize(std::min(i.channels, measured_channels_max));
  m.block = std::max(1u, i.sample_rate / 10);
  m.silence_periods = static_cast<uint64_t>(m.opt.silence_seconds * i.sample_rate);
  m.clip_hi = static_cast<int32_t>(0x7FFFFFFFu & ~((1u << (32 - (i.bits == 16 ? 16 : i.bits == 20 ? 20 : 24))) - 1));
  // About a second, at most 4 Mi samples.
  m.probe_periods = std::max<size_t>(1, std::min<size_t>(i.sample_rate, (size_t{4} << 20) / i.channels));
  if (!m.opt.layout.empty() && m.measure) {
    std::string ignored;
    rd::stream_info measured_info = i;
    measured_info.channels = static_cast<uint32_t>(m.ch.size());
    plan_programmes(measured_info, m.opt.layout, m.opt.layout_override, std::vector<bool>(i.channels, false),
                    ignored); // a layout too wide, or against the stream's own
    if (m.opt.layout_override && i.layout != nullptr && !layout_agrees(parse_layout(m.opt.layout), *i.layout))
      tool_warning("--layout " + m.opt.layout + " is applied over the stream's own channel assignment, " +
                   stream_layout_text(*i.layout) + " (--layout-override)");
  }
  for (const std::string &p : m.opt.programmes) given_programme(p, static_cast<unsigned>(m.ch.size()));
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
  const size_t count = samples.size() / w, periods = count / n;
  const uint8_t *s = samples.data();
  // Without measuring, the SMPTE 337M scan alone, on the samples as the
  // reader gives them (little-endian).
  if (!m.measure) {
    if (video_frames_of(m.info.pcm_type)) m.scanner->frame_start(m.live);
    m.scanner->scan_raw(s, periods, m.live, static_cast<unsigned>(w), false);
    m.live += periods;
    return;
  }
  m.converted.resize(periods * n);
  if (w == 2)
    for (size_t k = 0; k < periods * n; ++k)
      m.converted[k] = static_cast<int32_t>(uint32_t{s[2 * k]} << 16 | uint32_t{s[2 * k + 1]} << 24);
  else
    for (size_t k = 0; k < periods * n; ++k)
      m.converted[k] =
          static_cast<int32_t>(uint32_t{s[3 * k]} << 8 | uint32_t{s[3 * k + 1]} << 16 | uint32_t{s[3 * k + 2]} << 24);
  if (video_frames_of(m.info.pcm_type)) m.scanner->frame_start(m.live);
  m.scanner->scan(m.converted.data(), periods, m.live);
  m.live += periods;
  if (m.probing) {
    m.held.insert(m.held.end(), m.converted.begin(), m.converted.end());
    m.held_periods += periods;
    if (m.held_periods >= m.probe_periods) m.start_programmes(result_);
    return;
  }
  m.run(m.converted.data(), periods);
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

std::vector<std::string> qc_sink::status_against_data(const std::vector<rd::channel_status_record> &records) const {
  std::vector<std::string> out;
  for (const rd::channel_status_record &rec : records) {
    if (!rec.first || !rec.first->professional) continue;
    const unsigned c = rec.channel;
    const data_stream *found = nullptr;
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

const qc_result &qc_sink::finish() {
  impl &m = *impl_;
  qc_result &r = result_;
  if (!m.known) return r;
  if (m.probing) m.start_programmes(r);
  m.drain();
  if (m.block_fill > 0) {
    m.final_block = true;
    m.end_block();
  } else if (m.blocks_ended % 10 != 0 && !m.opt.loudness_log.empty()) {
    for (impl::channel &k : m.ch) k.fig.peak_per_second.push_back(k.second_peak); // the last, partial second
  }
  m.scanner->finish();
  r.data = m.scanner->streams();
  r.seconds = static_cast<double>(m.measured) / m.info.sample_rate;
  r.periods = m.measured;
  r.block_periods = m.block;
  r.measured = m.measure;
  const std::vector<bool> data_now = m.scanner->data_channels();
  for (unsigned c = 0; c < m.ch.size(); ++c) {
    impl::channel &k = m.ch[c];
    m.close_silence(k);
    k.fig.data = data_now[c];
    if (k.fig.data) {
      k.fig.silences.clear();
      k.fig.silences_total = 0;
    }
    const double n = static_cast<double>(std::max<uint64_t>(m.measured, 1));
    k.fig.peak_dbfs = db_of(static_cast<double>(k.peak) / full_scale);
    k.fig.rms_dbfs = db_of(std::sqrt(k.sumsq / n) / full_scale);
    k.fig.dc_offset = k.sum / n / full_scale;
    k.fig.clipped = k.clipped;
    r.channel.push_back(std::move(k.fig));
  }
  for (impl::programme &p : m.programmes) r.programmes.push_back(m.figures_of(p));
  // Data channels found only after the first second were measured as audio.
  for (const data_stream &d : r.data)
    for (const programme_figures &f : r.programmes)
      for (unsigned c : f.plan.channels)
        if (c == d.channel || (d.pair && c == d.channel + 1))
          r.layout_note += (r.layout_note.empty() ? "" : "; ") + std::string("channel ") + std::to_string(c + 1) +
                           " carries SMPTE 337M data that begins after the first second and is measured with its "
                           "programme";
  if (m.target || !r.programme_targets.empty()) judge_target(r);
  return r;
}

} // namespace kxpcm_tool
