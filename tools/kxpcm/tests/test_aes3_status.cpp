// The AES3 status the tool authors: channel status blocks built field by
// field (the codes of AES3's tables), decoded back by our decoder and by
// the stream reader's; written into SMPTE 302M and 331M frames that the
// library made through its public API, read back by the reader and
// gathered bit by bit, every other bit of the frames untouched; the V
// rewrite of 302M, bit-exact but for V, and FFmpeg's s302m decoder giving
// the same samples for V 0 as for the library's V 1; and the check of a
// block against the content.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "aes3_decode.h"
#include "encode/aes3_status.h"
#include "format/channel_status.h"
#include "read/reader.h"
#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using namespace kxpcm_tool::aes3;

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

std::string hex(unsigned v) {
  // Four characters and the terminator fit because the mask leaves two digits: 0x1A3 gives 0xA3.
  // The upper-case digits matter, since the result is compared verbatim with a message in
  // ContradictionsWithTheContent.
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
  return b;
}

// Returned by value, so a case can change its own copy. All but the word length keeps the defaults
// of status_fields, which the pcm_24 row pins down as 0x85, 0x08, 0x2C in bytes 0 to 2.
status_fields base() {
  status_fields f;
  f.word_length = 24;
  return f;
}

// One row of the table shared by the coding test and the decoding test. Byte 23, the CRCC, has no
// place in it because the tests calculate it from the other 23.
struct block_case {
  const char *name;
  status_fields fields;
  // Sample period at which the block starts. It is added to the local address and the time of day
  // when those are given, and changes nothing otherwise.
  uint64_t position;
  std::array<uint8_t, 23> bytes; // 0..22 as AES3's tables code them
};

std::vector<block_case> block_cases() {
  std::vector<block_case> v;
  // Applies a change to a fresh base(), so that a row states just its difference from a plain
  // 24-bit, 48 kHz, two-channel block.
  const auto with = [](auto change) {
    status_fields f = base();
    change(f);
    return f;
  };
  // Byte 0 0x85: professional, emphasis none (100), 48 kHz (01). Byte 1
  // 0x08: two-channel (0001). Byte 2 0x2C: at most 24 bits (001), 24 bits
  // (101). Byte 22 0xE0: bytes 6..21 unreliable.
  v.push_back({"pcm_24", base(), 0, {0x85, 0x08, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  // Words of up to 20 bits are coded on the 20-bit scale even in a 24-bit container. Byte 2 is
  // 0x08: the maximum field (bits 0 to 2) stays 0 and the length field (bits 3 to 5) reads 100,
  // lowest bit first.
  v.push_back({"word_16_of_24",
               with([](status_fields &f) { f.word_length = 16; }),
               0,
               {0x85, 0x08, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  // The length code is 101, the same as for 24 bits; what separates 0x28 from 0x2C is bit 2, which
  // selects the 24-bit scale.
  v.push_back({"word_20_of_24",
               with([](status_fields &f) { f.word_length = 20; }),
               0,
               {0x85, 0x08, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  // Above 20 bits the 24-bit scale is needed: 0x24 is bit 2 for the scale plus bit 5, length code
  // 001.
  v.push_back({"word_23", with([](status_fields &f) { f.word_length = 23; }), 0, {0x85, 0x08, 0x24, 0, 0, 0, 0,   0,
                                                                                  0,    0,    0,    0, 0, 0, 0,   0,
                                                                                  0,    0,    0,    0, 0, 0, 0xE0}});
  // The scale goes no lower than 16 bits, so a shorter word is stated as 16 and the bytes equal
  // those of word_16_of_24.
  v.push_back({"word_8_stated_16",
               with([](status_fields &f) { f.word_length = 8; }),
               0,
               {0x85, 0x08, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  v.push_back({"word_18_of_20",
               with([](status_fields &f) { f.container_bits = 20, f.word_length = 18; }),
               0,
               {0x85, 0x08, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  // With no length given, the length field is 0, but the maximum still follows the container: 0x04
  // for 24 bits. The 20-bit container of the library's block leaves that bit clear.
  v.push_back({"not_indicated_in_24",
               with([](status_fields &f) { f.word_length = 0; }),
               0,
               {0x85, 0x08, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  // 0xBF is 0x85 with four bits added: bit 1 for non-audio, bits 3 and 4 to make the emphasis 111,
  // and bit 5 for unlocked.
  v.push_back({"non_audio_unlocked_j17",
               with([](status_fields &f) { f.non_audio = true, f.locked = false, f.emph = emphasis::ccitt_j17; }),
               0,
               {0xBF, 0x08, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  v.push_back({"emphasis_50_15_at_44k1_stereo",
               with([](status_fields &f) {
                 // Byte 0 becomes 0x4D: professional (bit 0), emphasis 110 (bits 2 and 3) and 44.1
                 // kHz as 10 (bit 6). Byte 1 holds the mode 0100, again lowest bit first, hence
                 // 0x02.
                 f.emph = emphasis::ms_50_15, f.sample_rate = 44100, f.mode = channel_mode::stereophonic;
               }),
               0,
               {0x4D, 0x02, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  // Byte 0 has no code for 96 kHz, so its rate bits stay 0 and byte 4 carries the rate. With the
  // emphasis not indicated either, bit 0 is all that is left of byte 0.
  v.push_back({"rate_96k_in_byte_4",
               with([](status_fields &f) { f.sample_rate = 96000, f.emph = emphasis::not_indicated; }),
               0,
               {0x01, 0x08, 0x2C, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  v.push_back({"rate_32k_single",
               with([](status_fields &f) { f.sample_rate = 32000, f.mode = channel_mode::single_channel; }),
               0,
               {0xC5, 0x04, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  v.push_back({"multichannel_5_ebu_r68",
               with([](status_fields &f) {
                 // Byte 3 holds the channel number less one, so channel 5 is coded as 4. The
                 // alignment level sits in the top two bits of byte 2: 0x2C plus 0x40 here, and
                 // plus 0x80 for RP 155 in the next row.
                 f.mode = channel_mode::multichannel, f.channel_number = 5, f.alignment = alignment_level::ebu_r68;
               }),
               0,
               {0x85, 0x0F, 0x6C, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  v.push_back({"rp155_primary_secondary",
               with([](status_fields &f) {
                 f.mode = channel_mode::primary_secondary, f.alignment = alignment_level::smpte_rp155;
               }),
               0,
               {0x85, 0x0C, 0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0}});
  // Origin and destination given, the addresses counted: byte 22 flags
  // none of them. 10 h at 48 kHz is 1728000000 periods, 0x66FF3000; the
  // block at period 960 adds 960 (0x3C0) to both.
  v.push_back({"texts_and_addresses",
               with([](status_fields &f) {
                 // A text shorter than four characters is filled with zeros, so KXP leaves byte 9
                 // at 0 and MCR1 fills bytes 10 to 13. The local address follows in bytes 14 to
                 // 17, lowest byte first: 960 is C0 03 00 00.
                 f.origin = "KXP", f.destination = "MCR1", f.local_address = true;
                 // The sum 0x66FF33C0 goes into bytes 18 to 21 as C0 33 FF 66. Byte 22 has a flag
                 // for each group: giving the time of day clears bit 7, which is why the next row,
                 // with no texts or local address, still has 0x60.
                 f.time_of_day = uint64_t{36000} * 48000;
               }),
               960,
               {0x85, 0x08, 0x2C, 0,    0, 0, 'K',  'X',  'P',  0,    'M', 'C',
                'R',  '1',  0xC0, 0x03, 0, 0, 0xC0, 0x33, 0xFF, 0x66, 0x00}});
  // The time of day goes round at midnight: 100 periods before it, the
  // block 192 periods later is at 92.
  v.push_back({"time_of_day_past_midnight",
               with([](status_fields &f) { f.time_of_day = uint64_t{86400} * 48000 - 100; }),
               192,
               {0x85, 0x08, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 92, 0, 0, 0, 0x60}});
  return v;
}

// Checks the bytes one at a time so that a failure names the byte, and the CRCC against two
// separate calculations, the tests' own and the library's.
TEST(Aes3Status, BlocksCodeEachFieldAsTheTablesDo) {
  for (const block_case &c : block_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_fields_error(c.fields), "");
    const status_block b = build_status(c.fields, c.position);
    for (size_t i = 0; i < 23; ++i) EXPECT_EQ(b[i], c.bytes[i]) << "byte " << i;
    EXPECT_EQ(b[23], kxtest::crc8_aes(b.data(), 23)) << "CRCC";
    EXPECT_EQ(b[23], kxenc::channel_status_crc(b.data(), 23));
    // Stamped again for another block, only the addresses and the CRCC move.
    status_block again = build_status(c.fields, 0);
    // Starting from position 0 makes a stale address or CRCC show: in texts_and_addresses the
    // local address must go from 0 to 960 and the time of day must gain the same 960. The whole
    // block is compared, so the other bytes must survive too.
    restamp_status(again, c.fields, c.position);
    EXPECT_EQ(again, b);
  }
}

// The library's constant block must be reachable from the authoring code, and the constant itself
// is held against bytes that the tests state on their own.
TEST(Aes3Status, TheLibrarysBlockFromItsFields) {
  status_fields f;
  f.container_bits = 20; // word length not indicated, at most 20 bits
  EXPECT_EQ(build_status(f), kxenc::kChannelStatus);
  EXPECT_EQ(std::vector<uint8_t>(kxenc::kChannelStatus.begin(), kxenc::kChannelStatus.end()),
            kxtest::expected_331m_channel_status());
}

// Takes each row through two decoders. Ours must give back the fields that went in; the reader's
// must agree with ours wherever it reports the same field.
TEST(Aes3Status, DecodedFieldForFieldByOursAndTheReaders) {
  for (const block_case &c : block_cases()) {
    SCOPED_TRACE(c.name);
    const status_fields &f = c.fields;
    const status_block b = build_status(f, c.position);
    const status_report r = decode_status(b.data());
    EXPECT_TRUE(r.crc_ok);
    EXPECT_TRUE(r.professional);
    EXPECT_EQ(r.non_audio, f.non_audio);
    EXPECT_EQ(r.emph, f.emph);
    EXPECT_EQ(r.locked, f.locked);
    EXPECT_EQ(r.sample_rate, f.sample_rate);
    EXPECT_EQ(r.mode, f.mode);
    // Coding loses some detail, so the expectation repeats its rule: 8 bits come back as 16, while
    // 0, not indicated, stays 0.
    EXPECT_EQ(r.word_length, f.word_length == 0 ? 0 : std::max(f.word_length, 16u));
    // The maximum is recovered from the scale, not from the container: 16-bit words in a 24-bit
    // container read back as at most 20. The container shows through just when no length is
    // stated.
    EXPECT_EQ(r.max_word_length, r.word_length > 20 || (f.word_length == 0 && f.container_bits == 24) ? 24u : 20u);
    EXPECT_EQ(r.alignment, f.alignment);
    if (f.mode == channel_mode::multichannel) {
      EXPECT_EQ(r.channel_number, f.channel_number);
    }
    EXPECT_EQ(r.origin, f.origin);
    EXPECT_EQ(r.destination, f.destination);
    // The position appears solely when the address is counted: the midnight row is built at 192
    // but must report 0 here.
    EXPECT_EQ(r.local_address, f.local_address ? c.position : 0);
    // The reader's decode: the fields it has, the same.
    const kxenc::read::channel_status theirs = kxenc::read::decode_channel_status(b.data());
    EXPECT_TRUE(theirs.crc_ok);
    EXPECT_EQ(theirs.professional, r.professional);
    EXPECT_EQ(theirs.linear_pcm, !r.non_audio);
    EXPECT_STREQ(theirs.emphasis, r.emphasis_text);
    EXPECT_EQ(theirs.locked, r.locked);
    // Compared with the rate in byte 0, not with the resolved sample_rate: the 96 kHz row has its
    // rate in byte 4, where byte 0 indicates none.
    EXPECT_EQ(theirs.sampling_frequency, r.byte0_rate);
    EXPECT_STREQ(theirs.channel_mode, r.mode_text);
    EXPECT_EQ(theirs.user_bits, r.user_bits);
    // The reader gives the raw low six bits of byte 2, maximum and length codes together, where
    // our report gives a number of bits: 0x2C against 24.
    EXPECT_EQ(theirs.word_length, b[2] & 0x3F);
    // Just as many characters as our text has are compared, so any fill that the reader keeps
    // after a short origin such as KXP makes no difference.
    EXPECT_EQ(theirs.origin.substr(0, r.origin.size()), r.origin);
    EXPECT_EQ(theirs.local_address, r.local_address);
    EXPECT_EQ(theirs.time_of_day, r.time_of_day);
    EXPECT_EQ(theirs.reliability, r.reliability);
    // Every field is named in the report.
    const auto lines = status_lines(r);
    EXPECT_GE(lines.size(), 16u);
    EXPECT_EQ(lines.back().first, "CRCC");
  }
}

TEST(Aes3Status, FieldsThatCannotBeStated) {
  const std::pair<std::function<void(status_fields &)>, const char *> cases[] = {
      {[](status_fields &f) { f.container_bits = 18; }, "the container must be 16, 20 or 24 bits, not 18"},
      {[](status_fields &f) { f.container_bits = 16, f.word_length = 20; },
       "a word length of 20 bits does not fit the 16-bit audio word"},
      {[](status_fields &f) { f.mode = channel_mode::multichannel, f.channel_number = 129; },
       "channel number 129 is beyond byte 3's 1 to 128"},
      {[](status_fields &f) { f.channel_number = 3; }, "a channel number is stated in multichannel mode only"},
      {[](status_fields &f) { f.origin = "TOOLONG"; },
       "origin and destination are at most 4 printable ASCII characters each"},
      {[](status_fields &f) { f.destination = "\x01"; },
       "origin and destination are at most 4 printable ASCII characters each"},
  };
  // Each change is made to a fresh base(), so one case cannot leak into the next, and the messages
  // are compared word for word.
  for (const auto &[change, why] : cases) {
    status_fields f = base();
    change(f);
    EXPECT_EQ(status_fields_error(f), why);
    // Built all the same, what cannot be stated is left out.
    const status_report r = decode_status(build_status(f).data());
    EXPECT_TRUE(r.crc_ok);
    // A word length too long for its container must not reach the block: 20 bits in a 16-bit
    // container may read back as 16 at most. A container of 18 has no code of its own, so there
    // the bound is the largest, 24.
    EXPECT_LE(r.word_length, f.container_bits == 18 ? 24u : f.container_bits);
  }
}

TEST(Aes3Status, StreamPlanPerChannel) {
  stream_facts s;
  s.channels = 8;
  s.stream_bits = 24;
  s.source_bits = 16;
  // One entry for each pair: channel ch belongs to pair ch / 2, so the last entry makes channels 6
  // and 7 data. The data_bits entries line up with these.
  s.data_pairs = {false, false, false, true};
  s.data_bits = {0, 0, 0, 20};
  s.alignment = alignment_level::ebu_r68;
  s.local_address = true;
  const std::vector<status_fields> f = plan_stream_status(s);
  ASSERT_EQ(f.size(), 8u);
  for (unsigned ch = 0; ch < 8; ++ch) {
    SCOPED_TRACE(ch);
    EXPECT_EQ(status_fields_error(f[ch]), "");
    EXPECT_EQ(f[ch].non_audio, ch >= 6);
    // PCM channels state the width of the source (16), not that of the stream (24); the data pair
    // states its own data width, 20.
    EXPECT_EQ(f[ch].word_length, ch >= 6 ? 20u : 16u);
    // A data pair is described as a pair by itself, outside the multichannel programme: it gets no
    // channel number and no alignment level, while the PCM channels are numbered from 1.
    EXPECT_EQ(f[ch].mode, ch >= 6 ? channel_mode::two_channel : channel_mode::multichannel);
    EXPECT_EQ(f[ch].channel_number, ch >= 6 ? 0u : ch + 1);
    EXPECT_EQ(f[ch].alignment, ch >= 6 ? alignment_level::not_indicated : alignment_level::ebu_r68);
  }
  stream_facts stereo;
  stereo.stereo = true;
  EXPECT_EQ(plan_stream_status(stereo)[1].mode, channel_mode::stereophonic);
  EXPECT_EQ(plan_stream_status(stereo)[1].word_length, 24u);
  stereo.stereo = false;
  EXPECT_EQ(plan_stream_status(stereo)[0].mode, channel_mode::two_channel);
  stereo.channels = 1;
  EXPECT_EQ(plan_stream_status(stereo)[0].mode, channel_mode::single_channel);
}

TEST(Aes3Status, ContradictionsWithTheContent) {
  status_fields pcm = base();
  pcm.word_length = 16;
  status_fields data = base();
  data.non_audio = true;
  data.word_length = 20;
  status_block bad = build_status(pcm);
  // Flipping one bit of the CRCC leaves bytes 0 to 22 as they were, so the CRCC is the sole
  // complaint. Flipping it again in the expected text gives the value that the bytes really yield.
  bad[23] ^= 1;
  const struct {
    status_block block;
    // In order: the stream's rate, its sample width, whether the channel carries data, and the
    // bits that the samples use. A use of 0 bits contradicts no stated length.
    channel_content content;
    std::vector<std::string> want;
  } cases[] = {
      {build_status(pcm), {48000, 24, false, 16}, {}},
      {build_status(pcm), {48000, 24, false, 0}, {}},
      {build_status(data), {48000, 24, true, 20}, {}},
      {build_status(data),
       {48000, 24, false, 24},
       {"the channel status says non-audio, but the channel carries PCM (no SMPTE 337M data found)",
        "the channel status states 20-bit words, but the samples use 24 bits"}},
      {build_status(pcm),
       {48000, 24, true, 16},
       {"the channel status says linear PCM, but the channel carries SMPTE 337M data"}},
      {build_status(pcm),
       {48000, 24, false, 20},
       {"the channel status states 16-bit words, but the samples use 20 bits"}},
      {build_status(base()),
       {48000, 16, false, 16},
       {"the channel status states words of 24 bits (at most 24), more than the stream's 16-bit samples hold"}},
      {build_status(pcm), {96000, 24, false, 16}, {"the channel status states 48000 Hz, the stream is at 96000 Hz"}},
      {bad,
       {48000, 24, false, 16},
       {"the channel status CRCC is " + hex(bad[23]) + " where bytes 0..22 give " + hex(bad[23] ^ 1u)}},
  };
  // The length is checked in one direction: samples that use more bits than stated are reported,
  // while 16 used against 24 stated draws no message of its own, just the one about the 16-bit
  // stream.
  for (const auto &c : cases) EXPECT_EQ(status_contradictions(decode_status(c.block.data()), c.content), c.want);
  // The count runs from bit 31 down to the lowest bit set, because samples are aligned to the top:
  // 0x12350000 has bit 16 as its lowest, so 16 bits are in use. Silence uses none.
  EXPECT_EQ(bits_in_use(0), 0u);
  EXPECT_EQ(bits_in_use(0x80000000u), 1u);
  EXPECT_EQ(bits_in_use(0x12350000u), 16u);
  EXPECT_EQ(bits_in_use(0xFFFFFF00u | 0x100u), 24u);
  EXPECT_EQ(bits_in_use(1), 32u);
}

// ---------------------------------------------------------------------------
// Frames the library made
// ---------------------------------------------------------------------------

struct span_of {
  // Offset and length of a frame within the stream, its 4-byte header included.
  size_t at, size;
};

// Each frame of a 302M or 331M stream, by its header's size fields.
std::vector<span_of> frames_of(const std::vector<uint8_t> &b, int32_t pcm_type) {
  std::vector<span_of> f;
  for (size_t at = 0; at + 4 <= b.size();) {
    // A 302M header gives its payload in bytes, high byte first. A 331M header gives a count of
    // periods, low byte first, each period being 8 slots of 4 bytes: 1920 periods make 4 + 32 *
    // 1920 = 61444 bytes.
    const size_t size = pcm_type == PCM_TYPE_AES3_302M ? 4 + (size_t{b[at]} << 8 | b[at + 1])
                                                       : 4 + 32 * (size_t{b[at + 1]} | size_t{b[at + 2]} << 8);
    // A frame cut short is left off the list, which library_stream then notices by its sum of
    // sizes. The size is at least 4, so the loop moves on even over an empty payload.
    if (at + size > b.size()) break;
    f.push_back({at, size});
    at += size;
  }
  return f;
}

// The frames are offsets, not pointers, so they serve equally for a rewritten copy of the bytes,
// which has the same length.
struct made {
  std::vector<uint8_t> bytes;
  std::vector<span_of> frames;
};

made library_stream(int32_t pcm_type, int32_t bits_code, unsigned channels, int32_t fps, size_t periods) {
  // A 20-bit stream is made from 24-bit samples too; just the 16-bit one gets samples of its own
  // width.
  const int src_bits = bits_code == PCM_BITS_16 ? 16 : 24;
  const std::vector<int32_t> samples = make_samples(periods, channels, src_bits, 34 + channels);
  const kxtest::encoded e = library_output(0, pcm_type, bits_code, channels, fps, 48000, false,
                                           library_input(samples, channels, src_bits, channels, bits_code, false));
  EXPECT_EQ(e.result, 0);
  made m{e.bytes, frames_of(e.bytes, pcm_type)};
  size_t total = 0;
  for (const span_of &f : m.frames) total += f.size;
  EXPECT_EQ(total, m.bytes.size()) << "whole frames";
  return m;
}

kxenc::read::collected read_back(int32_t pcm_type, const std::vector<uint8_t> &bytes) {
  kxenc::read::options o;
  o.pcm_type = pcm_type;
  return kxenc::read::read_all(o, bytes);
}

// The bits a rewrite may change: per 302M subframe, V and C (and F), as a
// mask over the stream.
std::vector<uint8_t> mask_302m(const made &m, bool v, bool c, bool f) {
  // Starts with no bit allowed. The layout is taken from the library's own frames, so the mask
  // does not depend on what a rewrite did to the headers.
  std::vector<uint8_t> mask(m.bytes.size(), 0);
  for (const span_of &fr : m.frames) {
    const std::optional<smpte302m_frame> h = parse_302m_frame(m.bytes.data() + fr.at, fr.size);
    EXPECT_TRUE(h);
    for (size_t g = 0; g < h->periods * h->pairs; ++g)
      for (unsigned sub = 0; sub < 2; ++sub) {
        // A group is one pair's two subframes for one period, each the sample followed by V, U, C
        // and F. At 24 bits a group has 7 bytes: the first V is bit 24 (byte 3, 0x80), the second
        // is bit 28 + 24 = 52 (byte 6, 0x08).
        const size_t first = fr.at + 4 + g * h->group_bytes, bit = sub * (h->bits + 4) + h->bits;
        // k counts V, U, C, F. No argument covers U (k == 1), so a rewrite that touches a user bit
        // falls outside every mask.
        for (unsigned k = 0; k < 4; ++k)
          if ((k == 0 && v) || (k == 2 && c) || (k == 3 && f))
            mask[first + (bit + k) / 8] |= static_cast<uint8_t>(0x80u >> ((bit + k) % 8));
      }
  }
  return mask;
}

std::vector<uint8_t> changed(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  // A set bit marks a difference. Both streams must have the same length, as the loop indexes b by
  // the size of a.
  std::vector<uint8_t> x(a.size());
  for (size_t i = 0; i < a.size(); ++i) x[i] = a[i] ^ b[i];
  return x;
}
bool within(const std::vector<uint8_t> &x, const std::vector<uint8_t> &mask) {
  // True when the changes are a subset of the mask, which suits C bits: one that already had the
  // wanted value does not change. Where each bit must flip, the tests compare for equality
  // instead.
  for (size_t i = 0; i < x.size(); ++i)
    if ((x[i] & ~mask[i]) != 0) return false;
  return true;
}

struct shape {
  int32_t bits_code;
  unsigned channels;
  int32_t fps; // 3: 25 fps, 1920 periods a frame; 4: 30000/1001, 1602 and 1601
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a
// failing test.
void PrintTo(const shape &s, std::ostream *os) {
  *os << (s.bits_code == 0   ? 16
          : s.bits_code == 1 ? 20
                             : 24)
      << " bits, " << s.channels << " channels, fps code " << s.fps;
}
// GoogleTest accepts letters, digits and underscores in these names and needs them distinct, so
// all three members go in: 24bit_8ch_fps3.
std::string shape_name(const ::testing::TestParamInfo<shape> &i) {
  return std::to_string(i.param.bits_code == 0   ? 16
                        : i.param.bits_code == 1 ? 20
                                                 : 24) +
         "bit_" + std::to_string(i.param.channels) + "ch_fps" + std::to_string(i.param.fps);
}
// Each combination comes with both frame rates, since code 3 gives frames of ten whole blocks and
// code 4 frames that end within one: 1602 = 8 * 192 + 66.
std::vector<shape> shapes(std::initializer_list<int32_t> bits, std::initializer_list<unsigned> channels) {
  std::vector<shape> v;
  for (int32_t b : bits)
    for (unsigned c : channels)
      for (int32_t fps : {3, 4}) v.push_back({b, c, fps});
  return v;
}

// Its parameterised tests run under the prefix Shapes/, so the plain TEST of the same name further
// down is a separate suite without this fixture.
class Validity302m : public ::testing::TestWithParam<shape> {};

TEST_P(Validity302m, RewriteIsBitExactButV) {
  const shape &sh = GetParam();
  const made m = library_stream(PCM_TYPE_AES3_302M, sh.bits_code, sh.channels, sh.fps, 5000);
  std::vector<uint8_t> v0 = m.bytes;
  for (const span_of &f : m.frames) ASSERT_TRUE(set_302m_validity(v0.data() + f.at, f.size, 0));
  // The library writes V 1 in every subframe: each one flips, nothing else.
  EXPECT_EQ(changed(m.bytes, v0), mask_302m(m, true, false, false));
  const kxtest::aes3_decoded before = kxtest::decode_302m(m.bytes, sh.bits_code, sh.channels);
  const kxtest::aes3_decoded after = kxtest::decode_302m(v0, sh.bits_code, sh.channels, false);
  EXPECT_TRUE(before.faults.empty());
  // The streamed text is evaluated on failure alone, so faults[0] is not touched while the list is
  // empty.
  EXPECT_TRUE(after.faults.empty()) << after.faults[0];
  EXPECT_EQ(after.samples, before.samples);
  EXPECT_EQ(after.frame_periods, before.frame_periods);
  const kxenc::read::collected r0 = read_back(PCM_TYPE_AES3_302M, v0), r1 = read_back(PCM_TYPE_AES3_302M, m.bytes);
  EXPECT_EQ(r0.samples, r1.samples);
  EXPECT_EQ(r0.result.violations, 0u);
  EXPECT_EQ(r0.result.validity[1], 0u);
  // The reader counts subframes by the value of V: as many must read 0 now as read 1 before, with
  // none left at 1.
  EXPECT_EQ(r0.result.validity[0], r1.result.validity[1]);
  // And back: the library's bytes.
  for (const span_of &f : m.frames) ASSERT_TRUE(set_302m_validity(v0.data() + f.at, f.size, 1));
  EXPECT_EQ(v0, m.bytes);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Validity302m,
                         ::testing::ValuesIn(shapes({PCM_BITS_16, PCM_BITS_20, PCM_BITS_24}, {2, 4, 6, 8})),
                         shape_name);

TEST(Validity302m, FramesThatDoNotParseAreLeftAlone) {
  // At 25 fps, 1920 periods make a single frame, so the whole buffer can be passed as one.
  const made m = library_stream(PCM_TYPE_AES3_302M, PCM_BITS_24, 2, 3, 1920);
  std::vector<uint8_t> b = m.bytes;
  EXPECT_FALSE(set_302m_validity(b.data(), b.size() - 1, 0)) << "shorter than its payload";
  EXPECT_FALSE(set_302m_validity(b.data(), 3, 0));
  EXPECT_FALSE(set_302m_validity(nullptr, 0, 0));
  b[3] |= 0x30; // width code 3
  EXPECT_FALSE(set_302m_validity(b.data(), b.size(), 0));
  b[3] = m.bytes[3];
  b[1] ^= 1; // a payload of no whole number of groups
  // At 24 bits and one pair a group is 7 bytes and the payload 1920 * 7 = 13440, or 0x3480;
  // flipping the lowest bit makes it 13441, which 7 does not divide.
  EXPECT_FALSE(set_302m_validity(b.data(), b.size(), 0));
  b[1] = m.bytes[1];
  // Both header bytes have been put back, so a difference here would come from a call that wrote
  // before it refused.
  EXPECT_EQ(b, m.bytes);
}

// What the writers are given for a stream: PCM on every pair but the
// second, which carries data; addresses counted; 10:00:00 as the time of
// day.
std::vector<status_fields> fields_for(const shape &sh) {
  stream_facts s;
  s.channels = sh.channels;
  s.stream_bits = sh.bits_code == 0 ? 16 : sh.bits_code == 1 ? 20 : 24;
  s.source_bits = s.stream_bits == 24 ? 24 : 0;
  // Pairs past the end of these lists are PCM, and a stream of one or two channels has no second
  // pair and so no data. With 5 channels the data is on the third and fourth.
  s.data_pairs = {false, true};
  s.data_bits = {0, 16};
  s.alignment = alignment_level::ebu_r68;
  s.local_address = true;
  s.time_of_day = uint64_t{36000} * 48000;
  return plan_stream_status(s);
}

// Each block that the frames carry for channel `ch`, gathered, against
// the block built for its first sample period: whole blocks byte for byte
// (and decoded by both decoders), the part of a block that a frame's end
// cuts bit for bit.
template <class Gather>
void check_blocks(const made &m, const std::vector<uint8_t> &b, const status_fields &f, Gather gather,
                  size_t periods_of(const uint8_t *, size_t)) {
  // Counts periods from the start of the stream across frames. An ASSERT below leaves this
  // function alone, so the calling test goes on with its next channel.
  uint64_t position = 0;
  size_t whole = 0;
  for (const span_of &fr : m.frames) {
    const size_t periods = periods_of(b.data() + fr.at, fr.size);
    // Blocks start afresh with each frame. After a frame of 1602 periods, whose last block is cut
    // to 66, the next block begins at period 1602, not at the 1728 that unbroken blocks would
    // give.
    for (size_t s = 0; s < periods; s += kBlockFrames) {
      status_block got;
      const uint32_t n = gather(b.data() + fr.at, fr.size, s, got);
      ASSERT_EQ(n, std::min<size_t>(kBlockFrames, periods - s));
      const status_block want = build_status(f, position + s);
      // Bit k of a block is bit k % 8 of byte k / 8, lowest first. Bits past n were not gathered
      // and are not looked at.
      for (uint32_t k = 0; k < n; ++k)
        ASSERT_EQ(got[k / 8] >> (k % 8) & 1, want[k / 8] >> (k % 8) & 1) << "period " << position + s + k;
      // A cut block lacks its end and with it the CRCC, so just whole ones can be decoded.
      if (n < kBlockFrames) continue;
      ++whole;
      ASSERT_EQ(got, want);
      const status_report r = decode_status(got.data());
      EXPECT_TRUE(r.crc_ok);
      EXPECT_EQ(r.local_address, position + s);
      // The start time must match the time_of_day set in fields_for.
      EXPECT_EQ(r.time_of_day, uint64_t{36000} * 48000 + position + s);
      EXPECT_EQ(r.non_audio, f.non_audio);
      EXPECT_EQ(r.word_length, f.word_length);
      const kxenc::read::channel_status theirs = kxenc::read::decode_channel_status(got.data());
      EXPECT_TRUE(theirs.crc_ok);
      EXPECT_EQ(theirs.linear_pcm, !f.non_audio);
      EXPECT_EQ(theirs.local_address, position + s);
    }
    position += periods;
  }
  // Keeps the test from passing on a stream so short that no whole block was decoded.
  EXPECT_GT(whole, 0u);
}

// This and its 331M twin use the parse result unchecked, so they must be given frames that parse;
// the tests call them on frames that a writer accepted or the library made.
size_t periods_302m(const uint8_t *f, size_t n) { return parse_302m_frame(f, n)->periods; }
size_t periods_331m(const uint8_t *f, size_t n) { return parse_331m_frame(f, n)->periods; }

struct status_302m_case {
  shape sh;
  framing302 framing;
};

void PrintTo(const status_302m_case &c, std::ostream *os) {
  PrintTo(c.sh, os);
  *os << (c.framing == framing302::per_pair ? ", F per pair" : ", the library's F");
}

class Status302m : public ::testing::TestWithParam<status_302m_case> {};

TEST_P(Status302m, OneBlockPerChannelInTheCBits) {
  const shape &sh = GetParam().sh;
  const framing302 framing = GetParam().framing;
  const made m = library_stream(PCM_TYPE_AES3_302M, sh.bits_code, sh.channels, sh.fps, 5000);
  const std::vector<status_fields> fields = fields_for(sh);
  // The 0 is the value to write into V. The writer carries its period count from frame to frame,
  // so the frames must be written in stream order for the addresses to come out right.
  smpte302m_status_writer w(fields, 0u, framing);
  std::vector<uint8_t> b = m.bytes;
  for (const span_of &f : m.frames) ASSERT_TRUE(w.write(b.data() + f.at, f.size));
  size_t periods = 0;
  for (const span_of &f : m.frames) periods += periods_302m(m.bytes.data() + f.at, f.size);
  EXPECT_EQ(w.periods_written(), periods);
  EXPECT_TRUE(within(changed(m.bytes, b), mask_302m(m, true, true, framing == framing302::per_pair)));
  for (unsigned ch = 0; ch < sh.channels; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch + 1));
    check_blocks(
        m, b, fields[ch],
        [&](const uint8_t *f, size_t n, size_t first, status_block &out) {
          const gathered_302m g = gather_302m_status(f, n, ch, first, out);
          EXPECT_EQ(g.v_ones, 0u);
          // Per pair, F marks every block's first period; else F stays
          // where the library put it, in the first pair's groups 0, 192, ...
          const unsigned pairs = sh.channels / 2, pair = ch / 2;
          // Counts the groups 0, 192, ... that fall in this block, rounding up. With 4 pairs a
          // whole block spans 768 groups and so holds 4; one cut to 66 periods spans 264 and holds
          // 2. As 192 is a multiple of the pair count, they land in the first pair.
          const unsigned library_f = ch % 2 == 1 || pair != 0 ? 0u : (g.periods * pairs + 191) / 192;
          EXPECT_EQ(g.f_ones, framing == framing302::per_pair ? (ch % 2 == 0 ? 1u : 0u) : library_f);
          return g.periods;
        },
        periods_302m);
  }
  // The reader takes the samples as they were and gathers each channel's
  // blocks from the C bits: authored status is AES3 information (notes),
  // its advancing addresses no change. The one violation is what the
  // blocks contradict: the data pair states 16-bit words over samples that
  // use more bits. F per pair departs from the library's convention only.
  const kxenc::read::collected got = read_back(PCM_TYPE_AES3_302M, b), was = read_back(PCM_TYPE_AES3_302M, m.bytes);
  EXPECT_EQ(got.samples, was.samples);
  EXPECT_EQ(got.result.by_check[static_cast<size_t>(kxenc::read::check::user_status_bits)], 0u);
  // Every violation must be of the channel status kind; one from another check would make the two
  // counts differ.
  EXPECT_EQ(got.result.violations, got.result.by_check[static_cast<size_t>(kxenc::read::check::channel_status)]);
  ASSERT_EQ(got.result.status_channels.size(), sh.channels);
  for (const kxenc::read::channel_status_record &r : got.result.status_channels) {
    SCOPED_TRACE("channel " + std::to_string(r.channel + 1));
    ASSERT_LT(r.channel, sh.channels);
    EXPECT_GT(r.blocks, 0u);
    EXPECT_EQ(r.crc_errors, 0u);
    EXPECT_EQ(r.changes, 0u);
    ASSERT_TRUE(r.first);
    EXPECT_EQ(r.first->linear_pcm, !fields[r.channel].non_audio);
    // Only a data pair's stated width can be short of the samples' bits.
    if (!fields[r.channel].non_audio) {
      EXPECT_TRUE(r.contradictions.empty());
    }
  }
  EXPECT_EQ(kxtest::decode_302m(b, sh.bits_code, sh.channels, false).samples,
            kxtest::decode_302m(m.bytes, sh.bits_code, sh.channels).samples);
}

std::vector<status_302m_case> status_302m_cases() {
  std::vector<status_302m_case> v;
  for (const shape &sh : shapes({PCM_BITS_16, PCM_BITS_20, PCM_BITS_24}, {2, 4, 8}))
    for (framing302 f : {framing302::library, framing302::per_pair}) v.push_back({sh, f});
  return v;
}

// shape_name expects GoogleTest's parameter record, so one is built from the shape and the index.
// The suffix keeps the two framings of a shape from sharing a name.
INSTANTIATE_TEST_SUITE_P(Shapes, Status302m, ::testing::ValuesIn(status_302m_cases()), [](const auto &i) {
  return shape_name({i.param.sh, i.index}) + (i.param.framing == framing302::per_pair ? "_per_pair" : "_library");
});

TEST(Status302m, KeepsVWhenAskedAndRefusesAnotherChannelCount) {
  const shape sh{PCM_BITS_24, 4, 3};
  const made m = library_stream(PCM_TYPE_AES3_302M, sh.bits_code, sh.channels, sh.fps, 1920);
  std::vector<uint8_t> b = m.bytes;
  // With nullopt in place of a value the writer leaves V alone, so the mask allows changes to C
  // and nothing else.
  smpte302m_status_writer keep(fields_for(sh), std::nullopt);
  ASSERT_TRUE(keep.write(b.data(), b.size()));
  EXPECT_TRUE(within(changed(m.bytes, b), mask_302m(m, false, true, false)));
  std::vector<uint8_t> c = m.bytes;
  // Planned for two channels, the writer must refuse a frame of four without touching it or
  // advancing its count.
  smpte302m_status_writer other(fields_for({PCM_BITS_24, 2, 3}));
  EXPECT_FALSE(other.write(c.data(), c.size()));
  EXPECT_EQ(c, m.bytes);
  EXPECT_EQ(other.periods_written(), 0u);
}

class Status331m : public ::testing::TestWithParam<shape> {};

TEST_P(Status331m, BlocksReplacedInTheCBitsWithTheirParity) {
  const shape &sh = GetParam();
  const made m = library_stream(PCM_TYPE_AES3_331M, sh.bits_code, sh.channels, sh.fps, 5000);
  const std::vector<status_fields> fields = fields_for(sh);
  smpte331m_status_writer w(fields);
  std::vector<uint8_t> b = m.bytes;
  for (const span_of &f : m.frames) ASSERT_TRUE(w.write(b.data() + f.at, f.size));
  // Only C and P of active slots change, and every word keeps even parity.
  for (const span_of &f : m.frames)
    for (size_t i = f.at + 4; i < f.at + f.size; i += 4) {
      // Slots go round every 8 words after the 4-byte header, whatever the channel count.
      const unsigned slot = static_cast<unsigned>((i - f.at - 4) / 4 % 8);
      uint32_t before = 0, after = 0;
      for (unsigned k = 0; k < 4; ++k)
        before |= uint32_t{m.bytes[i + k]} << 8 * k, after |= uint32_t{b[i + k]} << 8 * k;
      // Words are read lowest byte first; bit 30 is C and bit 31 the parity P.
      ASSERT_EQ((before ^ after) & ~0xC0000000u, 0u) << i;
      // Slots beyond the channel count are empty and must stay all zero, with no status written
      // into them.
      if (slot >= sh.channels) {
        ASSERT_EQ(after, 0u);
      }
      // Parity covers bits 4 to 31, so the lowest four are shifted out. A changed C without a
      // matching P would make the count odd.
      ASSERT_EQ(std::popcount(after >> 4) % 2, 0) << i;
    }
  for (unsigned ch = 0; ch < sh.channels; ++ch) {
    SCOPED_TRACE("slot " + std::to_string(ch));
    check_blocks(
        m, b, fields[ch],
        [&](const uint8_t *f, size_t n, size_t first, status_block &out) {
          return gather_331m_status(f, n, ch, first, out);
        },
        periods_331m);
  }
  // The reader: the same samples, and each slot's blocks as built, the
  // addresses advancing from block to block (no change) and the data
  // pair's slots apart from the others, each gathered as its own channel.
  const kxenc::read::collected got = read_back(PCM_TYPE_AES3_331M, b), was = read_back(PCM_TYPE_AES3_331M, m.bytes);
  EXPECT_EQ(got.samples, was.samples);
  EXPECT_EQ(got.result.violations, got.result.by_check[static_cast<size_t>(kxenc::read::check::channel_status)]);
  uint64_t position = 0, last_start = 0, whole = 0;
  for (const span_of &f : m.frames) {
    const size_t periods = periods_331m(m.bytes.data() + f.at, f.size);
    // Counts whole blocks and keeps the start of the last one. In a frame of 1602 periods that is
    // 1344; the 66 periods after 1536 are a cut block, which the reader must not count.
    for (size_t s = 0; s + kBlockFrames <= periods; s += kBlockFrames, ++whole) last_start = position + s;
    position += periods;
  }
  ASSERT_GT(whole, 1u) << "the addresses move with every block";
  ASSERT_EQ(got.result.status_channels.size(), sh.channels);
  for (const kxenc::read::channel_status_record &r : got.result.status_channels) {
    SCOPED_TRACE("slot " + std::to_string(r.channel));
    ASSERT_LT(r.channel, sh.channels);
    EXPECT_EQ(r.blocks, whole);
    EXPECT_EQ(r.crc_errors, 0u);
    EXPECT_EQ(r.changes, 0u);
    ASSERT_TRUE(r.first && r.last);
    // The first block starts at period 0, so its local address is 0 and its time of day is exactly
    // the one planned.
    const status_block first = build_status(fields[r.channel], 0);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), r.first->bytes.begin()));
    EXPECT_EQ(r.last->local_address, last_start);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Status331m, ::testing::ValuesIn(shapes({PCM_BITS_16, PCM_BITS_24}, {1, 2, 5, 8})),
                         shape_name);

// With the same block in every slot and no addresses, the reader sees one
// constant block, as it does the library's.
TEST(Status331m, OneBlockForAllSlotsReadsAsTheLibrarys) {
  const made m = library_stream(PCM_TYPE_AES3_331M, PCM_BITS_24, 8, 4, 8000);
  status_fields f = base();
  // The channel number is left unset: numbering the slots would give each one a different block,
  // and the reader would no longer see a single one.
  f.mode = channel_mode::multichannel;
  f.word_length = 24;
  smpte331m_status_writer w(std::vector<status_fields>(8, f));
  std::vector<uint8_t> b = m.bytes;
  for (const span_of &fr : m.frames) ASSERT_TRUE(w.write(b.data() + fr.at, fr.size));
  const kxenc::read::collected got = read_back(PCM_TYPE_AES3_331M, b);
  EXPECT_EQ(got.result.violations, 0u);
  EXPECT_EQ(got.result.notes, 0u);
  ASSERT_EQ(got.statuses.size(), 1u);
  const status_block want = build_status(f);
  EXPECT_EQ(got.statuses[0].bytes, want);
  const kxtest::aes3_decoded ours = kxtest::decode_331m(b, PCM_BITS_24, 8, 4);
  EXPECT_TRUE(ours.faults.empty()) << ours.faults[0];
  EXPECT_EQ(ours.channel_status, std::vector<uint8_t>(want.begin(), want.end()));
  std::vector<uint8_t> c = m.bytes;
  // Two sets of fields cannot serve a frame of 8 channels, so the writer refuses it and the bytes
  // stay as they were.
  smpte331m_status_writer fewer(std::vector<status_fields>(2, f));
  EXPECT_FALSE(fewer.write(c.data(), m.frames[0].size));
  EXPECT_EQ(c, m.bytes);
}

// ---------------------------------------------------------------------------
// FFmpeg's s302m decoder
// ---------------------------------------------------------------------------

// The samples libavcodec's s302m decoder gives for the stream's frames,
// one packet each; none when the decoder is missing or fails.
std::optional<std::vector<uint8_t>> ffmpeg_s302m(const made &m, const std::vector<uint8_t> &bytes) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_S302M);
  if (codec == nullptr) return std::nullopt;
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  // Stays without a value until the decoder is open, so that a caller can tell a missing or
  // failing decoder from one that gave no samples.
  std::optional<std::vector<uint8_t>> out;
  if (ctx != nullptr && pkt != nullptr && frame != nullptr && avcodec_open2(ctx, codec, nullptr) == 0) {
    out.emplace();
    for (const span_of &f : m.frames) {
      const bool made = av_new_packet(pkt, static_cast<int>(f.size)) == 0;
      if (made) std::memcpy(pkt->data, bytes.data() + f.at, f.size);
      const int sent = made ? avcodec_send_packet(ctx, pkt) : -1;
      // The decoder keeps its own reference to what it was sent, so the packet can be released at
      // once and filled again for the next frame.
      av_packet_unref(pkt);
      if (sent < 0) {
        out.reset();
        break;
      }
      while (avcodec_receive_frame(ctx, frame) == 0) {
        // An alignment of 1 gives the size without padding, so the bytes of successive frames join
        // up. The samples are taken from data[0] alone, as this decoder's output is interleaved.
        const int n = av_samples_get_buffer_size(nullptr, frame->ch_layout.nb_channels, frame->nb_samples,
                                                 static_cast<AVSampleFormat>(frame->format), 1);
        out->insert(out->end(), frame->data[0], frame->data[0] + n);
        av_frame_unref(frame);
      }
    }
  }
  // These free functions accept null, so the one path serves whether or not the allocations and
  // the opening succeeded.
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

TEST(Status302m, FfmpegDecodesTheRewrittenStreamAsTheLibrarys) {
  for (const shape &sh : {shape{PCM_BITS_24, 2, 4}, shape{PCM_BITS_16, 8, 3}, shape{PCM_BITS_20, 4, 4}}) {
    SCOPED_TRACE(shape_name({sh, 0}));
    const made m = library_stream(PCM_TYPE_AES3_302M, sh.bits_code, sh.channels, sh.fps, 4000);
    std::vector<uint8_t> b = m.bytes;
    smpte302m_status_writer w(fields_for(sh), 0u);
    for (const span_of &f : m.frames) ASSERT_TRUE(w.write(b.data() + f.at, f.size));
    // The same frame offsets cut both streams into packets. If the library's own stream gives
    // nothing the test is skipped, but a failure on the rewritten one alone is an error.
    const std::optional<std::vector<uint8_t>> library = ffmpeg_s302m(m, m.bytes), ours = ffmpeg_s302m(m, b);
    if (!library) GTEST_SKIP() << "libavcodec has no s302m decoder";
    ASSERT_TRUE(ours);
    EXPECT_FALSE(library->empty());
    EXPECT_TRUE(*ours == *library) << "the same samples for V 0 and channel status as for the library's V 1";
  }
}

} // namespace
} // namespace kxpcm_test
