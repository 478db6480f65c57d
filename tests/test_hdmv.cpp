// HDMV LPCM: stream header and frame header for every channel count, rate
// and width, the big-endian payload and the padded last frame. Round trips
// and allocation and write failures (stream header, frame header, payload)
// are in test_round_trip and test_failures.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

using kxtest::encode;
using kxtest::encoded;
using kxtest::fake_host;
using kxtest::make_settings;
using kxtest::ramp;
using kxtest::sample_width;
using kxtest::session;

namespace {

using bytes = std::vector<uint8_t>;

// Stream header byte 5 and the frame header of every frame; three frames'
// worth of input give three frames of header + payload, 5 ms apart, and
// out_buf is the payload plus 4 bytes.
TEST(HdmvLpcm, StreamAndFrameHeaders) {
  struct row {
    uint16_t channels;
    int32_t bits;
    uint32_t rate;
    uint8_t stream_byte5;
    bytes frame_header;
  };
  const row rows[] = {
      {2, PCM_BITS_16, 48000, 0x01, {0x03, 0xC0, 0x31, 0x40}}, {2, PCM_BITS_20, 48000, 0x09, {0x05, 0xA0, 0x31, 0x80}},
      {2, PCM_BITS_24, 48000, 0x11, {0x05, 0xA0, 0x31, 0xC0}}, {2, PCM_BITS_16, 96000, 0x21, {0x07, 0x80, 0x34, 0x40}},
      {2, PCM_BITS_20, 96000, 0x29, {0x0B, 0x40, 0x34, 0x80}}, {2, PCM_BITS_24, 96000, 0x31, {0x0B, 0x40, 0x34, 0xC0}},
      {4, PCM_BITS_16, 48000, 0x03, {0x07, 0x80, 0x71, 0x40}}, {4, PCM_BITS_20, 48000, 0x0B, {0x0B, 0x40, 0x71, 0x80}},
      {4, PCM_BITS_24, 48000, 0x13, {0x0B, 0x40, 0x71, 0xC0}}, {4, PCM_BITS_16, 96000, 0x23, {0x0F, 0x00, 0x74, 0x40}},
      {4, PCM_BITS_20, 96000, 0x2B, {0x16, 0x80, 0x74, 0x80}}, {4, PCM_BITS_24, 96000, 0x33, {0x16, 0x80, 0x74, 0xC0}},
      {6, PCM_BITS_16, 48000, 0x05, {0x0B, 0x40, 0x91, 0x40}}, {6, PCM_BITS_20, 48000, 0x0D, {0x10, 0xE0, 0x91, 0x80}},
      {6, PCM_BITS_24, 48000, 0x15, {0x10, 0xE0, 0x91, 0xC0}}, {6, PCM_BITS_16, 96000, 0x25, {0x16, 0x80, 0x94, 0x40}},
      {6, PCM_BITS_20, 96000, 0x2D, {0x21, 0xC0, 0x94, 0x80}}, {6, PCM_BITS_24, 96000, 0x35, {0x21, 0xC0, 0x94, 0xC0}},
      {8, PCM_BITS_16, 48000, 0x07, {0x0F, 0x00, 0xB1, 0x40}}, {8, PCM_BITS_20, 48000, 0x0F, {0x16, 0x80, 0xB1, 0x80}},
      {8, PCM_BITS_24, 48000, 0x17, {0x16, 0x80, 0xB1, 0xC0}}, {8, PCM_BITS_16, 96000, 0x27, {0x1E, 0x00, 0xB4, 0x40}},
      {8, PCM_BITS_20, 96000, 0x2F, {0x2D, 0x00, 0xB4, 0x80}}, {8, PCM_BITS_24, 96000, 0x37, {0x2D, 0x00, 0xB4, 0xC0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " channels, bits_code " << r.bits << ", " << r.rate);
    const uint32_t payload = (r.rate == 48000 ? 240u : 480u) * sample_width(r.bits) * r.channels;
    session t(make_settings(PCM_TYPE_HDMV, r.channels, r.bits), r.rate);
    EXPECT_EQ(t.host.alloc_sizes.back(), payload + 4);
    ASSERT_EQ(t.put(bytes(3 * payload, 0)), 0);
    stream_format_tt sf;
    std::memcpy(&sf, t.stream.events.at(0).data.data(), sizeof sf);
    EXPECT_EQ(sf.kx_stream_type, STREAM_TYPE_HDMV_LPCM);
    EXPECT_EQ(sf.audio_format->bytes_per_second, sample_width(r.bits) * r.channels * r.rate);
    ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);

    const auto writes = t.stream.writes();
    ASSERT_EQ(writes.size(), 7u);
    EXPECT_EQ(writes[0], (bytes{'H', 'D', 'M', 'V', 0x0D, r.stream_byte5, 0x00, 0x00}));
    for (size_t f = 0; f < 3; ++f) {
      EXPECT_EQ(writes[1 + 2 * f], r.frame_header);
      EXPECT_EQ(writes[2 + 2 * f].size(), payload);
    }
    const auto fi = t.stream.frame_infos();
    ASSERT_EQ(fi.size(), 4u);
    EXPECT_EQ(fi[0].bytes, 8u);
    EXPECT_EQ(fi[0].timestamp, -1);
    for (size_t f = 0; f < 3; ++f) {
      EXPECT_EQ(fi[1 + f].bytes, payload + 4);
      EXPECT_EQ(fi[1 + f].timestamp, static_cast<int64_t>(135000 * f));
    }
  }
}

// Samples go out most significant byte first: 16-bit pairs exchanged, the
// outer bytes of 3-byte containers exchanged (a 20-bit sample keeps all 24
// bits of its container); big-endian input passes unchanged.
TEST(HdmvLpcm, PayloadIsBigEndian) {
  struct row {
    int32_t bits;
    bytes input, output;
  };
  const row rows[] = {
      {PCM_BITS_16, {0x01, 0x02, 0x03, 0x04}, {0x02, 0x01, 0x04, 0x03}},
      {PCM_BITS_20, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x03, 0x02, 0x01, 0x06, 0x05, 0x04}},
      {PCM_BITS_24, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x03, 0x02, 0x01, 0x06, 0x05, 0x04}},
  };
  for (const row &r : rows)
    for (const uint32_t options : {0u, PCM_OPT_BIG_ENDIAN}) {
      fake_host host;
      const encoded e = encode(make_settings(PCM_TYPE_HDMV, 2, r.bits), options, 0, 48000, r.input);
      ASSERT_EQ(e.writes.size(), 3u);
      const bytes &payload = e.writes[2];
      const bytes &expect = options ? r.input : r.output;
      EXPECT_EQ(bytes(payload.begin(), payload.begin() + expect.size()), expect)
          << "bits_code " << r.bits << (options ? ", big-endian" : "");
    }
}

TEST(HdmvLpcm, LastFrameIsPaddedWithSilence) {
  session t(make_settings(PCM_TYPE_HDMV, 2, PCM_BITS_16));
  const bytes in = ramp(100);
  ASSERT_EQ(t.put(in), 0);
  EXPECT_EQ(t.stream.write_calls, 1); // the stream header only
  ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);
  const auto writes = t.stream.writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1], (bytes{0x03, 0xC0, 0x31, 0x40}));
  bytes expect(960, 0);
  for (size_t i = 0; i < in.size(); i += 2) {
    expect[i] = in[i + 1];
    expect[i + 1] = in[i];
  }
  EXPECT_EQ(writes[2], expect);
  const auto fi = t.stream.frame_infos();
  ASSERT_EQ(fi.size(), 2u);
  EXPECT_EQ(fi[1].bytes, 964u);
  EXPECT_EQ(fi[1].timestamp, 0);
}

} // namespace
