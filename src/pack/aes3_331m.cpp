// SMPTE 331M: one frame per video frame, a 4-byte element header, then for
// every sample period eight 32-bit channel words, slots 0 to 7, whether a
// slot carries a channel or not (an inactive slot is a zero word).
//
// Channel word, least significant byte first:
//   bits 2..0   slot number
//   bit 3       block-start flag: slot 0 of sample periods 0, 192, ... of a frame
//   bits 27..4  the 24-bit audio value (a 16-bit sample in bits 27..12;
//               a 20-bit sample in its 3-byte container as it stands)
//   bit 28 V 0, bit 29 U 0
//   bit 30 C    the channel status bit of the sample period
//   bit 31 P    even parity over bits 4..31
// Through the C bits every active slot carries the same 24-byte AES3
// channel status block, one bit per sample period, least significant bit
// of byte 0 first, beginning afresh with every frame and every 192 periods.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/byteorder.h"
#include "format/aes3.h"
#include "format/channel_status.h"
#include "format/formats.h"
#include "pack/backends.h"
#include "pack/x86/lookups.h"

namespace kxenc {
namespace {

constexpr uint32_t kSlots = kSmpte331mSlots;

// ---------------------------------------------------------------------------
// The definition
// ---------------------------------------------------------------------------

void aes3_pack_331m_reference(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const uint32_t w = sample_bytes(p.bits);
  const uint32_t active = p.channels < kSlots ? p.channels : kSlots;
  uint32_t place = p.phase % kAes3BlockLength; // of the sample period in its channel status block
  for (uint32_t s = 0; s < periods; ++s) {
    const uint32_t c = channel_status_bit(p.channel_status, place);
    for (uint32_t j = 0; j < kSlots; ++j) {
      uint8_t *out = dst + (size_t{s} * kSlots + j) * 4;
      if (j >= active) {
        std::memset(out, 0, 4);
        continue;
      }
      const uint8_t *in = src + (size_t{s} * p.channels + j) * w;
      uint32_t sample = 0;
      for (uint32_t b = 0; b < w; ++b) sample |= uint32_t{in[p.big_endian ? b : w - 1 - b]} << 8 * (w - 1 - b);
      const uint32_t a = w == 2 ? sample << 8 : sample; // the 24-bit audio value
      const uint32_t parity = (std::popcount(a) & 1u) ^ c;
      const uint32_t block_start = j == 0 && place == 0 ? 1u : 0u;
      const uint32_t word = parity << 31 | c << 30 | a << 4 | block_start << 3 | j;
      for (uint32_t b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(word >> 8 * b);
    }
    place = place + 1 == kAes3BlockLength ? 0 : place + 1;
  }
}

// ---------------------------------------------------------------------------
// The portable kernel: two slots to a 64-bit word, parities by table
// ---------------------------------------------------------------------------

// Sample j of a period of Active samples at src. A 3-byte sample that
// is not the period's last is read with one 4-byte load (its byte 3 is the
// next sample's first); the last one must not read past the period, which
// may end the host's buffer.
template <unsigned W, bool BigEndian, unsigned Active> inline uint32_t sample_331m(const uint8_t *src, unsigned j) {
  return load_sample_wide<W, BigEndian>(src + j * W, j + 1 < Active);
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
    const uint64_t samples = sample_331m<W, BigEndian, Active>(src, j) |
                             (second ? uint64_t{sample_331m<W, BigEndian, Active>(src, j + 1)} << 32 : 0u);
    // The audio values a, 16-bit samples times 256, go to bits 27..4.
    const uint64_t audio = W == 2 ? samples << 8 : samples;
    store_le<8>(out + 8 * k, (audio << 4 | half_parities(samples)) ^ own);
  }
  if constexpr (kPairs < 4) std::memset(out + 8 * kPairs, 0, 32 - 8 * kPairs);
}

// All active slots step through the channel status block together, one bit
// per sample period, with the block-start flag in slot 0 where a block
// begins.
template <unsigned W, bool BigEndian, unsigned Active>
void aes3_pack_331m(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const size_t unit = size_t{W} * p.channels;
  uint32_t place = p.phase % kAes3BlockLength;
  for (uint32_t s = 0; s < periods; ++s) {
    // C of the period's place, with its share of P, in both halves.
    const uint64_t cp = channel_status_bit(p.channel_status, place) * 0xC0000000'C0000000u;
    period_331m<W, BigEndian, Active>(dst, src, cp, place == 0 ? 8u : 0u);
    dst += 4 * kSlots;
    src += unit;
    place = place + 1 == kAes3BlockLength ? 0 : place + 1;
  }
}

// The kernels of one width and byte order for 1 to 8 active slots.
template <unsigned W, bool BigEndian, std::size_t... Slots>
constexpr std::array<kernel_fn, kSlots> kernels_331m(std::index_sequence<Slots...>) {
  return {aes3_pack_331m<W, BigEndian, Slots + 1>...};
}

// By width (2 or 3 bytes), byte order, then active slots - 1.
constexpr std::array<kernel_fn, kSlots> kPack331m[2][2] = {
    {kernels_331m<2, false>(std::make_index_sequence<kSlots>()),
     kernels_331m<2, true>(std::make_index_sequence<kSlots>())},
    {kernels_331m<3, false>(std::make_index_sequence<kSlots>()),
     kernels_331m<3, true>(std::make_index_sequence<kSlots>())},
};

} // namespace

kernel_fn aes3_331m_kernel(const kernel_params &p, kernel_level level) {
  if (level == kernel_level::reference) return aes3_pack_331m_reference;
  if (kernel_fn k = x86::aes3_331m_kernel(p, level)) return k;
  const uint32_t active = p.channels < 1 ? 1 : p.channels > kSlots ? kSlots : p.channels;
  return kPack331m[p.bits == 16 ? 0 : 1][p.big_endian ? 1 : 0][active - 1];
}

void aes3_331m_fill_element_header(const stream_config &c, const frame_position &at, uint8_t *out) {
  const bool sequenced = has_five_frame_sequence(c.frame_rate_code);
  smpte331m_element_header h;
  h.sequence_count = static_cast<uint8_t>(sequenced ? at.slot + 1 : 0);
  h.sample_count = static_cast<uint16_t>(at.samples);
  // Bit j for every slot j below the channel count.
  h.channel_valid = static_cast<uint8_t>(c.channels >= kSlots ? 0xFFu : (1u << c.channels) - 1u);
  pack(h, out);
}

plan_refusal aes3_331m_plan(const stream_config &c, frame_plan &p) {
  // Eight 32-bit channel words per sample period, whatever the count.
  const plan_refusal r = aes3_plan_frames(c, sample_bytes(c.bits) * c.channels, kSmpte331mPeriodBytes, p);
  // Every active slot carries the one constant channel status block.
  p.kernel.channel_status = kChannelStatus.data();
  return r;
}

} // namespace kxenc
