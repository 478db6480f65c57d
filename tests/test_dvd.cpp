// DVD LPCM: stream header, frame plan, the 16-bit swap and the 20/24-bit
// packers in both byte orders, and the padded last frame. Round trips and
// allocation and write failures are in test_round_trip and test_failures.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

using kxtest::encode;
using kxtest::encoded;
using kxtest::fake_host;
using kxtest::make_settings;
using kxtest::reversed_samples;
using kxtest::sample_width;
using kxtest::session;

namespace {

using bytes = std::vector<uint8_t>;

// Drives the DVD encoder with short inputs and compares the recorded writes and frame reports byte
// for byte. The output begins with an 8-byte stream header in a write of its own; after it come
// frames of 1/600 s, 80 sample periods at 48000 Hz or 160 at 96000 Hz. pcmOutAudioDone pads a
// started frame with zeros, which lets the layout tests feed only the samples they look at. This
// helper keeps the size test to combinations the audio rules accept: results below
// PCM_CHECK_PROFILE_LIMIT count as admitted, not just PCM_CHECK_OK.
bool admitted(const pcm_a_settings &s, uint32_t rate) {
  return pcmOutAudioCheckSettings(&s, 0, rate) < PCM_CHECK_PROFILE_LIMIT;
}

TEST(DvdLpcm, StreamHeader) {
  struct row {
    uint16_t channels;
    int32_t bits;
    uint32_t rate;
    // One row sets drc to 0x1FF and expects 0xFF in the sixth header byte, so only the low eight
    // bits are written.
    int32_t emphasis, mute, drc;
    bytes header;
  };
  const row rows[] = {
      {2, PCM_BITS_16, 48000, 0, 0, 128, {'L', 'P', 'C', 'M', 0x04, 0x80, 0x00, 0x00}},
      {1, PCM_BITS_20, 48000, 1, 1, 0x1FF, {'L', 'P', 'C', 'M', 0xA2, 0xFF, 0x00, 0x00}},
      {5, PCM_BITS_24, 48000, 1, 0, 0, {'L', 'P', 'C', 'M', 0x52, 0x00, 0x00, 0x00}},
      {8, PCM_BITS_16, 48000, 0, 0, 0, {'L', 'P', 'C', 'M', 0x1C, 0x00, 0x00, 0x00}},
      {4, PCM_BITS_16, 96000, 0, 1, 5, {'L', 'P', 'C', 'M', 0x8D, 0x05, 0x00, 0x00}},
      {2, PCM_BITS_24, 96000, 0, 0, 128, {'L', 'P', 'C', 'M', 0x45, 0x80, 0x00, 0x00}},
  };
  for (const row &r : rows) {
    fake_host host;
    pcm_a_settings s = make_settings(PCM_TYPE_DVD, r.channels, r.bits);
    s.emphasis = r.emphasis;
    s.mute_flag = r.mute;
    s.drc_code = r.drc;
    // Four zero bytes are less than a frame in each row. They are enough to bring out the header,
    // and the padded frame follows as the second write.
    const encoded e = encode(s, 0, 0, r.rate, bytes(4, 0));
    ASSERT_GE(e.writes.size(), 2u);
    EXPECT_EQ(e.writes[0], r.header) << r.channels << " channels";
    ASSERT_FALSE(e.frames.empty());
    EXPECT_EQ(e.frames[0].bytes, 8u);
    // The header is reported like a frame but has no time of its own, hence -1; the first audio
    // frame starts at 0.
    EXPECT_EQ(e.frames[0].timestamp, -1);
  }
}

// Two input frames' worth give exactly two output frames of the packed
// size, 1/600 s apart; out_unit_bytes (bytes_per_second / rate) is the
// input width also at 20 bits.
TEST(DvdLpcm, FrameSizesForEveryWidthAndRate) {
  struct row {
    int32_t bits;
    uint32_t rate;
    uint32_t in_per_channel, out_per_channel;
  };
  const row rows[] = {{PCM_BITS_16, 48000, 160, 160}, {PCM_BITS_20, 48000, 240, 200}, {PCM_BITS_24, 48000, 240, 240},
                      {PCM_BITS_16, 96000, 320, 320}, {PCM_BITS_20, 96000, 480, 400}, {PCM_BITS_24, 96000, 480, 480}};
  int combinations = 0;
  for (const row &r : rows)
    for (uint16_t n = 1; n <= 8; ++n) {
      const pcm_a_settings s = make_settings(PCM_TYPE_DVD, n, r.bits);
      if (!admitted(s, r.rate)) continue;
      ++combinations;
      SCOPED_TRACE(testing::Message() << n << " channels, bits_code " << r.bits << ", " << r.rate);
      session t(s, r.rate);
      ASSERT_EQ(t.put(bytes(2 * r.in_per_channel * n, 0)), 0);
      stream_format_tt sf;
      std::memcpy(&sf, t.stream.events.at(0).data.data(), sizeof sf);
      EXPECT_EQ(sf.kx_stream_type, STREAM_TYPE_DVD_LPCM);
      EXPECT_EQ(sf.audio_format->bytes_per_second, sample_width(r.bits) * n * r.rate);
      ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);
      const auto fi = t.stream.frame_infos();
      ASSERT_EQ(fi.size(), 3u);
      EXPECT_EQ(fi[1].bytes, r.out_per_channel * n);
      EXPECT_EQ(fi[2].bytes, r.out_per_channel * n);
      EXPECT_EQ(fi[1].timestamp, 0);
      EXPECT_EQ(fi[2].timestamp, 45000);
      EXPECT_EQ(t.stream.bytes.size(), 8 + 2 * r.out_per_channel * n);
    }
  EXPECT_EQ(combinations, 28); // 19 at 48000 Hz, 9 at 96000 Hz
}

// The first pair of sample periods of a frame, given least significant
// byte first; the same samples most significant byte first give the same
// bytes. The rest of the frame is padding and packs to zeros.
TEST(DvdLpcm, PackedSampleLayout) {
  struct row {
    uint16_t channels;
    int32_t bits;
    bytes input;
    bytes output;
  };
  const row rows[] = {
      {1, PCM_BITS_16, {0x12, 0x34, 0x56, 0x78}, {0x34, 0x12, 0x78, 0x56}},
      {1, PCM_BITS_20, {0x12, 0x34, 0x56, 0x9A, 0xBC, 0xDE}, {0x56, 0x34, 0xDE, 0xBC, 0x19}},
      {2,
       PCM_BITS_20,
       {0x1F, 0x02, 0x03, 0x2E, 0x05, 0x06, 0x3D, 0x08, 0x09, 0x4C, 0x0B, 0x0C},
       {0x03, 0x02, 0x06, 0x05, 0x09, 0x08, 0x0C, 0x0B, 0x12, 0x34}},
      // odd count: the middle byte holds the last nibble of A and the first of B
      {3,
       PCM_BITS_20,
       {0x1F, 0x02, 0x03, 0x2F, 0x05, 0x06, 0x3F, 0x08, 0x09, 0x4F, 0x0A, 0x0B, 0x5F, 0x0C, 0x0D, 0x6F, 0x0E, 0x0F},
       {0x03, 0x02, 0x06, 0x05, 0x09, 0x08, 0x0B, 0x0A, 0x0D, 0x0C, 0x0F, 0x0E, 0x12, 0x34, 0x56}},
      {6,
       PCM_BITS_20,
       {0x0F, 0x20, 0x40, 0x1F, 0x21, 0x41, 0x2F, 0x22, 0x42, 0x3F, 0x23, 0x43, 0x4F, 0x24, 0x44, 0x5F, 0x25, 0x45,
        0x6F, 0x26, 0x46, 0x7F, 0x27, 0x47, 0x8F, 0x28, 0x48, 0x9F, 0x29, 0x49, 0xAF, 0x2A, 0x4A, 0xBF, 0x2B, 0x4B},
       {0x40, 0x20, 0x41, 0x21, 0x42, 0x22, 0x43, 0x23, 0x44, 0x24, 0x45, 0x25, 0x46, 0x26, 0x47,
        0x27, 0x48, 0x28, 0x49, 0x29, 0x4A, 0x2A, 0x4B, 0x2B, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
      {1, PCM_BITS_24, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x03, 0x02, 0x06, 0x05, 0x01, 0x04}},
      {2,
       PCM_BITS_24,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C},
       {0x03, 0x02, 0x06, 0x05, 0x09, 0x08, 0x0C, 0x0B, 0x01, 0x04, 0x07, 0x0A}},
      {3,
       PCM_BITS_24,
       {0xA0, 0x10, 0x30, 0xA1, 0x11, 0x31, 0xA2, 0x12, 0x32, 0xA3, 0x13, 0x33, 0xA4, 0x14, 0x34, 0xA5, 0x15, 0x35},
       {0x30, 0x10, 0x31, 0x11, 0x32, 0x12, 0x33, 0x13, 0x34, 0x14, 0x35, 0x15, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
  };
  for (const row &r : rows)
    for (const uint32_t options : {0u, PCM_OPT_BIG_ENDIAN}) {
      SCOPED_TRACE(testing::Message() << r.channels << " channels, bits_code " << r.bits
                                      << (options ? ", big-endian" : ""));
      fake_host host;
      const bytes in = options ? reversed_samples(r.input, sample_width(r.bits)) : r.input;
      const encoded e = encode(make_settings(PCM_TYPE_DVD, r.channels, r.bits), options, 0, 48000, in);
      const uint32_t per_channel = r.bits == PCM_BITS_20 ? 200 : r.bits == PCM_BITS_24 ? 240 : 160;
      const uint32_t frame = per_channel * r.channels;
      ASSERT_EQ(e.bytes.size(), 8 + frame);
      EXPECT_EQ(bytes(e.bytes.begin() + 8, e.bytes.begin() + 8 + r.output.size()), r.output);
      EXPECT_TRUE(std::all_of(e.bytes.begin() + 8 + r.output.size(), e.bytes.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(DvdLpcm, LastFrameIsPaddedWithSilence) {
  {
    session t(make_settings(PCM_TYPE_DVD, 2, PCM_BITS_16));
    bytes in(100);
    // Values 1 to 100 contain no zero, so sample data cannot be mistaken for padding.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(t.put(in), 0);
    EXPECT_EQ(t.stream.write_calls, 1); // the stream header only
    ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);
    const auto fi = t.stream.frame_infos();
    ASSERT_EQ(fi.size(), 2u);
    EXPECT_EQ(fi[1].bytes, 320u);
    const bytes frame = t.stream.writes().at(1);
    ASSERT_EQ(frame.size(), 320u);
    // 100 bytes are 25 sample periods of the frame's 80. They leave byte-swapped, and the other
    // 220 bytes are silence.
    EXPECT_EQ(bytes(frame.begin(), frame.begin() + 100), reversed_samples(in, 2));
    EXPECT_EQ(bytes(frame.begin() + 100, frame.end()), bytes(220, 0));
  }
  {
    // One sample period of a pair staged: B is padded before the pair is packed.
    session t(make_settings(PCM_TYPE_DVD, 1, PCM_BITS_20));
    ASSERT_EQ(t.put({0xA7, 0x22, 0x33}), 0);
    ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);
    bytes expect(200, 0);
    expect[0] = 0x33;
    expect[1] = 0x22;
    // Of the low byte A7 only the nibble A is kept. It shares byte 4 with the nibble of the silent
    // second sample, which gives A0; bytes 2 and 3 stay zero for that sample's upper bytes.
    expect[4] = 0xA0;
    EXPECT_EQ(t.stream.writes().at(1), expect);
  }
}

} // namespace
