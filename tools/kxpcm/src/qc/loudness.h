// Delivery QC of a stream's audio while verify or inspect reads it:
// programme loudness (ITU-R BS.1770 / EBU R128, measured by the meter of
// qc/meter.h), true and sample peak, per channel peak, RMS, DC offset,
// clipped samples and long digital silences, SMPTE 337M data channels, and
// delivery targets. A measuring sink sits between the reader and the
// command's own sink and passes everything on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qc/smpte337.h"
#include "qc/targets.h"
#include "read/reader.h"

namespace kxpcm_tool {

struct qc_options {
  bool loudness = false;        // --loudness
  double silence_seconds = 2.0; // --silence
  std::string layout;           // --layout 2.0|5.1|7.1|L,R,C,LFE,Ls,Rs (media/channels.h parse_layout)
  bool layout_override = false; // --layout-override: --layout over a stream's own channel assignment
  std::string target;           // --target NAME|LUFS[:TOL]:DBTP[:LRA=..][:MAXST=..][:MAXM=..]
  // --programme CHANNELS:LAYOUT[:NAME], each measured on its own, and
  // --target PROGRAMME=TARGET, that programme's own target.
  std::vector<std::string> programmes;
  std::vector<std::string> programme_targets;
  std::string report;               // --report FILE.html
  std::string loudness_log;         // --loudness-log FILE.csv|FILE.json
  bool reference = false;           // --loudness-reference: the programmes' loudness by libebur128
  std::string true_peak = "bs1770"; // --true-peak-filter bs1770|libebur128
  std::string kernels;              // --kernels: the meter's kernels' level by name; empty: the CPU's best
  bool measuring() const {
    return loudness || reference || !target.empty() || !report.empty() || !programmes.empty() ||
           !programme_targets.empty() || !loudness_log.empty();
  }
};

// A programme: its channels and their BS.1770 weights.
struct programme_plan {
  std::vector<unsigned> channels; // stream channels, from 0
  std::vector<double> weights;    // 1 (L, R, C), 1.41 (surrounds) or 0 (the LFE) for each
  std::string name;               // "5.1 (HDMV 3/2+LFE: L R C Ls Rs LFE)", "channels 1 and 2 as stereo"
  std::string label;              // the NAME of --programme CHANNELS:LAYOUT:NAME; empty otherwise
};

// A curve over time, kept in at most `capacity` bins of its minimum and
// maximum: when full, neighbouring bins merge and each bin covers twice
// the time. Memory stays the same for any duration.
class binned_curve {
public:
  explicit binned_curve(size_t capacity = 2048) : capacity_(capacity) {}
  void add(float lo, float hi); // one block's range
  struct bin {
    float lo, hi;
  };
  const std::vector<bin> &bins() const { return bins_; }
  uint64_t blocks_per_bin() const { return width_; }

private:
  size_t capacity_;
  std::vector<bin> bins_;
  uint64_t width_ = 1;  // blocks per finished bin
  uint64_t filled_ = 0; // blocks in the last bin
};

struct span {
  double start = 0, seconds = 0;
};

struct channel_figures {
  double peak_dbfs = 0, rms_dbfs = 0, dc_offset = 0;
  uint64_t clipped = 0;
  double first_clip_seconds = -1;
  std::vector<span> silences; // the first ones; silences_total counts all
  uint64_t silences_total = 0;
  std::vector<span> clips; // spans of clipped samples, the first ones
  bool data = false;       // SMPTE 337M data: left out of loudness and silences
  binned_curve envelope;   // sample range per 100 ms, full scale +-1
  // With --loudness-log: the sample peak of each second (the last one
  // shorter), full scale 1.
  std::vector<float> peak_per_second;
};

struct programme_figures {
  programme_plan plan;
  double integrated_lufs = 0, range_lu = 0, true_peak_dbtp = 0, max_momentary_lufs = 0, max_short_term_lufs = 0,
         sample_peak_dbfs = 0;
  binned_curve momentary, short_term; // LUFS per 100 ms
  // Where the maxima are: the last 100 ms block of the loudest full
  // window (-1 for none); the true peak's channel (the stream's, from 0)
  // and its time in seconds, a sample (both the same) or the block that
  // holds it (-1 for none).
  int64_t max_momentary_block = -1, max_short_term_block = -1;
  // With --loudness-log: the momentary and short-term loudness of every
  // 100 ms block (LUFS, -inf for silence; the first 3 and 29 windows reach
  // back before the start and count it as silence).
  std::vector<float> momentary_series, short_term_series;
  int true_peak_channel = -1;
  double true_peak_seconds = -1, true_peak_until = -1;
};

struct qc_violation {
  std::string figure;  // "integrated_lufs", "true_peak_dbtp", "clipped_samples"
  std::string text;    // one line
  double seconds = -1; // where it is, or -1 for the whole programme
};

// A violation the reader reported, with where it is in time.
struct timed_violation {
  double seconds = 0;
  std::string check;
  std::string text;
};

struct qc_result {
  bool measured = false; // loudness figures present
  uint32_t rate = 0;
  unsigned channels = 0;
  double seconds = 0;
  std::string layout_note; // how the programmes were chosen
  std::vector<programme_figures> programmes;
  std::vector<channel_figures> channel;
  std::vector<data_stream> data;
  uint32_t block_periods = 0;                                        // sample periods in a 100 ms block
  uint64_t periods = 0;                                              // measured
  std::optional<qc::target> target;                                  // every programme's, unless its own
  std::vector<std::pair<std::string, qc::target>> programme_targets; // by --programme NAME
  std::vector<qc::evaluation> evaluations;          // one per programme, with a target (none: no checks)
  std::vector<std::optional<qc::target>> judged_by; // each programme's target, if any
  std::vector<qc_violation> violations;
  std::vector<timed_violation> stream_violations; // the first of the reader's, in time
  uint64_t stream_violations_total = 0;
  uint64_t frames = 0;
  double silence_seconds = 2;
};

// The measuring sink. Its samples are also scanned for SMPTE 337M data
// (always, also without loudness); the first second is held back so that
// data channels are known before the programmes are formed.
class qc_sink final : public kxenc::read::sink {
public:
  qc_sink(const qc_options &o, kxenc::read::sink &inner, bool measure);
  ~qc_sink() override;
  void stream(const kxenc::read::stream_info &i) override;
  void frame(const kxenc::read::frame_record &r, std::span<const uint8_t> samples) override;
  void violation(const kxenc::read::violation &v) override;
  void note(const kxenc::read::violation &v) override { inner_.note(v); }
  void channel_status(const kxenc::read::channel_status &cs, int64_t frame) override;

  // After the reader's finish(): the figures and their violations.
  const qc_result &finish();
  const qc_result &result() const { return result_; }
  // After finish(): each channel's channel status (the reader's records of
  // SMPTE 302M and 331M) against the SMPTE 337M data found, one sentence
  // for each that contradicts it: non-audio over PCM, or linear PCM over
  // data.
  std::vector<std::string> status_against_data(const std::vector<kxenc::read::channel_status_record> &records) const;

private:
  struct impl;
  std::unique_ptr<impl> impl_;
  kxenc::read::sink &inner_;
  qc_result result_;
};

} // namespace kxpcm_tool
