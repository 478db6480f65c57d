// The AES3 frame cadence shared by SMPTE 302M, 331M and 382M: sample periods
// per cadence slot at every frameRateCode and both rates (as the cadence in
// tests/support has them), frame timestamps, the cadence running on across
// pcmOutAudioDone / pcmOutAudioInit, and frameRateCodes outside 1..9. The
// cadence past a failed write is in test_failures.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aes3_cadence.h"
#include "aes3_decode.h"
#include "fake_host.h"
#include "kx_enc_pcm.h"

using namespace kxtest;

namespace {

using bytes = std::vector<uint8_t>;

constexpr int32_t kFormats[] = {PCM_TYPE_AES3_302M, PCM_TYPE_AES3_331M, PCM_TYPE_AES3_382M};

// Stereo 16-bit frames of the format: periods read back by the decoder and
// the bytes each frame is written and reported with.
aes3_decoded decode(int32_t type, const encoded &e, int frc) {
  if (type == PCM_TYPE_AES3_302M) return decode_302m(e.bytes, PCM_BITS_16, 2);
  if (type == PCM_TYPE_AES3_331M) return decode_331m(e.bytes, PCM_BITS_16, 2, frc);
  std::vector<uint32_t> sizes;
  for (const frame_info_tt &f : e.frames) sizes.push_back(f.bytes);
  return decode_382m(e.bytes, sizes, PCM_BITS_16, 2);
}

uint32_t frame_bytes(int32_t type, uint32_t periods) {
  return type == PCM_TYPE_AES3_302M ? periods * 5 + 4 : type == PCM_TYPE_AES3_331M ? periods * 32 + 4 : periods * 4;
}

// Ten frames, two rounds of the cadence, fed in one call and in 7777-byte
// pieces that cut frames and samples anywhere.
TEST(Aes3Cadence, TenFramesAtEveryCodeRateAndFormat) {
  fake_host host;
  for (const aes3_frame_rate &row : kAes3FrameRates)
    for (uint32_t rate : {48000u, 96000u})
      for (int32_t type : kFormats) {
        const int frc = row.code;
        SCOPED_TRACE(testing::Message() << "pcm_type " << type << ", frc " << frc << ", " << rate << " Hz");
        std::vector<uint32_t> periods;
        std::vector<int64_t> stamps;
        for (size_t k = 0; k < 10; ++k) {
          periods.push_back(aes3_frame_periods(frc, rate, k));
          stamps.push_back(aes3_frame_start(frc, k));
        }
        const uint64_t total = aes3_periods_before(frc, rate, 10);
        const bytes input = random_bytes(total * 4, static_cast<uint32_t>(frc));
        const pcm_a_settings s = make_settings(type, 2, PCM_BITS_16);
        const encoded whole = encode(s, 0, frc, rate, input);
        const encoded pieces = encode(s, 0, frc, rate, input, 7777);
        EXPECT_TRUE(whole.bytes == pieces.bytes);

        const aes3_decoded d = decode(type, whole, frc);
        EXPECT_EQ(d.faults, std::vector<std::string>{});
        EXPECT_EQ(d.frame_periods, periods);
        ASSERT_EQ(whole.frames.size(), 10u);
        ASSERT_EQ(pieces.frames.size(), 10u);
        for (size_t k = 0; k < 10; ++k) {
          EXPECT_EQ(whole.frames[k].bytes, frame_bytes(type, periods[k])) << "frame " << k;
          EXPECT_EQ(whole.writes[k].size(), whole.frames[k].bytes);
          EXPECT_EQ(whole.frames[k].timestamp, stamps[k]) << "frame " << k;
          EXPECT_EQ(pieces.frames[k].bytes, whole.frames[k].bytes);
          EXPECT_EQ(pieces.frames[k].timestamp, whole.frames[k].timestamp);
        }
        const std::vector<int64_t> first6(stamps.begin(), stamps.begin() + 6);
        if (frc == 4) {
          EXPECT_EQ(first6, (std::vector<int64_t>{0, 901125, 1801687, 2702812, 3603375, 4504500}));
        } else if (frc == 7) {
          EXPECT_EQ(first6, (std::vector<int64_t>{0, 450562, 901125, 1351125, 1801687, 2252250}));
        }
      }
}

// A second pcmOutAudioInit after pcmOutAudioDone continues the stream: the
// cadence slot, the sequence count and the timestamps run on.
TEST(Aes3Cadence, RunsOnAcrossDoneAndInit) {
  fake_host host;
  fake_stream stream;
  const pcm_a_settings s = make_settings(PCM_TYPE_AES3_331M, 2, PCM_BITS_16);
  pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, 4, 48000);
  ASSERT_NE(enc, nullptr);
  const bytes input((1602 + 1601) * 4, 0);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, input.data(), static_cast<uint32_t>(input.size())), 0);
  ASSERT_EQ(pcmOutAudioDone(enc, 0), 0);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, input.data(), 1602 * 4), 0);
  ASSERT_EQ(pcmOutAudioDone(enc, 0), 0);
  pcmOutAudioFree(enc);

  const auto writes = stream.writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2][0], 0x83) << "slot 2";
  EXPECT_EQ(writes[2][1] | writes[2][2] << 8, 1602);
  const auto infos = stream.frame_infos();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[2].timestamp, 1801687);
  EXPECT_EQ(stream.count(STREAM_FORMAT_INFO), 1);
}

TEST(Aes3Cadence, FrameRateCodeOutsideTheTableIsRefused) {
  fake_host host;
  for (int32_t type : kFormats) {
    for (int32_t frc : {0, 10, -1, INT_MIN, INT_MAX}) {
      SCOPED_TRACE(testing::Message() << "pcm_type " << type << ", frc " << frc);
      host.messages.clear();
      const pcm_a_settings s = make_settings(type, 2, PCM_BITS_24);
      EXPECT_EQ(pcmOutAudioNew(host.lookup(), &s, 0, frc, 48000), nullptr);
      EXPECT_EQ(host.errors(), (std::vector<message>{{"err", "Invalid frameRateCode (%d) for AES3 audio", {frc}}}));
    }
    for (int32_t frc : {1, 9}) {
      const pcm_a_settings s = make_settings(type, 2, PCM_BITS_24);
      pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, frc, 96000);
      EXPECT_NE(enc, nullptr) << "pcm_type " << type << ", frc " << frc;
      pcmOutAudioFree(enc);
    }
  }
  EXPECT_EQ(host.alloc_calls, 6) << "only the six accepted encoder objects";
}

} // namespace
