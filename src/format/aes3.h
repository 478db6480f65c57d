// Facts the three AES3 formats share.
#pragma once

#include <cstdint>

namespace kxenc {

// The F bit of SMPTE 302M and the channel status block of SMPTE 331M come
// round every 192 groups or sample periods.
inline constexpr uint32_t kAes3BlockLength = 192;

// SMPTE 302M: the channel pairs of a sample period, one group of two
// subframes each.
constexpr uint32_t pairs_of(uint32_t channels) { return channels > 2 ? channels / 2 : 1; }

// SMPTE 302M: the bytes of one group, two subframes of the audio word's
// bits and V, U, C, F each (5, 6 or 7 bytes at 16, 20 and 24 bits).
constexpr uint32_t smpte302m_group_bytes(uint32_t bits) { return 2 * (bits + 4) / 8; }

// SMPTE 331M carries eight 32-bit channel words a sample period, slots 0
// to 7, whether a slot carries a channel or not.
inline constexpr uint32_t kSmpte331mSlots = 8;
inline constexpr uint32_t kSmpte331mPeriodBytes = 4 * kSmpte331mSlots;

} // namespace kxenc
