// The set-up that the three AES3 formats share (aes3_setup.cpp).
#pragma once

#include <cstdint>

struct pcm_encoder;

namespace kxpcm {

// One frame per video frame: the frame plan of the frameRateCode cadence
// at the encoder's sample rate, with the format's unit sizes. Returns 1
// after a message for a frameRateCode outside 1..9 (which New refuses).
int32_t aes3_plan(pcm_encoder *enc, uint32_t in_unit_bytes, uint32_t out_unit_bytes);

// The frame buffers of an AES3 format, after aes3_plan: 0, or 1 after a
// message with nothing kept.
int32_t aes3_alloc(pcm_encoder *enc);

// The F bit of SMPTE 302M and the channel status block of SMPTE 331M come
// round every 192 groups or sample periods.
inline constexpr uint32_t kAes3BlockLength = 192;

// SMPTE 302M: the channel pairs of a sample period, one group of two
// subframes each.
constexpr uint32_t pairs_of(uint32_t channels) { return channels > 2 ? channels / 2 : 1; }

// SMPTE 331M carries eight 32-bit channel words a sample period, slots 0
// to 7, whether a slot carries a channel or not.
inline constexpr uint32_t kSmpte331mSlots = 8;

} // namespace kxpcm
