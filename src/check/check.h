// Settings check shared by the exported check functions and pcmOutAudioNew.
#pragma once

#include <cstdint>

#include "kx_enc_pcm.h"

namespace kxenc {

// The channel count the library works with: the larger of num_channels and
// channel_mode + 1, a num_channels of 0 standing for channel_mode + 1; cut
// to 16 bits.
inline uint16_t effective_channels(const pcm_a_settings &s) {
  const uint16_t n = s.num_channels;
  // channel_mode + 1 in 64 bits: INT32_MAX + 1 must not overflow.
  const int64_t m1 = static_cast<int64_t>(s.channel_mode) + 1;
  if (n != 0 && m1 <= n) return n;
  return static_cast<uint16_t>(static_cast<uint64_t>(m1) & 0xFFFFu);
}

struct rule_input;

// Audio rules, then (unless PCM_CHECK_OPT_NO_PROFILE) the profile rules.
// settings is not null.
int32_t check_settings(message_fn msg, const pcm_a_settings &settings, int32_t profile, uint32_t sample_rate,
                       uint32_t options);

// The profile rules alone, on what the audio rules looked at.
int32_t check_profile(message_fn msg, const rule_input &in, int32_t profile, uint32_t options);

} // namespace kxenc
