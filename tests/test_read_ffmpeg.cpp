// Foreign streams: FFmpeg's pcm_bluray, pcm_dvd and s302m encoders write
// streams of the same formats. Their packets, taken out with `-f data` (and,
// for DVD, out of FFmpeg's 3-byte private stream headers by this test), are
// read by the reader, which must give back the input and report what FFmpeg
// is known to do differently as findings of the stream:
//  - SMPTE 302M: V = 0 in every subframe; F counted on across packets, and
//    set in the group of every channel pair at sample periods 0, 192, ...
//    where the library sets it in groups 0, 192, ... of a frame; packets
//    of 1024 sample periods that follow no video frame cadence.
//  - HDMV and DVD LPCM: no stream header (that is the container's); read
//    as bare frames. FFmpeg cuts HDMV packets of its own length for some
//    layouts (360 sample periods for 3-byte samples, 240 at 96 kHz for 8
//    channels) where the library writes 5 ms frames: reported as payload
//    sizes. FFmpeg writes no 20-bit LPCM, so there is no such stream to
//    read.
// Skipped where no ffmpeg is on the PATH.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "ffmpeg_encode.h"
#include "kx_enc_pcm.h"
#include "read/reader.h"

using kxtest::ffmpeg_encode;
using kxtest::permuted;
using kxtest::random_bytes;
using kxtest::sample_bits;
using kxtest::sample_width;
namespace rd = kxenc::read;

namespace {

using bytes = std::vector<uint8_t>;

class ReadFfmpeg : public testing::Test {
protected:
  void SetUp() override {
    if (!kxtest::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not found";
  }
};

std::set<rd::check> kinds(const rd::collected &c) {
  std::set<rd::check> s;
  for (const rd::violation &v : c.violations) s.insert(v.kind);
  return s;
}

std::string text(const rd::collected &c) {
  std::string s;
  for (size_t i = 0; i < c.violations.size() && i < 8; ++i)
    s += std::string(rd::check_name(c.violations[i].kind)) + " frame " + std::to_string(c.violations[i].frame) + ": " +
         c.violations[i].reason + "\n";
  return s;
}

TEST_F(ReadFfmpeg, PcmBlurayReadsAsBareHdmvFrames) {
  struct row {
    uint16_t channels;
    int32_t bits;
    uint32_t rate;
    const char *layout;
    std::vector<unsigned> perm; // FFmpeg moves LFE into the Blu-ray order itself
  };
  const row rows[] = {
      {2, PCM_BITS_16, 48000, "stereo", {0, 1}},
      {2, PCM_BITS_24, 96000, "stereo", {0, 1}},
      {4, PCM_BITS_16, 48000, "quad", {0, 1, 2, 3}},
      {6, PCM_BITS_24, 48000, "5.1", {0, 1, 2, 4, 5, 3}},
      {8, PCM_BITS_16, 96000, "7.1", {0, 1, 2, 6, 4, 5, 7, 3}},
  };
  uint32_t seed = 10;
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch, bits " << r.bits << ", " << r.rate);
    const unsigned w = sample_width(r.bits);
    const bytes input = random_bytes(r.rate / 100 * 3 * r.channels * w, seed++); // 30 ms: whole frames
    const std::optional<bytes> theirs = ffmpeg_encode(permuted(input, r.perm, w), r.rate, r.channels, r.bits,
                                                      "pcm_bluray", std::string("-ch_layout ") + r.layout);
    ASSERT_TRUE(theirs.has_value());
    rd::options o;
    o.pcm_type = PCM_TYPE_HDMV;
    o.headerless = true;
    // Clean by the format's rules: FFmpeg's own packet sizes, of whole
    // sample periods, are notes at most.
    EXPECT_TRUE(rd::read_all(o, *theirs).result.clean());
    o.strict = true;
    const rd::collected c = rd::read_all(o, *theirs);
    // Under --strict, clean but for those packet sizes.
    for (const rd::violation &v : c.violations) {
      EXPECT_EQ(v.kind, rd::check::payload_size) << text(c);
      EXPECT_EQ(v.reason.find("whole"), std::string::npos) << v.reason;
    }
    ASSERT_TRUE(c.info.has_value());
    EXPECT_EQ(c.info->channels, r.channels);
    EXPECT_EQ(c.info->bits, sample_bits(r.bits));
    EXPECT_EQ(c.info->sample_rate, r.rate);
    EXPECT_EQ(c.info->header_bytes, 0u);
    EXPECT_EQ(c.samples, input);
  }
}

// FFmpeg's DVD packets: a 3-byte header (0x0C, then quantisation, rate and
// channels, then 0x80), then whole pairs of sample periods. The packet
// size is found as the smallest whose packets all begin with the same
// header.
std::optional<bytes> dvd_payloads(const bytes &b) {
  if (b.size() < 3) return std::nullopt;
  for (size_t p = 1; p + 3 <= b.size(); ++p) {
    bool fits = true;
    for (size_t at = 0; at < b.size() && fits; at += 3 + p)
      fits = std::equal(b.begin(), b.begin() + 3, b.begin() + static_cast<long>(at)) && b.size() - at > 3;
    if (!fits) continue;
    bytes out;
    for (size_t at = 0; at < b.size(); at += 3 + p)
      out.insert(out.end(), b.begin() + static_cast<long>(at + 3),
                 b.begin() + static_cast<long>(std::min(b.size(), at + 3 + p)));
    return out;
  }
  return bytes(b.begin() + 3, b.end()); // one packet
}

TEST_F(ReadFfmpeg, PcmDvdReadsAsBareDvdFrames) {
  struct row {
    uint16_t channels;
    int32_t bits;
    uint32_t rate;
  };
  const row rows[] = {{1, PCM_BITS_16, 48000}, {2, PCM_BITS_16, 96000}, {1, PCM_BITS_24, 48000},
                      {2, PCM_BITS_24, 48000}, {2, PCM_BITS_24, 96000}, {6, PCM_BITS_16, 48000}};
  uint32_t seed = 40;
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch, bits " << r.bits << ", " << r.rate);
    const bytes input = random_bytes(size_t{1440} * r.channels * sample_width(r.bits), seed++);
    const std::optional<bytes> theirs = ffmpeg_encode(input, r.rate, r.channels, r.bits, "pcm_dvd");
    ASSERT_TRUE(theirs.has_value());
    const std::optional<bytes> payload = dvd_payloads(*theirs);
    ASSERT_TRUE(payload.has_value());
    rd::options o;
    o.pcm_type = PCM_TYPE_DVD;
    o.headerless = true;
    o.channels = r.channels;
    o.bits = sample_bits(r.bits);
    o.sample_rate = r.rate;
    const rd::collected c = rd::read_all(o, *payload);
    EXPECT_TRUE(c.result.clean()) << text(c);
    EXPECT_EQ(c.samples, input);
  }
}

TEST_F(ReadFfmpeg, S302mIsReadWithItsKnownDifferencesAsFindings) {
  uint32_t seed = 70;
  for (uint16_t channels : {2, 4, 6, 8})
    for (int32_t bits : {PCM_BITS_16, PCM_BITS_20, PCM_BITS_24}) {
      SCOPED_TRACE(testing::Message() << channels << " ch, bits " << bits);
      const bytes input = random_bytes(size_t{4000} * channels * sample_width(bits), seed++);
      const std::optional<bytes> theirs =
          ffmpeg_encode(input, 48000, channels, bits, "s302m", "",
                        bits == PCM_BITS_20 ? "-strict -2 -bits_per_raw_sample 20" : "-strict -2");
      ASSERT_TRUE(theirs.has_value());
      rd::options o;
      o.pcm_type = PCM_TYPE_AES3_302M;
      // By the format's rules clean; the differences are notes, V reported.
      const rd::collected by_rules = rd::read_all(o, *theirs);
      EXPECT_TRUE(by_rules.result.clean()) << text(by_rules);
      EXPECT_EQ(by_rules.result.notes_by_check[static_cast<size_t>(rd::check::validity_bit)], by_rules.result.frames);
      EXPECT_EQ(by_rules.result.validity[1], 0u);
      EXPECT_EQ(by_rules.result.validity[0], by_rules.result.sample_periods * channels);
      o.strict = true;
      const rd::collected c = rd::read_all(o, *theirs);
      EXPECT_FALSE(c.result.stopped);
      // Only the known differences, each seen.
      EXPECT_EQ(kinds(c), (std::set<rd::check>{rd::check::cadence, rd::check::validity_bit, rd::check::framing_bit}))
          << text(c);
      ASSERT_TRUE(c.info.has_value());
      EXPECT_EQ(c.info->channels, channels);
      EXPECT_EQ(c.info->bits, sample_bits(bits));
      EXPECT_EQ(c.info->fps_from, rd::source::unknown);
      ASSERT_GE(c.frames.size(), 2u);
      // V is 0 in every frame. F: every pair at every 192nd sample period.
      for (const rd::frame_record &f : c.frames) EXPECT_NE(f.flags & rd::flag_damaged, 0u);
      EXPECT_EQ(c.frames[0].block_starts, (c.frames[0].periods + 191) / 192 * (channels / 2u));
      bytes expected = input;
      if (bits == PCM_BITS_20)
        for (size_t i = 0; i < expected.size(); i += 3) expected[i] &= 0xF0;
      EXPECT_EQ(c.samples, expected);
    }
}

} // namespace
