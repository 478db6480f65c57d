// AES3 set-up, shared by SMPTE 302M, 331M and 382M, and the SMPTE 302M
// converter.
//
// Every AES3 format writes one frame per video frame; the sample periods of
// a frame follow the frameRateCode cadence (five slots). The put, flush and
// frame writer are the shared ones of stage.cpp; the formats differ in the
// frame plan set here and in their converter.
//
// SMPTE 302M frame: a 4-byte frame header (payload size, big-endian; channel
// count code; sample width code), then for each sample period one group
// per channel pair. A group is the two AES3 subframes of the pair as one bit
// string filling its bytes from the most significant bit on; a subframe is
// the audio word least significant bit first, then V (1), U (0), C (0) and
// F (1 in the first subframe of every 192nd group of a frame).
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "pack/aes3.h"
#include "pack/backends.h"
#include "pack/byteorder.h"
#include "pack/frame_tables.h"
#include "pack/stage.h"

namespace kxpcm {
namespace {

// The largest frame of any AES3 cadence, in sample periods.
constexpr uint32_t max_frame_samples() {
  uint32_t m = 0;
  for (const slot_samples &row : kAes3Samples96k)
    for (uint32_t v : row) m = v > m ? v : m;
  return m;
}

// SMPTE 382M takes any non-zero 16-bit channel count: its largest buffer,
// 3-byte samples of 65535 channels over the longest frame, must fit the
// 32-bit frame plan and the %d of the allocation message.
static_assert(uint64_t{max_frame_samples()} * 3u * std::numeric_limits<uint16_t>::max() <=
                  uint64_t{std::numeric_limits<int32_t>::max()},
              "AES3 frame sizes overflow the frame plan");

// SMPTE 302M unit bytes of one channel pair by width kind (16, 20, 24 bits).
constexpr uint32_t kPairInBytes[3] = {4, 6, 6};
constexpr uint32_t kPairOutBytes[3] = {5, 6, 7};

// Bit t of a group, counted from its first bit (the most significant bit of
// its first byte), as a bit of the group's bytes read least significant
// byte first.
constexpr uint64_t group_bit(unsigned t) { return uint64_t{1} << (8 * (t / 8) + 7 - t % 8); }

// Each byte of a channel pair's input contributes its bits to fixed bits of
// the group: bit i of a sample is audio bit i (i - 4 at 20 bits, where bits
// 0..3 are dropped), and audio bit i of subframe f goes out as group bit
// f x SubframeBits + i. kGroupBits<Kind>[f][j][v] is the part of the group,
// as its bytes read least significant byte first, that byte j (least
// significant first) of the sample of subframe f brings when its value is v.
template <unsigned Kind>
constexpr auto kGroupBits = [] {
  constexpr unsigned kWidth = Kind == 0 ? 2 : 3;
  constexpr unsigned kSubframeBits = Kind == 0 ? 20 : Kind == 1 ? 24 : 28;
  constexpr unsigned kDropped = Kind == 1 ? 4 : 0;
  std::array<std::array<std::array<uint64_t, 256>, kWidth>, 2> t{};
  for (unsigned f = 0; f < 2; ++f)
    for (unsigned j = 0; j < kWidth; ++j)
      for (unsigned v = 0; v < 256; ++v)
        for (unsigned b = 0; b < 8; ++b) {
          const unsigned i = 8 * j + b;
          if ((v >> b & 1u) != 0 && i >= kDropped)
            t[f][j][v] |= group_bit(f * kSubframeBits + i - kDropped);
        }
  return t;
}();

// One group, the two subframes of the channel pair at src, as its bytes read
// least significant byte first; vucf holds the V, U, C and F bits.
template <unsigned Kind, bool BigEndian>
inline uint64_t group_302m(const uint8_t *src, uint64_t vucf) {
  constexpr unsigned kWidth = Kind == 0 ? 2 : 3;
  const auto &bits = kGroupBits<Kind>;
  uint64_t g = vucf;
  for (unsigned f = 0; f < 2; ++f)
    for (unsigned j = 0; j < kWidth; ++j)
      g |= bits[f][j][src[f * kWidth + (BigEndian ? kWidth - 1 - j : j)]];
  return g;
}

// The SMPTE 302M converter for one width kind and byte order: the frame
// header, then count / (2 w) groups. F marks the first group of every run
// of 192 groups counted from the frame's start, so the groups go in runs of
// 192 with F set in the first. Each group but the last is stored with one
// 8-byte store whose bytes beyond the group the next group overwrites; the
// last is stored at its own size, as it ends the frame and maybe out_buf.
template <unsigned Kind, bool BigEndian>
uint32_t aes3_pack_302m(pcm_encoder *enc, const uint8_t *src, uint32_t count) {
  constexpr unsigned kWidth = Kind == 0 ? 2 : 3;
  constexpr unsigned kAudioBits = Kind == 0 ? 16 : Kind == 1 ? 20 : 24;
  constexpr unsigned kSubframeBits = kAudioBits + 4;
  constexpr unsigned kGroupBytes = 2 * kSubframeBits / 8;
  // V = 1 in both subframes, U = C = 0; F = 1 in the first subframe only.
  constexpr uint64_t kV = group_bit(kAudioBits) | group_bit(kSubframeBits + kAudioBits);
  constexpr uint64_t kVF = kV | group_bit(kAudioBits + 3);
  constexpr uint32_t kGroupsPerF = 192;

  const uint32_t payload = enc->out_frame_bytes[enc->cadence_pos];
  uint8_t *out = enc->out_buf;
  store_be16(out, payload);
  out[2] = static_cast<uint8_t>(((enc->settings.num_channels / 2u - 1u) & 3u) << 6);
  out[3] = static_cast<uint8_t>(Kind << 4);

  uint8_t *group = out + 4;
  const uint32_t groups = count / (2 * kWidth);
  if (groups == 0) return payload + 4;
  const uint32_t wide = groups - 1; // groups stored with an 8-byte store
  for (uint32_t run = 0; run < wide; run += kGroupsPerF) {
    const uint32_t end = wide - run < kGroupsPerF ? wide : run + kGroupsPerF;
    store_le<8>(group, group_302m<Kind, BigEndian>(src, kVF));
    src += 2 * kWidth;
    group += kGroupBytes;
    for (uint32_t i = run + 1; i < end; ++i) {
      store_le<8>(group, group_302m<Kind, BigEndian>(src, kV));
      src += 2 * kWidth;
      group += kGroupBytes;
    }
  }
  store_le<kGroupBytes>(group, group_302m<Kind, BigEndian>(src, wide % kGroupsPerF == 0 ? kVF : kV));
  return payload + 4;
}

constexpr convert_fn_t kPack302m[3][2] = {
    {aes3_pack_302m<0, false>, aes3_pack_302m<0, true>},
    {aes3_pack_302m<1, false>, aes3_pack_302m<1, true>},
    {aes3_pack_302m<2, false>, aes3_pack_302m<2, true>},
};

// The AES3 put writes nothing ahead of the first frame; SMPTE 331M computes
// its channel status block once per encoder object.
int32_t aes3_first_call(pcm_encoder *enc) {
  if (enc->settings.pcm_type == PCM_TYPE_AES3_331M) aes3_channel_status_init(enc);
  enc->started = 1;
  return 0;
}

constexpr pack_backend kAes3Backend = {
    "Could not write AES3 PCM buffer to audio bufstream",
    /*stage_in_out_buf=*/false,
    /*pad_last_frame=*/true,
    /*cadence=*/true,
    aes3_first_call,
    /*frame_header=*/nullptr,
};

} // namespace

convert_fn_t aes3_302m_kernel(uint32_t width_kind, bool big_endian) {
  return kPack302m[width_kind][big_endian ? 1 : 0];
}

int32_t aes3_setup(pcm_encoder *enc) {
  const pcm_a_settings &s = enc->settings;
  // pcmOutAudioNew admits AES3 settings with frameRateCode 1..9 only.
  if (enc->frame_rate_code < 1 || enc->frame_rate_code > 9) {
    enc->err_printf("Invalid frameRateCode (%d) for AES3 audio", enc->frame_rate_code);
    return 1;
  }
  const std::size_t row = static_cast<std::size_t>(enc->frame_rate_code - 1);
  const slot_samples &samples =
      enc->sample_rate == 48000 ? kAes3Samples48k[row] : kAes3Samples96k[row];

  const uint32_t channels = s.num_channels;
  const uint32_t kind = aes3_width_kind(s.bits_code);
  const uint32_t width = kind == 0 ? 2u : 3u;
  const bool big_endian = (enc->options & PCM_OPT_BIG_ENDIAN) != 0;

  uint32_t in_unit, out_unit, header;
  convert_fn_t convert;
  switch (s.pcm_type) {
  case PCM_TYPE_AES3_331M:
    // Eight 32-bit channel words per sample period, whatever the count.
    in_unit = width * channels;
    out_unit = 32;
    header = 4;
    convert = aes3_331m_kernel(kind, big_endian, channels);
    break;
  case PCM_TYPE_AES3_382M:
    in_unit = out_unit = width * channels;
    header = 0;
    convert = aes3_382m_kernel(kind, big_endian);
    break;
  default: { // SMPTE 302M
    const uint32_t pairs = channels > 2 ? channels / 2 : 1;
    in_unit = kPairInBytes[kind] * pairs;
    out_unit = kPairOutBytes[kind] * pairs;
    header = 4;
    convert = aes3_302m_kernel(kind, big_endian);
    // The frame header states the payload size in 16 bits; 96000 Hz with 6
    // or 8 channels overruns it at the longer frames. Such a stream cannot
    // be written correctly, so it is refused before anything is taken.
    const uint32_t payload = samples[0] * out_unit;
    if (payload > 0xFFFFu) {
      enc->err_printf("SMPTE 302M payload of %d bytes does not fit the 16-bit size field of "
                      "the frame header",
                      static_cast<int>(payload));
      return 1;
    }
    break;
  }
  }

  stage_plan(enc, samples.data(), kAes3Ticks[row].data(), in_unit, out_unit);
  if (s.pcm_type == PCM_TYPE_AES3_331M)
    enc->channel_mask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
  if (stage_alloc(enc, enc->out_frame_bytes[0] + header,
                  "Could not allocate %d bytes for an output AES3 PCM audio sample buffer",
                  enc->in_frame_bytes[0],
                  "Could not allocate %d bytes for an input AES3 PCM audio sample buffer") != 0)
    return 1;
  stage_bind(enc, &kAes3Backend, convert);
  return 0;
}

} // namespace kxpcm
