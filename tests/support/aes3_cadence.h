// The frame cadence of the AES3 output formats (SMPTE 302M, 331M and 382M),
// written from the video frame rates alone and sharing nothing with the
// library: one audio frame per video frame, the frameRateCode choosing the
// rate. Where a frame lasts no whole number of sample periods (the rates
// with 1001 in the denominator) five frames make up a whole number, and the
// frames walk five cadence slots of slightly different lengths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kxtest {

struct aes3_frame_rate {
  int code;                            // frameRateCode
  uint32_t num, den;                   // video frames per second: num / den
  std::array<uint32_t, 5> periods_48k; // sample periods of cadence slots 0..4 at 48000 Hz
};

inline constexpr std::array<aes3_frame_rate, 9> kAes3FrameRates = {{
    {1, 24000, 1001, {2002, 2002, 2002, 2002, 2002}},
    {2, 24, 1, {2000, 2000, 2000, 2000, 2000}},
    {3, 25, 1, {1920, 1920, 1920, 1920, 1920}},
    {4, 30000, 1001, {1602, 1601, 1602, 1601, 1602}},
    {5, 30, 1, {1600, 1600, 1600, 1600, 1600}},
    {6, 50, 1, {960, 960, 960, 960, 960}},
    {7, 60000, 1001, {801, 801, 800, 801, 801}},
    {8, 60, 1, {800, 800, 800, 800, 800}},
    {9, 48, 1, {1000, 1000, 1000, 1000, 1000}},
}};

namespace detail {
// Five frames last 5 x den / num seconds, exactly their sample periods; no
// slot strays more than one period from num / den of a second.
constexpr bool cadence_is_the_frame_rate() {
  int code = 0;
  for (const aes3_frame_rate &r : kAes3FrameRates) {
    if (r.code != ++code) return false;
    uint64_t five = 0;
    for (uint32_t p : r.periods_48k) {
      five += p;
      if (uint64_t{p} * r.num + r.num <= uint64_t{48000} * r.den ||
          uint64_t{p} * r.num >= uint64_t{48000} * r.den + r.num)
        return false;
    }
    if (five * r.num != uint64_t{5} * 48000 * r.den) return false;
  }
  return true;
}
static_assert(cadence_is_the_frame_rate());
} // namespace detail

// Sample periods of frame `frame` of a stream (cadence slot frame mod 5)
// at 48000 or 96000 Hz.
uint32_t aes3_frame_periods(int frame_rate_code, uint32_t sample_rate, size_t frame);

// Sample periods of frames 0 .. count-1 together.
uint64_t aes3_periods_before(int frame_rate_code, uint32_t sample_rate, size_t count);

// Start of frame `frame` in 27 MHz ticks, rounded down: the durations of
// the frames before it, 562.5 ticks per 48 kHz sample period, at either
// rate.
int64_t aes3_frame_start(int frame_rate_code, size_t frame);

} // namespace kxtest
