// SMPTE 302M through the public API: group layouts at every width and in
// both byte orders, frame headers, the framing bit across frame boundaries
// and the refusal of payloads beyond the 16-bit size field. The round trip
// and the AES3 set-up's allocation failures are in test_round_trip and
// test_failures.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "aes3_cadence.h"
#include "fake_host.h"
#include "kx_enc_pcm.h"

using namespace kxtest;

namespace {

using bytes = std::vector<uint8_t>;

TEST(Smpte302m, GroupLayoutsAtEveryWidthAndByteOrder) {
  struct row {
    int bits;
    uint32_t a, b;      // the pair's samples, as the containers hold them
    bytes first, later; // the group where F is 1 (frame start) and where it is 0
  };
  const row rows[] = {
      {PCM_BITS_16, 0x1234, 0xABCD, {0x2C, 0x48, 0x9B, 0x3D, 0x58}, {0x2C, 0x48, 0x8B, 0x3D, 0x58}},
      {PCM_BITS_24,
       0x123456,
       0xABCDEF,
       {0x6A, 0x2C, 0x48, 0x9F, 0x7B, 0x3D, 0x58},
       {0x6A, 0x2C, 0x48, 0x8F, 0x7B, 0x3D, 0x58}},
      {PCM_BITS_20, 0x123456, 0xABCDEF, {0xA2, 0xC4, 0x89, 0x7B, 0x3D, 0x58}, {0xA2, 0xC4, 0x88, 0x7B, 0x3D, 0x58}},
      // the low 4 bits of a 20-bit container never reach the output
      {PCM_BITS_20, 0x12345F, 0xABCDE0, {0xA2, 0xC4, 0x89, 0x7B, 0x3D, 0x58}, {0xA2, 0xC4, 0x88, 0x7B, 0x3D, 0x58}},
      // silence still carries V in both subframes
      {PCM_BITS_16, 0, 0, {0x00, 0x00, 0x90, 0x00, 0x08}, {0x00, 0x00, 0x80, 0x00, 0x08}},
      {PCM_BITS_24,
       0xFFFFFF,
       0x000001,
       {0xFF, 0xFF, 0xFF, 0x98, 0x00, 0x00, 0x08},
       {0xFF, 0xFF, 0xFF, 0x88, 0x00, 0x00, 0x08}},
  };
  fake_host host;
  for (const row &r : rows)
    for (bool be : {false, true}) {
      SCOPED_TRACE(testing::Message() << "bits " << r.bits << std::hex << " a " << r.a << " b " << r.b
                                      << (be ? " big-endian" : " little-endian"));
      // One 800-period frame; periods 0 and 1 hold the pair, the rest is silence.
      std::vector<uint32_t> samples(800 * 2, 0);
      samples[0] = samples[2] = r.a;
      samples[1] = samples[3] = r.b;
      const encoded out = encode(make_settings(PCM_TYPE_AES3_302M, 2, r.bits), be ? PCM_OPT_BIG_ENDIAN : 0, 8, 48000,
                                 input_bytes(samples, r.bits, be));
      const size_t g = r.first.size();
      ASSERT_EQ(out.bytes.size(), 4 + 800 * g);
      EXPECT_EQ(slice(out.bytes, 4, g), r.first);
      EXPECT_EQ(slice(out.bytes, 4 + g, g), r.later);
    }
}

TEST(Smpte302m, FrameHeadersAndBufferSizes) {
  struct row {
    uint16_t channels;
    int bits;
    uint32_t rate;
    int frc;
    size_t frame; // which frame (cadence slot) to look at
    bytes header;
    uint32_t out_buf, in_buf;
  };
  const row rows[] = {
      {2, PCM_BITS_16, 48000, 1, 0, {0x27, 0x1A, 0x00, 0x00}, 10014, 8008},
      {2, PCM_BITS_16, 48000, 2, 0, {0x27, 0x10, 0x00, 0x00}, 10004, 8000},
      {2, PCM_BITS_16, 48000, 3, 0, {0x25, 0x80, 0x00, 0x00}, 9604, 7680},
      {2, PCM_BITS_16, 48000, 4, 0, {0x1F, 0x4A, 0x00, 0x00}, 8014, 6408},
      {2, PCM_BITS_16, 48000, 4, 1, {0x1F, 0x45, 0x00, 0x00}, 8014, 6408},
      {2, PCM_BITS_16, 48000, 5, 0, {0x1F, 0x40, 0x00, 0x00}, 8004, 6400},
      {2, PCM_BITS_16, 48000, 6, 0, {0x12, 0xC0, 0x00, 0x00}, 4804, 3840},
      {2, PCM_BITS_16, 48000, 7, 0, {0x0F, 0xA5, 0x00, 0x00}, 4009, 3204},
      {2, PCM_BITS_16, 48000, 7, 2, {0x0F, 0xA0, 0x00, 0x00}, 4009, 3204},
      {2, PCM_BITS_16, 48000, 8, 0, {0x0F, 0xA0, 0x00, 0x00}, 4004, 3200},
      {2, PCM_BITS_16, 48000, 9, 0, {0x13, 0x88, 0x00, 0x00}, 5004, 4000},
      {8, PCM_BITS_24, 48000, 4, 0, {0xAF, 0x38, 0xC0, 0x20}, 44860, 38448},
      {8, PCM_BITS_24, 48000, 4, 1, {0xAF, 0x1C, 0xC0, 0x20}, 44860, 38448},
      {6, PCM_BITS_20, 48000, 7, 2, {0x38, 0x40, 0x80, 0x10}, 14422, 14418},
      {4, PCM_BITS_16, 96000, 1, 0, {0x9C, 0x68, 0x40, 0x00}, 40044, 32032},
      {4, PCM_BITS_24, 96000, 4, 1, {0xAF, 0x1C, 0x40, 0x20}, 44860, 38448},
      {8, PCM_BITS_24, 48000, 1, 0, {0xDA, 0xF8, 0xC0, 0x20}, 56060, 48048}, // largest at 48 kHz
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch, bits " << r.bits << ", " << r.rate << " Hz, frc " << r.frc
                                    << ", frame " << r.frame);
    fake_host host;
    const uint32_t unit = r.channels * sample_width(r.bits);
    // frames 0 .. r.frame, whole
    const uint64_t periods = aes3_periods_before(r.frc, r.rate, r.frame + 1);
    const encoded out =
        encode(make_settings(PCM_TYPE_AES3_302M, r.channels, r.bits), 0, r.frc, r.rate, bytes(periods * unit, 0));
    ASSERT_GT(out.writes.size(), r.frame);
    const bytes &frame = out.writes[r.frame];
    EXPECT_EQ(slice(frame, 0, 4), r.header);
    const uint32_t payload = uint32_t{r.header[0]} << 8 | r.header[1];
    EXPECT_EQ(frame.size(), payload + 4);
    EXPECT_EQ(out.frames[r.frame].bytes, payload + 4);
    ASSERT_EQ(host.alloc_sizes.size(), 3u); // encoder object, out_buf, in_buf
    EXPECT_EQ(host.alloc_sizes[1], r.out_buf);
    EXPECT_EQ(host.alloc_sizes[2], r.in_buf);
  }
}

// F marks groups 0, 192, 384, ... of every frame: with P channel pairs the
// first pair of every (192 / P)th sample period, restarting with each frame.
TEST(Smpte302m, FramingBitEvery192GroupsRestartingWithEachFrame) {
  fake_host host;
  for (uint16_t channels : {2, 4, 6, 8}) {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    const uint32_t pairs = channels / 2u;
    // Two silent frames at frameRateCode 4: 1602 and 1601 sample periods.
    const encoded out = encode(make_settings(PCM_TYPE_AES3_302M, channels, PCM_BITS_16), 0, 4, 48000,
                               bytes((1602 + 1601) * channels * 2u, 0));
    ASSERT_EQ(out.writes.size(), 2u);
    for (size_t f = 0; f < 2; ++f) {
      const bytes &frame = out.writes[f];
      std::vector<uint32_t> marked, expected;
      for (size_t g = 0; 4 + g * 5 < frame.size(); ++g) {
        const uint8_t *grp = &frame[4 + g * 5];
        EXPECT_EQ(grp[4] & 0x0F, 0x08) << "second subframe: V set, F clear";
        if (grp[2] & 0x10) marked.push_back(static_cast<uint32_t>(g));
      }
      const uint32_t periods = f == 0 ? 1602 : 1601;
      for (uint32_t p = 0; p < periods; p += 192 / pairs) expected.push_back(p * pairs);
      EXPECT_EQ(marked, expected) << "frame " << f;
      if (channels == 2) {
        EXPECT_EQ(marked.size(), 9u);
        EXPECT_EQ(marked.back(), 1536u);
      }
    }
  }
}

TEST(Smpte302m, PayloadBeyondTheSizeFieldIsRefusedBeforeAnyAllocation) {
  struct row {
    uint16_t channels;
    int bits, frc;
    int payload;
  };
  const row refused[] = {{8, PCM_BITS_24, 1, 112112}, {8, PCM_BITS_16, 1, 80080}, {6, PCM_BITS_20, 1, 72072},
                         {6, PCM_BITS_20, 3, 69120},  {6, PCM_BITS_24, 4, 67284}, {8, PCM_BITS_20, 4, 76896},
                         {8, PCM_BITS_24, 5, 89600}};
  for (const row &r : refused) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch, bits " << r.bits << ", frc " << r.frc);
    fake_host host;
    fake_stream stream;
    const pcm_a_settings s = make_settings(PCM_TYPE_AES3_302M, r.channels, r.bits);
    pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, r.frc, 96000);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(pcmOutAudioInit(enc, stream.bs()), 1);
    EXPECT_EQ(host.errors(), (std::vector<message>{{"err",
                                                    "SMPTE 302M payload of %d bytes does not fit the 16-bit size "
                                                    "field of the frame header",
                                                    {r.payload}}}));
    EXPECT_EQ(host.alloc_calls, 1) << "only the encoder object";
    const uint8_t sample[4] = {};
    EXPECT_EQ(pcmOutAudioPutBytes(enc, sample, 4), 1);
    EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
    pcmOutAudioFree(enc);
    EXPECT_TRUE(stream.events.empty());
  }

  // The largest payloads that fit are written, their size field exact.
  const row admitted[] = {{6, PCM_BITS_16, 1, 60060}, {8, PCM_BITS_16, 4, 64080}, {8, PCM_BITS_24, 9, 56000}};
  fake_host host;
  for (const row &r : admitted) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch, bits " << r.bits << ", frc " << r.frc);
    const encoded out = encode(make_settings(PCM_TYPE_AES3_302M, r.channels, r.bits), 0, r.frc, 96000,
                               bytes(r.channels * sample_width(r.bits), 0));
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0][0] << 8 | out.writes[0][1], r.payload);
    EXPECT_EQ(out.writes[0].size(), static_cast<size_t>(r.payload) + 4);
  }
  EXPECT_TRUE(host.errors().empty());
}

} // namespace
