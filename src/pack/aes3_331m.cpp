// SMPTE 331M: per frame a 4-byte element header, then for every sample
// period eight 32-bit channel words, slots 0 to 7, whether a slot carries a
// channel or not (an inactive slot is a zero word).
//
// Channel word, least significant byte first: bits 2..0 slot number, bit 3
// block-start flag, bits 27..4 the 24-bit audio value, bit 28 V (0), bit 29
// U (0), bit 30 C, bit 31 P (even parity over bits 4..31). Through the C
// bits every active slot carries the same 24-byte AES3 channel status block,
// one bit per sample period, beginning afresh with every frame.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "pack/aes3.h"
#include "pack/byteorder.h"

namespace kxpcm {
namespace {

constexpr std::size_t kStatusBytes = 24;
constexpr uint32_t kStatusBits = kStatusBytes * 8; // one channel status block, 192 periods

// AES3 channel status CRCC (CRC-8/AES): generator x^8 + x^4 + x^3 + x^2 + 1,
// register preset to all ones, bits in transmission order (each byte least
// significant bit first), no final inversion. Run most significant bit
// first over the bit-reversed bytes; the remainder goes back reversed.
constexpr uint8_t channel_status_crc(const uint8_t *bytes, std::size_t n) {
  uint32_t r = 0xFF;
  for (std::size_t i = 0; i < n; ++i) {
    r ^= kBitReverse[bytes[i]];
    for (int k = 0; k < 8; ++k) r = (r & 0x80u) ? ((r << 1) ^ 0x1Du) & 0xFFu : (r << 1) & 0xFFu;
  }
  return kBitReverse[r];
}

constexpr uint8_t kCrcCheckInput[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(channel_status_crc(kCrcCheckInput, 9) == 0x97, "CRC-8/AES check value");

// Professional use, linear PCM, no pre-emphasis, source frequency locked,
// 48 kHz (also stated at 96000 Hz); two-channel mode, user bits not
// indicated; bytes 6..21 flagged unreliable; CRCC in byte 23.
constexpr std::array<uint8_t, kStatusBytes> kChannelStatus = [] {
  std::array<uint8_t, kStatusBytes> b{};
  b[0] = 0x85;
  b[1] = 0x08;
  b[22] = 0xE0;
  b[23] = channel_status_crc(b.data(), kStatusBytes - 1);
  return b;
}();
static_assert(kChannelStatus[23] == 0xD2, "channel status CRCC");

// Sample j of a period of Active samples at src. A 3-byte sample that
// is not the period's last is read with one 4-byte load (its byte 3 is the
// next sample's first); the last one must not read past the period, which
// may end the host's buffer.
template <unsigned W, bool BigEndian, unsigned Active>
inline uint32_t sample_331m(const uint8_t *src, unsigned j) {
  const uint8_t *p = src + j * W;
  if constexpr (W == 2) {
    return load_sample<2, BigEndian>(p);
  } else if (j + 1 < Active) {
    const auto v = static_cast<uint32_t>(load_le<4>(p));
    return BigEndian ? __builtin_bswap32(v) >> 8 : v & 0xFFFFFFu;
  } else {
    return load_sample<3, BigEndian>(p);
  }
}

// Parity of every 12-bit value.
constexpr std::array<uint8_t, 4096> kParity12 = [] {
  std::array<uint8_t, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) t[v] = static_cast<uint8_t>(std::popcount(v) & 1);
  return t;
}();

// The parities of two values of at most 24 bits in the low and the high
// 32 bits of x, as bits 31 and 63: each value folded once onto its low 12
// bits (bit i with bit i + 12; the high half's bits that move into the low
// half land above bit 11), then the parity of those 12 bits looked up.
constexpr uint64_t half_parities(uint64_t x) {
  const uint64_t f = x ^ x >> 12;
  return uint64_t{kParity12[f & 0xFFFu]} << 31 | uint64_t{kParity12[f >> 32 & 0xFFFu]} << 63;
}
static_assert(half_parities(0x00000003'00800001u) == 0x00000000'00000000u);
static_assert(half_parities(0x00000007'00010000u) == 0x80000000'80000000u);
static_assert(half_parities(0x0000FFFE'00008001u) == 0x80000000'00000000u);

// The eight channel words of one sample period, its Active samples at src,
// stored least significant byte first, two slots to an 8-byte store, so
// that the two audio values of a store get their parities together; the
// words of the inactive slots are zero. cp holds the C bit of the period and
// its share of P in both halves, start the block-start flag of slot 0.
template <unsigned W, bool BigEndian, unsigned Active>
inline void period_331m(uint8_t *out, const uint8_t *src, uint64_t cp, uint32_t start) {
  constexpr unsigned kPairs = (Active + 1) / 2;
  for (unsigned k = 0; k < kPairs; ++k) {
    const unsigned j = 2 * k;
    const bool second = j + 1 < Active;
    // Slot numbers, C and P share of the period, block-start flag; an
    // inactive slot j + 1 gets none of them.
    const uint64_t fixed = cp | (j | (k == 0 ? start : 0u)) | uint64_t{j + 1} << 32;
    const uint64_t own = second ? fixed : fixed & 0xFFFFFFFFu;
    const uint64_t samples =
        sample_331m<W, BigEndian, Active>(src, j) |
        (second ? uint64_t{sample_331m<W, BigEndian, Active>(src, j + 1)} << 32 : 0u);
    // The audio values a, 16-bit samples times 256, go to bits 27..4.
    const uint64_t audio = W == 2 ? samples << 8 : samples;
    store_le<8>(out + 8 * k, (audio << 4 | half_parities(samples)) ^ own);
  }
  if constexpr (kPairs < 4) std::memset(out + 8 * kPairs, 0, 32 - 8 * kPairs);
}

// The converter for one width, byte order and number of active slots
// (channels, at most 8). All active slots step through the channel status
// block together, one bit per sample period, and the block restarts with
// the frame and every 192 periods, in step with the block-start flag: the
// periods go in runs of 192, each run starting a block with the flag in slot
// 0, and the C bit of every position of the block, with its share of P, is
// looked up in a table made once per frame.
template <unsigned W, bool BigEndian, unsigned Active>
uint32_t aes3_pack_331m(pcm_encoder *enc, const uint8_t *src, uint32_t count) {
  const uint32_t slot = static_cast<uint32_t>(enc->cadence_pos);
  const uint32_t periods = enc->frame_samples[slot];
  const bool sequenced = enc->frame_rate_code == 4 || enc->frame_rate_code == 7;
  uint8_t *out = enc->out_buf;

  // Element header: five-frame sequence count, sample count (LSB first),
  // channel valid flags.
  out[0] = static_cast<uint8_t>(0x80u | (sequenced ? slot + 1 : 0u));
  out[1] = static_cast<uint8_t>(periods);
  out[2] = static_cast<uint8_t>(periods >> 8);
  out[3] = static_cast<uint8_t>(enc->channel_mask);

  // C (bit 30) of each sample period of the block; a C bit of 1 also turns
  // P (bit 31), the even parity over bits 4..31.
  uint64_t status_cp[kStatusBits]; // in both halves, for two slots at a time
  for (uint32_t pos = 0; pos < kStatusBits; ++pos)
    status_cp[pos] = (enc->channel_status[pos >> 3] >> (pos & 7u) & 1u) * 0xC0000000'C0000000u;

  const uint32_t unit = enc->in_unit_bytes;
  const uint32_t frame_periods = count / unit;
  uint8_t *word = out + 4;
  for (uint32_t run = 0; run < frame_periods; run += kStatusBits) {
    const uint32_t length = frame_periods - run < kStatusBits ? frame_periods - run : kStatusBits;
    period_331m<W, BigEndian, Active>(word, src, status_cp[0], 8);
    for (uint32_t pos = 1; pos < length; ++pos)
      period_331m<W, BigEndian, Active>(word + 32 * pos, src + unit * pos, status_cp[pos], 0);
    word += 32 * length;
    src += unit * length;
  }
  return enc->out_frame_bytes[slot] + 4;
}

// The kernels of one width and byte order for 1 to 8 active slots.
template <unsigned W, bool BigEndian, std::size_t... Slots>
constexpr std::array<convert_fn_t, 8> kernels_331m(std::index_sequence<Slots...>) {
  return {aes3_pack_331m<W, BigEndian, Slots + 1>...};
}

// By width (2 or 3 bytes), byte order, then active slots - 1.
constexpr std::array<convert_fn_t, 8> kPack331m[2][2] = {
    {kernels_331m<2, false>(std::make_index_sequence<8>()),
     kernels_331m<2, true>(std::make_index_sequence<8>())},
    {kernels_331m<3, false>(std::make_index_sequence<8>()),
     kernels_331m<3, true>(std::make_index_sequence<8>())},
};

} // namespace

convert_fn_t aes3_331m_kernel(uint32_t width_kind, bool big_endian, uint32_t channels) {
  const uint32_t active = channels < 1 ? 1 : channels > 8 ? 8 : channels;
  return kPack331m[width_kind == 0 ? 0 : 1][big_endian ? 1 : 0][active - 1];
}

void aes3_channel_status_init(pcm_encoder *enc) {
  static_assert(sizeof enc->channel_status == kStatusBytes);
  std::memcpy(enc->channel_status, kChannelStatus.data(), kStatusBytes);
}

} // namespace kxpcm
