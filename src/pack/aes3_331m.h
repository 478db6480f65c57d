// The state SMPTE 331M keeps in the encoder object.
#pragma once

#include <cstdint>

namespace kxpcm {

struct aes3_331m_state {
  // The AES3 channel status block carried by the C bits, made once per
  // encoder object on the first put; it outlives Done and Init.
  uint8_t channel_status[24];
  // Bit j for every slot j below the channel count: the element header's
  // channel valid flags. Set by the set-up.
  uint32_t channel_mask;
};

} // namespace kxpcm
