// Constant frame tables: samples per frame and frame durations in 27 MHz
// ticks, for every cadence slot.
#pragma once

#include <array>
#include <cstdint>

namespace kxpcm {

constexpr uint32_t kCadenceSlots = 5;

using slot_samples = std::array<uint32_t, kCadenceSlots>;
using slot_ticks = std::array<double, kCadenceSlots>;

// AES3 frames follow the video frame: one row per frameRateCode 1..9.
constexpr std::array<slot_samples, 9> kAes3Samples48k = {{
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
constexpr std::array<slot_samples, 9> kAes3Samples96k = [] {
  std::array<slot_samples, 9> t{};
  for (unsigned r = 0; r < 9; ++r)
    for (unsigned k = 0; k < kCadenceSlots; ++k) t[r][k] = 2 * kAes3Samples48k[r][k];
  return t;
}();

// The largest frame of any AES3 cadence, in sample periods.
constexpr uint32_t max_frame_samples() {
  uint32_t m = 0;
  for (const slot_samples &row : kAes3Samples96k)
    for (uint32_t v : row) m = v > m ? v : m;
  return m;
}

// The 1001 frame rates that cut 48 kHz unevenly, frameRateCode 4 (30000/1001)
// and 7 (60000/1001): SMPTE 331M numbers their frames in a five-frame
// sequence.
constexpr bool has_five_frame_sequence(int32_t frame_rate_code) { return frame_rate_code == 4 || frame_rate_code == 7; }

// Durations serve both rates: the 48 kHz samples of the slot times 562.5.
constexpr std::array<slot_ticks, 9> kAes3Ticks = {{
    {1126125, 1126125, 1126125, 1126125, 1126125},
    {1125000, 1125000, 1125000, 1125000, 1125000},
    {1080000, 1080000, 1080000, 1080000, 1080000},
    {901125, 900562.5, 901125, 900562.5, 901125},
    {900000, 900000, 900000, 900000, 900000},
    {540000, 540000, 540000, 540000, 540000},
    {450562.5, 450562.5, 450000, 450562.5, 450562.5},
    {450000, 450000, 450000, 450000, 450000},
    {562500, 562500, 562500, 562500, 562500},
}};

// LPCM frames are fixed: DVD and Standard LPCM 1/600 s, HDMV 5 ms.
constexpr slot_samples kLpcm80 = {80, 80, 80, 80, 80};
constexpr slot_samples kLpcm160 = {160, 160, 160, 160, 160};
constexpr slot_samples kHdmv240 = {240, 240, 240, 240, 240};
constexpr slot_samples kHdmv480 = {480, 480, 480, 480, 480};
constexpr slot_ticks kLpcmTicks = {45000, 45000, 45000, 45000, 45000};
constexpr slot_ticks kHdmvTicks = {135000, 135000, 135000, 135000, 135000};

namespace detail {
constexpr bool tables_consistent() {
  for (unsigned r = 0; r < 9; ++r)
    for (unsigned k = 0; k < kCadenceSlots; ++k) {
      if (kAes3Samples48k[r][k] * 562.5 != kAes3Ticks[r][k]) return false;
      if (kAes3Samples48k[r][k] > kAes3Samples48k[r][0]) return false; // slot 0 is the largest
    }
  return true;
}
} // namespace detail
static_assert(detail::tables_consistent(), "AES3 cadence tables disagree");

} // namespace kxpcm
