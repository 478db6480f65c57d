// Set-ups of the back-ends, chosen by pcm_type in pcmOutAudioInit, and the
// pieces that more than one LPCM back-end uses.
#pragma once

#include <cstdint>

#include "api/encoder.h"

namespace kxpcm {

int32_t dvd_setup(pcm_encoder *enc);   // PCM_TYPE_DVD
int32_t hdmv_setup(pcm_encoder *enc);  // PCM_TYPE_HDMV
int32_t std_setup(pcm_encoder *enc);   // PCM_TYPE_STD_LPCM
int32_t aes3_setup(pcm_encoder *enc);  // PCM_TYPE_AES3_302M, _331M, _382M

// The 8-byte LPCM stream header of DVD and Standard LPCM; they differ in
// byte 6 only.
void lpcm_stream_header(const pcm_encoder *enc, uint8_t byte6, uint8_t header[8]);

// Converter of HDMV and Standard LPCM: `count` bytes from src into out_buf
// (src may be out_buf itself), each whole sample's byte order reversed
// (width by bits_code) unless the input is already big-endian; a trailing
// partial sample is copied as it stands. Returns count. Applied twice in
// place it gives back its input.
uint32_t swap_sample_bytes(pcm_encoder *enc, const uint8_t *src, uint32_t count);

} // namespace kxpcm
