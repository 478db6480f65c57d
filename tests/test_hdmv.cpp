// HDMV LPCM: stream header and frame header for every channel count, rate
// and width, the big-endian payload, the padded last frame, and allocation
// and write failures (stream header, frame header, payload). The round trip
// is in test_round_trip.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

using kxtest::encode;
using kxtest::encoded;
using kxtest::fake_host;
using kxtest::fake_stream;
using kxtest::ramp;
using kxtest::sample_width;
using kxtest::session;
using kxtest::make_settings;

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
      {2, PCM_BITS_16, 48000, 0x01, {0x03, 0xC0, 0x31, 0x40}},
      {2, PCM_BITS_20, 48000, 0x09, {0x05, 0xA0, 0x31, 0x80}},
      {2, PCM_BITS_24, 48000, 0x11, {0x05, 0xA0, 0x31, 0xC0}},
      {2, PCM_BITS_16, 96000, 0x21, {0x07, 0x80, 0x34, 0x40}},
      {2, PCM_BITS_20, 96000, 0x29, {0x0B, 0x40, 0x34, 0x80}},
      {2, PCM_BITS_24, 96000, 0x31, {0x0B, 0x40, 0x34, 0xC0}},
      {4, PCM_BITS_16, 48000, 0x03, {0x07, 0x80, 0x71, 0x40}},
      {4, PCM_BITS_20, 48000, 0x0B, {0x0B, 0x40, 0x71, 0x80}},
      {4, PCM_BITS_24, 48000, 0x13, {0x0B, 0x40, 0x71, 0xC0}},
      {4, PCM_BITS_16, 96000, 0x23, {0x0F, 0x00, 0x74, 0x40}},
      {4, PCM_BITS_20, 96000, 0x2B, {0x16, 0x80, 0x74, 0x80}},
      {4, PCM_BITS_24, 96000, 0x33, {0x16, 0x80, 0x74, 0xC0}},
      {6, PCM_BITS_16, 48000, 0x05, {0x0B, 0x40, 0x91, 0x40}},
      {6, PCM_BITS_20, 48000, 0x0D, {0x10, 0xE0, 0x91, 0x80}},
      {6, PCM_BITS_24, 48000, 0x15, {0x10, 0xE0, 0x91, 0xC0}},
      {6, PCM_BITS_16, 96000, 0x25, {0x16, 0x80, 0x94, 0x40}},
      {6, PCM_BITS_20, 96000, 0x2D, {0x21, 0xC0, 0x94, 0x80}},
      {6, PCM_BITS_24, 96000, 0x35, {0x21, 0xC0, 0x94, 0xC0}},
      {8, PCM_BITS_16, 48000, 0x07, {0x0F, 0x00, 0xB1, 0x40}},
      {8, PCM_BITS_20, 48000, 0x0F, {0x16, 0x80, 0xB1, 0x80}},
      {8, PCM_BITS_24, 48000, 0x17, {0x16, 0x80, 0xB1, 0xC0}},
      {8, PCM_BITS_16, 96000, 0x27, {0x1E, 0x00, 0xB4, 0x40}},
      {8, PCM_BITS_20, 96000, 0x2F, {0x2D, 0x00, 0xB4, 0x80}},
      {8, PCM_BITS_24, 96000, 0x37, {0x2D, 0x00, 0xB4, 0xC0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " channels, bits_code " << r.bits << ", "
                                    << r.rate);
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

TEST(HdmvLpcm, AllocationFailureLeavesNothingAllocated) {
  fake_host host;
  fake_stream stream;
  host.fail_alloc_at = 2; // 1 is the encoder object
  const pcm_a_settings s = make_settings(PCM_TYPE_HDMV, 8, PCM_BITS_24);
  pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, 0, 96000);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(pcmOutAudioInit(enc, stream.bs()), 1);
  ASSERT_EQ(host.errors().size(), 1u);
  EXPECT_EQ(host.errors()[0].format,
            "Could not allocate %d bytes for an output HDMV PCM audio sample buffer");
  EXPECT_EQ(host.errors()[0].args, std::vector<int>{11524});
  EXPECT_EQ(host.live.size(), 1u); // the encoder object alone
  const uint8_t b[4] = {};
  EXPECT_EQ(pcmOutAudioPutBytes(enc, b, 4), 1);
  EXPECT_EQ(host.errors().back().format, "Encoder has not been initialized");
  EXPECT_TRUE(stream.events.empty());
  pcmOutAudioFree(enc);
}

TEST(HdmvLpcm, WriteFailures) {
  struct row {
    int fail_at;
    const char *what;
    size_t frame_infos; // the failed frame is not reported
    size_t bytes_out;   // a good frame header has gone out before a short payload
  };
  const row rows[] = {
      {1, "stream header", 0, 7},
      {2, "frame header", 1, 8 + 3},
      {3, "payload", 1, 8 + 4 + 959},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    session t(make_settings(PCM_TYPE_HDMV, 2, PCM_BITS_16));
    t.stream.short_write_at = r.fail_at;
    EXPECT_EQ(t.put(bytes(960, 7)), 1);
    ASSERT_EQ(t.host.errors().size(), 1u);
    EXPECT_EQ(t.host.errors()[0].format, "Could not write HDMV PCM buffer to audio bufstream");
    EXPECT_EQ(t.stream.frame_infos().size(), r.frame_infos);
    EXPECT_EQ(t.stream.bytes.size(), r.bytes_out);
  }
}

// The staged bytes are turned big-endian in place; when the frame that
// completes them cannot be written they must be back in the host's order,
// so that the next put writes the frame right.
TEST(HdmvLpcm, FailedPayloadKeepsTheStagedSamples) {
  session t(make_settings(PCM_TYPE_HDMV, 2, PCM_BITS_24)); // 1440-byte payloads
  const bytes in = ramp(1440);
  ASSERT_EQ(t.put(bytes(in.begin(), in.begin() + 500)), 0);
  t.stream.short_write_at = t.stream.write_calls + 2; // the payload after a good frame header
  EXPECT_EQ(t.put(bytes(in.begin() + 500, in.end())), 1);
  ASSERT_EQ(t.put(bytes(in.begin() + 500, in.end())), 0);
  bytes expect = in;
  for (size_t i = 0; i < expect.size(); i += 3) std::swap(expect[i], expect[i + 2]);
  const auto writes = t.stream.writes();
  EXPECT_EQ(writes.back(), expect);
  const auto fi = t.stream.frame_infos();
  ASSERT_EQ(fi.size(), 2u);
  EXPECT_EQ(fi[1].timestamp, 0);
}

} // namespace
