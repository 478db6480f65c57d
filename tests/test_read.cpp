// The stream reader on the library's own streams: every format, width, rate,
// admitted channel count and frame rate is encoded through the public API,
// read back with no violation, and decodes to the input (at 20 bits its top
// 20 bits). The reader's frames must be the frames the encoder reported,
// byte for byte, and feeding the stream in any pieces or pulling it must
// give the same result.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"
#include "read/reader.h"

using kxtest::encode;
using kxtest::encoded;
using kxtest::fake_host;
using kxtest::fake_stream;
using kxtest::make_settings;
using kxtest::random_bytes;
using kxtest::sample_bits;
using kxtest::sample_width;
namespace rd = kxenc::read;

namespace {

using bytes = std::vector<uint8_t>;

struct trip {
  int32_t type;
  uint16_t channels;
  int32_t bits_code;
  uint32_t rate;
  int32_t fps; // frameRateCode of the AES3 formats, 3 for the others (unused)

  std::string name() const {
    return std::to_string(type) + " " + std::to_string(channels) + " ch " + std::to_string(sample_bits(bits_code)) +
           " bit " + std::to_string(rate) + " Hz fps " + std::to_string(fps);
  }
};

bool is_aes3(int32_t type) {
  return type == PCM_TYPE_AES3_302M || type == PCM_TYPE_AES3_331M || type == PCM_TYPE_AES3_382M;
}

// Whether the library takes the settings (the settings check, and the
// set-up's own refusals such as a SMPTE 302M payload past 16 bits).
bool admitted(const trip &t) {
  fake_host host;
  const pcm_a_settings s = make_settings(t.type, t.channels, t.bits_code);
  if (pcmOutAudioCheckSettings(&s, 0, t.rate) != PCM_CHECK_OK) return false;
  fake_stream stream;
  pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, t.fps, t.rate);
  if (enc == nullptr) return false;
  const bool ok = pcmOutAudioInit(enc, stream.bs()) == 0;
  if (ok) {
    EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
  }
  pcmOutAudioFree(enc);
  return ok;
}

// Every width, rate and admitted channel count of every format; the AES3
// formats at the uneven cadences (frameRateCode 4 and 7) and, for one
// layout, at every frame rate.
std::vector<trip> round_trips() {
  std::vector<trip> rows;
  const int32_t types[] = {PCM_TYPE_DVD,       PCM_TYPE_HDMV,      PCM_TYPE_STD_LPCM,
                           PCM_TYPE_AES3_302M, PCM_TYPE_AES3_331M, PCM_TYPE_AES3_382M};
  const uint16_t counts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16};
  for (int32_t type : types)
    for (uint32_t rate : {48000u, 96000u})
      for (int32_t bits : {PCM_BITS_16, PCM_BITS_20, PCM_BITS_24})
        for (uint16_t n : counts) {
          const trip t{type, n, bits, rate, is_aes3(type) ? (n % 2 == 0 ? 4 : 7) : 3};
          if (admitted(t)) rows.push_back(t);
        }
  for (int32_t type : {PCM_TYPE_AES3_302M, PCM_TYPE_AES3_331M, PCM_TYPE_AES3_382M})
    for (uint32_t rate : {48000u, 96000u})
      for (int32_t fps = 1; fps <= 9; ++fps) rows.push_back({type, 2, PCM_BITS_24, rate, fps});
  return rows;
}

rd::options options_of(const trip &t) {
  rd::options o;
  o.pcm_type = t.type;
  o.strict = true; // the library's own streams: its conventions too
  if (t.type == PCM_TYPE_AES3_382M) {
    o.channels = t.channels;
    o.bits = sample_bits(t.bits_code);
    o.sample_rate = t.rate;
    o.frame_rate_code = t.fps;
  } else if (t.type == PCM_TYPE_AES3_302M || t.type == PCM_TYPE_AES3_331M) {
    // The rate is not carried; the width is carried by 302M only.
    o.sample_rate = t.rate;
    if (t.type == PCM_TYPE_AES3_331M) o.bits = sample_bits(t.bits_code);
  }
  return o;
}

// The input as the reader gives it back: at 20 bits only the top 20 bits.
bytes top_bits(bytes b, int32_t bits_code) {
  if (bits_code == PCM_BITS_20)
    for (size_t i = 0; i < b.size(); i += 3) b[i] &= 0xF0;
  return b;
}

std::string describe(const std::vector<rd::violation> &v) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < 5; ++i)
    s += std::string(rd::check_name(v[i].kind)) + " frame " + std::to_string(v[i].frame) + " @" +
         std::to_string(v[i].offset) + ": " + v[i].reason + "\n";
  return s;
}

TEST(ReadRoundTrip, EveryLayoutReadsCleanAndDecodesToItsInput) {
  const std::vector<trip> rows = round_trips();
  ASSERT_GT(rows.size(), 200u);
  uint32_t seed = 1;
  for (const trip &t : rows) {
    SCOPED_TRACE(t.name());
    fake_host host;
    const unsigned w = sample_width(t.bits_code);
    // Past five frames of any cadence (a round of slots and into the next)
    // or many LPCM frames, ending inside a frame.
    const size_t periods = (is_aes3(t.type) ? 8500 : 1000) * (t.rate / 48000) + 37;
    const bytes input = random_bytes(periods * t.channels * w, seed++);
    const encoded e = encode(make_settings(t.type, t.channels, t.bits_code), 0, t.fps, t.rate, input);
    ASSERT_EQ(e.result, 0);

    const rd::collected c = rd::read_all(options_of(t), e.bytes, 4093);
    EXPECT_TRUE(c.result.clean()) << describe(c.violations);
    EXPECT_FALSE(c.result.stopped);
    ASSERT_TRUE(c.info.has_value());
    EXPECT_EQ(c.info->channels, t.channels);
    EXPECT_EQ(c.info->bits, sample_bits(t.bits_code));
    EXPECT_EQ(c.info->sample_rate, t.rate);
    EXPECT_EQ(c.info->sample_bytes, w);
    if (is_aes3(t.type)) {
      EXPECT_EQ(c.info->frame_rate_code, t.fps);
    }

    // The frames are the ones the encoder reported (after the stream
    // header of the LPCM formats), at their offsets, in cadence order.
    const size_t skip = is_aes3(t.type) ? 0 : 1;
    ASSERT_EQ(c.frames.size() + skip, e.frames.size());
    uint64_t offset = skip != 0 ? 8 : 0;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const rd::frame_record &r = c.frames[i];
      EXPECT_EQ(r.index, i);
      EXPECT_EQ(r.offset, offset);
      EXPECT_EQ(r.bytes, e.frames[i + skip].bytes);
      if ((r.flags & rd::flag_short) == 0) {
        EXPECT_EQ(r.periods, r.expected_periods) << "frame " << i;
      }
      if (is_aes3(t.type)) {
        EXPECT_EQ(r.cadence_slot, static_cast<int32_t>(i % 5));
      }
      EXPECT_EQ(r.flags & ~(rd::flag_silent | rd::flag_short), 0u) << rd::flag_names(r.flags);
      offset += r.bytes;
    }
    EXPECT_EQ(offset, e.bytes.size());
    EXPECT_EQ(c.result.bytes, e.bytes.size());
    EXPECT_EQ(c.result.frames, c.frames.size());

    // The samples: the input, then the silence that pads the last frame
    // (Standard LPCM writes its last frame as it stands).
    ASSERT_GE(c.samples.size(), input.size());
    const bytes head(c.samples.begin(), c.samples.begin() + static_cast<long>(input.size()));
    EXPECT_EQ(top_bits(head, t.bits_code), top_bits(input, t.bits_code));
    EXPECT_TRUE(std::all_of(c.samples.begin() + static_cast<long>(input.size()), c.samples.end(),
                            [](uint8_t b) { return b == 0; }));
    if (t.type == PCM_TYPE_STD_LPCM) {
      EXPECT_EQ(c.samples.size(), input.size());
    }
    EXPECT_EQ(c.result.sample_periods * t.channels * w, c.samples.size());
  }
}

// Pieces of one byte, of odd sizes, and pulled through the callback: the
// same frames, violations and samples as one piece.
TEST(ReadRoundTrip, PiecesAndPullingGiveTheSameResult) {
  const trip rows[] = {{PCM_TYPE_DVD, 3, PCM_BITS_20, 48000, 3},       {PCM_TYPE_HDMV, 6, PCM_BITS_24, 48000, 3},
                       {PCM_TYPE_STD_LPCM, 5, PCM_BITS_16, 96000, 3},  {PCM_TYPE_AES3_302M, 4, PCM_BITS_20, 48000, 7},
                       {PCM_TYPE_AES3_331M, 3, PCM_BITS_16, 48000, 4}, {PCM_TYPE_AES3_382M, 5, PCM_BITS_24, 96000, 7}};
  uint32_t seed = 500;
  for (const trip &t : rows) {
    SCOPED_TRACE(t.name());
    fake_host host;
    bytes input = random_bytes(size_t{3000} * t.channels * sample_width(t.bits_code) + 1, seed++);
    input.pop_back();
    encoded e = encode(make_settings(t.type, t.channels, t.bits_code), 0, t.fps, t.rate, input);
    e.bytes.resize(e.bytes.size() - 3); // a truncated last frame, to be reported alike
    const rd::collected whole = rd::read_all(options_of(t), e.bytes);
    EXPECT_FALSE(whole.violations.empty());
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4097}}) {
      SCOPED_TRACE(piece);
      const rd::collected c = rd::read_all(options_of(t), e.bytes, piece);
      EXPECT_EQ(c.samples, whole.samples);
      ASSERT_EQ(c.frames.size(), whole.frames.size());
      for (size_t i = 0; i < c.frames.size(); ++i) {
        EXPECT_EQ(c.frames[i].offset, whole.frames[i].offset);
        EXPECT_EQ(c.frames[i].bytes, whole.frames[i].bytes);
        EXPECT_EQ(c.frames[i].flags, whole.frames[i].flags);
      }
      ASSERT_EQ(c.violations.size(), whole.violations.size());
      for (size_t i = 0; i < c.violations.size(); ++i) {
        EXPECT_EQ(c.violations[i].offset, whole.violations[i].offset);
        EXPECT_EQ(c.violations[i].reason, whole.violations[i].reason);
      }
    }
    struct counting final : rd::sink {
      size_t frames = 0, sample_bytes = 0;
      void frame(const rd::frame_record &, std::span<const uint8_t> s) override {
        ++frames;
        sample_bytes += s.size();
      }
    } sink;
    size_t at = 0;
    const rd::summary s = rd::read_stream(options_of(t), sink, [&](uint8_t *buf, size_t cap) {
      const size_t n = std::min<size_t>({cap, 1000, e.bytes.size() - at});
      std::memcpy(buf, e.bytes.data() + at, n);
      at += n;
      return n;
    });
    EXPECT_EQ(sink.frames, whole.frames.size());
    EXPECT_EQ(sink.sample_bytes, whole.samples.size());
    EXPECT_EQ(s.violations, whole.result.violations);
    EXPECT_EQ(s.bytes, e.bytes.size());
  }
}

// What the stream does not carry is found or assumed, and said so; the
// SMPTE 331M channel status block is gathered and decoded.
TEST(ReadRoundTrip, ParametersAreTakenFromTheStreamAndTheirSourcesTold) {
  fake_host host;
  const bytes input = random_bytes(size_t{9000} * 2 * 3, 77);
  {
    const encoded e = encode(make_settings(PCM_TYPE_AES3_302M, 2, PCM_BITS_24), 0, 7, 48000, input);
    rd::options o;
    o.pcm_type = PCM_TYPE_AES3_302M;
    const rd::collected c = rd::read_all(o, e.bytes);
    EXPECT_TRUE(c.result.clean()) << describe(c.violations);
    ASSERT_TRUE(c.info.has_value());
    EXPECT_EQ(c.info->channels_from, rd::source::stream);
    EXPECT_EQ(c.info->bits_from, rd::source::stream);
    EXPECT_EQ(c.info->rate_from, rd::source::assumed);
    EXPECT_EQ(c.info->fps_from, rd::source::inferred);
    EXPECT_EQ(c.info->frame_rate_code, 7);
    EXPECT_EQ(c.info->frame_periods, 801u);
    EXPECT_NEAR(c.result.seconds, c.result.sample_periods / 48000.0, 1e-9);
  }
  {
    const encoded e = encode(make_settings(PCM_TYPE_AES3_331M, 3, PCM_BITS_24), 0, 4, 48000, input);
    rd::options o;
    o.pcm_type = PCM_TYPE_AES3_331M;
    const rd::collected c = rd::read_all(o, e.bytes);
    EXPECT_TRUE(c.result.clean()) << describe(c.violations);
    ASSERT_TRUE(c.info.has_value());
    EXPECT_EQ(c.info->channels, 3u);
    EXPECT_EQ(c.info->bits_from, rd::source::assumed);
    EXPECT_EQ(c.info->frame_rate_code, 4);
    EXPECT_EQ(c.info->fps_from, rd::source::inferred);
    // Told once, for every slot: it is the same in each, and never changes.
    ASSERT_EQ(c.statuses.size(), 1u);
    EXPECT_EQ(c.statuses[0].channel, 0);
    ASSERT_EQ(c.result.status_channels.size(), 3u);
    for (const rd::channel_status_record &r : c.result.status_channels) {
      ASSERT_TRUE(r.last.has_value());
      EXPECT_EQ(r.last->bytes, c.statuses[0].bytes);
      EXPECT_EQ(r.used_bits, 24u);
    }
    ASSERT_TRUE(c.result.status.has_value());
    const rd::channel_status &cs = *c.result.status;
    EXPECT_EQ(cs.bytes[0], 0x85);
    EXPECT_EQ(cs.bytes[23], 0xD2);
    EXPECT_TRUE(cs.crc_ok);
    EXPECT_TRUE(cs.professional);
    EXPECT_TRUE(cs.linear_pcm);
    EXPECT_STREQ(cs.emphasis, "none");
    EXPECT_TRUE(cs.locked);
    EXPECT_EQ(cs.sampling_frequency, 48000u);
    EXPECT_STREQ(cs.channel_mode, "two-channel");
    EXPECT_EQ(cs.reliability, 0xE);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(c.frames[i].sequence_count, static_cast<int32_t>(i % 5 + 1));
      EXPECT_EQ(c.frames[i].channel_valid, 0x07);
      // Block starts at sample periods 0, 192, ...: nine in 1602 or 1601.
      EXPECT_EQ(c.frames[i].block_starts, 9u);
    }
  }
  {
    pcm_a_settings s = make_settings(PCM_TYPE_DVD, 2, PCM_BITS_16);
    s.emphasis = 1;
    s.drc_code = 0x5A;
    const encoded e = encode(s, 0, 3, 48000, bytes(input.begin(), input.begin() + 6400));
    rd::options o;
    o.pcm_type = PCM_TYPE_DVD;
    const rd::collected c = rd::read_all(o, e.bytes);
    EXPECT_TRUE(c.result.clean()) << describe(c.violations);
    ASSERT_TRUE(c.info.has_value());
    EXPECT_EQ(c.info->header_bytes, 8u);
    EXPECT_EQ(c.info->emphasis, 1);
    EXPECT_EQ(c.info->drc, 0x5A);
    EXPECT_EQ(c.info->channels_from, rd::source::stream);
    EXPECT_EQ(c.info->frame_periods, 80u);
  }
}

// Without the stream header (frames as a container carries them) DVD and
// Standard LPCM read with the parameters from the options, HDMV with those
// of its first frame header.
TEST(ReadRoundTrip, HeaderlessLpcmReadsWithTheOptionsOrTheFrameHeaders) {
  const trip rows[] = {{PCM_TYPE_DVD, 3, PCM_BITS_20, 48000, 3},
                       {PCM_TYPE_STD_LPCM, 2, PCM_BITS_24, 96000, 3},
                       {PCM_TYPE_HDMV, 8, PCM_BITS_20, 96000, 3}};
  uint32_t seed = 900;
  for (const trip &t : rows) {
    SCOPED_TRACE(t.name());
    fake_host host;
    const bytes input = random_bytes(size_t{960} * t.channels * sample_width(t.bits_code), seed++);
    const encoded e = encode(make_settings(t.type, t.channels, t.bits_code), 0, 3, t.rate, input);
    rd::options o;
    o.pcm_type = t.type;
    o.headerless = true;
    if (t.type != PCM_TYPE_HDMV) {
      o.channels = t.channels;
      o.bits = sample_bits(t.bits_code);
      o.sample_rate = t.rate;
    }
    const rd::collected c = rd::read_all(o, bytes(e.bytes.begin() + 8, e.bytes.end()), 333);
    EXPECT_TRUE(c.result.clean()) << describe(c.violations);
    ASSERT_TRUE(c.info.has_value());
    EXPECT_EQ(c.info->header_bytes, 0u);
    EXPECT_EQ(c.info->channels_from, t.type == PCM_TYPE_HDMV ? rd::source::stream : rd::source::option);
    EXPECT_EQ(c.frames.size() + 1, e.frames.size());
    EXPECT_EQ(top_bits(c.samples, t.bits_code), top_bits(input, t.bits_code));
  }
}

// Options the reader cannot read with are refused with a reason; options
// that the stream contradicts are violations, and the stream's values win.
TEST(ReadOptions, RefusedOrContradicted) {
  const struct {
    rd::options o;
    const char *why;
  } refused[] = {
      {{.pcm_type = 7}, "no output format"},
      {{.pcm_type = PCM_TYPE_AES3_382M, .channels = 2, .bits = 16, .sample_rate = 48000}, "frame rate"},
      {{.pcm_type = PCM_TYPE_AES3_382M, .channels = 2, .bits = 16, .frame_rate_code = 3}, "channels, bits and rate"},
      {{.pcm_type = PCM_TYPE_DVD, .bits = 18}, "18 bits"},
      {{.pcm_type = PCM_TYPE_HDMV, .sample_rate = 44100}, "44100"},
      {{.pcm_type = PCM_TYPE_DVD, .frame_rate_code = 3}, "fixed frames"},
      {{.pcm_type = PCM_TYPE_AES3_302M, .frame_rate_code = 10}, "outside 1..9"},
      {{.pcm_type = PCM_TYPE_AES3_302M, .headerless = true}, "no stream header"},
      {{.pcm_type = PCM_TYPE_STD_LPCM, .headerless = true}, "channels, bits and rate"},
      {{.pcm_type = PCM_TYPE_AES3_331M, .channels = 9}, "1 to 8"},
      {{.pcm_type = PCM_TYPE_DVD, .grouping = static_cast<rd::dvd_grouping>(3)}, "sample grouping 3"},
      {{.pcm_type = PCM_TYPE_HDMV, .sample_rate = 88200}, "none of 48000, 96000 and 192000"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.why);
    const std::string why = rd::options_error(r.o);
    EXPECT_NE(why.find(r.why), std::string::npos) << why;
    const rd::collected c = rd::read_all(r.o, bytes(100, 0));
    ASSERT_EQ(c.violations.size(), 1u);
    EXPECT_EQ(c.violations[0].kind, rd::check::options);
    EXPECT_TRUE(c.frames.empty());
    EXPECT_EQ(c.result.unread_bytes, 100u);
  }
  EXPECT_EQ(rd::options_error({.pcm_type = PCM_TYPE_AES3_302M}), "");
  EXPECT_EQ(rd::options_error({.pcm_type = PCM_TYPE_HDMV, .sample_rate = 192000}), "");
  EXPECT_NE(rd::options_error({.pcm_type = PCM_TYPE_DVD, .sample_rate = 192000}), "");
  EXPECT_EQ(rd::format_of_key("331m"), PCM_TYPE_AES3_331M);
  EXPECT_EQ(rd::format_of_key("aac"), 0);

  fake_host host;
  const encoded e = encode(make_settings(PCM_TYPE_HDMV, 4, PCM_BITS_16), 0, 3, 48000, random_bytes(9600, 3));
  const rd::collected c = rd::read_all({.pcm_type = PCM_TYPE_HDMV, .channels = 2, .bits = 24}, e.bytes);
  ASSERT_EQ(c.violations.size(), 2u);
  for (const rd::violation &v : c.violations) {
    EXPECT_EQ(v.kind, rd::check::options);
    EXPECT_EQ(v.frame, -1);
    EXPECT_EQ(v.offset, 5u);
  }
  EXPECT_EQ(c.info->channels, 4u);
  EXPECT_EQ(c.info->bits, 16u);
  EXPECT_EQ(c.samples, random_bytes(9600, 3));
}

} // namespace
