// Constant frame tables: samples per frame and frame durations in 27 MHz
// ticks, for every cadence slot. The AES3 cadences follow the frame rate
// table (frame_rates.h) row for row; the fixed frames of the LPCM formats
// are made from the geometry table (geometry.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "format/formats.h"
#include "format/frame_rates.h"
#include "format/geometry.h"

namespace kxenc {

// Timestamps and frame durations count the 27 MHz system clock.
constexpr int64_t kTicksPerSecondInt = 27000000;
constexpr double kTicksPerSecond = 27000000.0;

constexpr uint32_t kCadenceSlots = 5;

using slot_samples = std::array<uint32_t, kCadenceSlots>;
using slot_ticks = std::array<double, kCadenceSlots>;

// AES3 frames follow the video frame: one row per frameRateCode, by code.
constexpr std::array<slot_samples, kFrameRateCount> kAes3Samples48k = {{
    {2002, 2002, 2002, 2002, 2002}, // 1: 24000/1001
    {2000, 2000, 2000, 2000, 2000}, // 2: 24
    {1920, 1920, 1920, 1920, 1920}, // 3: 25
    {1602, 1601, 1602, 1601, 1602}, // 4: 30000/1001
    {1600, 1600, 1600, 1600, 1600}, // 5: 30
    {960, 960, 960, 960, 960},      // 6: 50
    {801, 801, 800, 801, 801},      // 7: 60000/1001
    {800, 800, 800, 800, 800},      // 8: 60
    {1000, 1000, 1000, 1000, 1000}, // 9: 48
}};

// At 96000 Hz every frame carries twice the sample periods.
constexpr std::array<slot_samples, kFrameRateCount> kAes3Samples96k = [] {
  std::array<slot_samples, kFrameRateCount> t{};
  for (std::size_t r = 0; r < kFrameRateCount; ++r)
    for (unsigned k = 0; k < kCadenceSlots; ++k) t[r][k] = 2 * kAes3Samples48k[r][k];
  return t;
}();

// Durations serve both rates: the 48 kHz samples of the slot times 562.5
// ticks, exactly.
constexpr std::array<slot_ticks, kFrameRateCount> kAes3Ticks = [] {
  std::array<slot_ticks, kFrameRateCount> t{};
  for (std::size_t r = 0; r < kFrameRateCount; ++r)
    for (unsigned k = 0; k < kCadenceSlots; ++k) t[r][k] = kAes3Samples48k[r][k] * (kTicksPerSecond / kSampleRates[0]);
  return t;
}();

// The cadence of a frameRateCode at a rate (taken by its index: 48000 Hz,
// or 96000 Hz for any other), and its durations; null for a code that is
// none.
constexpr const slot_samples *aes3_cadence(int32_t frame_rate_code, uint32_t hz) {
  if (!is_frame_rate_code(frame_rate_code)) return nullptr;
  const auto row = static_cast<std::size_t>(frame_rate_code - 1);
  return rate_index(hz) == 0 ? &kAes3Samples48k[row] : &kAes3Samples96k[row];
}
constexpr const slot_ticks *aes3_ticks(int32_t frame_rate_code) {
  return is_frame_rate_code(frame_rate_code) ? &kAes3Ticks[static_cast<std::size_t>(frame_rate_code - 1)] : nullptr;
}

// The largest frame of any AES3 cadence, in sample periods.
constexpr uint32_t max_frame_samples() {
  uint32_t m = 0;
  for (const slot_samples &row : kAes3Samples96k)
    for (uint32_t v : row) m = v > m ? v : m;
  return m;
}

// The frame rates that cut 48 kHz unevenly (30000/1001 and 60000/1001):
// SMPTE 331M numbers their frames in a five-frame sequence. By code, and
// its lookup.
inline constexpr std::array<bool, kFrameRateCount> kFiveFrameSequence = [] {
  std::array<bool, kFrameRateCount> t{};
  for (std::size_t r = 0; r < kFrameRateCount; ++r) t[r] = !whole_periods_per_frame(kFrameRates[r], kSampleRates[0]);
  return t;
}();
constexpr bool has_five_frame_sequence(int32_t frame_rate_code) {
  return is_frame_rate_code(frame_rate_code) && kFiveFrameSequence[static_cast<std::size_t>(frame_rate_code - 1)];
}

// The fixed frames of the LPCM formats (DVD, HDMV and Standard LPCM): every
// frame alike in every slot, its sample periods by rate index, its
// duration. By the format's place in the format table; zero for the AES3
// formats.
struct fixed_frames {
  std::array<slot_samples, kSampleRateCount> samples{};
  slot_ticks ticks{};
};
inline constexpr std::array<fixed_frames, kFormatCount> kFixedFrames = [] {
  std::array<fixed_frames, kFormatCount> t{};
  for (std::size_t f = 0; f < kFormatCount; ++f) {
    const uint32_t fps = kGeometry[f].frames_per_second;
    if (fps == 0) continue;
    for (unsigned k = 0; k < kCadenceSlots; ++k) {
      for (std::size_t i = 0; i < kSampleRateCount; ++i) t[f].samples[i][k] = kSampleRates[i] / fps;
      t[f].ticks[k] = static_cast<double>(kTicksPerSecondInt / fps);
    }
  }
  return t;
}();

// A fixed-frame format's frames at a rate (taken by its index), and their
// durations.
constexpr const slot_samples &fixed_frame_samples(const format_desc *f, uint32_t hz) {
  return kFixedFrames[format_index(f)].samples[rate_index(hz)];
}
constexpr const slot_ticks &fixed_frame_ticks(const format_desc *f) { return kFixedFrames[format_index(f)].ticks; }

namespace detail {
constexpr bool tables_consistent() {
  for (std::size_t r = 0; r < kFrameRateCount; ++r) {
    const frame_rate_row &rate = kFrameRates[r];
    uint64_t cycle = 0;
    for (unsigned k = 0; k < kCadenceSlots; ++k) {
      if (kAes3Samples48k[r][k] > kAes3Samples48k[r][0]) return false; // slot 0 is the largest
      cycle += kAes3Samples48k[r][k];
    }
    // Five frames of the rate hold exactly five frames' time of samples.
    if (cycle * rate.num != uint64_t{kCadenceSlots} * kSampleRates[0] * rate.den) return false;
    // A rate that cuts 48 kHz evenly has all its frames alike.
    const bool even = whole_periods_per_frame(rate, kSampleRates[0]);
    for (unsigned k = 0; k < kCadenceSlots; ++k)
      if (even && kAes3Samples48k[r][k] != kAes3Samples48k[r][0]) return false;
  }
  // Whole ticks per fixed frame.
  for (const geometry_row &g : kGeometry)
    if (g.frames_per_second != 0 && kTicksPerSecondInt % g.frames_per_second != 0) return false;
  return true;
}
} // namespace detail
static_assert(detail::tables_consistent(), "the frame tables disagree with the frame rates or the geometry");

} // namespace kxenc
