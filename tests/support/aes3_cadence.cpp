/*
 * Each function builds on the one before: the periods of one frame come from the kAes3FrameRates
 * table, are summed over earlier frames, and that sum becomes 27 MHz ticks.
 */
#include "aes3_cadence.h"

#include <gtest/gtest.h>

namespace kxtest {
namespace {

const aes3_frame_rate &rate_of(int frame_rate_code) {
  if (frame_rate_code < 1 || frame_rate_code > 9) {
    ADD_FAILURE() << "no frameRateCode " << frame_rate_code << " in the cadence";
    return kAes3FrameRates[0];
  }
  return kAes3FrameRates[static_cast<size_t>(frame_rate_code - 1)];
}

} // namespace

uint32_t aes3_frame_periods(int frame_rate_code, uint32_t sample_rate, size_t frame) {
  return sample_rate / 48000 * rate_of(frame_rate_code).periods_48k[frame % 5];
}

uint64_t aes3_periods_before(int frame_rate_code, uint32_t sample_rate, size_t count) {
  uint64_t sum = 0;
  for (size_t k = 0; k < count; ++k) sum += aes3_frame_periods(frame_rate_code, sample_rate, k);
  return sum;
}

// Summing whole periods and halving once keeps rounding from building up: code 4, frame 2 gives
// (1602 + 1601) * 1125 / 2 = 1801687.
int64_t aes3_frame_start(int frame_rate_code, size_t frame) {
  // 27000000 / 48000 = 1125 / 2 ticks per period
  return static_cast<int64_t>(aes3_periods_before(frame_rate_code, 48000, frame) * 1125 / 2);
}

} // namespace kxtest
