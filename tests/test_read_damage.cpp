// Damaged streams: one fault put into a stream the library wrote, and the
// reader must report exactly that fault, of the right kind, at the right
// frame and byte offset, and go on reading the frames after it. Frame
// offsets come from the encoder's FRAME_INFO records. Then hostile input:
// absurd sizes and garbage are reported, never followed past the frame
// bound.
#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"
#include "read/reader.h"

using kxtest::encode;
using kxtest::encoded;
using kxtest::fake_host;
using kxtest::make_settings;
using kxtest::random_bytes;
using kxtest::sample_width;
namespace rd = kxenc::read;

namespace {

using bytes = std::vector<uint8_t>;

// A stream of the library and where its frames begin.
struct stream {
  bytes b;
  std::vector<uint64_t> frame; // offset of each frame (LPCM: the stream header is not one)
  size_t input_bytes = 0;
};

stream make_stream(int32_t type, uint16_t channels, int32_t bits_code, int32_t fps, size_t periods,
                   uint32_t rate = 48000) {
  fake_host host;
  stream s;
  const bytes input = random_bytes(periods * channels * sample_width(bits_code), 1234);
  s.input_bytes = input.size();
  const encoded e = encode(make_settings(type, channels, bits_code), 0, fps, rate, input);
  s.b = e.bytes;
  uint64_t at = 0;
  for (const frame_info_tt &f : e.frames) {
    if (f.timestamp != -1) s.frame.push_back(at);
    at += f.bytes;
  }
  return s;
}

struct expected {
  rd::check kind;
  int64_t frame;
  uint64_t offset;
};

std::string text(const std::vector<rd::violation> &v) {
  std::string s;
  for (const rd::violation &x : v)
    s += std::string(rd::check_name(x.kind)) + " frame " + std::to_string(x.frame) + " @" + std::to_string(x.offset) +
         " x" + std::to_string(x.count) + ": " + x.reason + "\n";
  return s;
}

// The violations are exactly these, in this order.
void expect_violations(const rd::collected &c, const std::vector<expected> &want) {
  ASSERT_EQ(c.violations.size(), want.size()) << text(c.violations);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(c.violations[i].kind, want[i].kind) << text(c.violations);
    EXPECT_EQ(c.violations[i].frame, want[i].frame) << text(c.violations);
    EXPECT_EQ(c.violations[i].offset, want[i].offset) << text(c.violations);
    EXPECT_FALSE(c.violations[i].reason.empty());
    EXPECT_EQ(c.violations[i].reason.find('\n'), std::string::npos);
  }
}

// SMPTE 331M does not carry the width, SMPTE 382M nothing.
rd::options opts(int32_t type, int32_t bits_code = PCM_BITS_16) {
  rd::options o;
  o.pcm_type = type;
  o.strict = true; // the library's own streams: its conventions too
  if (type == PCM_TYPE_AES3_331M) o.bits = kxtest::sample_bits(bits_code);
  if (type == PCM_TYPE_AES3_382M) {
    o.channels = 2;
    o.bits = 16;
    o.sample_rate = 48000;
    o.frame_rate_code = 4;
  }
  return o;
}

// Byte k of channel word j of sample period s of a SMPTE 331M frame.
size_t word_331m(const stream &s, size_t frame, size_t period, size_t slot) {
  return s.frame[frame] + 4 + (period * 8 + slot) * 4;
}

struct damage_case {
  const char *name;
  int32_t type;
  uint16_t channels;
  int32_t bits_code;
  int32_t fps;
  size_t periods;
  // Damages the stream and says what must be reported.
  std::function<std::vector<expected>(stream &)> damage;
  uint64_t frames_after = 0; // whole frames expected to be read (0: those of the stream)
};

const damage_case kCases[] = {
    {"331M parity bit flipped", PCM_TYPE_AES3_331M, 2, PCM_BITS_24, 4, 8000,
     [](stream &s) {
       const size_t w = word_331m(s, 2, 10, 1);
       s.b[w + 3] ^= 0x80;
       return std::vector<expected>{{rd::check::parity, 2, w}};
     }},
    {"331M CRC byte wrong", PCM_TYPE_AES3_331M, 3, PCM_BITS_16, 3, 8000,
     [](stream &s) {
       // Byte 23 of the block goes out in sample periods 184..191: its
       // first bit flipped in every active slot, with the parity kept. The
       // CRCC is the finding, each slot's; the block is not taken (the
       // next one is the block before it again).
       for (size_t j = 0; j < 3; ++j) s.b[word_331m(s, 1, 184, j) + 3] ^= 0xC0;
       const uint64_t block = s.frame[1] + 4;
       return std::vector<expected>{{rd::check::status_crc, 1, block}};
     }},
    {"331M slot number out of place", PCM_TYPE_AES3_331M, 4, PCM_BITS_20, 7, 4000,
     [](stream &s) {
       const size_t w = word_331m(s, 1, 5, 2);
       s.b[w] = static_cast<uint8_t>((s.b[w] & 0xF8) | 3); // slot 3's number in slot 2; not in the parity
       return std::vector<expected>{{rd::check::slot_number, 1, w}};
     }},
    {"331M block-start flag moved", PCM_TYPE_AES3_331M, 2, PCM_BITS_24, 3, 4000,
     [](stream &s) {
       s.b[word_331m(s, 1, 192, 0)] ^= 0x08;
       s.b[word_331m(s, 1, 193, 0)] ^= 0x08;
       return std::vector<expected>{{rd::check::block_start, 1, word_331m(s, 1, 192, 0)}};
     }},
    {"331M inactive slot not zero", PCM_TYPE_AES3_331M, 5, PCM_BITS_24, 3, 4000,
     [](stream &s) {
       s.b[word_331m(s, 0, 7, 6) + 1] = 0x10;
       return std::vector<expected>{{rd::check::inactive_slot, 0, word_331m(s, 0, 7, 6)}};
     }},
    {"331M C bit of one slot flipped", PCM_TYPE_AES3_331M, 2, PCM_BITS_24, 3, 4000,
     [](stream &s) {
       // Sample period 1 of the block carries a 0 bit; slot 1 says 1
       // (parity kept). Each slot's block is its own: slot 1's CRCC fails,
       // at its block's first channel word.
       s.b[word_331m(s, 2, 1, 1) + 3] ^= 0xC0;
       return std::vector<expected>{{rd::check::status_crc, 2, word_331m(s, 2, 0, 1)}};
     }},
    {"331M sequence count wrong", PCM_TYPE_AES3_331M, 2, PCM_BITS_16, 4, 8000,
     [](stream &s) {
       s.b[s.frame[3]] = 0x85; // slot 3 says 5 (the sample count of slot 3, 1601, is kept)
       return std::vector<expected>{{rd::check::sequence_count, 3, s.frame[3]},
                                    {rd::check::cadence, 3, s.frame[3] + 1},
                                    {rd::check::sequence_count, 4, s.frame[4]}};
     }},
    {"331M channel valid flags wrong", PCM_TYPE_AES3_331M, 2, PCM_BITS_16, 3, 4000,
     [](stream &s) {
       s.b[s.frame[1] + 3] = 0x01;
       return std::vector<expected>{{rd::check::channel_valid, 1, s.frame[1] + 3}};
     }},
    {"331M element header marker clear", PCM_TYPE_AES3_331M, 2, PCM_BITS_16, 3, 4000,
     [](stream &s) {
       s.b[s.frame[1]] = 0x00;
       return std::vector<expected>{{rd::check::frame_header, 1, s.frame[1]}};
     }},
    {"331M V bit set", PCM_TYPE_AES3_331M, 1, PCM_BITS_16, 3, 4000,
     [](stream &s) {
       s.b[word_331m(s, 0, 3, 0) + 3] ^= 0x90; // V and P
       return std::vector<expected>{{rd::check::validity_bit, 0, word_331m(s, 0, 3, 0)}};
     }},
    {"331M audio below 16 bits", PCM_TYPE_AES3_331M, 2, PCM_BITS_16, 3, 4000,
     [](stream &s) {
       s.b[word_331m(s, 1, 0, 1)] ^= 0x30; // audio bits 0 and 1, parity kept
       return std::vector<expected>{{rd::check::audio_bits, 1, word_331m(s, 1, 0, 1)}};
     }},
    {"302M F bit moved", PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 3, 4000,
     [](stream &s) {
       // 16 bits, a group of 5 bytes: F of the first subframe is bit 4 of byte 2.
       const size_t g0 = s.frame[1] + 4, g1 = g0 + 5;
       s.b[g0 + 2] ^= 0x10;
       s.b[g1 + 2] ^= 0x10;
       return std::vector<expected>{{rd::check::framing_bit, 1, g0}};
     }},
    {"302M V bit cleared", PCM_TYPE_AES3_302M, 4, PCM_BITS_24, 3, 4000,
     [](stream &s) {
       // 24 bits, 7 bytes a group: V of the second subframe is bit 3 of byte 6.
       const size_t g = s.frame[0] + 4 + 7 * 11;
       s.b[g + 6] ^= 0x08;
       return std::vector<expected>{{rd::check::validity_bit, 0, g}};
     }},
    {"302M C bit set", PCM_TYPE_AES3_302M, 2, PCM_BITS_20, 3, 4000,
     [](stream &s) {
       // 20 bits, 6 bytes a group: C of the first subframe is bit 1 of byte
       // 2. This library writes C 0 (strict); the channel's block of
       // groups 0..191 carries it, and the next one changes from it.
       const size_t g = s.frame[1] + 4 + 6 * 100;
       s.b[g + 2] ^= 0x02;
       return std::vector<expected>{{rd::check::user_status_bits, 1, g},
                                    {rd::check::channel_status, 1, s.frame[1] + 4 + 6 * 192}};
     }},
    {"302M width code wrong", PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 3, 4000,
     [](stream &s) {
       s.b[s.frame[1] + 3] = 0x10;
       return std::vector<expected>{{rd::check::frame_header, 1, s.frame[1] + 3}};
     }},
    {"302M channel count code wrong", PCM_TYPE_AES3_302M, 4, PCM_BITS_16, 3, 4000,
     [](stream &s) {
       s.b[s.frame[1] + 2] = 0xC0;
       return std::vector<expected>{{rd::check::frame_header, 1, s.frame[1] + 2}};
     }},
    {"302M payload size against the cadence", PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 4, 9000,
     [](stream &s) {
       // Frame 2 (slot 2, 1602 sample periods) cut to 1601 whole ones, its
       // size field saying so: a frame of its own, off the cadence.
       const size_t at = s.frame[2];
       s.b.erase(s.b.begin() + static_cast<long>(at + 4 + 1601 * 5),
                 s.b.begin() + static_cast<long>(at + 4 + 1602 * 5));
       s.b[at] = static_cast<uint8_t>(1601 * 5 >> 8);
       s.b[at + 1] = static_cast<uint8_t>(1601 * 5);
       return std::vector<expected>{{rd::check::cadence, 2, at}};
     }},
    {"302M payload not whole sample periods", PCM_TYPE_AES3_302M, 4, PCM_BITS_16, 3, 2000,
     [](stream &s) {
       // Frame 0's payload field one byte longer, the byte added behind it.
       const size_t at = s.frame[0], end = s.frame[1];
       s.b.insert(s.b.begin() + static_cast<long>(end), 0x00);
       const uint32_t size = (s.b[at] << 8 | s.b[at + 1]) + 1;
       s.b[at] = static_cast<uint8_t>(size >> 8);
       s.b[at + 1] = static_cast<uint8_t>(size);
       return std::vector<expected>{{rd::check::payload_size, 0, at}};
     }},
    {"HDMV frame header bits per sample wrong", PCM_TYPE_HDMV, 2, PCM_BITS_16, 3, 2000,
     [](stream &s) {
       s.b[s.frame[3] + 3] = 0xC0;
       return std::vector<expected>{{rd::check::frame_header, 3, s.frame[3] + 3}};
     }},
    {"HDMV frame header channel assignment wrong", PCM_TYPE_HDMV, 6, PCM_BITS_24, 3, 2000,
     [](stream &s) {
       s.b[s.frame[2] + 2] = 0x51;
       return std::vector<expected>{{rd::check::frame_header, 2, s.frame[2] + 2}};
     }},
    {"HDMV stream header format code wrong", PCM_TYPE_HDMV, 2, PCM_BITS_16, 3, 1000,
     [](stream &s) {
       s.b[4] = 12;
       return std::vector<expected>{{rd::check::stream_header, -1, 4}};
     }},
    {"DVD stream header reserved byte set", PCM_TYPE_DVD, 2, PCM_BITS_20, 3, 1000,
     [](stream &s) {
       s.b[7] = 1;
       return std::vector<expected>{{rd::check::stream_header, -1, 7}};
     }},
    {"DVD stream header states Standard LPCM", PCM_TYPE_DVD, 2, PCM_BITS_16, 3, 1000,
     [](stream &s) {
       s.b[6] = 0x80;
       return std::vector<expected>{{rd::check::stream_header, -1, 6}};
     }},
    {"DVD stream header past the format's limits", PCM_TYPE_DVD, 5, PCM_BITS_16, 3, 800,
     [](stream &s) {
       // 5 channels at 96 kHz: the frames still read, as frames of 160
       // sample periods, half as many.
       s.b[4] |= 1;
       return std::vector<expected>{{rd::check::format_limits, -1, 4}};
     },
     5},
    {"Standard LPCM magic wrong", PCM_TYPE_STD_LPCM, 1, PCM_BITS_16, 3, 1000,
     [](stream &s) {
       s.b[3] = 'X';
       return std::vector<expected>{{rd::check::stream_header, -1, 0}};
     }},
};

TEST(ReadDamage, EachFaultIsReportedAtItsFrameAndOffset) {
  for (const damage_case &d : kCases) {
    SCOPED_TRACE(d.name);
    stream s = make_stream(d.type, d.channels, d.bits_code, d.fps, d.periods);
    const rd::collected clean = rd::read_all(opts(d.type, d.bits_code), s.b);
    ASSERT_TRUE(clean.result.clean()) << text(clean.violations);
    const std::vector<expected> want = d.damage(s);
    const rd::collected c = rd::read_all(opts(d.type, d.bits_code), s.b, 1000);
    expect_violations(c, want);
    // Reading goes on after the fault: every frame is there.
    EXPECT_FALSE(c.result.stopped);
    EXPECT_EQ(c.frames.size(), d.frames_after != 0 ? d.frames_after : clean.frames.size());
    for (const expected &w : want)
      if (w.frame >= 0) {
        EXPECT_NE(c.frames[static_cast<size_t>(w.frame)].flags & rd::flag_damaged, 0u);
      }
  }
}

// A stream cut short: the last frame is reported truncated at the end of
// the stream, the frames before it are whole; cut inside a frame header,
// or inside the stream header, it is reported there.
TEST(ReadDamage, TruncatedLastFrameInEveryFormat) {
  const struct {
    int32_t type;
    uint16_t channels;
    int32_t bits_code;
    size_t cut;
  } rows[] = {
      {PCM_TYPE_DVD, 2, PCM_BITS_24, 5},       {PCM_TYPE_DVD, 3, PCM_BITS_20, 1},
      {PCM_TYPE_STD_LPCM, 2, PCM_BITS_24, 1},  {PCM_TYPE_HDMV, 2, PCM_BITS_16, 100},
      {PCM_TYPE_AES3_302M, 2, PCM_BITS_24, 3}, {PCM_TYPE_AES3_331M, 2, PCM_BITS_16, 33},
      {PCM_TYPE_AES3_382M, 2, PCM_BITS_16, 2},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " cut " + std::to_string(r.cut));
    stream s = make_stream(r.type, r.channels, r.bits_code, 4, 6000);
    s.b.resize(s.b.size() - r.cut);
    const rd::collected c = rd::read_all(opts(r.type, r.bits_code), s.b);
    const int64_t last = static_cast<int64_t>(s.frame.size()) - 1;
    expect_violations(c, {{rd::check::truncated, last, s.b.size()}});
    ASSERT_EQ(c.frames.size(), s.frame.size());
    EXPECT_NE(c.frames.back().flags & rd::flag_truncated, 0u);
    EXPECT_EQ(c.frames.back().bytes, s.b.size() - s.frame.back());
  }
  {
    SCOPED_TRACE("inside a frame header");
    stream s = make_stream(PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 3, 4000);
    s.b.resize(s.frame[2] + 3);
    const rd::collected c = rd::read_all(opts(PCM_TYPE_AES3_302M), s.b);
    expect_violations(c, {{rd::check::truncated, 2, s.frame[2]}});
  }
  {
    SCOPED_TRACE("inside the stream header");
    const rd::collected c = rd::read_all(opts(PCM_TYPE_HDMV), bytes{'H', 'D', 'M'});
    expect_violations(c, {{rd::check::truncated, -1, 0}});
    EXPECT_FALSE(c.info.has_value());
  }
  {
    SCOPED_TRACE("empty");
    const rd::collected c = rd::read_all(opts(PCM_TYPE_AES3_331M), bytes{});
    expect_violations(c, {{rd::check::truncated, -1, 0}});
  }
}

// What a reader fed in packets reports, as the tool feeds a container's
// packets: each piece ends a packet.
struct packets_read {
  std::vector<rd::violation> violations;
  std::vector<rd::frame_record> frames;
  std::optional<rd::stream_info> info;
};
packets_read read_packets(const rd::options &o, const std::vector<bytes> &packets) {
  struct collect final : rd::sink {
    packets_read got;
    void stream(const rd::stream_info &i) override { got.info = i; }
    void frame(const rd::frame_record &r, std::span<const uint8_t>) override { got.frames.push_back(r); }
    void violation(const rd::violation &v) override { got.violations.push_back(v); }
  } sink;
  rd::reader r(o, sink);
  for (const bytes &p : packets) {
    r.feed(p.data(), p.size());
    r.packet_end();
  }
  r.finish();
  return sink.got;
}

// A header cut after each of its bytes, where the stream ends and where a
// container's packet ends: one truncated violation at the header, the
// frames before it whole, and nothing taken from the bytes that are not
// there (a second HDMV stream header cut short names no parameters).
TEST(ReadDamage, HeadersCutAtEveryByte) {
  const struct {
    const char *name;
    int32_t type;
    uint16_t channels;
    size_t header_bytes;
    bool stream_header; // else the header of frame 2 (HDMV: a second stream header there)
  } rows[] = {
      {"DVD stream header", PCM_TYPE_DVD, 2, 8, true},
      {"Standard LPCM stream header", PCM_TYPE_STD_LPCM, 2, 8, true},
      {"HDMV stream header", PCM_TYPE_HDMV, 2, 8, true},
      {"HDMV frame header", PCM_TYPE_HDMV, 2, 4, false},
      {"HDMV second stream header", PCM_TYPE_HDMV, 6, 8, false},
      {"302M frame header", PCM_TYPE_AES3_302M, 4, 4, false},
      {"331M element header", PCM_TYPE_AES3_331M, 2, 4, false},
  };
  for (const auto &row : rows) {
    const stream s = make_stream(row.type, row.channels, PCM_BITS_16, 3, 6000);
    const size_t at = row.stream_header ? 0 : s.frame[2];
    bytes whole(s.b.begin(), s.b.begin() + static_cast<long>(at));
    if (row.header_bytes == 8 && !row.stream_header)
      whole.insert(whole.end(), s.b.begin(), s.b.begin() + 8);
    else
      whole.insert(whole.end(), s.b.begin() + static_cast<long>(at), s.b.begin() + static_cast<long>(at + 8));
    for (size_t cut = 1; cut < row.header_bytes; ++cut)
      for (bool packet : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + " cut after " + std::to_string(cut) + (packet ? " at a packet end" : ""));
        const bytes b(whole.begin(), whole.begin() + static_cast<long>(at + cut));
        packets_read c;
        if (packet) {
          c = read_packets(opts(row.type), {b});
        } else {
          rd::collected all = rd::read_all(opts(row.type), b);
          c = {all.violations, all.frames, all.info};
        }
        const std::vector<rd::violation> &v = c.violations;
        ASSERT_EQ(v.size(), 1u) << text(v);
        EXPECT_EQ(v[0].kind, rd::check::truncated) << text(v);
        // A stream header, the second one too once its "HDMV" is there, is
        // of no frame.
        EXPECT_EQ(v[0].frame, row.stream_header || cut >= 4 ? -1 : 2) << text(v);
        EXPECT_EQ(v[0].offset, at) << text(v);
        EXPECT_NE(v[0].reason.find(packet ? "container's packet ends inside" : "stream ends inside"), std::string::npos)
            << text(v);
        // A frame header cut short is a truncated frame of its own.
        const size_t frames = row.stream_header ? 0 : 2 + (cut < 4 ? 1 : 0);
        EXPECT_EQ(c.frames.size(), frames);
        if (!row.stream_header) {
          ASSERT_TRUE(c.info.has_value());
          EXPECT_EQ(c.info->channels, row.channels);
        }
      }
  }
}

// The M2TS whose last PES ends with the 4 bytes "HDMV" where a frame
// begins: HDMV frames without a stream header, one to a packet, the last
// packet a frame of 522 payload bytes and then "HDMV". The second stream
// header is cut after its 4th byte: a truncated header, not streams joined
// into a stream of other parameters.
TEST(ReadDamage, PacketEndingWithHdmvAtAFrameStart) {
  const stream s = make_stream(PCM_TYPE_HDMV, 2, PCM_BITS_16, 3, 960);
  ASSERT_EQ(s.frame.size(), 4u);
  std::vector<bytes> packets;
  for (size_t k = 0; k < 3; ++k)
    packets.emplace_back(s.b.begin() + static_cast<long>(s.frame[k]), s.b.begin() + static_cast<long>(s.frame[k + 1]));
  bytes last(s.b.begin() + static_cast<long>(s.frame[3]), s.b.begin() + static_cast<long>(s.frame[3] + 526));
  last[0] = 522 >> 8;
  last[1] = 522 & 0xFF;
  last.insert(last.end(), {'H', 'D', 'M', 'V'});
  packets.push_back(last);
  rd::options o = opts(PCM_TYPE_HDMV);
  o.headerless = true;
  o.strict = false;
  const packets_read c = read_packets(o, packets);
  ASSERT_EQ(c.violations.size(), 2u) << text(c.violations);
  EXPECT_EQ(c.violations[0].kind, rd::check::payload_size);
  EXPECT_EQ(c.violations[0].frame, 3);
  EXPECT_EQ(c.violations[1].kind, rd::check::truncated);
  EXPECT_EQ(c.violations[1].frame, -1);
  EXPECT_EQ(c.violations[1].offset, 3 * 964 + 526u);
  EXPECT_EQ(c.violations[1].reason,
            "the container's packet ends inside a second stream header, after 4 of its 8 bytes");
  EXPECT_EQ(c.frames.size(), 4u);
}

// The bytes of `s` with `insert` put in at `at`.
bytes with_inserted(const bytes &s, size_t at, const bytes &insert) {
  bytes b(s.begin(), s.begin() + static_cast<long>(at));
  b.insert(b.end(), insert.begin(), insert.end());
  b.insert(b.end(), s.begin() + static_cast<long>(at), s.end());
  return b;
}

// A run of zeros where a header is due (a zero-filled file, a hole in one,
// zeros written after the stream) is passed over whole and reported once,
// with its span; every frame around it is read. The bytes of a frame never
// begin with zero, so the next header begins at the run's end.
TEST(ReadDamage, ZeroRunsArePassedOverAsOneViolation) {
  enum place { whole, before, between, after };
  const struct {
    const char *name;
    int32_t type;
    place where;
    size_t zeros;
  } rows[] = {
      {"DVD all zeros", PCM_TYPE_DVD, whole, 100001},
      {"Standard LPCM all zeros", PCM_TYPE_STD_LPCM, whole, 8},
      {"HDMV all zeros", PCM_TYPE_HDMV, whole, 100003},
      {"302M all zeros", PCM_TYPE_AES3_302M, whole, 4},
      {"331M all zeros", PCM_TYPE_AES3_331M, whole, 65536},
      {"DVD zeros before the stream header", PCM_TYPE_DVD, before, 4097},
      {"HDMV zeros before the stream header", PCM_TYPE_HDMV, before, 9},
      {"302M zeros before the first frame", PCM_TYPE_AES3_302M, before, 70000},
      {"331M zeros before the first frame", PCM_TYPE_AES3_331M, before, 5},
      {"HDMV zeros between frames", PCM_TYPE_HDMV, between, 100001},
      {"302M zeros between frames", PCM_TYPE_AES3_302M, between, 4},
      {"331M zeros between frames", PCM_TYPE_AES3_331M, between, 33333},
      {"HDMV zeros after the stream", PCM_TYPE_HDMV, after, 4096},
      {"302M zeros after the stream", PCM_TYPE_AES3_302M, after, 7},
      {"331M zeros after the stream", PCM_TYPE_AES3_331M, after, 1000000},
  };
  for (const auto &row : rows)
    for (size_t piece : {size_t{0}, size_t{4093}, size_t{3}}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      const stream s = make_stream(row.type, 2, PCM_BITS_16, 3, 8000);
      const rd::collected clean = rd::read_all(opts(row.type), s.b);
      ASSERT_TRUE(clean.result.clean()) << text(clean.violations);
      const size_t at = row.where == between ? s.frame[2] : row.where == after ? s.b.size() : 0;
      const bytes b = row.where == whole ? bytes(row.zeros, 0) : with_inserted(s.b, at, bytes(row.zeros, 0));
      const rd::collected c = rd::read_all(opts(row.type), b, piece);
      const bool stream_header = (row.where == whole || row.where == before) && row.type != PCM_TYPE_AES3_302M &&
                                 row.type != PCM_TYPE_AES3_331M;
      expect_violations(c, {{stream_header ? rd::check::stream_header : rd::check::frame_header, -1, at}});
      EXPECT_NE(c.violations[0].reason.find(std::to_string(row.zeros) + " zero bytes, bytes " + std::to_string(at) +
                                            " to " + std::to_string(at + row.zeros - 1) + ", where "),
                std::string::npos)
          << text(c.violations);
      EXPECT_FALSE(c.result.stopped);
      EXPECT_EQ(c.frames.size(), row.where == whole ? 0 : clean.frames.size());
      EXPECT_EQ(c.samples, row.where == whole ? bytes{} : clean.samples);
    }
}

// Where two frame headers in a row are out of step with the stream, its
// frames are lost: the bytes up to the next header where a frame can begin
// are passed over as one violation, and reading goes on there. Where none
// comes within 1 MiB, reading stops. An LPCM or HDMV stream whose first
// bytes are no stream header is not read at all.
TEST(ReadDamage, LostFramesAreFoundAgainOrReadingStops) {
  const struct {
    const char *name;
    int32_t type;
    size_t garbage;
    bytes first; // the garbage's first bytes: a header out of step, taken as it stands
  } rows[] = {
      {"HDMV", PCM_TYPE_HDMV, 5000, {0x00, 0x11, 0x31, 0x40}},
      {"302M", PCM_TYPE_AES3_302M, 20000, {0x00, 0x11, 0x00, 0x00}},
      {"331M", PCM_TYPE_AES3_331M, 3000, {0x05, 0x01, 0x00, 0x03}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const stream s = make_stream(row.type, 2, PCM_BITS_16, 3, 8000);
    const rd::collected clean = rd::read_all(opts(row.type), s.b);
    bytes garbage = random_bytes(row.garbage, 35);
    std::copy(row.first.begin(), row.first.end(), garbage.begin());
    const size_t at = s.frame[2], resumes = at + garbage.size();
    {
      const rd::collected c = rd::read_all(opts(row.type), with_inserted(s.b, at, garbage), 1000);
      EXPECT_FALSE(c.result.stopped);
      // The frames, and the garbage's first "frame" beside them.
      ASSERT_EQ(c.frames.size(), clean.frames.size() + 1);
      EXPECT_EQ(c.frames[2].offset, at);
      EXPECT_EQ(c.frames[3].offset, resumes);
      const auto span =
          std::find_if(c.violations.begin(), c.violations.end(), [](const rd::violation &v) { return v.frame == -1; });
      ASSERT_NE(span, c.violations.end()) << text(c.violations);
      EXPECT_EQ(span->kind, rd::check::frame_header);
      EXPECT_NE(span->reason.find("reading resumes at byte " + std::to_string(resumes)), std::string::npos)
          << span->reason;
      EXPECT_EQ(
          std::count_if(c.violations.begin(), c.violations.end(), [](const rd::violation &v) { return v.frame == -1; }),
          1)
          << text(c.violations);
    }
    {
      // Garbage to the end: reading stops a bounded way in.
      bytes b(s.b.begin(), s.b.begin() + static_cast<long>(at));
      garbage = random_bytes(8u << 20, 36);
      std::copy(row.first.begin(), row.first.end(), garbage.begin());
      b.insert(b.end(), garbage.begin(), garbage.end());
      const rd::collected c = rd::read_all(opts(row.type), b, 65536);
      EXPECT_TRUE(c.result.stopped);
      ASSERT_FALSE(c.violations.empty());
      EXPECT_EQ(c.violations.back().kind, rd::check::unreadable);
      EXPECT_GE(c.violations.back().offset, at);
      EXPECT_GT(c.result.unread_bytes, 4u << 20) << text(c.violations);
    }
  }
  for (int32_t type : {PCM_TYPE_DVD, PCM_TYPE_STD_LPCM, PCM_TYPE_HDMV}) {
    SCOPED_TRACE("stream header of " + std::to_string(type) + " with two bytes of its magic wrong");
    stream s = make_stream(type, 2, PCM_BITS_16, 3, 2000);
    s.b[1] = 'X';
    s.b[2] = 'X';
    const rd::collected c = rd::read_all(opts(type), s.b);
    expect_violations(c, {{rd::check::stream_header, -1, 0}, {rd::check::unreadable, -1, 0}});
    EXPECT_TRUE(c.frames.empty());
    EXPECT_EQ(c.result.unread_bytes, s.b.size() - 8);
  }
}

// Random bytes as each format: reading stops early where the format has
// headers to be out of step with; SMPTE 382M and LPCM frames without a
// stream header are audio whatever their bytes, read to the end.
TEST(ReadDamage, RandomBytesStopEarlyWhereTheFormatHasHeaders) {
  const bytes junk = random_bytes(16u << 20, 37);
  const struct {
    int32_t type;
    bool headerless;
    bool stops;
  } rows[] = {
      {PCM_TYPE_DVD, false, true},        {PCM_TYPE_STD_LPCM, false, true},  {PCM_TYPE_HDMV, false, true},
      {PCM_TYPE_HDMV, true, true},        {PCM_TYPE_AES3_302M, false, true}, {PCM_TYPE_AES3_331M, false, true},
      {PCM_TYPE_AES3_382M, false, false}, {PCM_TYPE_DVD, true, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + (row.headerless ? " without its stream header" : ""));
    rd::options o = opts(row.type);
    o.headerless = row.headerless;
    if (row.headerless && row.type == PCM_TYPE_DVD) {
      o.channels = 2;
      o.bits = 16;
      o.sample_rate = 48000;
    }
    const rd::collected c = rd::read_all(o, junk, 65536);
    EXPECT_EQ(c.result.stopped, row.stops) << text(c.violations);
    if (row.stops) {
      EXPECT_GT(c.result.unread_bytes, junk.size() - (4u << 20));
    }
  }
}

// Hostile input: a size field that claims more than any frame stops the
// reading there; garbage of every format is read as damaged frames; the
// reader never holds more than one frame.
TEST(ReadDamage, AbsurdSizesAndGarbage) {
  {
    SCOPED_TRACE("331M sample count past every cadence");
    stream s = make_stream(PCM_TYPE_AES3_331M, 2, PCM_BITS_16, 3, 4000);
    s.b[s.frame[1] + 1] = 0xFF;
    s.b[s.frame[1] + 2] = 0xFF;
    const rd::collected c = rd::read_all(opts(PCM_TYPE_AES3_331M), s.b);
    expect_violations(c, {{rd::check::payload_size, 1, s.frame[1] + 1}, {rd::check::unreadable, 1, s.frame[1] + 1}});
    EXPECT_TRUE(c.result.stopped);
    EXPECT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.result.unread_bytes, s.b.size() - s.frame[1] - 4);
  }
  {
    SCOPED_TRACE("302M width code 3 in the first frame");
    stream s = make_stream(PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 3, 4000);
    s.b[3] = 0x30;
    const rd::collected c = rd::read_all(opts(PCM_TYPE_AES3_302M), s.b);
    expect_violations(c, {{rd::check::frame_header, 0, 3}, {rd::check::unreadable, 0, 3}});
    EXPECT_FALSE(c.info.has_value());
    // Given the width, the stream reads, with the bad code reported.
    rd::options o = opts(PCM_TYPE_AES3_302M);
    o.bits = 16;
    const rd::collected d = rd::read_all(o, s.b);
    expect_violations(d, {{rd::check::frame_header, 0, 3}});
    EXPECT_EQ(d.frames.size(), s.frame.size());
  }
  {
    SCOPED_TRACE("HDMV payload size claiming 65535 bytes");
    stream s = make_stream(PCM_TYPE_HDMV, 2, PCM_BITS_16, 3, 1000);
    s.b[s.frame[1]] = 0xFF;
    s.b[s.frame[1] + 1] = 0xFF;
    const rd::collected c = rd::read_all(opts(PCM_TYPE_HDMV), s.b);
    ASSERT_GE(c.violations.size(), 2u);
    EXPECT_EQ(c.violations[0].kind, rd::check::payload_size);
    EXPECT_EQ(c.violations[0].frame, 1);
    EXPECT_EQ(c.violations.back().kind, rd::check::truncated);
    EXPECT_EQ(c.frames.size(), 2u);
  }
  // Random bytes as every format: violations, frames of bounded size, no
  // more samples than bytes could hold.
  for (int32_t type :
       {PCM_TYPE_DVD, PCM_TYPE_HDMV, PCM_TYPE_STD_LPCM, PCM_TYPE_AES3_302M, PCM_TYPE_AES3_331M, PCM_TYPE_AES3_382M})
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(type) + " seed " + std::to_string(seed));
      const bytes junk = random_bytes(300000, seed);
      const rd::collected c = rd::read_all(opts(type), junk, 4096);
      EXPECT_GT(c.result.violations, 0u);
      EXPECT_EQ(c.result.bytes, junk.size());
      for (const rd::frame_record &r : c.frames) EXPECT_LE(r.bytes, 4u + 4004u * 32u);
    }
}

} // namespace
