// Internal declarations shared by the three AES3 back-ends: SMPTE 302M
// (aes3_302m.cpp, which also holds aes3_setup), SMPTE 331M with its channel
// status block (aes3_331m.cpp) and SMPTE 382M (aes3_382m.cpp).
#pragma once

#include <cstdint>

#include "api/encoder.h"

namespace kxpcm {

// Width kind of an AES3 converter, from bits_code: 0 for 16, 1 for 20 and
// 2 for 24 bits (any other code, which the settings check refuses, is
// taken as 24 bits, like its 3-byte input container).
constexpr uint32_t aes3_width_kind(int32_t bits_code) {
  return bits_code == PCM_BITS_16 ? 0u : bits_code == PCM_BITS_20 ? 1u : 2u;
}

// The converter of each format for a width kind and the host's byte order:
// one kernel per width and byte order (aes3_pack_302m, aes3_pack_331m and
// aes3_split_382m, specialised), looked up once by aes3_setup. SMPTE 331M
// also specialises on the number of active slots, min(channels, 8).
convert_fn_t aes3_302m_kernel(uint32_t width_kind, bool big_endian);
convert_fn_t aes3_331m_kernel(uint32_t width_kind, bool big_endian, uint32_t channels);
convert_fn_t aes3_382m_kernel(uint32_t width_kind, bool big_endian);

// Fills enc->channel_status with the fixed 24-byte AES3 channel status
// block carried by the C bits of SMPTE 331M, its CRCC in byte 23.
void aes3_channel_status_init(pcm_encoder *enc);

} // namespace kxpcm
