// AES3 channel status in the library's own SMPTE 302M and 331M streams,
// laid into the C bits by this test: one block per channel, each channel's
// own (a multichannel number in byte 3, a data pair flagged non-audio), the
// local sample address counting the stream's sample periods. The reader
// gathers each channel's blocks, decodes them field by field, takes the
// addresses that advance and the blocks that differ between channels, and
// reports C and U bits as notes only (this library writes them 0; under
// --strict they are its conventions). A bad CRCC, a field that changes, an
// address that jumps and a word length the samples exceed are findings.
// Then 302M frame headers that change the channel count or the width join
// streams, and frames that carry no audio.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "format/channel_status.h"
#include "kx_enc_pcm.h"
#include "read/reader.h"

using kxtest::encode;
using kxtest::encoded;
using kxtest::fake_host;
using kxtest::make_settings;
using kxtest::random_bytes;
namespace rd = kxenc::read;

namespace {

using bytes = std::vector<uint8_t>;
using block = std::array<uint8_t, 24>;

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

// What the test's blocks state.
struct fields {
  bool non_audio = false;
  unsigned aux = 0b001;        // byte 2 bits 0..2 as sent: words of at most 24 bits
  unsigned word_code = 0b101;  // byte 2 bits 3..5 as sent: the most bits
  unsigned channel_number = 0; // multichannel, 1..; 0 two-channel
};

// Byte 2's codes for words of 16, 20 or 24 bits.
fields words_of(unsigned bits) {
  fields f;
  f.aux = bits == 24 ? 0b001 : 0b000;
  f.word_code = bits == 16 ? 0b100 : 0b101;
  return f;
}

// A professional block: 48 kHz, no emphasis, locked; byte 2 as the fields
// say; the local sample address `address`, reliable, the rest not; CRCC.
block make_block(const fields &f, uint32_t address) {
  block b{};
  b[0] = static_cast<uint8_t>(0x01 | (f.non_audio ? 0x02 : 0) | 0x04 | 0x80);
  b[1] = f.channel_number != 0 ? 0x0F : 0x08;
  // Codes as sent, their first bit lowest: aux 001 is bit 2 set.
  b[2] = static_cast<uint8_t>((f.aux >> 2 & 1) | (f.aux >> 1 & 1) << 1 | (f.aux & 1) << 2 |
                              (f.word_code >> 2 & 1) << 3 | (f.word_code >> 1 & 1) << 4 | (f.word_code & 1) << 5);
  if (f.channel_number != 0) b[3] = static_cast<uint8_t>(f.channel_number - 1);
  for (unsigned k = 0; k < 4; ++k) b[14 + k] = static_cast<uint8_t>(address >> 8 * k);
  b[22] = 0xA0; // bytes 6..13 and 18..21 unreliable
  b[23] = kxenc::channel_status_crc(b.data(), 23);
  return b;
}

uint32_t block_bit(const block &b, uint32_t place) { return b[place / 8] >> (place % 8) & 1u; }

// The block of channel c that begins at sample period `start` of the stream.
using block_of = std::function<block(unsigned c, uint64_t start)>;

// ---------------------------------------------------------------------------
// The library's streams, C bits laid in
// ---------------------------------------------------------------------------

struct stream {
  bytes b;
  std::vector<uint64_t> frame; // offsets
  bytes input;
};

stream make_stream(int32_t type, uint16_t channels, int32_t bits_code, int32_t fps, size_t periods, uint32_t seed) {
  fake_host host;
  stream s;
  s.input = random_bytes(periods * channels * kxtest::sample_width(bits_code), seed);
  const encoded e = encode(make_settings(type, channels, bits_code), 0, fps, 48000, s.input);
  s.b = e.bytes;
  uint64_t at = 0;
  for (const frame_info_tt &f : e.frames) {
    s.frame.push_back(at);
    at += f.bytes;
  }
  return s;
}

// Bit t of a 302M group, counted from its first (most significant) bit.
void put_group_bit(uint8_t *group, size_t t, uint32_t v) {
  const uint8_t m = static_cast<uint8_t>(0x80u >> (t % 8));
  group[t / 8] = static_cast<uint8_t>(v != 0 ? group[t / 8] | m : group[t / 8] & ~m);
}

// The C bits of a 302M stream: each channel's blocks begin afresh with
// each frame, at its sample periods 0, 192, ... (as the library's F
// marks), the last one of a frame cut short; or, `across_frames`, at the
// stream's sample periods 0, 192, ..., F set there in every pair's first
// subframe and nowhere else (as other writers count it on).
void lay_302m(stream &s, unsigned channels, unsigned bits, const block_of &blocks, bool across_frames = false) {
  const unsigned pairs = channels / 2, gb = 2 * (bits + 4) / 8;
  uint64_t position = 0;
  std::vector<block> current(channels);
  for (size_t f = 0; f < s.frame.size(); ++f) {
    uint8_t *p = s.b.data() + s.frame[f];
    const size_t periods = (size_t{p[0]} << 8 | p[1]) / (gb * pairs);
    for (size_t t = 0; t < periods; ++t) {
      const uint32_t place = static_cast<uint32_t>((across_frames ? position + t : t) % 192);
      if (place == 0)
        for (unsigned c = 0; c < channels; ++c) current[c] = blocks(c, position + t);
      for (unsigned q = 0; q < pairs; ++q)
        for (unsigned k = 0; k < 2; ++k) {
          uint8_t *g = p + 4 + (t * pairs + q) * gb;
          put_group_bit(g, size_t{k} * (bits + 4) + bits + 2, block_bit(current[2 * q + k], place));
          if (across_frames) put_group_bit(g, size_t{k} * (bits + 4) + bits + 3, k == 0 && place == 0);
        }
    }
    position += periods;
  }
}

// The C bits of a 331M stream, each slot's, with P kept even.
void lay_331m(stream &s, unsigned channels, const block_of &blocks) {
  uint64_t position = 0;
  for (size_t f = 0; f < s.frame.size(); ++f) {
    uint8_t *p = s.b.data() + s.frame[f];
    const size_t periods = size_t{p[1]} | size_t{p[2]} << 8;
    std::vector<block> current(channels);
    for (size_t t = 0; t < periods; ++t) {
      const uint32_t place = static_cast<uint32_t>(t % 192);
      if (place == 0)
        for (unsigned c = 0; c < channels; ++c) current[c] = blocks(c, position + t);
      for (unsigned c = 0; c < channels; ++c) {
        uint8_t &top = p[4 + (t * 8 + c) * 4 + 3];
        const uint32_t was = top >> 6 & 1u, want = block_bit(current[c], place);
        if (was != want) top ^= 0xC0; // C, and P with it
      }
    }
    position += periods;
  }
}

// Eight channels of `bits`, each its own number, the second pair a data
// pair.
block_of eight_channels(unsigned bits) {
  return [bits](unsigned c, uint64_t start) {
    fields f = words_of(bits);
    f.channel_number = c + 1;
    f.non_audio = c / 2 == 1;
    return make_block(f, static_cast<uint32_t>(start));
  };
}

rd::options opts(int32_t type, bool strict = false) {
  rd::options o;
  o.pcm_type = type;
  o.strict = strict;
  return o;
}

std::string text(const std::vector<rd::violation> &v) {
  std::string s;
  for (const rd::violation &x : v)
    s += std::string(rd::check_name(x.kind)) + " frame " + std::to_string(x.frame) + " @" + std::to_string(x.offset) +
         ": " + x.reason + "\n";
  return s;
}

// ---------------------------------------------------------------------------
// The decoder
// ---------------------------------------------------------------------------

TEST(ChannelStatus, EveryFieldIsDecoded) {
  block b{};
  b[0] = 0x01 | 0x02 | 0x0C | 0x20 | 0xC0; // non-audio, emphasis 110, unlocked, 32 kHz
  b[1] = 0x0F | 0x50;                      // multichannel, user bits 1010
  b[2] = 0x04 | 0x08 | 0x80;               // at most 24 bits, code 100 (20 bits), alignment 01
  b[3] = 0x80 | 0x20 | 0x05;               // multichannel mode 010, channel 6
  b[4] = 0x01 | 0x10 | 0x80;               // reference 10, byte 4 rate 0100 (96 kHz), scaled
  std::copy_n("ORIG", 4, b.begin() + 6);
  b[10] = 'D';
  b[11] = 0x07; // not printable
  for (unsigned k = 0; k < 4; ++k) b[14 + k] = static_cast<uint8_t>(0x04030201u >> 8 * k);
  for (unsigned k = 0; k < 4; ++k) b[18 + k] = static_cast<uint8_t>(0xA0B0C0D0u >> 8 * k);
  b[22] = 0x50;
  b[23] = kxenc::channel_status_crc(b.data(), 23);
  const rd::channel_status cs = rd::decode_channel_status(b.data());
  EXPECT_TRUE(cs.professional);
  EXPECT_TRUE(cs.crc_ok);
  EXPECT_FALSE(cs.linear_pcm);
  EXPECT_EQ(cs.emphasis_code, 0b110);
  EXPECT_STREQ(cs.emphasis, "50/15 us");
  EXPECT_FALSE(cs.locked);
  EXPECT_EQ(cs.sampling_frequency, 32000u);
  EXPECT_EQ(cs.byte4_rate_code, 0b0100);
  EXPECT_EQ(cs.byte4_rate, 96000u);
  EXPECT_TRUE(cs.rate_scaled);
  EXPECT_EQ(cs.sample_rate, 96000u);
  EXPECT_EQ(cs.channel_mode_code, 0b1111);
  EXPECT_STREQ(cs.channel_mode, "multichannel");
  EXPECT_EQ(cs.user_bits, 0b1010);
  EXPECT_EQ(cs.aux_code, 0b001);
  EXPECT_EQ(cs.max_word_length, 24);
  EXPECT_EQ(cs.word_length_code, 0b100);
  EXPECT_EQ(cs.word_bits, 20);
  EXPECT_EQ(cs.alignment_code, 0b01);
  EXPECT_STREQ(cs.alignment, "SMPTE RP155 (-20 dBFS)");
  EXPECT_TRUE(cs.defined_multichannel);
  EXPECT_EQ(cs.multichannel_mode, 0b010);
  EXPECT_EQ(cs.channel_number, 6u);
  EXPECT_EQ(cs.reference_code, 0b10);
  EXPECT_EQ(cs.origin, "ORIG");
  EXPECT_EQ(cs.destination, "D.");
  EXPECT_EQ(cs.local_address, 0x04030201u);
  EXPECT_EQ(cs.time_of_day, 0xA0B0C0D0u);
  EXPECT_EQ(cs.reliability, 0x5);
  // The same block with byte 2 at most 20 bits, code 101: 20 bits; and the
  // library's own block.
  b[2] = 0x28;
  EXPECT_EQ(rd::decode_channel_status(b.data()).word_bits, 20);
  EXPECT_EQ(rd::decode_channel_status(b.data()).max_word_length, 20);
  EXPECT_FALSE(rd::decode_channel_status(b.data()).crc_ok);
  const rd::channel_status lib = rd::decode_channel_status(kxenc::kChannelStatus.data());
  EXPECT_EQ(lib.sample_rate, 48000u);
  EXPECT_EQ(lib.word_bits, 0);
  EXPECT_EQ(lib.origin, "");
  // Consumer use: its own fields.
  block c{};
  c[0] = 0x04;        // no copyright asserted
  c[1] = 0x01;        // category
  c[2] = 0x21;        // source 1, channel 2
  c[3] = 0x02;        // 48 kHz (bit 25)
  c[4] = 0x01 | 0x02; // at most 24, word length code 100
  const rd::channel_status k = rd::decode_channel_status(c.data());
  EXPECT_FALSE(k.professional);
  EXPECT_FALSE(k.consumer.copyright);
  EXPECT_EQ(k.consumer.category, 1);
  EXPECT_EQ(k.consumer.source_number, 1);
  EXPECT_EQ(k.consumer.channel_number, 2);
  EXPECT_EQ(k.consumer.sample_rate, 48000u);
  EXPECT_EQ(k.consumer.max_word_length, 24);
  EXPECT_EQ(k.consumer.word_length_code, 0b100);
  EXPECT_STREQ(k.emphasis, "");
}

// ---------------------------------------------------------------------------
// Gathered from the streams
// ---------------------------------------------------------------------------

// One block per channel, each its own, the addresses advancing, 29.97 fps
// (frames of 1602 and 1601 sample periods: each frame's last block cut
// short, or in 302M blocks counted on across frames), in 302M at every
// width and in 331M: read clean, the C bits of 302M a note a frame (and F
// counted on, another), each channel's first block told once and decoded.
TEST(Aes3Status, EachChannelsBlocksAreGatheredAndTakenAsInformation) {
  const struct {
    int32_t type;
    int32_t bits_code;
    bool across_frames;
  } rows[] = {{PCM_TYPE_AES3_302M, PCM_BITS_16, false},
              {PCM_TYPE_AES3_302M, PCM_BITS_20, false},
              {PCM_TYPE_AES3_302M, PCM_BITS_24, false},
              {PCM_TYPE_AES3_302M, PCM_BITS_24, true},
              {PCM_TYPE_AES3_331M, PCM_BITS_24, false}};
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + " bits " + std::to_string(row.bits_code) +
                 (row.across_frames ? ", across frames" : ""));
    stream s = make_stream(row.type, 8, row.bits_code, 4, 8000, 11);
    const rd::collected before = rd::read_all(opts(row.type), s.b);
    const unsigned bits = kxtest::sample_bits(row.bits_code);
    if (row.type == PCM_TYPE_AES3_302M)
      lay_302m(s, 8, bits, eight_channels(bits), row.across_frames);
    else
      lay_331m(s, 8, eight_channels(bits));
    const rd::collected c = rd::read_all(opts(row.type), s.b, 4093);
    EXPECT_TRUE(c.result.clean()) << text(c.violations);
    EXPECT_EQ(c.samples, before.samples);
    const std::size_t frames = s.frame.size();
    if (row.type == PCM_TYPE_AES3_302M) {
      EXPECT_EQ(c.result.notes_by_check[static_cast<size_t>(rd::check::user_status_bits)], frames);
      EXPECT_EQ(c.result.notes, frames * (row.across_frames ? 2 : 1)) << text(c.notes);
    } else {
      EXPECT_EQ(c.result.notes, 0u) << text(c.notes);
    }
    // Told once each: the addresses advance, nothing else changes.
    ASSERT_EQ(c.statuses.size(), 8u);
    ASSERT_EQ(c.result.status_channels.size(), 8u);
    // Whole blocks: 8 a frame of 1602 or 1601 sample periods.
    for (unsigned ch = 0; ch < 8; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch + 1));
      const rd::channel_status &cs = c.statuses[ch];
      EXPECT_EQ(cs.channel, static_cast<int32_t>(ch));
      EXPECT_EQ(cs.first_period, 0u);
      EXPECT_TRUE(cs.professional);
      EXPECT_TRUE(cs.crc_ok);
      EXPECT_EQ(cs.linear_pcm, ch / 2 != 1);
      EXPECT_STREQ(cs.channel_mode, "multichannel");
      EXPECT_EQ(cs.channel_number, ch + 1);
      EXPECT_EQ(cs.word_bits, bits);
      EXPECT_EQ(cs.sample_rate, 48000u);
      const rd::channel_status_record &r = c.result.status_channels[ch];
      EXPECT_EQ(r.channel, ch);
      const uint64_t whole = row.across_frames ? c.result.sample_periods / 192 : 8 * frames;
      EXPECT_EQ(r.blocks, whole);
      EXPECT_EQ(r.crc_errors, 0u);
      EXPECT_EQ(r.changes, 0u);
      ASSERT_TRUE(r.last.has_value());
      EXPECT_EQ(r.last->local_address,
                row.across_frames ? (whole - 1) * 192 : c.result.sample_periods - c.frames.back().periods + 7 * 192);
      EXPECT_EQ(r.used_bits, bits);
      EXPECT_TRUE(r.contradictions.empty()) << r.contradictions[0];
    }
    ASSERT_TRUE(c.result.status.has_value());
    EXPECT_EQ(c.result.status->channel, 0);
    // Under --strict, the 302M C bits break this library's convention.
    if (row.type == PCM_TYPE_AES3_302M && row.bits_code == PCM_BITS_24) {
      const rd::collected strict = rd::read_all(opts(row.type, true), s.b);
      EXPECT_EQ(strict.result.by_check[static_cast<size_t>(rd::check::user_status_bits)], frames);
      EXPECT_EQ(strict.result.violations, c.result.notes) << text(strict.violations);
    }
  }
}

// What stays a finding: a CRCC the bytes do not give, a field that
// changes, an address flagged reliable that jumps, and words of fewer bits
// than the samples use.
TEST(Aes3Status, BadBlocksAreFindings) {
  // The third block of frame 2 (of 1602, 1601, 1602, ... sample periods).
  static constexpr uint64_t changed_at = 1602 + 1601 + 2 * 192;
  const struct {
    const char *name;
    block_of blocks;
    rd::check kind;
    unsigned channel;
    const char *reason;
  } rows[] = {
      {"CRCC wrong",
       [](unsigned c, uint64_t start) {
         block b = eight_channels(24)(c, start);
         if (c == 3 && start == changed_at) b[23] ^= 0x10;
         return b;
       },
       rd::check::status_crc, 3, "channel status CRCC 0x"},
      {"a field changes",
       [](unsigned c, uint64_t start) {
         fields f{.channel_number = c + 1};
         f.non_audio = c == 5 && start >= changed_at;
         return make_block(f, static_cast<uint32_t>(start));
       },
       rd::check::channel_status, 5, "channel 6's channel status block changes in byte 0"},
      {"an address jumps",
       [](unsigned c, uint64_t start) {
         return eight_channels(24)(c, start + (c == 0 && start >= changed_at ? 1000 : 0));
       },
       rd::check::channel_status, 0, "channel 1's local sample address is"},
      {"words shorter than the samples",
       [](unsigned c, uint64_t start) {
         fields f{.channel_number = c + 1};
         if (c == 2) f.word_code = 0b100; // 20 bits
         return make_block(f, static_cast<uint32_t>(start));
       },
       rd::check::channel_status, 2, "channel 3's channel status states 20-bit words, its samples use 24 bits"},
  };
  for (const auto &row : rows)
    for (int32_t type : {PCM_TYPE_AES3_302M, PCM_TYPE_AES3_331M}) {
      SCOPED_TRACE(std::string(row.name) + (type == PCM_TYPE_AES3_302M ? " in 302M" : " in 331M"));
      stream s = make_stream(type, 8, PCM_BITS_24, 4, 8000, 12);
      if (type == PCM_TYPE_AES3_302M)
        lay_302m(s, 8, 24, row.blocks);
      else
        lay_331m(s, 8, row.blocks);
      const rd::collected c = rd::read_all(opts(type), s.b);
      ASSERT_EQ(c.violations.size(), 1u) << text(c.violations);
      const rd::violation &v = c.violations[0];
      EXPECT_EQ(v.kind, row.kind);
      EXPECT_EQ(v.reason.rfind(row.reason, 0), 0u) << v.reason;
      // At the block's first group or channel word.
      const bool later = std::string(row.name) != "words shorter than the samples";
      const uint64_t frame = later ? 2 : 0, within = later ? changed_at - 1602 - 1601 : 0;
      EXPECT_EQ(v.frame, static_cast<int64_t>(frame));
      const uint64_t at = type == PCM_TYPE_AES3_302M ? s.frame[frame] + 4 + (within * 4 + row.channel / 2) * 7
                                                     : s.frame[frame] + 4 + (within * 8 + row.channel) * 4;
      EXPECT_EQ(v.offset, at);
      const rd::channel_status_record &r = c.result.status_channels[row.channel];
      EXPECT_EQ(r.crc_errors, row.kind == rd::check::status_crc ? 1u : 0u);
      if (std::string(row.name) == "a field changes") {
        EXPECT_EQ(r.changes, 1u);
        // Told when first gathered and when it changed.
        EXPECT_EQ(std::count_if(c.statuses.begin(), c.statuses.end(),
                                [&](const rd::channel_status &x) { return x.channel == 5; }),
                  2);
      }
      if (!later) {
        ASSERT_EQ(r.contradictions.size(), 1u);
        EXPECT_EQ(r.contradictions[0], row.reason);
      }
    }
}

// U bits set in 302M and 331M: notes, not violations; and a 302M stream
// whose C bits are all 0 has no channel status to tell.
TEST(Aes3Status, UBitsAreNotesAndNoStatusIsNone) {
  stream s = make_stream(PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 3, 4000, 13);
  const rd::collected none = rd::read_all(opts(PCM_TYPE_AES3_302M), s.b);
  EXPECT_TRUE(none.result.clean());
  EXPECT_EQ(none.result.notes, 0u);
  EXPECT_TRUE(none.statuses.empty());
  EXPECT_TRUE(none.result.status_channels.empty());
  // U of the second subframe of group 300 of frame 1: bit 16 + 4 + 16 + 1.
  put_group_bit(s.b.data() + s.frame[1] + 4 + 300 * 5, 37, 1);
  const rd::collected c = rd::read_all(opts(PCM_TYPE_AES3_302M), s.b);
  EXPECT_TRUE(c.result.clean()) << text(c.violations);
  ASSERT_EQ(c.notes.size(), 1u);
  EXPECT_EQ(c.notes[0].kind, rd::check::user_status_bits);
  EXPECT_EQ(c.notes[0].frame, 1);
  EXPECT_EQ(c.notes[0].offset, s.frame[1] + 4 + 300 * 5);
  EXPECT_EQ(c.samples, none.samples);

  stream m = make_stream(PCM_TYPE_AES3_331M, 2, PCM_BITS_24, 3, 4000, 14);
  const size_t word = m.frame[1] + 4 + (7 * 8 + 1) * 4; // slot 1 of sample period 7
  m.b[word + 3] ^= 0xA0;                                // U, and P with it
  const rd::collected u = rd::read_all(opts(PCM_TYPE_AES3_331M), m.b);
  EXPECT_TRUE(u.result.clean()) << text(u.violations);
  ASSERT_EQ(u.notes.size(), 1u);
  EXPECT_EQ(u.notes[0].kind, rd::check::user_status_bits);
  EXPECT_EQ(u.notes[0].offset, word);
  EXPECT_EQ(rd::read_all(opts(PCM_TYPE_AES3_331M, true), m.b).result.violations, 1u);
}

// ---------------------------------------------------------------------------
// Joins and empty frames
// ---------------------------------------------------------------------------

// Two 302M streams end to end, the second of another channel count or
// width: a `parameters` violation at the second's first frame, the stream
// announced again, and every frame read by its own stream's layout.
TEST(Aes3Status, A302mFrameHeaderOfAnotherLayoutJoinsStreams) {
  const struct {
    uint16_t channels_a, channels_b;
    int32_t bits_a, bits_b;
  } rows[] = {{2, 4, PCM_BITS_16, PCM_BITS_16}, {2, 2, PCM_BITS_16, PCM_BITS_24}, {8, 2, PCM_BITS_20, PCM_BITS_24}};
  for (const auto &row : rows)
    for (size_t piece : {size_t{0}, size_t{5}, size_t{4096}}) {
      SCOPED_TRACE(std::to_string(row.channels_a) + "x" + std::to_string(kxtest::sample_bits(row.bits_a)) + " to " +
                   std::to_string(row.channels_b) + "x" + std::to_string(kxtest::sample_bits(row.bits_b)) +
                   ", pieces " + std::to_string(piece));
      const stream a = make_stream(PCM_TYPE_AES3_302M, row.channels_a, row.bits_a, 3, 4000, 20);
      const stream b = make_stream(PCM_TYPE_AES3_302M, row.channels_b, row.bits_b, 3, 4000, 21);
      bytes joined = a.b;
      joined.insert(joined.end(), b.b.begin(), b.b.end());
      const rd::collected c = rd::read_all(opts(PCM_TYPE_AES3_302M), joined, piece);
      EXPECT_FALSE(c.result.stopped);
      ASSERT_EQ(c.violations.size(), 1u) << text(c.violations);
      EXPECT_EQ(c.violations[0].kind, rd::check::parameters);
      EXPECT_EQ(c.violations[0].frame, static_cast<int64_t>(a.frame.size()));
      EXPECT_EQ(c.violations[0].offset, a.b.size());
      ASSERT_EQ(c.streams.size(), 2u);
      EXPECT_EQ(c.streams[1].channels, row.channels_b);
      EXPECT_EQ(c.streams[1].bits, kxtest::sample_bits(row.bits_b));
      EXPECT_EQ(c.streams[1].frame_rate_code, 3);
      EXPECT_EQ(c.frames.size(), a.frame.size() + b.frame.size());
      const rd::collected ra = rd::read_all(opts(PCM_TYPE_AES3_302M), a.b),
                          rb = rd::read_all(opts(PCM_TYPE_AES3_302M), b.b);
      bytes want = ra.samples;
      want.insert(want.end(), rb.samples.begin(), rb.samples.end());
      EXPECT_EQ(c.samples, want);
      EXPECT_NEAR(c.result.seconds, ra.result.seconds + rb.result.seconds, 1e-9);
    }
}

// A header out of step that the next one does not follow is damage, read
// by the stream's layout as before: not a join.
TEST(Aes3Status, OneHeaderOfAnotherLayoutIsNoJoin) {
  stream s = make_stream(PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 3, 8000, 22);
  const rd::collected clean = rd::read_all(opts(PCM_TYPE_AES3_302M), s.b);
  s.b[s.frame[2] + 2] = 0x40; // 4 channels: 9600 bytes are whole periods of them too
  const rd::collected c = rd::read_all(opts(PCM_TYPE_AES3_302M), s.b);
  ASSERT_EQ(c.violations.size(), 1u) << text(c.violations);
  EXPECT_EQ(c.violations[0].kind, rd::check::frame_header);
  EXPECT_EQ(c.violations[0].frame, 2);
  EXPECT_EQ(c.streams.size(), 1u);
  EXPECT_EQ(c.samples, clean.samples);
}

// A frame header of payload size 0 is a frame that carries no audio: a
// violation, alone or as one of a run (whose second header is out of step
// and begins a resync), the frames around it read; and so is a 331M
// element header of sample count 0.
TEST(Aes3Status, FramesWithoutAudioAreViolations) {
  {
    stream s = make_stream(PCM_TYPE_AES3_331M, 2, PCM_BITS_24, 3, 4000, 24);
    const rd::collected clean = rd::read_all(opts(PCM_TYPE_AES3_331M), s.b);
    const bytes empty = {s.b[s.frame[1]], 0, 0, s.b[s.frame[1] + 3]};
    s.b.insert(s.b.begin() + static_cast<long>(s.frame[1]), empty.begin(), empty.end());
    const rd::collected c = rd::read_all(opts(PCM_TYPE_AES3_331M), s.b);
    ASSERT_EQ(c.violations.size(), 1u) << text(c.violations);
    EXPECT_EQ(c.violations[0].kind, rd::check::payload_size);
    EXPECT_EQ(c.violations[0].frame, 1);
    EXPECT_EQ(c.violations[0].offset, s.frame[1] + 1);
    EXPECT_EQ(c.samples, clean.samples);
  }
  for (const size_t empties : {size_t{1}, size_t{1000}}) {
    SCOPED_TRACE(empties);
    // 24 bits: a header of no payload is not four zero bytes.
    stream s = make_stream(PCM_TYPE_AES3_302M, 2, PCM_BITS_24, 3, 8000, 23);
    const rd::collected clean = rd::read_all(opts(PCM_TYPE_AES3_302M), s.b);
    bytes empty(s.b.begin() + static_cast<long>(s.frame[2]), s.b.begin() + static_cast<long>(s.frame[2] + 4));
    empty[0] = empty[1] = 0;
    bytes run;
    for (size_t k = 0; k < empties; ++k) run.insert(run.end(), empty.begin(), empty.end());
    s.b.insert(s.b.begin() + static_cast<long>(s.frame[2]), run.begin(), run.end());
    const rd::collected c = rd::read_all(opts(PCM_TYPE_AES3_302M), s.b, 777);
    EXPECT_FALSE(c.result.stopped);
    ASSERT_GE(c.violations.size(), 1u);
    EXPECT_EQ(c.violations[0].kind, rd::check::payload_size) << text(c.violations);
    EXPECT_EQ(c.violations[0].frame, 2);
    EXPECT_EQ(c.violations[0].offset, s.frame[2]);
    EXPECT_EQ(c.violations.size(), empties == 1 ? 1u : 2u) << text(c.violations);
    if (empties > 1) {
      EXPECT_EQ(c.violations[1].kind, rd::check::frame_header);
      EXPECT_NE(c.violations[1].reason.find(std::to_string((empties - 1) * 4) + " bytes"), std::string::npos)
          << c.violations[1].reason;
    }
    EXPECT_EQ(c.samples, clean.samples);
    EXPECT_EQ(c.frames.size(), clean.frames.size() + 1);
  }
}

} // namespace
