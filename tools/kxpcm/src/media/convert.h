// Samples into the library's input: every sample is rounded to the nearest
// value of the stream's width (ties to even) and clipped at full scale,
// optionally after triangular (TPDF) dither; the channels are placed by the
// channel plan; the bytes are in the container layout the library reads.
// And the one resampler, libsoxr at its high-quality setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kxpcm_tool {

class sample_packer {
public:
  // `source`: for each stream channel, the input channel it takes, or -1
  // for silence. `dither`: TPDF dither of +-1 LSB before rounding (from a
  // fixed seed, so that a run can be repeated).
  sample_packer(int32_t bits_code, bool big_endian, std::vector<int> source, bool dither);

  // Integer samples, full scale at the top bit (what libsndfile's integer
  // reads give), `in_channels` a period.
  void pack(const int32_t *in, size_t frames, unsigned in_channels, uint8_t *out);
  // Floating-point samples, full scale at +-1.0; NaN is silence.
  void pack(const double *in, size_t frames, unsigned in_channels, uint8_t *out);

  size_t period_bytes() const { return source_.size() * width_; }
  // Samples beyond full scale (above +1.0 or below -1.0) that were clipped.
  uint64_t clipped() const { return clipped_; }
  // NaN samples, encoded as 0.
  uint64_t not_numbers() const { return not_numbers_; }

private:
  double tpdf();

  int32_t bits_code_;
  bool big_endian_;
  std::vector<int> source_;
  bool dither_;
  size_t width_;
  uint64_t clipped_ = 0;
  uint64_t not_numbers_ = 0;
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
  std::vector<double> scratch_;
};

// libsoxr, high quality, on interleaved doubles.
class resampler {
public:
  // Throws tool_error when libsoxr refuses.
  resampler(double in_rate, double out_rate, unsigned channels);
  ~resampler();
  resampler(const resampler &) = delete;
  resampler &operator=(const resampler &) = delete;

  // What comes out, `periods` interleaved periods at a time.
  using sink = std::function<void(const double *samples, size_t periods)>;

  // Feeds `frames` periods and hands what comes out to `out`, in blocks
  // of at most max_block_periods() periods, whatever the ratio: libsoxr
  // is given no more input a call than fills one block, so that its
  // memory is bounded by the block. finish() gives the rest at the end of
  // the input.
  void process(const double *in, size_t frames, const sink &out);
  void finish(const sink &out);
  size_t max_block_periods() const { return block_; }

private:
  void run(const double *in, size_t frames, const sink &out);
  struct state;
  std::unique_ptr<state> s_;
  unsigned channels_;
  double ratio_;
  size_t block_;            // output periods a call
  std::vector<double> out_; // one block
};

// Input rates the resampler takes (its ratio to 48000 or 96000 Hz stays
// within 1:8 and 12:1).
inline constexpr uint32_t min_resample_rate = 8000;
inline constexpr uint32_t max_resample_rate = 384000;

// "libsoxr-0.1.3"
const char *resampler_version();

} // namespace kxpcm_tool
