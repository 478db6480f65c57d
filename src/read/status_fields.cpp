// The AES3 channel status block of professional use, field by field. Bit 0
// of a byte is its first bit sent, the least significant one; a code of
// several bits is named here in the order its bits are sent.
#include <cstring>

#include "common/byteorder.h"
#include "format/channel_status.h"
#include "read/engine.h"
#include "read/reader.h"

namespace kxenc::read {
namespace {

// Bits first..first+n-1 of b as a number whose most significant bit is
// the first sent.
unsigned sent_code(uint8_t b, unsigned first, unsigned n) {
  unsigned v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 1 | (b >> (first + i) & 1u);
  return v;
}

const char *emphasis_of(unsigned code) {
  switch (code) {
  case 0b000: return "not indicated";
  case 0b100: return "none";
  case 0b110: return "50/15 us";
  case 0b111: return "CCITT J.17";
  default: return "reserved";
  }
}

const char *channel_mode_of(unsigned code) {
  switch (code) {
  case 0b0000: return "not indicated";
  case 0b0001: return "two-channel";
  case 0b0010: return "single channel";
  case 0b0011: return "primary/secondary";
  case 0b0100: return "stereophonic";
  case 0b1111: return "multichannel";
  default: return "reserved";
  }
}

} // namespace

channel_status decode_channel_status(const uint8_t *block) {
  channel_status cs;
  std::memcpy(cs.bytes.data(), block, cs.bytes.size());
  cs.crc_computed = channel_status_crc(block, kChannelStatusBytes - 1);
  cs.crc_ok = cs.crc_computed == block[23];
  cs.professional = (block[0] & 1u) != 0;
  cs.linear_pcm = (block[0] & 2u) == 0;
  cs.emphasis = emphasis_of(sent_code(block[0], 2, 3));
  cs.locked = (block[0] & 0x20u) == 0;
  static constexpr uint32_t kRates[4] = {0, 48000, 44100, 32000};
  cs.sampling_frequency = kRates[sent_code(block[0], 6, 2)];
  cs.channel_mode = channel_mode_of(sent_code(block[1], 0, 4));
  cs.user_bits = static_cast<uint8_t>(sent_code(block[1], 4, 4));
  cs.word_length = static_cast<uint8_t>(block[2] & 0x3Fu);
  cs.origin = detail::text_of(block + 6, 4);
  cs.destination = detail::text_of(block + 10, 4);
  cs.local_address = static_cast<uint32_t>(load_le<4>(block + 14));
  cs.time_of_day = static_cast<uint32_t>(load_le<4>(block + 18));
  cs.reliability = static_cast<uint8_t>(block[22] >> 4);
  return cs;
}

} // namespace kxenc::read
