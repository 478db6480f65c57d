// Stream and frame headers of the six formats as field structs, each with
// a pack into its bytes and an unpack from them. The writers fill a struct
// and pack it; a reader unpacks and compares the fields. Every field keeps
// its place and width here and nowhere else; pack masks each field to its
// width, unpack returns every bit, the reserved ones included.
#pragma once

#include <array>
#include <cstdint>

namespace kxenc {

using magic4 = std::array<uint8_t, 4>;

// 16-bit fields, most or least significant byte first.
constexpr void put_be16(uint8_t *out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}
constexpr uint16_t get_be16(const uint8_t *in) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }
constexpr void put_le16(uint8_t *out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}
constexpr uint16_t get_le16(const uint8_t *in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }
inline constexpr magic4 kLpcmMagic = {'L', 'P', 'C', 'M'};
inline constexpr magic4 kHdmvMagic = {'H', 'D', 'M', 'V'};

// The sample width of a 2-bit width code (the bits_code of the settings:
// 0 16, 1 20, 2 24 bits), as the LPCM stream headers and the SMPTE 302M
// frame header carry it.
constexpr uint32_t bits_of_width_code(uint32_t code) { return 16 + 4 * code; }

// Input bytes of one sample: 2 at 16 bits, 3 at 20 and 24 bits.
constexpr uint32_t sample_bytes(uint32_t bits) { return bits == 16 ? 2u : 3u; }

// ---------------------------------------------------------------------------
// DVD LPCM and Standard LPCM stream header, 8 bytes
//
//   0..3  "LPCM"
//   4     bit 7 mute, bits 6..5 bits_code, bits 4..2 channels - 1,
//         bit 1 emphasis, bit 0 sample rate (0 48 kHz, 1 96 kHz)
//   5     dynamic range control
//   6     0x00 DVD LPCM, 0x80 Standard LPCM
//   7     0
// ---------------------------------------------------------------------------
struct lpcm_stream_header {
  magic4 magic = kLpcmMagic;
  uint8_t mute = 0;      // 1 bit
  uint8_t bits_code = 0; // 2 bits
  uint8_t channels = 1;  // 1..8, carried as channels - 1 in 3 bits
  uint8_t emphasis = 0;  // 1 bit
  uint8_t rate_96k = 0;  // 1 bit
  uint8_t drc = 0;
  uint8_t kind = 0;     // byte 6
  uint8_t reserved = 0; // byte 7
};

inline constexpr uint8_t kLpcmKindDvd = 0x00;
inline constexpr uint8_t kLpcmKindStandard = 0x80;
inline constexpr uint32_t kLpcmStreamHeaderBytes = 8;

constexpr void pack(const lpcm_stream_header &h, uint8_t *out) {
  for (unsigned i = 0; i < 4; ++i) out[i] = h.magic[i];
  out[4] = static_cast<uint8_t>((h.mute & 1u) << 7 | (h.bits_code & 3u) << 5 | ((h.channels - 1u) & 7u) << 2 |
                                (h.emphasis & 1u) << 1 | (h.rate_96k & 1u));
  out[5] = h.drc;
  out[6] = h.kind;
  out[7] = h.reserved;
}

constexpr lpcm_stream_header unpack_lpcm_stream_header(const uint8_t *in) {
  lpcm_stream_header h;
  for (unsigned i = 0; i < 4; ++i) h.magic[i] = in[i];
  h.mute = in[4] >> 7;
  h.bits_code = in[4] >> 5 & 3u;
  h.channels = static_cast<uint8_t>((in[4] >> 2 & 7u) + 1u);
  h.emphasis = in[4] >> 1 & 1u;
  h.rate_96k = in[4] & 1u;
  h.drc = in[5];
  h.kind = in[6];
  h.reserved = in[7];
  return h;
}

// ---------------------------------------------------------------------------
// HDMV LPCM stream header, 8 bytes
//
//   0..3  "HDMV"
//   4     13, the output format code
//   5     bits 7..5 sample rate (0 48 kHz, 1 96 kHz), bits 4..3 bits_code,
//         bits 2..0 channels - 1
//   6, 7  0
// ---------------------------------------------------------------------------
struct hdmv_stream_header {
  magic4 magic = kHdmvMagic;
  uint8_t format_code = 13;
  uint8_t rate_code = 0; // 3 bits
  uint8_t bits_code = 0; // 2 bits
  uint8_t channels = 1;  // 1..8, carried as channels - 1 in 3 bits
  uint8_t reserved6 = 0;
  uint8_t reserved7 = 0;
};

inline constexpr uint32_t kHdmvStreamHeaderBytes = 8;

constexpr void pack(const hdmv_stream_header &h, uint8_t *out) {
  for (unsigned i = 0; i < 4; ++i) out[i] = h.magic[i];
  out[4] = h.format_code;
  out[5] = static_cast<uint8_t>((h.rate_code & 7u) << 5 | (h.bits_code & 3u) << 3 | ((h.channels - 1u) & 7u));
  out[6] = h.reserved6;
  out[7] = h.reserved7;
}

constexpr hdmv_stream_header unpack_hdmv_stream_header(const uint8_t *in) {
  hdmv_stream_header h;
  for (unsigned i = 0; i < 4; ++i) h.magic[i] = in[i];
  h.format_code = in[4];
  h.rate_code = in[5] >> 5;
  h.bits_code = in[5] >> 3 & 3u;
  h.channels = static_cast<uint8_t>((in[5] & 7u) + 1u);
  h.reserved6 = in[6];
  h.reserved7 = in[7];
  return h;
}

// ---------------------------------------------------------------------------
// HDMV LPCM frame header, 4 bytes, ahead of every payload
//
//   0..1  payload bytes, most significant byte first
//   2     bits 7..4 channel assignment, bits 3..0 sampling frequency
//   3     bits 7..6 bits per sample (1 16, 2 20, 3 24 bits), bits 5..0 0
// ---------------------------------------------------------------------------
struct hdmv_frame_header {
  uint16_t payload_bytes = 0;
  uint8_t channel_assignment = 0; // 4 bits: the layout (layouts.h)
  uint8_t sampling_frequency = 0; // 4 bits: 1 48 kHz, 4 96 kHz, 5 192 kHz
  uint8_t bits_per_sample = 0;    // 2 bits
  uint8_t reserved = 0;           // 6 bits
};

inline constexpr uint32_t kHdmvFrameHeaderBytes = 4;
// The channel assignment field: its width (every value has a row in layouts.h).
inline constexpr uint32_t kHdmvChannelAssignmentBits = 4;

// Bits per sample code by bits_code: 1 16, 2 20, 3 24 bits.
inline constexpr std::array<uint8_t, 3> kHdmvBitsPerSample = {1, 2, 3};
// Sampling frequency codes (geometry.h reads them by rate). The encoder
// writes 48 and 96 kHz; streams of other encoders also come at 192 kHz.
inline constexpr uint8_t kHdmvFrequency48k = 1;
inline constexpr uint8_t kHdmvFrequency96k = 4;
inline constexpr uint8_t kHdmvFrequency192k = 5;

// The sample width of a bits per sample code, 0 where it names none.
constexpr uint32_t hdmv_bits_of_field(uint32_t code) {
  for (uint32_t b = 0; b < kHdmvBitsPerSample.size(); ++b)
    if (kHdmvBitsPerSample[b] == code) return bits_of_width_code(b);
  return 0;
}

constexpr void pack(const hdmv_frame_header &h, uint8_t *out) {
  put_be16(out, h.payload_bytes);
  out[2] = static_cast<uint8_t>((h.channel_assignment & 15u) << 4 | (h.sampling_frequency & 15u));
  out[3] = static_cast<uint8_t>((h.bits_per_sample & 3u) << 6 | (h.reserved & 63u));
}

constexpr hdmv_frame_header unpack_hdmv_frame_header(const uint8_t *in) {
  hdmv_frame_header h;
  h.payload_bytes = get_be16(in);
  h.channel_assignment = in[2] >> 4;
  h.sampling_frequency = in[2] & 15u;
  h.bits_per_sample = in[3] >> 6;
  h.reserved = in[3] & 63u;
  return h;
}

// ---------------------------------------------------------------------------
// SMPTE 302M frame header, 4 bytes, ahead of every frame's AES3 data
//
//   0..1  payload bytes, most significant byte first
//   2     bits 7..6 channel count code (channels / 2 - 1),
//         bits 5..0 channel identification, high 6 bits
//   3     bits 7..6 channel identification, low 2 bits,
//         bits 5..4 sample width code (bits_code), bits 3..0 alignment
// ---------------------------------------------------------------------------
struct smpte302m_frame_header {
  uint16_t payload_bytes = 0;
  uint8_t channel_code = 0; // 2 bits
  uint8_t channel_id = 0;   // 8 bits
  uint8_t width_code = 0;   // 2 bits
  uint8_t alignment = 0;    // 4 bits
};

inline constexpr uint32_t kSmpte302mFrameHeaderBytes = 4;

constexpr void pack(const smpte302m_frame_header &h, uint8_t *out) {
  put_be16(out, h.payload_bytes);
  out[2] = static_cast<uint8_t>((h.channel_code & 3u) << 6 | h.channel_id >> 2);
  out[3] = static_cast<uint8_t>((h.channel_id & 3u) << 6 | (h.width_code & 3u) << 4 | (h.alignment & 15u));
}

constexpr smpte302m_frame_header unpack_smpte302m_frame_header(const uint8_t *in) {
  smpte302m_frame_header h;
  h.payload_bytes = get_be16(in);
  h.channel_code = in[2] >> 6;
  h.channel_id = static_cast<uint8_t>((in[2] & 63u) << 2 | in[3] >> 6);
  h.width_code = in[3] >> 4 & 3u;
  h.alignment = in[3] & 15u;
  return h;
}

// ---------------------------------------------------------------------------
// SMPTE 331M element header, 4 bytes, ahead of every frame's channel words
//
//   0     bit 7 1, bits 6..3 0, bits 2..0 five-frame sequence count
//         (1..5 at 30000/1001 and 60000/1001 fps, else 0)
//   1..2  sample periods of the frame, least significant byte first
//   3     channel valid flags, bit j for slot j
// ---------------------------------------------------------------------------
struct smpte331m_element_header {
  uint8_t marker = 1;         // bit 7 of byte 0
  uint8_t reserved = 0;       // bits 6..3 of byte 0
  uint8_t sequence_count = 0; // 3 bits
  uint16_t sample_count = 0;
  uint8_t channel_valid = 0;
};

inline constexpr uint32_t kSmpte331mElementHeaderBytes = 4;

constexpr void pack(const smpte331m_element_header &h, uint8_t *out) {
  out[0] = static_cast<uint8_t>((h.marker & 1u) << 7 | (h.reserved & 15u) << 3 | (h.sequence_count & 7u));
  put_le16(out + 1, h.sample_count);
  out[3] = h.channel_valid;
}

constexpr smpte331m_element_header unpack_smpte331m_element_header(const uint8_t *in) {
  smpte331m_element_header h;
  h.marker = in[0] >> 7;
  h.reserved = in[0] >> 3 & 15u;
  h.sequence_count = in[0] & 7u;
  h.sample_count = get_le16(in + 1);
  h.channel_valid = in[3];
  return h;
}

namespace detail {
// Every header packs and unpacks to itself.
constexpr bool headers_round_trip() {
  uint8_t b[8] = {};
  pack(lpcm_stream_header{kLpcmMagic, 1, 2, 6, 1, 1, 0x80, kLpcmKindStandard, 0}, b);
  if (b[4] != 0xD7 || b[6] != 0x80) return false;
  const lpcm_stream_header l = unpack_lpcm_stream_header(b);
  if (l.mute != 1 || l.bits_code != 2 || l.channels != 6 || l.emphasis != 1 || l.rate_96k != 1) return false;
  pack(hdmv_stream_header{kHdmvMagic, 13, 1, 2, 8, 0, 0}, b);
  if (b[5] != 0x37 || unpack_hdmv_stream_header(b).channels != 8) return false;
  pack(hdmv_frame_header{0x2D00, 11, 4, 3, 0}, b);
  if (b[0] != 0x2D || b[2] != 0xB4 || b[3] != 0xC0) return false;
  if (unpack_hdmv_frame_header(b).channel_assignment != 11) return false;
  pack(smpte302m_frame_header{0xAF1C, 3, 0, 2, 0}, b);
  if (b[0] != 0xAF || b[1] != 0x1C || b[2] != 0xC0 || b[3] != 0x20) return false;
  if (unpack_smpte302m_frame_header(b).width_code != 2) return false;
  pack(smpte331m_element_header{1, 0, 1, 1602, 0x03}, b);
  if (b[0] != 0x81 || b[1] != 0x42 || b[2] != 0x06 || b[3] != 0x03) return false;
  return unpack_smpte331m_element_header(b).sample_count == 1602;
}
static_assert(headers_round_trip());
} // namespace detail

} // namespace kxenc
