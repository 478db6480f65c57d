// Every HDMV channel assignment and rate as FFmpeg's pcm_bluray encoder
// writes them (its layouts: mono to 7.1, the odd counts padded with a
// silent channel; 48, 96 and 192 kHz; 16 and 24 bits) in an M2TS: the
// reader takes the frames as FFmpeg's demuxer hands them out, finds the
// layout and its WAVE channel mask, and its samples, put into the mask's
// order, are FFmpeg's own decode of the same file. Then streams joined by
// a frame header of another layout, and a padding channel that is not
// silent. Skipped where no ffmpeg is on the PATH.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "ffmpeg_encode.h"
#include "format/layouts.h"
#include "kx_enc_pcm.h"
#include "peer_streams.h"
#include "read/reader.h"

using kxtest::bytes;
namespace rd = kxenc::read;

namespace {

class HdmvLayouts : public testing::Test {
protected:
  void SetUp() override {
    if (!kxtest::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not found";
  }
};

// FFmpeg's layouts by the assignment each is written as.
struct layout_row {
  const char *ffmpeg; // its name of the layout
  unsigned channels;
  uint8_t assignment;
  uint32_t mask;
};
constexpr layout_row kLayouts[] = {
    {"mono", 1, 1, 0x4},   {"stereo", 2, 3, 0x3},       {"3.0", 3, 4, 0x7},         {"3.0(back)", 3, 5, 0x103},
    {"4.0", 4, 6, 0x107},  {"quad(side)", 4, 7, 0x603}, {"5.0(side)", 5, 8, 0x607}, {"5.1(side)", 6, 9, 0x60F},
    {"7.0", 7, 10, 0x637}, {"7.1", 8, 11, 0x63F},
};

// An M2TS by FFmpeg of the input, the frames its demuxer hands out (each
// a frame header and its payload), and its decode of them in its order of
// the layout's speakers (that of the mask bits), 2 or 3 bytes a sample.
struct peer {
  bytes frames, decoded;
};
std::optional<peer> ffmpeg_m2ts(const bytes &input, const layout_row &l, uint32_t rate, unsigned bits) {
  const std::string raw = bits == 16 ? "s16le" : "s24le";
  const std::optional<bytes> m2ts = kxtest::run_ffmpeg(
      {{"in.raw", input}},
      "-f " + raw + " -ar " + std::to_string(rate) + " -ac " + std::to_string(l.channels) + " -channel_layout '" +
          l.ffmpeg + "' -i in.raw -c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1 out.m2ts",
      "out.m2ts");
  if (!m2ts) return std::nullopt;
  peer p;
  const std::optional<bytes> frames =
      kxtest::run_ffmpeg({{"in.m2ts", *m2ts}}, "-i in.m2ts -map 0:a -c copy -f data out.bin", "out.bin");
  const std::optional<bytes> decoded = kxtest::run_ffmpeg(
      {{"in.m2ts", *m2ts}},
      "-i in.m2ts -map 0:a -c:a " + std::string(bits == 16 ? "pcm_s16le -f s16le" : "pcm_s32le -f s32le") + " out.raw",
      "out.raw");
  if (!frames || !decoded) return std::nullopt;
  p.frames = *frames;
  p.decoded = bits == 16 ? *decoded : kxtest::top_bytes(*decoded, 4, 3);
  return p;
}

// The reader's samples in the order of a WAVE file of the stream's mask.
bytes in_wave_order(const bytes &samples, const rd::stream_info &i) {
  bytes out(samples.size());
  const std::size_t w = i.sample_bytes, period = w * i.channels;
  for (std::size_t at = 0; at + period <= samples.size(); at += period)
    for (std::size_t k = 0; k < i.channels; ++k) std::copy_n(&samples[at + i.wave_order[k] * w], w, &out[at + k * w]);
  return out;
}

rd::options bare_hdmv() {
  rd::options o;
  o.pcm_type = PCM_TYPE_HDMV;
  o.headerless = true;
  return o;
}

std::string text(const std::vector<rd::violation> &v) {
  std::string s;
  for (const rd::violation &x : v)
    s += std::string(rd::check_name(x.kind)) + " frame " + std::to_string(x.frame) + ": " + x.reason + "\n";
  return s;
}

TEST_F(HdmvLayouts, EveryLayoutAndRateOfFfmpegReadsAsFfmpegDecodesIt) {
  struct row {
    const layout_row *l;
    uint32_t rate;
    unsigned bits;
  };
  std::vector<row> rows;
  for (const layout_row &l : kLayouts)
    for (unsigned bits : {16u, 24u}) rows.push_back({&l, 48000, bits});
  for (const layout_row &l : kLayouts) rows.push_back({&l, l.channels % 2 == 0 ? 96000u : 192000u, 24});
  for (const char *name : {"stereo", "5.1(side)", "7.1", "mono"})
    for (const layout_row &l : kLayouts)
      if (std::string(l.ffmpeg) == name) rows.push_back({&l, 192000, 16});
  uint32_t seed = 500;
  for (const row &r : rows) {
    const layout_row &l = *r.l;
    SCOPED_TRACE(std::string(l.ffmpeg) + " " + std::to_string(r.rate) + " Hz " + std::to_string(r.bits) + " bit");
    const unsigned w = r.bits == 16 ? 2 : 3;
    // Whole frames of FFmpeg's at every rate: 240 or 360 sample periods.
    const bytes input = kxtest::random_bytes(1440 * l.channels * w, seed++);
    const std::optional<peer> p = ffmpeg_m2ts(input, l, r.rate, r.bits);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->decoded.size(), input.size());
    // FFmpeg 5.1 writes 8 channels of 24 bits from the low 24 bits of its
    // 32-bit samples, and reads them so: the stream is what it is, and the
    // reader reads it as FFmpeg does.
    if (p->decoded != input)
      std::printf("[ note     ] FFmpeg's %s at %u Hz, %u bits: its decode differs from its input\n", l.ffmpeg, r.rate,
                  r.bits);
    const rd::collected c = rd::read_all(bare_hdmv(), p->frames, 4096);
    EXPECT_TRUE(c.result.clean()) << text(c.violations);
    EXPECT_FALSE(c.result.stopped);
    ASSERT_TRUE(c.info.has_value());
    const rd::stream_info &i = *c.info;
    ASSERT_NE(i.layout, nullptr);
    EXPECT_EQ(i.layout->code, l.assignment);
    EXPECT_EQ(i.channels, l.channels);
    EXPECT_EQ(i.stream_channels, l.channels + l.channels % 2);
    EXPECT_EQ(i.channel_mask, l.mask);
    EXPECT_EQ(i.sample_rate, r.rate);
    EXPECT_EQ(i.bits, r.bits);
    EXPECT_EQ(i.frame_periods, r.rate / 200);
    EXPECT_EQ(in_wave_order(c.samples, i), p->decoded);
  }
}

// FFmpeg's stereo frames, then its 5.1 ones, then its 3.0 ones, end to end
// as a container that holds streams joined hands them out: each change is
// a `parameters` violation at its first frame, the stream is announced
// again with its layout, and every frame reads by its own.
TEST_F(HdmvLayouts, AFrameHeaderOfAnotherLayoutJoinsStreams) {
  const char *names[] = {"stereo", "5.1(side)", "3.0"};
  bytes joined, want;
  std::vector<uint64_t> starts;
  std::vector<std::size_t> wave_bytes;
  uint32_t seed = 900;
  for (const char *name : names)
    for (const layout_row &l : kLayouts) {
      if (std::string(l.ffmpeg) != name) continue;
      const bytes input = kxtest::random_bytes(960 * l.channels * 3, seed++);
      const std::optional<peer> p = ffmpeg_m2ts(input, l, 48000, 24);
      ASSERT_TRUE(p.has_value());
      starts.push_back(joined.size());
      joined.insert(joined.end(), p->frames.begin(), p->frames.end());
      want.insert(want.end(), p->decoded.begin(), p->decoded.end());
    }
  for (std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    const rd::collected c = rd::read_all(bare_hdmv(), joined, piece);
    EXPECT_FALSE(c.result.stopped);
    ASSERT_EQ(c.violations.size(), 2u) << text(c.violations);
    ASSERT_EQ(c.streams.size(), 3u);
    bytes got;
    std::size_t at = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      if (k != 0) {
        EXPECT_EQ(c.violations[k - 1].kind, rd::check::parameters);
        EXPECT_EQ(c.violations[k - 1].offset, starts[k]);
        EXPECT_NE(c.violations[k - 1].reason.find("streams joined"), std::string::npos);
      }
      const rd::stream_info &i = c.streams[k];
      ASSERT_NE(i.layout, nullptr);
      EXPECT_STREQ(i.layout->name, k == 0 ? "stereo" : k == 1 ? "3/2+LFE" : "3/0");
      // The samples of this run, in its WAVE order.
      std::size_t n = 0;
      for (const rd::frame_record &f : c.frames)
        if (f.offset >= starts[k] && (k + 1 == starts.size() || f.offset < starts[k + 1]))
          n += std::size_t{f.periods} * i.channels * 3;
      const bytes run(c.samples.begin() + static_cast<long>(at), c.samples.begin() + static_cast<long>(at + n));
      const bytes ordered = in_wave_order(run, i);
      got.insert(got.end(), ordered.begin(), ordered.end());
      at += n;
    }
    EXPECT_EQ(got, want);
  }
}

// The padding channel of an odd count must be silent: where it is not,
// the frame says so (the samples are the layout's channels still); and a
// frame header of no payload is a frame with no audio.
TEST_F(HdmvLayouts, APaddingChannelThatIsNotSilentAndAnEmptyFrame) {
  const layout_row &mono = kLayouts[0];
  const bytes input = kxtest::random_bytes(480 * 2, 77);
  const std::optional<peer> p = ffmpeg_m2ts(input, mono, 48000, 16);
  ASSERT_TRUE(p.has_value());
  bytes frames = p->frames;
  const std::size_t second = 4 + (std::size_t{frames[0]} << 8 | frames[1]);
  frames[second + 4 + 4 * 10 + 2] = 0x01; // sample period 10 of frame 1: its padding channel
  rd::collected c = rd::read_all(bare_hdmv(), frames);
  ASSERT_EQ(c.violations.size(), 1u) << text(c.violations);
  EXPECT_EQ(c.violations[0].kind, rd::check::inactive_slot);
  EXPECT_EQ(c.violations[0].frame, 1);
  EXPECT_EQ(c.violations[0].offset, second + 4 + 4 * 10 + 2);
  EXPECT_EQ(c.samples, p->decoded);

  // An empty frame between the first and the second.
  bytes empty(frames.begin(), frames.begin() + 4);
  empty[0] = empty[1] = 0;
  frames = p->frames;
  frames.insert(frames.begin() + static_cast<long>(second), empty.begin(), empty.end());
  c = rd::read_all(bare_hdmv(), frames);
  ASSERT_EQ(c.violations.size(), 1u) << text(c.violations);
  EXPECT_EQ(c.violations[0].kind, rd::check::payload_size);
  EXPECT_EQ(c.violations[0].frame, 1);
  EXPECT_EQ(c.violations[0].offset, second);
  EXPECT_EQ(c.samples, p->decoded);
}

} // namespace
