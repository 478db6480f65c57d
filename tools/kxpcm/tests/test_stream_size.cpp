// encode's size estimate and stream length, from the format facts, held
// to what the library writes: over a table of settings, a stream of whole
// cadences is exactly its estimate and holds exactly its sample periods;
// a stream that ends part way through a frame is within one frame of it.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encode/stream_size.h"
#include "fake_host.h"
#include "kx_enc_pcm.h"

namespace kxpcm_test {
namespace {

using kxpcm_tool::estimate_stream_bytes;
using kxpcm_tool::stream_periods;

struct size_case {
  int32_t pcm_type;
  uint16_t channels;
  int32_t bits_code;
  uint32_t rate;
  int32_t fps_code; // the AES3 formats' frame rate; 0 for the others
  uint32_t cadence; // sample periods of five frames
};

std::string case_name(const size_case &c) {
  return std::to_string(c.pcm_type) + " " + std::to_string(c.channels) + " ch code " + std::to_string(c.bits_code) +
         " " + std::to_string(c.rate) + " Hz fps " + std::to_string(c.fps_code);
}

const size_case kCases[] = {
    {PCM_TYPE_DVD, 2, PCM_BITS_16, 48000, 0, 400},         {PCM_TYPE_DVD, 2, PCM_BITS_20, 48000, 0, 400},
    {PCM_TYPE_DVD, 1, PCM_BITS_24, 96000, 0, 800},         {PCM_TYPE_DVD, 8, PCM_BITS_16, 48000, 0, 400},
    {PCM_TYPE_HDMV, 2, PCM_BITS_16, 48000, 0, 1200},       {PCM_TYPE_HDMV, 6, PCM_BITS_24, 96000, 0, 2400},
    {PCM_TYPE_HDMV, 8, PCM_BITS_20, 48000, 0, 1200},       {PCM_TYPE_STD_LPCM, 2, PCM_BITS_16, 48000, 0, 400},
    {PCM_TYPE_STD_LPCM, 4, PCM_BITS_24, 96000, 0, 800},    {PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 48000, 3, 9600},
    {PCM_TYPE_AES3_302M, 8, PCM_BITS_24, 48000, 4, 8008},  {PCM_TYPE_AES3_302M, 6, PCM_BITS_20, 48000, 7, 4004},
    {PCM_TYPE_AES3_302M, 4, PCM_BITS_24, 96000, 1, 20020}, {PCM_TYPE_AES3_331M, 8, PCM_BITS_24, 48000, 3, 9600},
    {PCM_TYPE_AES3_331M, 4, PCM_BITS_16, 48000, 4, 8008},  {PCM_TYPE_AES3_331M, 8, PCM_BITS_20, 96000, 5, 16000},
    {PCM_TYPE_AES3_382M, 2, PCM_BITS_16, 48000, 3, 9600},  {PCM_TYPE_AES3_382M, 8, PCM_BITS_24, 48000, 2, 10000},
    {PCM_TYPE_AES3_382M, 4, PCM_BITS_24, 96000, 8, 8000},  {PCM_TYPE_AES3_382M, 16, PCM_BITS_16, 48000, 9, 5000},
};

// The library's stream of `periods` sample periods of silence, and the
// sample periods its frames hold.
struct written {
  uint64_t bytes = 0;
  uint64_t frames = 0; // audio frames: FRAME_INFO records with a timestamp
};

written encode_silence(const size_case &c, uint64_t periods) {
  kxtest::fake_host host;
  const pcm_a_settings s = kxtest::make_settings(c.pcm_type, c.channels, c.bits_code);
  const std::vector<uint8_t> input(periods * c.channels * kxtest::sample_width(c.bits_code), 0);
  const kxtest::encoded e = kxtest::encode(s, 0, c.fps_code == 0 ? 3 : c.fps_code, c.rate, input);
  written w;
  w.bytes = e.bytes.size();
  for (const frame_info_tt &f : e.frames)
    if (f.timestamp >= 0) ++w.frames;
  return w;
}

TEST(StreamSize, WholeCadencesAreExact) {
  for (const size_case &c : kCases) {
    SCOPED_TRACE(case_name(c));
    for (const uint64_t cadences : {1u, 3u}) {
      const uint64_t periods = cadences * c.cadence;
      const written w = encode_silence(c, periods);
      EXPECT_EQ(estimate_stream_bytes(c.pcm_type, c.bits_code, c.channels, static_cast<double>(periods), c.rate,
                                      c.fps_code == 0 ? 3 : c.fps_code),
                static_cast<double>(w.bytes));
      EXPECT_EQ(stream_periods(c.pcm_type, c.rate, c.fps_code == 0 ? 3 : c.fps_code, w.frames, periods), periods);
    }
  }
}

TEST(StreamSize, APartFrameIsWithinAFrame) {
  for (const size_case &c : kCases) {
    SCOPED_TRACE(case_name(c));
    const int32_t fps = c.fps_code == 0 ? 3 : c.fps_code;
    const uint64_t periods = c.cadence + c.cadence / 10 + 1; // part way through the sixth frame or later
    const written w = encode_silence(c, periods);
    const double estimate =
        estimate_stream_bytes(c.pcm_type, c.bits_code, c.channels, static_cast<double>(periods), c.rate, fps);
    const double frame = estimate_stream_bytes(c.pcm_type, c.bits_code, c.channels, c.cadence / 5.0, c.rate, fps) -
                         estimate_stream_bytes(c.pcm_type, c.bits_code, c.channels, 0, c.rate, fps);
    EXPECT_LE(std::abs(estimate - static_cast<double>(w.bytes)), frame);
    // The padded last frame is whole (Standard LPCM's is written as it
    // stands).
    const uint64_t held = stream_periods(c.pcm_type, c.rate, fps, w.frames, periods);
    if (c.pcm_type == PCM_TYPE_STD_LPCM)
      EXPECT_EQ(held, periods);
    else
      EXPECT_GT(held, periods);
    EXPECT_LT(held, periods + c.cadence);
  }
}

TEST(StreamSize, SettingsWithoutAStreamHaveNoSize) {
  EXPECT_EQ(estimate_stream_bytes(12345, PCM_BITS_16, 2, 48000, 48000, 3), 0.0);
  EXPECT_EQ(estimate_stream_bytes(PCM_TYPE_HDMV, PCM_BITS_16, 0, 48000, 48000, 3), 0.0);
  EXPECT_EQ(estimate_stream_bytes(PCM_TYPE_AES3_302M, PCM_BITS_16, 2, 48000, 48000, 0), 0.0);
  EXPECT_EQ(stream_periods(PCM_TYPE_AES3_302M, 48000, 0, 10, 999), 999u);
}

} // namespace
} // namespace kxpcm_test
