// SMPTE 382M through the public API: one block per channel, samples least
// significant byte first; block placement, frame sizes over the cadence and
// the padded last frame. The round trip (channel counts beyond 16 among
// them) and the buffer sizes at the largest channel count are in
// test_round_trip and test_failures.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

using namespace kxtest;

namespace {

using bytes = std::vector<uint8_t>;

TEST(Smpte382m, OneChannelIsTheInputLeastSignificantByteFirst) {
  fake_host host;
  for (int bits : {PCM_BITS_16, PCM_BITS_20, PCM_BITS_24})
    for (bool be : {false, true}) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << (be ? ", big-endian" : ""));
      const bytes input = random_bytes(800 * sample_width(bits), 7 + bits);
      const encoded out =
          encode(make_settings(PCM_TYPE_AES3_382M, 1, bits), be ? PCM_OPT_BIG_ENDIAN : 0, 8, 48000, input);
      EXPECT_EQ(out.bytes, input_bytes(input_samples(input, bits, be), bits, false));
      if (!be) {
        EXPECT_EQ(out.bytes, input);
      }
    }
}

TEST(Smpte382m, EachChannelGetsItsOwnBlock) {
  fake_host host;
  {
    bytes input(800 * 4, 0);
    for (uint8_t i = 0; i < 8; ++i) input[i] = static_cast<uint8_t>(i + 1);
    const encoded le = encode(make_settings(PCM_TYPE_AES3_382M, 2, PCM_BITS_16), 0, 8, 48000, input);
    ASSERT_EQ(le.bytes.size(), 3200u);
    EXPECT_EQ(slice(le.bytes, 0, 4), (bytes{0x01, 0x02, 0x05, 0x06}));
    EXPECT_EQ(slice(le.bytes, 1600, 4), (bytes{0x03, 0x04, 0x07, 0x08}));
    const encoded be = encode(make_settings(PCM_TYPE_AES3_382M, 2, PCM_BITS_16), PCM_OPT_BIG_ENDIAN, 8, 48000, input);
    EXPECT_EQ(slice(be.bytes, 0, 4), (bytes{0x02, 0x01, 0x06, 0x05}));
    EXPECT_EQ(slice(be.bytes, 1600, 4), (bytes{0x04, 0x03, 0x08, 0x07}));
  }
  {
    // Three channels of 24 bits at frameRateCode 3: 1920 periods, blocks of 5760 bytes.
    const bytes input = random_bytes(1920 * 9, 3);
    const encoded out = encode(make_settings(PCM_TYPE_AES3_382M, 3, PCM_BITS_24), 0, 3, 48000, input);
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.frames[0].bytes, 17280u);
    EXPECT_EQ(slice(out.bytes, 0, 3), slice(input, 0, 3));
    EXPECT_EQ(slice(out.bytes, 5760, 3), slice(input, 3, 3));
    EXPECT_EQ(slice(out.bytes, 11520, 3), slice(input, 6, 3));
    EXPECT_EQ(slice(out.bytes, 3, 3), slice(input, 9, 3)) << "channel 0, period 1";
    EXPECT_EQ(slice(out.bytes, 17277, 3), slice(input, 17277, 3)) << "channel 2, last period";
  }
}

TEST(Smpte382m, FrameSizesFollowTheCadence) {
  fake_host host;
  const encoded out = encode(make_settings(PCM_TYPE_AES3_382M, 8, PCM_BITS_16), 0, 4, 48000, bytes(8008 * 16, 0));
  EXPECT_EQ(frame_sizes(out.frames), (std::vector<uint32_t>{25632, 25616, 25632, 25616, 25632}));
  ASSERT_EQ(host.alloc_sizes.size(), 3u);
  EXPECT_EQ(host.alloc_sizes[1], 25632u) << "out_buf: slot 0, no header";
  EXPECT_EQ(host.alloc_sizes[2], 25632u);
}

// The flush pads the last frame with silent sample periods: every channel
// block ends with them, not only the last block of the frame.
TEST(Smpte382m, FlushPaddingEndsEveryBlock) {
  fake_host host;
  const uint32_t channels = 3, w = 3, tail = 100;
  const bytes input = random_bytes((800 + tail) * channels * w, 11);
  const encoded out = encode(make_settings(PCM_TYPE_AES3_382M, channels, PCM_BITS_24), 0, 8, 48000, input, 1001);
  ASSERT_EQ(frame_sizes(out.frames), (std::vector<uint32_t>{7200, 7200}));
  const std::vector<uint32_t> in = input_samples(input, PCM_BITS_24, false);
  for (uint32_t k = 0; k < channels; ++k) {
    const size_t block = 7200 + k * 2400;
    for (uint32_t s = 0; s < tail; ++s) {
      const uint8_t *p = &out.bytes[block + s * w];
      ASSERT_EQ(p[0] | p[1] << 8 | p[2] << 16, static_cast<int>(in[(800 + s) * channels + k]))
          << "channel " << k << " period " << s;
    }
    EXPECT_EQ(slice(out.bytes, block + tail * w, 2400 - tail * w), bytes(2400 - tail * w, 0))
        << "block " << k << " ends with the padding";
  }
}

} // namespace
