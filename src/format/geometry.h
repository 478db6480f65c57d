// Frame geometry of the output formats: the sample rates they take, how
// their fixed frames fill a second, how their payload is cut into whole
// pieces, and how many bytes their payload decodes to at most. One row per
// format, row for row the format table (a static_assert holds the two
// together, so that a new format does not build until its row is here).
// The back-ends' plans and the reader read it; so may the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "format/aes3.h"
#include "format/formats.h"
#include "format/headers.h"
#include "kx_enc_pcm.h"

namespace kxenc {

// ---------------------------------------------------------------------------
// Sample rates
// ---------------------------------------------------------------------------

// The sample rates of every format, by their index: the LPCM and HDMV
// stream headers carry the index (0 48000 Hz, 1 96000 Hz).
inline constexpr uint32_t kSampleRates[] = {48000, 96000};
inline constexpr std::size_t kSampleRateCount = std::size(kSampleRates);

constexpr bool is_sample_rate(uint32_t hz) {
  for (uint32_t r : kSampleRates)
    if (r == hz) return true;
  return false;
}

// The index of a rate that the settings check has admitted: 0 for 48000
// Hz, 1 for any other (96000 Hz).
constexpr uint32_t rate_index(uint32_t hz) { return hz == kSampleRates[0] ? 0u : 1u; }

// The rate of an index as a header carries it, or 0 for an index that
// names none.
constexpr uint32_t rate_of_index(uint32_t index) { return index < kSampleRateCount ? kSampleRates[index] : 0u; }

// HDMV's frame header names the rate by a sampling frequency code of its
// own, by rate index.
inline constexpr uint8_t kHdmvFrequencyCodes[kSampleRateCount] = {kHdmvFrequency48k, kHdmvFrequency96k};
constexpr uint8_t hdmv_frequency_code(uint32_t hz) { return kHdmvFrequencyCodes[rate_index(hz)]; }

// The rates an HDMV frame header can name, the encoder's and 192 kHz,
// which other encoders write and the reader takes (the encoder does not:
// its rates stay those of kSampleRates).
struct hdmv_rate {
  uint8_t code = 0;
  uint32_t hz = 0;
};
inline constexpr hdmv_rate kHdmvRates[] = {
    {kHdmvFrequency48k, 48000}, {kHdmvFrequency96k, 96000}, {kHdmvFrequency192k, 192000}};
static_assert(std::size(kHdmvRates) == 3, "the reader's messages name three rates");
inline constexpr uint32_t kHdmvMaxRate = 192000;

// The rate of a sampling frequency code, 0 where it names none.
constexpr uint32_t hdmv_rate_of_frequency(uint32_t code) {
  for (const hdmv_rate &r : kHdmvRates)
    if (r.code == code) return r.hz;
  return 0;
}
// The sampling frequency code of a rate, 0 where none names it.
constexpr uint8_t hdmv_code_of_rate(uint32_t hz) {
  for (const hdmv_rate &r : kHdmvRates)
    if (r.hz == hz) return r.code;
  return 0;
}

// ---------------------------------------------------------------------------
// The formats' rows
// ---------------------------------------------------------------------------

// How a format's payload is cut into whole pieces.
enum class payload_kind : uint8_t {
  samples,       // each sample in 2 or 3 bytes, most significant first (HDMV, Standard LPCM, SMPTE 382M blocks)
  dvd_pairs,     // DVD LPCM: pairs of sample periods at 20 and 24 bits (samples at 16 bits)
  aes3_groups,   // SMPTE 302M: a group of two subframes per channel pair
  channel_words, // SMPTE 331M: eight 32-bit channel words per sample period
};

struct geometry_row {
  int32_t pcm_type = 0;
  // Fixed frames, every one alike: how many a second. 0 where a frame goes
  // with each video frame (the cadences of frame_tables.h).
  uint32_t frames_per_second = 0;
  payload_kind payload = payload_kind::samples;
  // At most `decoded_bytes` decoded sample bytes (2 a sample at 16 bits, 3
  // at 20 and 24) for every `stream_bytes` of payload.
  uint32_t stream_bytes = 1, decoded_bytes = 1;
  // In a program stream, the audio frame header that leads the samples of
  // each DVD LPCM packet (frame count and first access unit, then the
  // stream's parameters).
  uint32_t packet_header_bytes = 0;
};

inline constexpr geometry_row kGeometry[] = {
    // DVD LPCM: 1/600 s frames; 20-bit pairs of 5 bytes a channel decode to 6.
    {PCM_TYPE_DVD, 600, payload_kind::dvd_pairs, 5, 6, 3},
    // HDMV LPCM: 5 ms frames.
    {PCM_TYPE_HDMV, 200},
    // Standard LPCM: 1/600 s frames.
    {PCM_TYPE_STD_LPCM, 600},
    {PCM_TYPE_AES3_302M, 0, payload_kind::aes3_groups},
    // SMPTE 331M: a 4-byte channel word decodes to 3 bytes at most.
    {PCM_TYPE_AES3_331M, 0, payload_kind::channel_words, 4, 3},
    {PCM_TYPE_AES3_382M},
};

namespace detail {
constexpr bool geometry_follows_formats() {
  if (std::size(kGeometry) != kFormatCount) return false;
  for (std::size_t i = 0; i < kFormatCount; ++i) {
    const geometry_row &g = kGeometry[i];
    if (g.pcm_type != kFormats[i].pcm_type) return false;
    // Fixed frames exactly where the format has no video frames, each a
    // whole number of sample periods at every rate.
    if ((g.frames_per_second == 0) != kFormats[i].video_frames) return false;
    for (uint32_t hz : kSampleRates)
      if (g.frames_per_second != 0 && hz % g.frames_per_second != 0) return false;
    if (g.stream_bytes == 0 || g.decoded_bytes == 0) return false;
  }
  return true;
}
static_assert(geometry_follows_formats(), "the geometry table does not follow the format table");
} // namespace detail

// The row of a format row.
constexpr const geometry_row &geometry_of(const format_desc *f) { return kGeometry[format_index(f)]; }

namespace detail {
// The encoder's rates keep their codes, and every rate an HDMV frame
// header names cuts into whole frames of the format's length.
constexpr bool hdmv_rates_consistent() {
  for (std::size_t i = 0; i < kSampleRateCount; ++i)
    if (hdmv_rate_of_frequency(kHdmvFrequencyCodes[i]) != kSampleRates[i]) return false;
  const uint32_t fps = geometry_of(find_format(PCM_TYPE_HDMV)).frames_per_second;
  uint32_t top = 0;
  for (const hdmv_rate &r : kHdmvRates) {
    if (r.hz % fps != 0 || r.code > 15) return false;
    top = r.hz > top ? r.hz : top;
  }
  return top == kHdmvMaxRate;
}
static_assert(hdmv_rates_consistent(), "the HDMV rates disagree with the encoder's or its frames");
static_assert(hdmv_rate_of_frequency(kHdmvFrequency192k) == 192000 && !is_sample_rate(192000),
              "192 kHz is read, never written");
} // namespace detail

// Sample periods of a fixed frame at a rate (80 or 160 for DVD and
// Standard LPCM, 240 or 480 for HDMV), the rate taken by its index.
constexpr uint32_t fixed_frame_periods(const geometry_row &g, uint32_t hz) {
  return g.frames_per_second == 0 ? 0 : rate_of_index(rate_index(hz)) / g.frames_per_second;
}

// ---------------------------------------------------------------------------
// Payload
// ---------------------------------------------------------------------------

// The smallest whole piece of a format's payload: so many sample periods
// in so many bytes.
struct payload_unit {
  uint32_t periods = 1;
  uint32_t bytes = 0;
};

constexpr payload_unit payload_unit_of(const geometry_row &g, uint32_t bits, uint32_t channels) {
  switch (g.payload) {
  case payload_kind::dvd_pairs:
    if (bits == 16) break;
    return {2, (bits == 20 ? 5u : 6u) * channels};
  case payload_kind::aes3_groups: return {1, smpte302m_group_bytes(bits) * pairs_of(channels)};
  case payload_kind::channel_words: return {1, kSmpte331mPeriodBytes};
  case payload_kind::samples: break;
  }
  return {1, sample_bytes(bits) * channels};
}

// Payload bytes of `periods` sample periods, in whole pieces (a part of a
// piece at the end counts for nothing).
constexpr uint32_t payload_bytes(const payload_unit &u, uint32_t periods) { return periods / u.periods * u.bytes; }

namespace detail {
constexpr const geometry_row &row_of(int32_t pcm_type) {
  for (const geometry_row &g : kGeometry)
    if (g.pcm_type == pcm_type) return g;
  return kGeometry[0];
}
constexpr bool geometry_consistent() {
  // DVD LPCM's 20-bit pairs: 5 bytes a channel hold two 20-bit samples,
  // which decode to two samples of 3 bytes.
  const geometry_row &dvd = row_of(PCM_TYPE_DVD);
  const payload_unit pair = payload_unit_of(dvd, 20, 1);
  if (pair.bytes * 8 != pair.periods * 20 || dvd.stream_bytes != pair.bytes ||
      dvd.decoded_bytes != pair.periods * sample_bytes(20))
    return false;
  // SMPTE 331M: a 32-bit channel word carries a sample of at most 3 bytes.
  const geometry_row &smpte331m = row_of(PCM_TYPE_AES3_331M);
  if (smpte331m.stream_bytes * kSmpte331mSlots != payload_unit_of(smpte331m, 24, 8).bytes ||
      smpte331m.decoded_bytes != sample_bytes(24))
    return false;
  return smpte302m_group_bytes(16) == 5 && smpte302m_group_bytes(20) == 6 && smpte302m_group_bytes(24) == 7;
}
static_assert(geometry_consistent());
} // namespace detail

} // namespace kxenc
