/*
 * Builds, writes, reads back and checks the 24-byte AES3 channel status blocks that SMPTE 302M and
 * 331M frames carry one bit per sample period. plan_stream_status sets each channel's fields,
 * build_status encodes them, and the writers spread the bits over a frame, restamping addresses
 * and CRC at each block start. The writers keep a running position, so frames must reach them in
 * stream order. In the other direction, the gather functions collect a block from a frame,
 * decode_status interprets it, and status_lines and status_contradictions turn the report into
 * text.
 */
#include "encode/aes3_status.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace kxpcm_tool::aes3 {
namespace {

// `n` bits of a code placed from bit `first` on, the code's most
// significant bit sent first (the standard's tables read left to right).
uint8_t put_sent(unsigned code, unsigned first, unsigned n) {
  // put_sent(0b100, 2, 3) puts the leading 1 at bit 2 and gives 0x04, whereas a plain shift of the
  // code would give 0x10.
  unsigned v = 0;
  for (unsigned i = 0; i < n; ++i) v |= (code >> (n - 1 - i) & 1u) << (first + i);
  return static_cast<uint8_t>(v);
}

// Bits first..first+n-1 of b as a code whose most significant bit is the
// first sent (as the stream reader's sent_code).
unsigned sent_code(uint8_t b, unsigned first, unsigned n) {
  // Undoes put_sent: 0x04 with first = 2 and n = 3 yields bits 1, 0, 0 in turn, so 0b100.
  unsigned v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 1 | (b >> (first + i) & 1u);
  return v;
}

// Byte 0 bits 6..7.
unsigned byte0_rate_code(uint32_t rate) {
  switch (rate) {
  case 48000: return 0b01;
  case 44100: return 0b10;
  case 32000: return 0b11;
  default: return 0b00;
  }
}
// Indexed by the two-bit code, so the order must match byte0_rate_code; 0 means not indicated.
constexpr uint32_t kByte0Rates[4] = {0, 48000, 44100, 32000};

// Byte 4 bits 3..6, bit 3 first.
struct rate_code {
  uint32_t rate;
  unsigned code;
};
// No entry has code 0, so 0 can stand for "no such rate" in both lookups; 48000, for instance, is
// stated in byte 0 alone.
constexpr rate_code kByte4Rates[] = {{24000, 0b1000}, {96000, 0b0100}, {192000, 0b1100},
                                     {22050, 0b1001}, {88200, 0b0101}, {176400, 0b1101}};
unsigned byte4_rate_code(uint32_t rate) {
  for (const rate_code &r : kByte4Rates)
    if (r.rate == rate) return r.code;
  return 0;
}
uint32_t byte4_rate(unsigned code) {
  for (const rate_code &r : kByte4Rates)
    if (r.code == code) return r.rate;
  return 0;
}

unsigned emphasis_code(emphasis e) {
  switch (e) {
  case emphasis::none: return 0b100;
  case emphasis::ms_50_15: return 0b110;
  case emphasis::ccitt_j17: return 0b111;
  default: return 0b000;
  }
}
emphasis emphasis_of(unsigned code) {
  switch (code) {
  case 0b000: return emphasis::not_indicated;
  case 0b100: return emphasis::none;
  case 0b110: return emphasis::ms_50_15;
  case 0b111: return emphasis::ccitt_j17;
  default: return emphasis::reserved;
  }
}
const char *emphasis_text(emphasis e) {
  switch (e) {
  case emphasis::not_indicated: return "not indicated";
  case emphasis::none: return "none";
  case emphasis::ms_50_15: return "50/15 us";
  case emphasis::ccitt_j17: return "CCITT J.17";
  default: return "reserved";
  }
}

// A reserved mode goes out as 0000, not indicated, while mode_of yields reserved for a code it
// does not list. Emphasis works the same way, so encoding a decoded reserved value does not
// restore its code.
unsigned mode_code(channel_mode m) {
  switch (m) {
  case channel_mode::two_channel: return 0b0001;
  case channel_mode::single_channel: return 0b0010;
  case channel_mode::primary_secondary: return 0b0011;
  case channel_mode::stereophonic: return 0b0100;
  case channel_mode::multichannel: return 0b1111;
  default: return 0b0000;
  }
}
channel_mode mode_of(unsigned code) {
  switch (code) {
  case 0b0000: return channel_mode::not_indicated;
  case 0b0001: return channel_mode::two_channel;
  case 0b0010: return channel_mode::single_channel;
  case 0b0011: return channel_mode::primary_secondary;
  case 0b0100: return channel_mode::stereophonic;
  case 0b1111: return channel_mode::multichannel;
  default: return channel_mode::reserved;
  }
}
const char *mode_text(channel_mode m) {
  switch (m) {
  case channel_mode::not_indicated: return "not indicated";
  case channel_mode::two_channel: return "two-channel";
  case channel_mode::single_channel: return "single channel";
  case channel_mode::primary_secondary: return "primary/secondary";
  case channel_mode::stereophonic: return "stereophonic";
  case channel_mode::multichannel: return "multichannel";
  default: return "reserved";
  }
}

const char *alignment_text(alignment_level a) {
  switch (a) {
  case alignment_level::not_indicated: return "not indicated";
  case alignment_level::smpte_rp155: return "SMPTE RP155 (-20 dBFS)";
  case alignment_level::ebu_r68: return "EBU R68 (-18.06 dBFS)";
  default: return "reserved";
  }
}

// Byte 2 bits 3..5 for a word of `bits` under a maximum of `max` (20 or
// 24): max - k for k = 1..4 is code k (001 .. 100), max itself 101.
unsigned word_code(unsigned max, unsigned bits) { return bits == max ? 0b101 : max - bits; }
unsigned word_of(unsigned max, unsigned code) {
  if (code == 0b101) return max;
  return code >= 1 && code <= 4 ? max - code : 0;
}

bool ascii_text(const std::string &s) {
  return s.size() <= 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A text that is too long or unprintable is dropped whole, which leaves the zeros build_status
// began with.
void put_text(uint8_t *out, const std::string &s) {
  if (!ascii_text(s)) return;
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<uint8_t>(s[i]);
}

std::string text_of(const uint8_t *p) {
  // Only trailing zeros are trimmed; one inside the text shows as '.', so the bytes 41 00 42 00
  // (hex) read "A.B".
  size_t n = 4;
  while (n > 0 && p[n - 1] == 0) --n;
  std::string s;
  for (size_t i = 0; i < n; ++i) s += p[i] >= 0x20 && p[i] <= 0x7E ? static_cast<char>(p[i]) : '.';
  return s;
}

void put_le32(uint8_t *p, uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> 8 * i);
}
uint32_t get_le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Byte 2: the auxiliary bits' use, the word length, the alignment level.
uint8_t byte2(const status_fields &f) {
  // Any container other than 16 or 20 is taken as 24. With no word length stated, it alone decides
  // the auxiliary code.
  const unsigned container = f.container_bits == 16 || f.container_bits == 20 ? f.container_bits : 24;
  unsigned aux = container == 24 ? 0b001 : 0b000, code = 0;
  if (f.word_length != 0) {
    // Clamped to 16..container, since word_code has codes for only four lengths below the maximum.
    // Words of up to 20 bits use the 20-bit maximum even in a 24-bit container. Before the
    // alignment bits, a 24-bit word gives aux 001 and code 101, together 0x2C; a 16-bit word gives
    // aux 000 and code 20 - 16 = 4, so 0x08.
    const unsigned w = std::min(std::max(f.word_length, 16u), container);
    aux = w > 20 ? 0b001 : 0b000;
    code = word_code(w > 20 ? 24 : 20, w);
  }
  return static_cast<uint8_t>(put_sent(aux, 0, 3) | put_sent(code, 3, 3) |
                              put_sent(static_cast<unsigned>(f.alignment) & 3u, 6, 2));
}

bool single_bit(const uint8_t *bytes, size_t bit) { return (bytes[bit / 8] >> (bit % 8) & 1u) != 0; }

} // namespace

uint8_t status_crc(const uint8_t *block) {
  // The bits of each byte enter least significant first, the order they are sent in, hence the
  // right shift. The loop stops short of the last byte, the CRC's own place, so a block with an
  // old byte 23 can be passed.
  uint32_t r = 0xFF;
  for (size_t i = 0; i + 1 < kStatusBytes; ++i) {
    r ^= block[i];
    for (int k = 0; k < 8; ++k) r = (r & 1u) != 0 ? (r >> 1) ^ 0xB8u : r >> 1;
  }
  return static_cast<uint8_t>(r);
}

// An empty result means the fields can be encoded as given. build_status does not call this: it
// clamps the word length, omits a channel number it cannot place and drops bad texts without a
// message, so a caller that wants an error must ask here first.
std::string status_fields_error(const status_fields &f) {
  if (f.container_bits != 16 && f.container_bits != 20 && f.container_bits != 24)
    return "the container must be 16, 20 or 24 bits, not " + std::to_string(f.container_bits);
  if (f.word_length > f.container_bits)
    return "a word length of " + std::to_string(f.word_length) + " bits does not fit the " +
           std::to_string(f.container_bits) + "-bit audio word";
  if (f.channel_number > 128)
    return "channel number " + std::to_string(f.channel_number) + " is beyond byte 3's 1 to 128";
  if (f.channel_number != 0 && f.mode != channel_mode::multichannel)
    return "a channel number is stated in multichannel mode only";
  if (!ascii_text(f.origin) || !ascii_text(f.destination))
    return "origin and destination are at most 4 printable ASCII characters each";
  return {};
}

status_block build_status(const status_fields &f, uint64_t position) {
  status_block b{};
  // Bit 0 marks professional use and is set in every block built. Locked PCM at 48000 Hz with
  // emphasis not indicated gives 0x81: rate code 01 sends its 1 last, at bit 7.
  b[0] = static_cast<uint8_t>(1u | (f.non_audio ? 2u : 0u) | put_sent(emphasis_code(f.emph), 2, 3) |
                              (f.locked ? 0u : 0x20u) | put_sent(byte0_rate_code(f.sample_rate), 6, 2));
  b[1] = put_sent(mode_code(f.mode), 0, 4);
  b[2] = byte2(f);
  if (f.mode == channel_mode::multichannel && f.channel_number >= 1 && f.channel_number <= 128)
    b[3] = static_cast<uint8_t>(f.channel_number - 1);
  b[4] = put_sent(byte4_rate_code(f.sample_rate), 3, 4);
  put_text(b.data() + 6, f.origin);
  put_text(b.data() + 10, f.destination);
  const bool texts = ascii_text(f.origin) && ascii_text(f.destination) && (!f.origin.empty() || !f.destination.empty());
  // A set bit flags a byte group as unreliable: 0x20 the texts (6..13), 0x40 the local address
  // (14..17), 0x80 the time of day (18..21). A time of day of 0 is midnight and counts as given,
  // since only the optional's presence is tested.
  b[22] = static_cast<uint8_t>((texts ? 0u : 0x20u) | (f.local_address ? 0u : 0x40u) | (f.time_of_day ? 0u : 0x80u));
  // Comes last, because it ends by taking the CRC over the bytes set above.
  restamp_status(b, f, position);
  return b;
}

// Changes only bytes 14..21 and the CRC, so the writers can reuse a built block at each block
// start without encoding the fields again.
void restamp_status(status_block &b, const status_fields &f, uint64_t position) {
  // The addresses are those of the block's first sample period, modulo the
  // fields' 32 bits; the time of day goes round at midnight.
  put_le32(b.data() + 14, f.local_address ? static_cast<uint32_t>(position) : 0u);
  uint32_t tod = 0;
  if (f.time_of_day) {
    // The fallback to 48000 keeps the divisor from being 0. Both terms are reduced before they are
    // added, so the sum cannot overflow. At 48000 Hz a day has 4147200000 periods; a start one
    // period before midnight and position 192 give 191.
    const uint64_t day = uint64_t{86400} * (f.sample_rate != 0 ? f.sample_rate : 48000);
    tod = static_cast<uint32_t>((*f.time_of_day % day + position % day) % day);
  }
  put_le32(b.data() + 18, tod);
  b[23] = status_crc(b.data());
}

// With 6 channels and the third pair carrying data, channels 1 to 4 become multichannel with
// numbers 1 to 4, while 5 and 6 become two-channel and non-audio. data_pairs may be shorter than
// the channel list; a pair beyond its end is audio.
std::vector<status_fields> plan_stream_status(const stream_facts &s) {
  std::vector<status_fields> out(s.channels);
  for (unsigned ch = 0; ch < s.channels; ++ch) {
    status_fields &f = out[ch];
    const unsigned pair = ch / 2;
    const bool data = pair < s.data_pairs.size() && s.data_pairs[pair];
    const unsigned data_bits = pair < s.data_bits.size() ? s.data_bits[pair] : 0;
    f.non_audio = data;
    f.sample_rate = s.rate;
    f.container_bits = s.stream_bits;
    const unsigned used = data ? data_bits : s.source_bits;
    // 0 bits in use means not known and falls back to the stream's width. The cap matters when the
    // source is wider than the stream: 24-bit samples in a 16-bit stream are stated as 16.
    f.word_length = std::min(used != 0 ? used : s.stream_bits, s.stream_bits);
    if (data)
      f.mode = channel_mode::two_channel;
    else if (s.channels > 2)
      f.mode = channel_mode::multichannel, f.channel_number = ch + 1;
    else if (s.channels == 1)
      f.mode = channel_mode::single_channel;
    else
      f.mode = s.stereo ? channel_mode::stereophonic : channel_mode::two_channel;
    f.alignment = data ? alignment_level::not_indicated : s.alignment;
    f.local_address = s.local_address;
    f.time_of_day = s.time_of_day;
  }
  return out;
}

// ---------------------------------------------------------------------------
// SMPTE 302M
// ---------------------------------------------------------------------------

namespace {

// Bit t of a group, counted from its first bit (the most significant bit
// of its first byte), as the library packs it.
struct group_bit {
  size_t byte;
  uint8_t mask;
};
constexpr group_bit bit_at(size_t t) { return {t / 8, static_cast<uint8_t>(0x80u >> (t % 8))}; }

inline void put_bit(uint8_t *group, group_bit b, unsigned v) {
  group[b.byte] = static_cast<uint8_t>(v != 0 ? group[b.byte] | b.mask : group[b.byte] & ~b.mask);
}
inline unsigned get_bit(const uint8_t *group, group_bit b) { return (group[b.byte] & b.mask) != 0 ? 1u : 0u; }

// The V, C and F bits of subframe f (0 or 1) of a group of `bits`-bit words.
struct subframe_bits {
  group_bit v, c, f;
};
constexpr subframe_bits subframe_of(unsigned bits, unsigned f) {
  // Each subframe is an audio word and four flag bits. With 16-bit words, subframe 0 has V at bit
  // 16 (byte 2, mask 0x80) and C at bit 18 (0x20), and subframe 1 has V at bit 36 (byte 4, 0x08).
  // The flag at first + 1 is not returned, so the writer leaves it as it is.
  const size_t first = size_t{f} * (bits + 4) + bits;
  return {bit_at(first), bit_at(first + 2), bit_at(first + 3)};
}

} // namespace

std::optional<smpte302m_frame> parse_302m_frame(const uint8_t *frame, size_t size) {
  if (frame == nullptr || size < 4) return std::nullopt;
  const unsigned width = frame[3] >> 4 & 3u;
  if (width == 3) return std::nullopt;
  smpte302m_frame f;
  // Two pairs of 24-bit words have groups of 2 * 28 / 8 = 7 bytes and 14 bytes a period, so a
  // payload of 2800 is 200 periods. Bytes after the payload are accepted; a payload that is cut
  // short or no whole number of periods is refused.
  f.payload = size_t{frame[0]} << 8 | frame[1];
  f.pairs = (frame[2] >> 6) + 1u;
  f.bits = 16 + 4 * width;
  f.group_bytes = 2 * (f.bits + 4) / 8;
  const size_t unit = f.group_bytes * f.pairs;
  if (size - 4 < f.payload || f.payload % unit != 0) return std::nullopt;
  f.periods = f.payload / unit;
  return f;
}

// Parses before it writes, so a refused frame is left unchanged. C and F keep their values, and
// any v other than 0 sets V.
bool set_302m_validity(uint8_t *frame, size_t size, unsigned v) {
  const std::optional<smpte302m_frame> f = parse_302m_frame(frame, size);
  if (!f) return false;
  const subframe_bits s0 = subframe_of(f->bits, 0), s1 = subframe_of(f->bits, 1);
  uint8_t *g = frame + 4;
  for (size_t i = 0; i < f->periods * f->pairs; ++i, g += f->group_bytes) {
    put_bit(g, s0.v, v);
    put_bit(g, s1.v, v);
  }
  return true;
}

smpte302m_status_writer::smpte302m_status_writer(std::vector<status_fields> channels, std::optional<unsigned> v,
                                                 framing302 framing)
    : fields_(std::move(channels)), v_(v), framing_(framing) {
  // channels has been moved from by now, so the blocks must be built from fields_. Their addresses
  // are provisional, as write restamps them at a frame's first period.
  blocks_.reserve(fields_.size());
  for (const status_fields &f : fields_) blocks_.push_back(build_status(f));
}

namespace {

// The writer's loop over a frame's groups, its word width a constant so
// that each bit's byte and mask are too.
template <unsigned Bits>
void write_302m_groups(uint8_t *g, const smpte302m_frame &f, std::vector<status_block> &blocks,
                       const std::vector<status_fields> &fields, std::optional<unsigned> v, framing302 framing,
                       uint64_t position) {
  constexpr subframe_bits sub[2] = {subframe_of(Bits, 0), subframe_of(Bits, 1)};
  constexpr size_t group_bytes = 2 * (Bits + 4) / 8;
  for (size_t s = 0; s < f.periods; ++s) {
    // Counted from the frame's first period, so each frame opens a new block, and one whose length
    // is no multiple of kBlockFrames ends in a partial block. The addresses use position + s and
    // so run on across frames.
    const auto place = static_cast<uint32_t>(s % kBlockFrames);
    if (place == 0)
      for (size_t ch = 0; ch < fields.size(); ++ch) restamp_status(blocks[ch], fields[ch], position + s);
    for (unsigned p = 0; p < f.pairs; ++p, g += group_bytes)
      for (unsigned k = 0; k < 2; ++k) {
        // The block index has no check of its own: write has already matched the number of fields
        // to 2 * pairs.
        put_bit(g, sub[k].c, single_bit(blocks[2 * p + k].data(), place) ? 1u : 0u);
        if (v) put_bit(g, sub[k].v, *v);
        // Marks the block start in the first subframe of each pair and clears F elsewhere; with
        // another framing F stays as it was.
        if (framing == framing302::per_pair) put_bit(g, sub[k].f, k == 0 && place == 0 ? 1u : 0u);
      }
  }
}

} // namespace

bool smpte302m_status_writer::write(uint8_t *frame, size_t size) {
  const std::optional<smpte302m_frame> f = parse_302m_frame(frame, size);
  // A frame with another channel count is refused before any bit changes, and position_ stays put.
  if (!f || 2 * f->pairs != fields_.size()) return false;
  uint8_t *g = frame + 4;
  if (f->bits == 16)
    write_302m_groups<16>(g, *f, blocks_, fields_, v_, framing_, position_);
  else if (f->bits == 20)
    write_302m_groups<20>(g, *f, blocks_, fields_, v_, framing_, position_);
  else
    write_302m_groups<24>(g, *f, blocks_, fields_, v_, framing_, position_);
  // Moved on only after the loop, which needs the position of the frame's first period.
  position_ += f->periods;
  return true;
}

gathered_302m gather_302m_status(const uint8_t *frame, size_t size, unsigned channel, size_t first, status_block &out) {
  out.fill(0);
  gathered_302m r;
  const std::optional<smpte302m_frame> f = parse_302m_frame(frame, size);
  if (!f || channel >= 2 * f->pairs || first >= f->periods) return r;
  const subframe_bits sub = subframe_of(f->bits, channel % 2);
  // Near the frame's end fewer than kBlockFrames periods may remain. The bits beyond r.periods
  // stay 0 in out, so the count tells whether the block is whole.
  r.periods = static_cast<uint32_t>(std::min<size_t>(kBlockFrames, f->periods - first));
  for (uint32_t k = 0; k < r.periods; ++k) {
    // channel / 2 picks the group and channel % 2 the subframe in it: channel 3, counted from 0,
    // is the second subframe of the pair at index 1.
    const uint8_t *g = frame + 4 + ((first + k) * f->pairs + channel / 2) * f->group_bytes;
    if (get_bit(g, sub.c) != 0) out[k / 8] = static_cast<uint8_t>(out[k / 8] | 1u << (k % 8));
    r.v_ones += get_bit(g, sub.v);
    r.f_ones += get_bit(g, sub.f);
  }
  return r;
}

// ---------------------------------------------------------------------------
// SMPTE 331M
// ---------------------------------------------------------------------------

namespace {
constexpr uint32_t kC = 1u << 30, kP = 1u << 31;
} // namespace

std::optional<smpte331m_frame> parse_331m_frame(const uint8_t *frame, size_t size) {
  if (frame == nullptr || size < 4 || frame[3] == 0) return std::nullopt;
  smpte331m_frame f;
  f.periods = size_t{frame[1]} | size_t{frame[2]} << 8;
  // The highest set bit of the slot mask gives the count, so gaps count too: mask 0b101 makes 3
  // slots, and the writer skips slot 1. It still needs a field entry for that slot.
  f.slots = static_cast<unsigned>(std::bit_width(unsigned{frame[3]}));
  // A period takes 8 words of 4 bytes whatever the slot count. This rejects a header that claims
  // more periods than the buffer holds.
  if ((size - 4) / 32 < f.periods) return std::nullopt;
  return f;
}

smpte331m_status_writer::smpte331m_status_writer(std::vector<status_fields> slots) : fields_(std::move(slots)) {
  blocks_.reserve(fields_.size());
  for (const status_fields &f : fields_) blocks_.push_back(build_status(f));
}

bool smpte331m_status_writer::write(uint8_t *frame, size_t size) {
  const std::optional<smpte331m_frame> f = parse_331m_frame(frame, size);
  if (!f || f->slots != fields_.size()) return false;
  const unsigned valid = frame[3];
  for (size_t s = 0; s < f->periods; ++s) {
    const auto place = static_cast<uint32_t>(s % kBlockFrames);
    if (place == 0)
      for (size_t j = 0; j < fields_.size(); ++j) restamp_status(blocks_[j], fields_[j], position_ + s);
    for (unsigned j = 0; j < f->slots; ++j) {
      if ((valid >> j & 1u) == 0) continue;
      uint8_t *q = frame + 4 + (s * 8 + j) * 4;
      const uint32_t w = get_le32(q);
      const uint32_t c = single_bit(blocks_[j].data(), place) ? kC : 0u;
      // C changes with P, so that the parity over bits 4..31 stays even.
      if ((w & kC) != c) put_le32(q, w ^ (kC | kP));
    }
  }
  position_ += f->periods;
  return true;
}

// Returns how many periods were read, or 0 if the frame, slot or start does not fit. Only the
// highest slot of the mask limits the choice, so the C bits of a gap can be gathered too.
uint32_t gather_331m_status(const uint8_t *frame, size_t size, unsigned slot, size_t first, status_block &out) {
  out.fill(0);
  const std::optional<smpte331m_frame> f = parse_331m_frame(frame, size);
  if (!f || slot >= f->slots || first >= f->periods) return 0;
  const auto n = static_cast<uint32_t>(std::min<size_t>(kBlockFrames, f->periods - first));
  for (uint32_t k = 0; k < n; ++k)
    if ((get_le32(frame + 4 + ((first + k) * 8 + slot) * 4) & kC) != 0)
      out[k / 8] = static_cast<uint8_t>(out[k / 8] | 1u << (k % 8));
  return n;
}

// ---------------------------------------------------------------------------
// Decoding and the contradiction check
// ---------------------------------------------------------------------------

status_report decode_status(const uint8_t *block) {
  // Reads kStatusBytes bytes and fills in the fields whether or not the CRC matches, so callers
  // look at crc_ok.
  status_report r;
  std::copy(block, block + kStatusBytes, r.bytes.begin());
  r.crc = block[23];
  r.crc_computed = status_crc(block);
  r.crc_ok = r.crc == r.crc_computed;
  r.professional = (block[0] & 1u) != 0;
  r.non_audio = (block[0] & 2u) != 0;
  r.emph = emphasis_of(sent_code(block[0], 2, 3));
  r.emphasis_text = emphasis_text(r.emph);
  r.locked = (block[0] & 0x20u) == 0;
  r.byte0_rate = kByte0Rates[sent_code(block[0], 6, 2)];
  r.byte4_rate_code = sent_code(block[4], 3, 4);
  r.byte4_rate = byte4_rate(r.byte4_rate_code);
  r.rate_scaled = (block[4] & 0x80u) != 0;
  // Byte 4 wins where it names a rate. Byte 0 has no code for 96000, for instance, so a block
  // built for that rate has 00 there.
  r.sample_rate = r.byte4_rate != 0 ? r.byte4_rate : r.byte0_rate;
  r.mode = mode_of(sent_code(block[1], 0, 4));
  r.mode_text = mode_text(r.mode);
  r.user_bits = sent_code(block[1], 4, 4);
  r.aux_code = sent_code(block[2], 0, 3);
  r.max_word_length = r.aux_code == 0b001 ? 24 : r.aux_code == 0b000 || r.aux_code == 0b010 ? 20 : 0;
  r.word_length_code = sent_code(block[2], 3, 3);
  r.word_length = r.max_word_length != 0 ? word_of(r.max_word_length, r.word_length_code) : 0;
  r.alignment = static_cast<alignment_level>(sent_code(block[2], 6, 2));
  r.defined_multichannel = (block[3] & 0x80u) != 0;
  // With bit 7 set, byte 3 holds a mode in bits 4..6 and a channel from 1 to 16; otherwise its low
  // 7 bits give 1 to 128. The number is filled in for any channel mode, but status_lines shows it
  // only for multichannel.
  if (r.defined_multichannel) {
    r.multichannel_mode = sent_code(block[3], 4, 3);
    r.channel_number = (block[3] & 0x0Fu) + 1u;
  } else {
    r.channel_number = (block[3] & 0x7Fu) + 1u;
  }
  r.reference_code = sent_code(block[4], 0, 2);
  r.origin = text_of(block + 6);
  r.destination = text_of(block + 10);
  r.local_address = get_le32(block + 14);
  r.time_of_day = get_le32(block + 18);
  r.reliability = static_cast<uint8_t>(block[22] >> 4);
  return r;
}

namespace {

std::string hex(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
  return b;
}

std::string rate_text(uint32_t rate) { return rate == 0 ? "not indicated" : std::to_string(rate) + " Hz"; }

std::string word_text(const status_report &r) {
  if (r.max_word_length == 0) return "reserved auxiliary bits code";
  const std::string max = " (at most " + std::to_string(r.max_word_length) + ")";
  // Code 0 is tested before the length, since word_of gives 0 for it as well as for reserved
  // codes.
  if (r.word_length_code == 0) return "not indicated" + max;
  if (r.word_length == 0) return "reserved code" + max;
  return std::to_string(r.word_length) + " bits" + max;
}

// flags is the high half of byte 22: 0xE0 there arrives as 0xE and gives "bytes 6..13, 14..17,
// 18..21 unreliable".
std::string reliability_text(uint8_t flags) {
  static constexpr const char *kGroups[4] = {"0..5", "6..13", "14..17", "18..21"};
  std::string s;
  for (unsigned i = 0; i < 4; ++i)
    if ((flags >> i & 1u) != 0) s += (s.empty() ? "bytes " : ", ") + std::string(kGroups[i]);
  return s.empty() ? "all reliable" : s + " unreliable";
}

} // namespace

std::vector<std::pair<std::string, std::string>> status_lines(const status_report &r) {
  std::vector<std::pair<std::string, std::string>> l;
  l.emplace_back("use", r.professional ? "professional" : "consumer");
  l.emplace_back("audio", r.non_audio ? "non-audio" : "linear PCM");
  l.emplace_back("emphasis", r.emphasis_text);
  l.emplace_back("sampling frequency lock", r.locked ? "locked" : "unlocked");
  l.emplace_back("sampling frequency", rate_text(r.sample_rate) + (r.rate_scaled ? " x 1/1.001" : ""));
  l.emplace_back("channel mode", r.mode_text);
  l.emplace_back("user bits", r.user_bits == 0 ? "not indicated" : "code " + std::to_string(r.user_bits));
  l.emplace_back("word length", word_text(r));
  l.emplace_back("alignment level", alignment_text(r.alignment));
  if (r.mode == channel_mode::multichannel)
    l.emplace_back("channel number",
                   std::to_string(r.channel_number) +
                       (r.defined_multichannel ? " of multichannel mode " + std::to_string(r.multichannel_mode) : ""));
  l.emplace_back("reference signal", r.reference_code == 0 ? "none" : "code " + std::to_string(r.reference_code));
  l.emplace_back("origin", r.origin);
  l.emplace_back("destination", r.destination);
  l.emplace_back("local sample address", std::to_string(r.local_address));
  l.emplace_back("time-of-day sample address", std::to_string(r.time_of_day));
  l.emplace_back("reliability", reliability_text(r.reliability));
  l.emplace_back("CRCC", hex(r.crc) + (r.crc_ok ? " (valid)" : " (bytes 0..22 give " + hex(r.crc_computed) + ")"));
  return l;
}

// Counts from the top bit of a 32-bit sample down to the lowest bit set in the OR, so samples must
// be left-justified: 0xFFFF0000 has 16 trailing zeros and gives 32 - 16 = 16. Silence gives 0.
unsigned bits_in_use(uint32_t ored) { return ored == 0 ? 0 : 32u - static_cast<unsigned>(std::countr_zero(ored)); }

// The checks are independent, so one block can yield several messages, and a bad CRC does not stop
// the others. A word length or rate of 0 is not stated and contradicts nothing by itself, and a
// silent channel with 0 used bits fits any word length.
std::vector<std::string> status_contradictions(const status_report &r, const channel_content &c) {
  std::vector<std::string> out;
  if (!r.crc_ok)
    out.push_back("the channel status CRCC is " + hex(r.crc) + " where bytes 0..22 give " + hex(r.crc_computed));
  if (!r.professional) out.push_back("the channel status block is of consumer use, not professional");
  if (r.non_audio && !c.data)
    out.push_back("the channel status says non-audio, but the channel carries PCM (no SMPTE 337M data found)");
  if (!r.non_audio && c.data)
    out.push_back("the channel status says linear PCM, but the channel carries SMPTE 337M data");
  if (r.word_length != 0 && c.used_bits > r.word_length)
    out.push_back("the channel status states " + std::to_string(r.word_length) + "-bit words, but the samples use " +
                  std::to_string(c.used_bits) + " bits");
  // The maximum is checked as well as the length: a 24-bit maximum on a 20-bit stream is reported
  // even when no length is indicated.
  if (r.word_length > c.stream_bits || (r.max_word_length == 24 && c.stream_bits < 24))
    out.push_back("the channel status states words of " + word_text(r) + ", more than the stream's " +
                  std::to_string(c.stream_bits) + "-bit samples hold");
  if (r.sample_rate != 0 && r.sample_rate != c.rate)
    out.push_back("the channel status states " + std::to_string(r.sample_rate) + " Hz, the stream is at " +
                  std::to_string(c.rate) + " Hz");
  return out;
}

} // namespace kxpcm_tool::aes3
