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

// The converter for one width and byte order. All active slots step through
// the channel status block together, one bit per sample period, and the
// block restarts with the frame and every 192 periods, in step with the
// block-start flag: one period counter within the block serves them all.
template <unsigned W, bool BigEndian>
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

  const uint32_t channels = enc->settings.num_channels;
  const uint32_t active = channels < 8 ? channels : 8;
  const uint32_t unit = enc->in_unit_bytes;
  const uint32_t frame_periods = count / unit;
  uint8_t *word = out + 4;
  uint32_t block_pos = 0; // sample period within the channel status block
  for (uint32_t s = 0; s < frame_periods; ++s) {
    const uint32_t c = enc->channel_status[block_pos >> 3] >> (block_pos & 7u) & 1u;
    for (uint32_t j = 0; j < active; ++j) {
      uint32_t a = load_sample<W, BigEndian>(src + j * W);
      if constexpr (W == 2) a <<= 8;
      const uint32_t p = (static_cast<uint32_t>(std::popcount(a)) ^ c) & 1u;
      const uint32_t start = block_pos == 0 && j == 0 ? 8u : 0u;
      store_le32(word, p << 31 | c << 30 | a << 4 | start | j);
      word += 4;
    }
    std::memset(word, 0, 4 * (8 - active));
    word += 4 * (8 - active);
    src += unit;
    block_pos = block_pos == kStatusBits - 1 ? 0 : block_pos + 1;
  }
  return enc->out_frame_bytes[slot] + 4;
}

constexpr convert_fn_t kPack331m[3][2] = {
    {aes3_pack_331m<2, false>, aes3_pack_331m<2, true>},
    {aes3_pack_331m<3, false>, aes3_pack_331m<3, true>},
    {aes3_pack_331m<3, false>, aes3_pack_331m<3, true>},
};

} // namespace

convert_fn_t aes3_331m_kernel(uint32_t width_kind, bool big_endian) {
  return kPack331m[width_kind][big_endian ? 1 : 0];
}

void aes3_channel_status_init(pcm_encoder *enc) {
  static_assert(sizeof enc->channel_status == kStatusBytes);
  std::memcpy(enc->channel_status, kChannelStatus.data(), kStatusBytes);
}

} // namespace kxpcm
