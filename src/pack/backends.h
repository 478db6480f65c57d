// What each back-end file offers the format table: its set-up (frame plan
// and buffers), its first-call action and header writers, and its kernels.
#pragma once

#include <cstdint>

#include "format/headers.h"
#include "pack/kernel.h"

struct pcm_encoder;

namespace kxpcm {

// DVD LPCM (dvd_lpcm.cpp), and the stream header fields that DVD and
// Standard LPCM share (they differ in its byte 6, `kind`)
lpcm_stream_header lpcm_stream_header_of(const pcm_encoder *enc, uint8_t kind);
int32_t dvd_setup(pcm_encoder *enc);
void dvd_fill_stream_header(const pcm_encoder *enc, uint8_t *out);
kernel_fn dvd_kernel(const kernel_params &p, kernel_level level);

// HDMV LPCM (hdmv_lpcm.cpp); its payload is Standard LPCM's byte swap
int32_t hdmv_setup(pcm_encoder *enc);
void hdmv_fill_stream_header(const pcm_encoder *enc, uint8_t *out);
void hdmv_fill_frame_header(const pcm_encoder *enc, uint8_t *out);

// Standard LPCM (std_lpcm.cpp), and the byte swap of big-endian LPCM
// samples that HDMV and DVD LPCM at 16 bits share
int32_t std_setup(pcm_encoder *enc);
void std_fill_stream_header(const pcm_encoder *enc, uint8_t *out);
kernel_fn swap_sample_bytes_kernel(const kernel_params &p, kernel_level level);

// SMPTE 302M (aes3_302m.cpp)
int32_t aes3_302m_setup(pcm_encoder *enc);
void aes3_302m_fill_frame_header(const pcm_encoder *enc, uint8_t *out);
kernel_fn aes3_302m_kernel(const kernel_params &p, kernel_level level);

// SMPTE 331M (aes3_331m.cpp)
int32_t aes3_331m_setup(pcm_encoder *enc);
void aes3_channel_status_init(pcm_encoder *enc);
void aes3_331m_fill_element_header(const pcm_encoder *enc, uint8_t *out);
kernel_fn aes3_331m_kernel(const kernel_params &p, kernel_level level);

// SMPTE 382M (aes3_382m.cpp)
int32_t aes3_382m_setup(pcm_encoder *enc);
kernel_fn aes3_382m_kernel(const kernel_params &p, kernel_level level);

} // namespace kxpcm
