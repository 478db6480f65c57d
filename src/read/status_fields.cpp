// The AES3 channel status block, field by field: professional use (as
// AES3-2 lays it out), and the fields of consumer use where byte 0 bit 0
// is clear. Bit 0 of a byte is its first bit sent, the least significant
// one; a code of several bits is named here in the order its bits are
// sent.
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

const char *alignment_of(unsigned code) {
  switch (code) {
  case 0b00: return "not indicated";
  case 0b01: return "SMPTE RP155 (-20 dBFS)";
  case 0b10: return "EBU R68 (-18.06 dBFS)";
  default: return "reserved";
  }
}

// Byte 4 bits 3..6, bit 3 first.
uint32_t byte4_rate_of(unsigned code) {
  switch (code) {
  case 0b1000: return 24000;
  case 0b0100: return 96000;
  case 0b1100: return 192000;
  case 0b1001: return 22050;
  case 0b0101: return 88200;
  case 0b1101: return 176400;
  default: return 0;
  }
}

// Byte 2 bits 3..5 under a maximum of 20 or 24 bits: codes 001 to 100 are
// the maximum less 1 to 4, 101 the maximum itself.
uint8_t word_bits_of(unsigned max, unsigned code) {
  if (code == 0b101) return static_cast<uint8_t>(max);
  return code >= 1 && code <= 4 ? static_cast<uint8_t>(max - code) : 0;
}

// Four bytes of text: printable ASCII, others as '.', the zeros that fill
// it at the end dropped.
std::string text_field(const uint8_t *p) {
  std::size_t n = 4;
  while (n > 0 && p[n - 1] == 0) --n;
  return detail::text_of(p, n);
}

// Consumer use: the sampling frequency of byte 3 bits 0..3, bit 0 (the
// block's bit 24) first.
uint32_t consumer_rate_of(unsigned code) {
  switch (code) {
  case 0b0000: return 44100;
  case 0b0100: return 48000;
  case 0b1100: return 32000;
  case 0b0010: return 22050;
  case 0b0110: return 24000;
  case 0b0001: return 88200;
  case 0b0101: return 96000;
  case 0b0011: return 176400;
  case 0b0111: return 192000;
  default: return 0; // 1000 not indicated, and the reserved codes
  }
}

void decode_consumer(const uint8_t *block, channel_status &cs) {
  channel_status::consumer_fields &c = cs.consumer;
  c.copyright = (block[0] & 4u) == 0;
  c.emphasis_code = static_cast<uint8_t>(sent_code(block[0], 3, 3));
  c.mode = static_cast<uint8_t>(sent_code(block[0], 6, 2));
  c.category = block[1];
  c.source_number = static_cast<uint8_t>(block[2] & 0x0Fu);
  c.channel_number = static_cast<uint8_t>(block[2] >> 4);
  c.sample_rate = consumer_rate_of(sent_code(block[3], 0, 4));
  c.clock_accuracy = static_cast<uint8_t>(sent_code(block[3], 4, 2));
  c.max_word_length = (block[4] & 1u) != 0 ? 24 : 20;
  c.word_length_code = static_cast<uint8_t>(sent_code(block[4], 1, 3));
}

void decode_professional(const uint8_t *block, channel_status &cs) {
  cs.emphasis_code = static_cast<uint8_t>(sent_code(block[0], 2, 3));
  cs.emphasis = emphasis_of(cs.emphasis_code);
  cs.locked = (block[0] & 0x20u) == 0;
  static constexpr uint32_t kRates[4] = {0, 48000, 44100, 32000};
  cs.sampling_frequency = kRates[sent_code(block[0], 6, 2)];
  cs.byte4_rate_code = static_cast<uint8_t>(sent_code(block[4], 3, 4));
  cs.byte4_rate = byte4_rate_of(cs.byte4_rate_code);
  cs.rate_scaled = (block[4] & 0x80u) != 0;
  cs.sample_rate = cs.byte4_rate != 0 ? cs.byte4_rate : cs.sampling_frequency;
  cs.channel_mode_code = static_cast<uint8_t>(sent_code(block[1], 0, 4));
  cs.channel_mode = channel_mode_of(cs.channel_mode_code);
  cs.user_bits = static_cast<uint8_t>(sent_code(block[1], 4, 4));
  cs.word_length = static_cast<uint8_t>(block[2] & 0x3Fu);
  cs.aux_code = static_cast<uint8_t>(sent_code(block[2], 0, 3));
  cs.max_word_length = cs.aux_code == 0b001 ? 24 : cs.aux_code == 0b000 || cs.aux_code == 0b010 ? 20 : 0;
  cs.word_length_code = static_cast<uint8_t>(sent_code(block[2], 3, 3));
  cs.word_bits = cs.max_word_length != 0 ? word_bits_of(cs.max_word_length, cs.word_length_code) : 0;
  cs.alignment_code = static_cast<uint8_t>(sent_code(block[2], 6, 2));
  cs.alignment = alignment_of(cs.alignment_code);
  cs.defined_multichannel = (block[3] & 0x80u) != 0;
  if (cs.defined_multichannel) {
    cs.multichannel_mode = static_cast<uint8_t>(sent_code(block[3], 4, 3));
    cs.channel_number = (block[3] & 0x0Fu) + 1u;
  } else {
    cs.channel_number = (block[3] & 0x7Fu) + 1u;
  }
  cs.reference_code = static_cast<uint8_t>(sent_code(block[4], 0, 2));
  cs.origin = text_field(block + 6);
  cs.destination = text_field(block + 10);
  cs.local_address = static_cast<uint32_t>(load_le<4>(block + 14));
  cs.time_of_day = static_cast<uint32_t>(load_le<4>(block + 18));
  cs.reliability = static_cast<uint8_t>(block[22] >> 4);
}

} // namespace

channel_status decode_channel_status(const uint8_t *block) {
  channel_status cs;
  std::memcpy(cs.bytes.data(), block, cs.bytes.size());
  cs.crc_computed = channel_status_crc(block, kChannelStatusBytes - 1);
  cs.crc_ok = cs.crc_computed == block[23];
  cs.professional = (block[0] & 1u) != 0;
  cs.linear_pcm = (block[0] & 2u) == 0;
  if (cs.professional)
    decode_professional(block, cs);
  else
    decode_consumer(block, cs);
  return cs;
}

} // namespace kxenc::read
