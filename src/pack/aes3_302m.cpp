// SMPTE 302M: one frame per video frame, a 4-byte frame header (payload
// size, big-endian; channel count code; sample width code), then for each
// sample period one group per channel pair. A group is the two AES3
// subframes of the pair as one bit string filling its bytes from the most
// significant bit on; a subframe is the audio word least significant bit
// first, then V (1), U (0), C (0) and F (1 in the first subframe of every
// 192nd group of a frame).
//
//   width   audio word                        group
//   16      the sample                        40 bits, 5 bytes
//   20      bits 23..4 of the 3-byte sample   48 bits, 6 bytes
//   24      the sample                        56 bits, 7 bytes
#include <array>
#include <cstddef>
#include <cstring>

#include "common/byteorder.h"
#include "format/aes3.h"
#include "format/formats.h"
#include "pack/backends.h"
#include "pack/x86/lookups.h"

namespace kxenc {
namespace {

// ---------------------------------------------------------------------------
// The definition
// ---------------------------------------------------------------------------

// Bits appended one by one from the most significant bit of the first byte.
struct bit_string {
  uint8_t *bytes;
  uint32_t length = 0;
  void append(uint32_t bit) {
    if (bit != 0) bytes[length / 8] |= static_cast<uint8_t>(0x80u >> (length % 8));
    ++length;
  }
};

void aes3_pack_302m_reference(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const uint32_t w = sample_bytes(p.bits);
  const size_t groups = size_t{periods} * pairs_of(p.channels);
  const uint32_t group_bytes = smpte302m_group_bytes(p.bits);
  std::memset(dst, 0, groups * group_bytes);
  uint32_t place = p.phase % kAes3BlockLength; // of the group in its run of 192
  for (size_t g = 0; g < groups; ++g) {
    bit_string group{dst + g * group_bytes};
    for (uint32_t f = 0; f < 2; ++f) {
      const uint8_t *s = src + (2 * g + f) * w;
      uint32_t sample = 0;
      for (uint32_t b = 0; b < w; ++b) sample |= uint32_t{s[p.big_endian ? b : w - 1 - b]} << 8 * (w - 1 - b);
      const uint32_t word = p.bits == 20 ? sample >> 4 : sample; // a 20-bit word drops bits 3..0
      for (uint32_t b = 0; b < p.bits; ++b) group.append(word >> b & 1u);
      group.append(1);                            // V
      group.append(0);                            // U
      group.append(0);                            // C
      group.append(f == 0 && place == 0 ? 1 : 0); // F
    }
    place = place + 1 == kAes3BlockLength ? 0 : place + 1;
  }
}

// ---------------------------------------------------------------------------
// The portable kernel: each group as one word from per-byte tables
// ---------------------------------------------------------------------------

// Bit t of a group, counted from its first bit (the most significant bit of
// its first byte), as a bit of the group's bytes read least significant
// byte first.
constexpr uint64_t group_bit(unsigned t) { return uint64_t{1} << (8 * (t / 8) + 7 - t % 8); }

// Each byte of a channel pair's input contributes its bits to fixed bits of
// the group: bit i of a sample is audio bit i (i - 4 at 20 bits, where bits
// 0..3 are dropped), and audio bit i of subframe f goes out as group bit
// f x SubframeBits + i. kGroupBits<Bits>[f][j][v] is the part of the group,
// as its bytes read least significant byte first, that byte j (least
// significant first) of the sample of subframe f brings when its value is v.
template <unsigned Bits>
constexpr auto kGroupBits = [] {
  constexpr unsigned kWidth = sample_bytes(Bits);
  constexpr unsigned kSubframeBits = Bits + 4;
  constexpr unsigned kDropped = Bits == 20 ? 4 : 0;
  std::array<std::array<std::array<uint64_t, 256>, kWidth>, 2> t{};
  for (unsigned f = 0; f < 2; ++f)
    for (unsigned j = 0; j < kWidth; ++j)
      for (unsigned v = 0; v < 256; ++v)
        for (unsigned b = 0; b < 8; ++b) {
          const unsigned i = 8 * j + b;
          if ((v >> b & 1u) != 0 && i >= kDropped) t[f][j][v] |= group_bit(f * kSubframeBits + i - kDropped);
        }
  return t;
}();

// One group, the two subframes of the channel pair at src, as its bytes read
// least significant byte first; vucf holds the V, U, C and F bits.
template <unsigned Bits, bool BigEndian> inline uint64_t group_302m(const uint8_t *src, uint64_t vucf) {
  constexpr unsigned kWidth = sample_bytes(Bits);
  const auto &bits = kGroupBits<Bits>;
  uint64_t g = vucf;
  for (unsigned f = 0; f < 2; ++f)
    for (unsigned j = 0; j < kWidth; ++j) g |= bits[f][j][src[f * kWidth + (BigEndian ? kWidth - 1 - j : j)]];
  return g;
}

// Each group but the last is stored with one 8-byte store whose bytes
// beyond the group the next group overwrites; the last is stored at its
// own size, as it ends the payload and maybe out_buf.
template <unsigned Bits, bool BigEndian>
void aes3_pack_302m(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  constexpr unsigned kWidth = sample_bytes(Bits);
  constexpr unsigned kSubframeBits = Bits + 4;
  constexpr unsigned kGroupBytes = smpte302m_group_bytes(Bits);
  // V = 1 in both subframes, U = C = 0; F = 1 in the first subframe only.
  constexpr uint64_t kV = group_bit(Bits) | group_bit(kSubframeBits + Bits);
  constexpr uint64_t kVF = kV | group_bit(Bits + 3);

  const size_t groups = size_t{periods} * pairs_of(p.channels);
  if (groups == 0) return;
  uint32_t place = p.phase % kAes3BlockLength;
  for (size_t g = 1; g < groups; ++g) {
    store_le<8>(dst, group_302m<Bits, BigEndian>(src, place == 0 ? kVF : kV));
    src += 2 * kWidth;
    dst += kGroupBytes;
    place = place + 1 == kAes3BlockLength ? 0 : place + 1;
  }
  store_le<kGroupBytes>(dst, group_302m<Bits, BigEndian>(src, place == 0 ? kVF : kV));
}

} // namespace

kernel_fn aes3_302m_kernel(const kernel_params &p, kernel_level level) {
  if (level == kernel_level::reference) return aes3_pack_302m_reference;
  if (kernel_fn k = x86::aes3_302m_kernel(p, level)) return k;
  switch (p.bits) {
  case 16: return p.big_endian ? aes3_pack_302m<16, true> : aes3_pack_302m<16, false>;
  case 20: return p.big_endian ? aes3_pack_302m<20, true> : aes3_pack_302m<20, false>;
  default: return p.big_endian ? aes3_pack_302m<24, true> : aes3_pack_302m<24, false>;
  }
}

void aes3_302m_fill_frame_header(const stream_config &c, const frame_position &at, uint8_t *out) {
  smpte302m_frame_header h;
  h.payload_bytes = static_cast<uint16_t>(at.payload_bytes);
  h.channel_code = static_cast<uint8_t>(c.channels / 2u - 1u);
  h.width_code = static_cast<uint8_t>(c.settings.bits_code);
  pack(h, out);
}

plan_refusal aes3_302m_plan(const stream_config &c, frame_plan &p) {
  // A channel pair takes two samples and gives one group: two subframes
  // of the audio word and V, U, C, F.
  const uint32_t pairs = pairs_of(c.channels);
  if (const plan_refusal r =
          aes3_plan_frames(c, 2 * sample_bytes(c.bits) * pairs, smpte302m_group_bytes(c.bits) * pairs, p);
      r.message != nullptr)
    return r;
  // The frame header states the payload size in 16 bits; 96000 Hz with 6
  // or 8 channels overruns it at the longer frames. Such a stream cannot
  // be written correctly, so it is refused before anything is taken.
  const uint32_t payload = p.out_frame_bytes[0];
  if (payload > 0xFFFFu)
    return {"SMPTE 302M payload of %d bytes does not fit the 16-bit size field of the frame header",
            static_cast<int32_t>(payload)};
  return {};
}

} // namespace kxenc
