// The loudness and level meter of a stream (ITU-R BS.1770-4, EBU R128,
// EBU Tech 3341 and 3342): programmes measured each on its own from one
// pass over the samples through the meter kernels, and each channel's
// levels.
//
// Samples come interleaved as int32, full scale at the top bit, in calls of
// any length. They are measured in 100 ms blocks (rate / 10 periods,
// rounded, as libebur128): per block and channel the kernels give the sum
// of the squares of the K-weighted samples, the level figures and the
// true-peak interpolator's maximum. From the blocks' energies, running sums
// per channel make the momentary (4 blocks) and short-term (30 blocks)
// loudness of every programme each 100 ms; momentary windows go into a
// histogram of 0.01 LU bins (their energies summed exactly) that gives the
// integrated loudness (BS.1770's gating), short-term windows into another
// that gives the loudness range (EBU Tech 3342). Memory stays flat but for
// the 100 ms series kept for logs.
//
// Channels that carry data over some time (SMPTE 337M) are excluded over
// that span: within it, their samples count as silence for the filters,
// and every window that touches it leaves the channel out (a window whose
// weighted channels are all left out is gated out); their level figures
// and true peak leave the span out as well.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/cpu_level.h"
#include "qc/meter_kernels.h"

namespace kxpcm_tool::qc {

// A set of the stream's channels measured together, each with its BS.1770
// weight: 1 for L, R and C, 1.41 for the surrounds, 0 leaves a channel out
// of the loudness (the LFE), not of the peaks.
struct programme_spec {
  std::string name;
  std::vector<unsigned> channels; // the stream's channels, from 0
  std::vector<double> weights;    // one per channel; empty: all 1
};

struct block_view;

struct meter_options {
  uint32_t rate = 48000; // 8000 to 384000 Hz
  unsigned channels = 2; // 1 to 64
  unsigned bits = 24;    // the samples' width (top-aligned), for the clip levels
  std::vector<programme_spec> programmes;
  tp_design true_peak = tp_design::bs1770;
  // Blocks between the short-term windows that make the loudness range:
  // 1, every 100 ms (the tool, FFmpeg), or 10, every second (libebur128).
  unsigned range_step = 1;
  // Keep each channel's 100 ms series of level range and true peak, and
  // each programme's of loudness (memory that grows with the duration:
  // a caller that keeps its own, through on_block, turns it off).
  bool channel_series = false;
  bool programme_series = true;
  // Periods fed past a sample before its block is measured, at least: an
  // exclusion that reaches back this far is honoured whole (at most
  // 10 s; at least one block).
  uint32_t exclusion_lag = 0;
  // Worker threads: -1 as many as pay within the process's affinity mask,
  // 0 none (all in the caller's thread), N at most N.
  int threads = -1;
  kxenc::kernel_level level = kxenc::kernel_level::best;
  // Called for each 100 ms block once it is measured, in order, in the
  // thread that feeds (or finishes) the meter.
  std::function<void(const block_view &)> on_block;
};

// One 100 ms point of a programme's loudness: the momentary (400 ms) and
// short-term (3 s) windows ending with the block, LUFS (-inf for silence).
struct loudness_point {
  float momentary = 0, short_term = 0;
  uint8_t flags = 0;
};
namespace point_flags {
// The window reaches back before the stream's start (the missing part
// counts as silence): the first 3 momentary and 29 short-term points.
inline constexpr uint8_t momentary_partial = 1, short_term_partial = 2;
// Every weighted channel of the programme is excluded somewhere in the
// window: no loudness for it (the value is -inf).
inline constexpr uint8_t momentary_gated_out = 4, short_term_gated_out = 8;
// Some channels are left out of the window for their exclusions.
inline constexpr uint8_t reduced = 16;
// The stream's last block, shorter than 100 ms.
inline constexpr uint8_t short_block = 32;
} // namespace point_flags

// A channel's level range (lo, hi: full scale 1) and true peak in a block.
struct block_levels {
  float lo = 0, hi = 0, true_peak = 0;
};

// A block as measured: its samples (excluded channels read as 0), what
// the channel pass summed in it, and each programme's point.
struct block_view {
  uint64_t index = 0, first_period = 0;
  size_t periods = 0;                     // the last block may be short
  const int32_t *samples = nullptr;       // periods x channels, interleaved
  uint64_t excluded = 0;                  // a bit per channel left out of this block
  const channel_sums *sums = nullptr;     // lo, hi, clips, ... of each channel
  std::span<const loudness_point> points; // one per programme
};

// Times are sample periods from the stream's start (-1 for none); a
// window's time is its last block's index. Levels are linear, full scale 1.
struct programme_result {
  std::string name;
  std::vector<unsigned> channels;
  double integrated_lufs = 0, range_lu = 0;
  double max_momentary_lufs = 0, max_short_term_lufs = 0; // full windows only
  int64_t max_momentary_block = -1, max_short_term_block = -1;
  double true_peak = 0, sample_peak = 0;
  int true_peak_channel = -1, sample_peak_channel = -1;
  int64_t true_peak_period = -1, sample_peak_period = -1;
  std::vector<loudness_point> series; // one per block
  uint64_t gated_out_windows = 0;     // momentary windows gated out by exclusions
};

struct channel_result {
  double sample_peak = 0, true_peak = 0; // the true peak is at least the sample peak
  int64_t sample_peak_period = -1, true_peak_period = -1;
  double rms = 0, dc = 0;
  uint64_t clips = 0;
  int64_t first_clip_period = -1;
  uint64_t periods = 0, excluded_periods = 0; // measured, and left out
  std::vector<block_levels> series;           // with channel_series
};

struct meter_result {
  uint32_t rate = 0;
  unsigned channels = 0;
  uint64_t periods = 0, blocks = 0;
  uint32_t block_periods = 0;
  std::vector<programme_result> programmes;
  std::vector<channel_result> channel;
  kxenc::kernel_level level = kxenc::kernel_level::reference; // the kernels that ran
  unsigned threads = 0;                                       // worker threads that ran
  std::string thread_note;                                    // why fewer threads ran than were wanted; empty if none
};

// dB of a linear level (20 log10; -inf for 0), and seconds of a period.
double decibels(double linear);

class meter {
public:
  // Throws std::invalid_argument for a rate, channel count or programme
  // out of range.
  explicit meter(const meter_options &o);
  ~meter();
  meter(const meter &) = delete;
  meter &operator=(const meter &) = delete;

  // `periods` interleaved periods of the stream's channels.
  void feed(const int32_t *samples, size_t periods);
  // The same from samples of `width` (2 or 3) bytes, little-endian,
  // widened by the kernels straight into the meter's buffers; `seen` is
  // given each stretch so made (its samples, their count in periods, and
  // the widening's SMPTE 337M marks, a bit per sample) before the meter
  // measures any of it, so that it may still exclude from there.
  using stretch_fn = std::function<void(const int32_t *samples, size_t periods, const uint64_t *marks)>;
  void feed_raw(const uint8_t *samples, size_t periods, unsigned width, const stretch_fn &seen);

  // Channel `channel`'s periods first to last (inclusive) are data: left
  // out from the 100 ms block holding `first` to the one holding `last`.
  // Honoured for blocks not yet measured, which lag the samples fed by at
  // least one whole block: an exclusion declared before the samples of the
  // block after `first`'s are all fed is honoured whole. Returns false when
  // part of the span was measured already (that part stays measured).
  bool exclude(unsigned channel, uint64_t first, uint64_t last);
  // The first period that an exclusion can still reach.
  uint64_t excludable_from() const;

  // The figures, after the last samples (once; later calls return them again).
  const meter_result &finish();

  // Worker threads running, and why fewer than wanted (empty if none).
  unsigned threads() const;
  const std::string &thread_note() const;

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The worker threads that pay for a stream, within `allowed` CPUs: none on
// one CPU; else one per 8 channels at 48 kHz (at least one, at most
// allowed - 1 and 8).
unsigned meter_threads_for(unsigned channels, uint32_t rate, unsigned allowed);
// The CPUs of the process's affinity mask (at least 1).
unsigned affinity_cpus();

} // namespace kxpcm_tool::qc
