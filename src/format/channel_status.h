// The AES3 channel status block that SMPTE 331M carries through the C bits,
// and its CRCC. The writer sends this block; a reader checks the CRCC of the
// block it gathers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kxenc {

inline constexpr std::size_t kChannelStatusBytes = 24;

// Bit `place` (0..191) of a channel status block: the C bit of the sample
// period at that place, bits taken least significant first in each byte.
constexpr uint32_t channel_status_bit(const uint8_t *block, uint32_t place) {
  return block[place / 8] >> (place % 8) & 1u;
}

// The n <= 8 bits of a channel status block from `place` (0..191) on,
// wrapping to its start: bit k is the C bit of the sample period at place
// + k.
constexpr uint32_t channel_status_bits(const uint8_t *block, uint32_t place, uint32_t n) {
  const uint32_t b = place / 8, next = b + 1 == kChannelStatusBytes ? 0 : b + 1;
  return (uint32_t{block[b]} | uint32_t{block[next]} << 8) >> (place % 8) & ((1u << n) - 1);
}

// AES3 channel status CRCC (CRC-8/AES): generator x^8 + x^4 + x^3 + x^2 + 1,
// register preset to all ones, bits in transmission order (each byte least
// significant bit first), no final inversion. Run in its reflected form:
// the register shifts right and the generator is 0xB8, bit for bit the
// reversal of 0x1D, so that the first bit of the remainder lands in the
// least significant bit of the result.
constexpr uint8_t channel_status_crc(const uint8_t *bytes, std::size_t n) {
  uint32_t r = 0xFF;
  for (std::size_t i = 0; i < n; ++i) {
    r ^= bytes[i];
    for (int k = 0; k < 8; ++k) r = (r & 1u) ? (r >> 1) ^ 0xB8u : r >> 1;
  }
  return static_cast<uint8_t>(r);
}

namespace detail {
constexpr uint8_t kCrcCheckInput[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(channel_status_crc(kCrcCheckInput, 9) == 0x97, "CRC-8/AES check value");
} // namespace detail

// Professional use, linear PCM, no pre-emphasis, source frequency locked,
// 48 kHz (also stated at 96000 Hz); two-channel mode, user bits not
// indicated; bytes 6..21 flagged unreliable; CRCC in byte 23.
inline constexpr std::array<uint8_t, kChannelStatusBytes> kChannelStatus = [] {
  std::array<uint8_t, kChannelStatusBytes> b{};
  b[0] = 0x85;
  b[1] = 0x08;
  b[22] = 0xE0;
  b[23] = channel_status_crc(b.data(), kChannelStatusBytes - 1);
  return b;
}();
static_assert(kChannelStatus[23] == 0xD2, "channel status CRCC");

} // namespace kxenc
