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
#include <vector>

#include <nlohmann/json.hpp>

#include "qc/smpte337.h"
#include "read/reader.h"

namespace kxpcm_tool {

struct qc_options {
  bool loudness = false;            // --loudness
  double silence_seconds = 2.0;     // --silence
  std::string layout;               // --layout 2.0|5.1|7.1|L,R,C,LFE,Ls,Rs
  std::string target;               // --target ebu-r128|atsc-a85|LUFS[:DBTP]
  std::string report;               // --report FILE.html
  bool reference = false;           // --loudness-reference: the programmes' loudness by libebur128
  std::string true_peak = "bs1770"; // --true-peak-filter bs1770|libebur128
  std::string kernels;              // --kernels: the meter's kernels' level by name; empty: the CPU's best
  bool measuring() const { return loudness || reference || !target.empty() || !report.empty(); }
};

struct delivery_target {
  std::string name;          // "ebu-r128", "atsc-a85", or the text given
  double lufs = -23.0;       // integrated loudness
  double tolerance_lu = 0.5; // either side
  std::optional<double> max_true_peak_dbtp;
  std::string text() const; // "-23.0 LUFS +-0.5 LU, true peak at most -1.0 dBTP"
};
// Throws a usage error naming the forms it takes.
delivery_target parse_target(const std::string &text);

// A programme: its channels and their BS.1770 weights.
struct programme_plan {
  std::vector<unsigned> channels; // stream channels, from 0
  std::vector<double> weights;    // 1 (L, R, C), 1.41 (surrounds) or 0 (the LFE) for each
  std::string name;               // "5.1 (HDMV 3/2+LFE: L R C Ls Rs LFE)", "channels 1 and 2 as stereo"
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
};

struct programme_figures {
  programme_plan plan;
  double integrated_lufs = 0, range_lu = 0, true_peak_dbtp = 0, max_momentary_lufs = 0, max_short_term_lufs = 0,
         sample_peak_dbfs = 0;
  binned_curve momentary, short_term; // LUFS per 100 ms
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
  std::optional<delivery_target> target;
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

private:
  struct impl;
  std::unique_ptr<impl> impl_;
  kxenc::read::sink &inner_;
  qc_result result_;
};

} // namespace kxpcm_tool
