// The back-ends: how each format of the format table is written. A back-end
// file offers its plan (a pure function of the config, allocating nothing),
// its kernels and its header writers; this table wires them to the formats,
// row for row in the format table's order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "format/formats.h"
#include "format/headers.h"
#include "pack/kernel.h"
#include "pack/plan.h"

namespace kxenc {

using plan_fn = plan_refusal (*)(const stream_config &c, frame_plan &p);
using stream_header_fn = void (*)(const stream_config &c, uint8_t *out);
using frame_header_fn = void (*)(const stream_config &c, const frame_position &at, uint8_t *out);

// DVD LPCM (dvd_lpcm.cpp), and the stream header fields that DVD and
// Standard LPCM share (they differ in its byte 6, `kind`)
lpcm_stream_header lpcm_stream_header_of(const stream_config &c, uint8_t kind);
plan_refusal dvd_plan(const stream_config &c, frame_plan &p);
void dvd_fill_stream_header(const stream_config &c, uint8_t *out);
kernel_fn dvd_kernel(const kernel_params &p, kernel_level level);

// HDMV LPCM (hdmv_lpcm.cpp); its payload is Standard LPCM's byte swap
plan_refusal hdmv_plan(const stream_config &c, frame_plan &p);
void hdmv_fill_stream_header(const stream_config &c, uint8_t *out);
void hdmv_fill_frame_header(const stream_config &c, const frame_position &at, uint8_t *out);

// Standard LPCM (std_lpcm.cpp), and the byte swap of big-endian LPCM
// samples that HDMV and DVD LPCM at 16 bits share
plan_refusal std_plan(const stream_config &c, frame_plan &p);
void std_fill_stream_header(const stream_config &c, uint8_t *out);
kernel_fn swap_sample_bytes_kernel(const kernel_params &p, kernel_level level);

// The cadence that SMPTE 302M, 331M and 382M share: one frame per video
// frame, the frameRateCode's sample periods through the five slots, with the
// format's unit sizes (aes3_plan.cpp). A frameRateCode outside 1..9 (which
// New refuses) is refused.
plan_refusal aes3_plan_frames(const stream_config &c, uint32_t in_unit_bytes, uint32_t out_unit_bytes, frame_plan &p);

// SMPTE 302M (aes3_302m.cpp)
plan_refusal aes3_302m_plan(const stream_config &c, frame_plan &p);
void aes3_302m_fill_frame_header(const stream_config &c, const frame_position &at, uint8_t *out);
kernel_fn aes3_302m_kernel(const kernel_params &p, kernel_level level);

// SMPTE 331M (aes3_331m.cpp)
plan_refusal aes3_331m_plan(const stream_config &c, frame_plan &p);
void aes3_331m_fill_element_header(const stream_config &c, const frame_position &at, uint8_t *out);
kernel_fn aes3_331m_kernel(const kernel_params &p, kernel_level level);

// SMPTE 382M (aes3_382m.cpp)
plan_refusal aes3_382m_plan(const stream_config &c, frame_plan &p);
kernel_fn aes3_382m_kernel(const kernel_params &p, kernel_level level);

struct backend {
  int32_t pcm_type = 0;
  plan_fn plan = nullptr;                   // frame plan, staging, buffer sizes, kernel parameters
  kernel_lookup kernel = nullptr;           // the payload's kernels
  stream_header_fn stream_header = nullptr; // where the format has a stream header
  frame_header_fn frame_header = nullptr;   // where it has a frame header
};

inline constexpr backend kBackends[] = {
    {PCM_TYPE_DVD, dvd_plan, dvd_kernel, dvd_fill_stream_header, nullptr},
    {PCM_TYPE_HDMV, hdmv_plan, swap_sample_bytes_kernel, hdmv_fill_stream_header, hdmv_fill_frame_header},
    {PCM_TYPE_STD_LPCM, std_plan, swap_sample_bytes_kernel, std_fill_stream_header, nullptr},
    {PCM_TYPE_AES3_302M, aes3_302m_plan, aes3_302m_kernel, nullptr, aes3_302m_fill_frame_header},
    {PCM_TYPE_AES3_331M, aes3_331m_plan, aes3_331m_kernel, nullptr, aes3_331m_fill_element_header},
    {PCM_TYPE_AES3_382M, aes3_382m_plan, aes3_382m_kernel, nullptr, nullptr},
};

namespace detail {
// Row for row the formats of the format table. (That every row has its plan
// and kernels, and a writer for every header the format has, the kernel
// tests check: a function's address is no constant to every compiler build,
// the sanitizers' among them.)
constexpr bool backends_cover_formats() {
  if (std::size(kBackends) != kFormatCount) return false;
  for (std::size_t i = 0; i < kFormatCount; ++i)
    if (kBackends[i].pcm_type != kFormats[i].pcm_type) return false;
  return true;
}
static_assert(backends_cover_formats(), "the back-end table does not follow the format table");
} // namespace detail

// The back-end of a format row.
inline const backend &backend_of(const format_desc *f) { return kBackends[format_index(f)]; }

// The plans alone, taken from the table at compile time: what reads only
// sizes (the tool's estimate) links the plans and nothing of the kernels.
inline constexpr std::array<plan_fn, kFormatCount> kPlans = [] {
  std::array<plan_fn, kFormatCount> t{};
  for (std::size_t i = 0; i < kFormatCount; ++i) t[i] = kBackends[i].plan;
  return t;
}();

// The plan of a stream.
inline plan_refusal plan_stream(const stream_config &c, frame_plan &p) {
  p = frame_plan{};
  return kPlans[format_index(c.format)](c, p);
}

} // namespace kxenc
