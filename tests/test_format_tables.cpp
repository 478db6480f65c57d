// The fact tables of src/format against a peer: FFmpeg's pcm_bluray encoder
// writes every HDMV channel assignment of the layouts table (mono to
// 3/4+LFE). For each, FFmpeg is given the layout of the row's speakers (its
// WAVE channel mask) and one constant sample value per speaker; its first
// frame header must carry the row's assignment code, and its payload the
// row's stream channels in the row's order, an odd count padded with a
// silent channel after them. Skipped where no ffmpeg is on the PATH.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffmpeg_encode.h"
#include "format/geometry.h"
#include "format/headers.h"
#include "format/layouts.h"
#include "kx_enc_pcm.h"

namespace {

using kxenc::hdmv_layout;

// The sample value of speaker bit b: distinct, never 0.
uint16_t value_of(unsigned bit) { return static_cast<uint16_t>(0x0101u * (bit + 1)); }

std::string mask_text(uint32_t mask) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", mask);
  return b;
}

TEST(FormatTables, FfmpegWritesEveryHdmvAssignmentAsTheLayoutsTableHasIt) {
  if (!kxtest::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not found";
  unsigned named = 0;
  for (const hdmv_layout &l : kxenc::kHdmvLayouts) {
    if (l.name == nullptr) continue;
    ++named;
    SCOPED_TRACE(std::string("assignment ") + l.name);
    // FFmpeg's channels come in the order of their mask bits.
    const uint32_t mask = kxenc::wave_channel_mask(l);
    std::vector<unsigned> bits;
    for (unsigned b = 0; b < 32; ++b)
      if ((mask >> b & 1u) != 0) bits.push_back(b);
    ASSERT_EQ(bits.size(), l.channels);
    const uint32_t periods = 480;
    std::vector<uint8_t> input;
    for (uint32_t s = 0; s < periods; ++s)
      for (unsigned b : bits) {
        input.push_back(static_cast<uint8_t>(value_of(b)));
        input.push_back(static_cast<uint8_t>(value_of(b) >> 8));
      }
    const auto out = kxtest::ffmpeg_encode(input, 48000, l.channels, PCM_BITS_16, "pcm_bluray",
                                           "-channel_layout " + mask_text(mask));
    ASSERT_TRUE(out.has_value());
    ASSERT_GE(out->size(), kxenc::kHdmvFrameHeaderBytes + 2u * l.stream_channels);
    const kxenc::hdmv_frame_header h = kxenc::unpack_hdmv_frame_header(out->data());
    EXPECT_EQ(h.channel_assignment, l.code);
    EXPECT_EQ(h.sampling_frequency, kxenc::hdmv_frequency_code(48000));
    EXPECT_EQ(kxenc::hdmv_bits_of_field(h.bits_per_sample), 16u);
    // Whole sample periods of the stream's channels, big-endian.
    ASSERT_EQ(h.payload_bytes % (2u * l.stream_channels), 0u);
    const uint8_t *payload = out->data() + kxenc::kHdmvFrameHeaderBytes;
    for (unsigned k = 0; k < l.stream_channels; ++k) {
      const unsigned got = payload[2 * k] << 8 | payload[2 * k + 1];
      const unsigned want = k < l.channels ? value_of(static_cast<unsigned>(l.order[k].feeds)) : 0u;
      EXPECT_EQ(got, want) << "stream channel " << k << (k < l.channels ? std::string(" ") + l.order[k].label : "");
    }
  }
  EXPECT_EQ(named, 10u);
}

} // namespace
