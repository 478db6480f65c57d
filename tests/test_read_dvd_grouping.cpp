// DVD LPCM's two groupings of 20- and 24-bit samples with 3 or more
// channels: this library's encoder groups two whole sample periods, FFmpeg
// and VLC four samples at a time. The reader finds which from the content
// (music-like fixtures), says so with its figure, and reads each sample
// for sample; white noise cannot tell, and is read as this library writes
// with a note; an option forces either. The regrouping to fours makes the
// library's frames read sample for sample by FFmpeg's decoder, and
// FFmpeg's own 24-bit VOBs read here as FFmpeg decodes them. The FFmpeg
// cases are skipped where no ffmpeg is on the PATH.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "ffmpeg_encode.h"
#include "kx_enc_pcm.h"
#include "peer_streams.h"
#include "read/dvd_grouping.h"
#include "read/reader.h"

using kxtest::bytes;
namespace rd = kxenc::read;

namespace {

constexpr uint32_t kRate = 48000;
constexpr std::size_t kPeriods = 4800; // 0.1 s, 60 frames

int32_t bits_code(unsigned bits) { return bits == 16 ? PCM_BITS_16 : bits == 20 ? PCM_BITS_20 : PCM_BITS_24; }

// The library's DVD LPCM stream of the input, stream header first.
bytes ours(const bytes &input, unsigned channels, unsigned bits) {
  kxtest::fake_host host;
  const kxtest::encoded e = kxtest::encode(
      kxtest::make_settings(PCM_TYPE_DVD, static_cast<uint16_t>(channels), bits_code(bits)), 0, 3, kRate, input);
  EXPECT_EQ(e.result, 0);
  return e.bytes;
}

// A frame of 1/600 s at 48 kHz: 80 sample periods, 40 pairs.
std::size_t frame_bytes(unsigned channels, unsigned bits) { return 40 * rd::dvd_pair_bytes(channels, bits); }

// The frames of a payload regrouped, frame by frame.
bytes regrouped(const bytes &payload, unsigned channels, unsigned bits, rd::dvd_grouping from, rd::dvd_grouping to) {
  bytes out(payload.size());
  const std::size_t f = frame_bytes(channels, bits);
  for (std::size_t at = 0; at < payload.size(); at += f)
    rd::regroup_dvd(out.data() + at, payload.data() + at, std::min(f, payload.size() - at), channels, bits, from, to);
  return out;
}

rd::options dvd(rd::dvd_grouping g = rd::dvd_grouping::automatic) {
  rd::options o;
  o.pcm_type = PCM_TYPE_DVD;
  o.grouping = g;
  return o;
}

rd::options bare_dvd(unsigned channels, unsigned bits) {
  rd::options o = dvd();
  o.headerless = true;
  o.channels = channels;
  o.bits = bits;
  o.sample_rate = kRate;
  return o;
}

std::string notes_text(const rd::collected &c) {
  std::string s;
  for (const rd::violation &v : c.notes) s += std::string(rd::check_name(v.kind)) + ": " + v.reason + "\n";
  for (const rd::violation &v : c.violations) s += std::string(rd::check_name(v.kind)) + "! " + v.reason + "\n";
  return s;
}

std::size_t count_of(const std::vector<rd::violation> &v, rd::check k) {
  return static_cast<std::size_t>(
      std::count_if(v.begin(), v.end(), [&](const rd::violation &x) { return x.kind == k; }));
}

struct shape {
  unsigned channels, bits;
};
// The layouts the library writes at 48 kHz where the groupings differ.
constexpr shape kOurs[] = {{3, 20}, {3, 24}, {4, 20}, {4, 24}, {5, 20}, {5, 24}, {6, 20}};

std::string name_of(const shape &s) { return std::to_string(s.channels) + " ch " + std::to_string(s.bits) + " bit"; }

// ---------------------------------------------------------------------------
// The byte layouts
// ---------------------------------------------------------------------------

// Where a sample's bytes go, with one channel's upper word and low part
// named by hand: 5 channels at 24 bits, the first four samples of the
// payload's second pair of periods (samples 10..13).
TEST(DvdGrouping, FoursTakeFourSamplesAcrossSamplePeriods) {
  const unsigned ch = 5;
  bytes periods(rd::dvd_pair_bytes(ch, 24) * 2);
  for (std::size_t i = 0; i < periods.size(); ++i) periods[i] = static_cast<uint8_t>(i);
  bytes fours(periods.size());
  rd::regroup_dvd(fours.data(), periods.data(), periods.size(), ch, 24, rd::dvd_grouping::periods,
                  rd::dvd_grouping::fours);
  // Periods: pair 1 begins at byte 30, its ten upper words first, then
  // its ten low bytes (from byte 50). Fours: samples 8..11 are group 2, at
  // byte 24, its four upper words, then their low bytes from byte 32.
  // Sample 10 is the first of pair 1: upper word at 30, low byte at 50.
  EXPECT_EQ(fours[24 + 2 * 2], 30);
  EXPECT_EQ(fours[24 + 2 * 2 + 1], 31);
  EXPECT_EQ(fours[32 + 2], 50);
  // Sample 8 (pair 0's ninth: upper word at 16, low byte at 28).
  EXPECT_EQ(fours[24], 16);
  EXPECT_EQ(fours[32], 28);
  // And read back either way, the same samples.
  bytes a(ch * 2 * 2 * 3), b(a.size());
  EXPECT_EQ(rd::unpack_dvd(a.data(), periods.data(), periods.size(), ch, 24, rd::dvd_grouping::periods), 4u);
  EXPECT_EQ(rd::unpack_dvd(b.data(), fours.data(), fours.size(), ch, 24, rd::dvd_grouping::fours), 4u);
  EXPECT_EQ(a, b);
}

// Regrouping there and back is the identity for every channel count and
// width, also where the payload ends past whole pairs of sample periods
// (those bytes copied) or with a group of two (an odd count of pairs of
// an odd channel count); with 1 or 2 channels, and at 16 bits, it is a
// copy.
TEST(DvdGrouping, RegroupingThereAndBackIsTheIdentity) {
  uint32_t seed = 3;
  for (unsigned bits : {16u, 20u, 24u})
    for (unsigned ch = 1; ch <= 8; ++ch)
      for (std::size_t pairs : {std::size_t{1}, std::size_t{3}, std::size_t{40}}) {
        SCOPED_TRACE(std::to_string(ch) + " ch " + std::to_string(bits) + " bit, pairs " + std::to_string(pairs));
        const std::size_t pair = bits == 16 ? 4 * ch : rd::dvd_pair_bytes(ch, bits);
        const bytes in = kxtest::random_bytes(pairs * pair + 3, seed++);
        bytes fours(in.size()), back(in.size());
        rd::regroup_dvd(fours.data(), in.data(), in.size(), ch, bits, rd::dvd_grouping::periods,
                        rd::dvd_grouping::fours);
        rd::regroup_dvd(back.data(), fours.data(), fours.size(), ch, bits, rd::dvd_grouping::fours,
                        rd::dvd_grouping::periods);
        EXPECT_EQ(back, in);
        EXPECT_EQ(fours == in, !rd::groupings_differ(ch, bits));
        EXPECT_TRUE(std::equal(in.end() - 3, in.end(), fours.end() - 3));
        if (bits == 16) continue;
        bytes a(pairs * 2 * ch * 3), b(a.size());
        rd::unpack_dvd(a.data(), in.data(), in.size(), ch, bits, rd::dvd_grouping::periods);
        rd::unpack_dvd(b.data(), fours.data(), fours.size(), ch, bits, rd::dvd_grouping::fours);
        EXPECT_EQ(a, b);
      }
}

// ---------------------------------------------------------------------------
// Found from the content
// ---------------------------------------------------------------------------

// The library's streams and the same regrouped to fours: each found from
// the content by orders of magnitude and read sample for sample.
TEST(DvdGrouping, FoundFromMusicLikeContentAndReadSampleExact) {
  uint32_t seed = 100;
  for (const shape &s : kOurs) {
    SCOPED_TRACE(name_of(s));
    const bytes input = kxtest::music(kPeriods, s.channels, s.bits, kRate, seed++);
    const bytes stream = ours(input, s.channels, s.bits);
    bytes fours(stream.begin(), stream.begin() + 8);
    const bytes body = regrouped(bytes(stream.begin() + 8, stream.end()), s.channels, s.bits, rd::dvd_grouping::periods,
                                 rd::dvd_grouping::fours);
    fours.insert(fours.end(), body.begin(), body.end());
    for (const auto &[b, want] : {std::pair{&stream, rd::dvd_grouping::periods}, {&fours, rd::dvd_grouping::fours}}) {
      SCOPED_TRACE(rd::grouping_name(want));
      const rd::collected c = rd::read_all(dvd(), *b, 1000);
      EXPECT_TRUE(c.result.clean()) << notes_text(c);
      EXPECT_EQ(c.result.notes, 0u) << notes_text(c);
      ASSERT_TRUE(c.grouping.has_value());
      const rd::grouping_result &g = *c.grouping;
      EXPECT_EQ(g.used, want);
      EXPECT_EQ(g.basis, rd::grouping_basis::content);
      EXPECT_GE(g.periods_measured, rd::grouping_result::kGroupingPeriods);
      EXPECT_GT(g.ratio, 100.0) << "steps " << g.used_step << " against " << g.other_step;
      EXPECT_EQ(c.result.grouping.used, want);
      std::printf("[ figure   ] %s %s: ratio %.0f (steps %.1f against %.1f)\n", name_of(s).c_str(),
                  rd::grouping_name(want), g.ratio, g.used_step, g.other_step);
      ASSERT_EQ(c.samples.size(), input.size());
      EXPECT_EQ(c.samples, input);
      EXPECT_EQ(c.frames.size(), kPeriods / 80);
      for (std::size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(c.frames[i].index, i);
    }
  }
}

// White noise steps as far read either way: the reader says it cannot
// tell, in a note, and reads the library's grouping. Silence decodes
// alike either way: nothing to tell, and nothing held.
TEST(DvdGrouping, NoiseCannotTellAndSilenceNeedNot) {
  const bytes noise = kxtest::white_noise(kPeriods, 5, 24, 7);
  const rd::collected c = rd::read_all(dvd(), ours(noise, 5, 24));
  EXPECT_TRUE(c.result.clean()) << notes_text(c);
  ASSERT_TRUE(c.grouping.has_value());
  EXPECT_EQ(c.grouping->basis, rd::grouping_basis::undecided);
  EXPECT_EQ(c.grouping->used, rd::dvd_grouping::periods);
  EXPECT_GT(c.grouping->ratio, 0.8);
  EXPECT_LT(c.grouping->ratio, 1.25);
  std::printf("[ figure   ] 5 ch 24 bit white noise: ratio %.3f\n", c.grouping->ratio);
  ASSERT_EQ(count_of(c.notes, rd::check::sample_grouping), 1u) << notes_text(c);
  EXPECT_NE(c.notes[0].reason.find("cannot be told"), std::string::npos);
  EXPECT_EQ(c.notes[0].frame, 0);
  EXPECT_EQ(c.samples, noise);
  // A note, never a violation, strict or not.
  rd::options strict = dvd();
  strict.strict = true;
  EXPECT_TRUE(rd::read_all(strict, ours(noise, 5, 24)).result.clean());

  const bytes silence(kPeriods * 4 * 3, 0);
  const rd::collected z = rd::read_all(dvd(), ours(silence, 4, 24));
  EXPECT_TRUE(z.result.clean());
  EXPECT_EQ(z.result.notes, 0u);
  EXPECT_EQ(z.result.grouping.basis, rd::grouping_basis::no_evidence);
  EXPECT_EQ(z.result.grouping.periods_measured, 0u);
  EXPECT_EQ(z.samples, silence);
}

// Frames held for the decision come out in order, before what the caller
// reports next (a container's finding at the stream's current place), and
// a stream that ends before the measure is whole is decided with what was
// measured. 16 bits, or 2 channels: nothing to decide.
TEST(DvdGrouping, HeldFramesComeOutBeforeTheCallersReport) {
  const bytes input = kxtest::music(kPeriods, 3, 24, kRate, 41);
  const bytes stream = ours(input, 3, 24);
  struct sink final : rd::sink {
    std::vector<std::string> events;
    void frame(const rd::frame_record &r, std::span<const uint8_t>) override {
      events.push_back("frame " + std::to_string(r.index));
    }
    void violation(const rd::violation &v) override {
      events.push_back(std::string(rd::check_name(v.kind)) + " " + std::to_string(v.frame));
    }
    void grouping(const rd::grouping_result &g) override { events.push_back(rd::grouping_name(g.used)); }
  } s;
  rd::reader r(dvd(), s);
  const std::size_t five_frames = 8 + 5 * frame_bytes(3, 24);
  r.feed(stream.data(), five_frames);
  EXPECT_TRUE(s.events.empty()) << "held";
  r.report_container(rd::check::container, 1234, "a damaged packet");
  r.feed(stream.data() + five_frames, stream.size() - five_frames);
  r.finish();
  ASSERT_GE(s.events.size(), 7u);
  EXPECT_EQ(s.events[0], "periods");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s.events[1 + i], "frame " + std::to_string(i));
  EXPECT_EQ(s.events[6], "container 5");
  EXPECT_EQ(r.result().frames, kPeriods / 80);
  EXPECT_EQ(r.result().grouping.basis, rd::grouping_basis::content);
  EXPECT_LT(r.result().grouping.periods_measured, rd::grouping_result::kGroupingPeriods);

  for (const shape &s2 : {shape{5, 16}, shape{2, 24}}) {
    const rd::collected c =
        rd::read_all(dvd(), ours(kxtest::music(960, s2.channels, s2.bits, kRate, 5), s2.channels, s2.bits));
    EXPECT_EQ(c.result.grouping.basis, rd::grouping_basis::alike);
    EXPECT_FALSE(c.grouping.has_value());
  }
}

// Forced by the option: read so whatever the content says, and a note
// where the content reads the other way by orders of magnitude.
TEST(DvdGrouping, AnOptionForcesEitherWithANoteAgainstTheContent) {
  const bytes input = kxtest::music(kPeriods, 4, 20, kRate, 9);
  const bytes stream = ours(input, 4, 20);
  const rd::collected right = rd::read_all(dvd(rd::dvd_grouping::periods), stream);
  EXPECT_EQ(right.result.notes, 0u) << notes_text(right);
  EXPECT_EQ(right.result.grouping.basis, rd::grouping_basis::option);
  EXPECT_GT(right.result.grouping.ratio, 100.0);
  EXPECT_EQ(right.samples, input);
  const rd::collected wrong = rd::read_all(dvd(rd::dvd_grouping::fours), stream);
  EXPECT_TRUE(wrong.result.clean());
  EXPECT_EQ(wrong.result.grouping.used, rd::dvd_grouping::fours);
  EXPECT_LT(wrong.result.grouping.ratio, 0.01);
  ASSERT_EQ(count_of(wrong.notes, rd::check::sample_grouping), 1u) << notes_text(wrong);
  EXPECT_NE(wrong.notes[0].reason.find("the content reads as periods"), std::string::npos) << wrong.notes[0].reason;
  EXPECT_NE(wrong.samples, input);
  EXPECT_EQ(wrong.samples.size(), input.size());
}

// ---------------------------------------------------------------------------
// FFmpeg
// ---------------------------------------------------------------------------

class DvdGroupingFfmpeg : public testing::Test {
protected:
  void SetUp() override {
    if (!kxtest::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not found";
  }
};

// FFmpeg's decode of a program stream, as samples of 3 bytes.
std::optional<bytes> ffmpeg_decode_vob(const bytes &vob) {
  const std::optional<bytes> s32 =
      kxtest::run_ffmpeg({{"in.vob", vob}}, "-f mpeg -i in.vob -map 0:a -c:a pcm_s32le -f s32le out.raw", "out.raw");
  if (!s32) return std::nullopt;
  return kxtest::top_bytes(*s32, 4, 3);
}

// The library's frames regrouped to fours, in a program stream: FFmpeg
// decodes them sample for sample. Its grouping is not the library's: the
// library's frames as they are decode otherwise.
TEST_F(DvdGroupingFfmpeg, RegroupedFramesDecodeSampleExactInFfmpeg) {
  uint32_t seed = 200;
  for (const shape &s : kOurs) {
    SCOPED_TRACE(name_of(s));
    const bytes input = kxtest::music(kPeriods, s.channels, s.bits, kRate, seed++);
    const bytes stream = ours(input, s.channels, s.bits);
    const bytes payload(stream.begin() + 8, stream.end());
    const bytes fours = regrouped(payload, s.channels, s.bits, rd::dvd_grouping::periods, rd::dvd_grouping::fours);
    const std::size_t f = frame_bytes(s.channels, s.bits);
    const std::optional<bytes> theirs =
        ffmpeg_decode_vob(kxtest::dvd_program_stream(fours, f, s.channels, s.bits, kRate));
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(*theirs, input);
    const std::optional<bytes> as_is =
        ffmpeg_decode_vob(kxtest::dvd_program_stream(payload, f, s.channels, s.bits, kRate));
    ASSERT_TRUE(as_is.has_value());
    EXPECT_EQ(as_is->size(), input.size());
    EXPECT_NE(*as_is, input);
  }
}

// The PES payloads of private stream 1 in a program stream, behind their
// substream id and the DVD LPCM audio frame header (7 bytes).
bytes lpcm_payloads(const bytes &ps) {
  bytes out;
  std::size_t at = 0;
  while (at + 4 <= ps.size()) {
    if (ps[at] != 0 || ps[at + 1] != 0 || ps[at + 2] != 1) {
      ++at;
      continue;
    }
    const uint8_t id = ps[at + 3];
    if (id == 0xBA) { // pack header, and its stuffing
      at += 14 + (at + 13 < ps.size() ? (ps[at + 13] & 7u) : 0u);
      continue;
    }
    if (id == 0xB9 || at + 6 > ps.size()) break;
    const std::size_t length = std::size_t{ps[at + 4]} << 8 | ps[at + 5], end = std::min(ps.size(), at + 6 + length);
    if (id == 0xBD && at + 9 <= end) {
      const std::size_t data = at + 9 + ps[at + 8];
      if (data + 7 <= end && (ps[data] & 0xF8) == 0xA0)
        out.insert(out.end(), ps.begin() + static_cast<long>(data + 7), ps.begin() + static_cast<long>(end));
    }
    at = end;
  }
  return out;
}

// FFmpeg's own 24-bit VOBs of 6 and 8 channels, music-like: found to group
// by fours and read as FFmpeg decodes them, sample for sample.
TEST_F(DvdGroupingFfmpeg, FfmpegsOwnVobsReadSampleExactAsFours) {
  const struct {
    unsigned channels;
    const char *layout;
  } rows[] = {{6, "5.1(side)"}, {8, "7.1"}};
  uint32_t seed = 300;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.layout);
    const bytes input = kxtest::music(kPeriods, row.channels, 24, kRate, seed++);
    const std::optional<bytes> vob =
        kxtest::run_ffmpeg({{"in.raw", input}},
                           "-f s24le -ar 48000 -ac " + std::to_string(row.channels) + " -channel_layout '" +
                               row.layout + "' -i in.raw -map 0:a -c:a pcm_dvd -f vob out.vob",
                           "out.vob");
    ASSERT_TRUE(vob.has_value());
    const std::optional<bytes> theirs = ffmpeg_decode_vob(*vob);
    ASSERT_TRUE(theirs.has_value());
    ASSERT_EQ(*theirs, input) << "FFmpeg reads its own stream back";
    const bytes payload = lpcm_payloads(*vob);
    ASSERT_EQ(payload.size(), input.size());
    const rd::collected c = rd::read_all(bare_dvd(row.channels, 24), payload, 2013);
    ASSERT_TRUE(c.grouping.has_value());
    EXPECT_EQ(c.grouping->used, rd::dvd_grouping::fours);
    EXPECT_EQ(c.grouping->basis, rd::grouping_basis::content);
    EXPECT_GT(c.grouping->ratio, 100.0);
    std::printf("[ figure   ] FFmpeg's %s 24 bit VOB: ratio %.0f\n", row.layout, c.grouping->ratio);
    EXPECT_EQ(c.samples, *theirs);
  }
}

} // namespace
