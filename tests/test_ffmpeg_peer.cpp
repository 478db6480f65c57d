// FFmpeg as an independent peer: the same samples go through FFmpeg's
// pcm_bluray, pcm_dvd and s302m encoders and through this library, and the
// audio they carry must agree bit for bit. FFmpeg writes bare packets (no
// stream header, its own packet sizes), so what is compared is the frame
// header fields and the concatenated payloads, or, for SMPTE 302M, the
// samples that the test decoder reads out of FFmpeg's stream.
//
// Where FFmpeg differs by design it is left out or bridged:
//  - HDMV: FFmpeg moves the LFE channel of 5.1 and 7.1 into the Blu-ray
//    order itself, while the library takes the host's channel order as it
//    comes; FFmpeg's input is permuted so that its output order is the
//    host's. FFmpeg 5.1 writes silence for 8 channels at 24 bits, and has
//    no 20-bit output for either LPCM format, so those are not compared.
//  - DVD: FFmpeg leads each packet with the 3-byte private stream header; a
//    packet holds at most 160 sample periods, so every case is one packet.
//  - SMPTE 302M: FFmpeg leaves V at 0 and counts F across its packets,
//    where the library sets V in every subframe and restarts F with every
//    frame; V and F are not compared.
//
// Skipped where no ffmpeg is on the PATH.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aes3_decode.h"
#include "fake_host.h"
#include "ffmpeg_encode.h"
#include "kx_enc_pcm.h"

using kxtest::decode_302m;
using kxtest::encode;
using kxtest::encoded;
using kxtest::fake_host;
using kxtest::ffmpeg_encode;
using kxtest::input_samples;
using kxtest::make_settings;
using kxtest::permuted;
using kxtest::random_bytes;
using kxtest::sample_width;

namespace {

using bytes = std::vector<uint8_t>;

class FfmpegPeer : public testing::Test {
protected:
  void SetUp() override {
    if (!kxtest::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not found";
  }
};

// Frame header bytes 2 and 3 of every HDMV frame and the payloads end to end.
struct hdmv_frames {
  std::vector<bytes> headers;
  bytes payload;
  bool sound = true;
};

hdmv_frames split_hdmv(const bytes &b, size_t from) {
  hdmv_frames f;
  for (size_t pos = from; pos < b.size();) {
    if (b.size() - pos < 4) return f.sound = false, f;
    const size_t n = size_t{b[pos]} << 8 | b[pos + 1];
    if (b.size() - pos - 4 < n) return f.sound = false, f;
    f.headers.push_back({b[pos + 2], b[pos + 3]});
    f.payload.insert(f.payload.end(), b.begin() + static_cast<long>(pos + 4),
                     b.begin() + static_cast<long>(pos + 4 + n));
    pos += 4 + n;
  }
  return f;
}

TEST_F(FfmpegPeer, HdmvLpcmMatchesPcmBluray) {
  struct row {
    uint16_t channels;
    int32_t bits;
    uint32_t rate;
    const char *layout;         // FFmpeg's input layout
    std::vector<unsigned> perm; // host channel p is FFmpeg's channel perm[p]
  };
  const std::vector<unsigned> id2{0, 1}, id4{0, 1, 2, 3};
  const std::vector<unsigned> p51{0, 1, 2, 4, 5, 3}, p71{0, 1, 2, 6, 4, 5, 7, 3};
  const row rows[] = {
      {2, PCM_BITS_16, 48000, "stereo", id2}, {2, PCM_BITS_24, 48000, "stereo", id2},
      {2, PCM_BITS_16, 96000, "stereo", id2}, {2, PCM_BITS_24, 96000, "stereo", id2},
      {4, PCM_BITS_16, 48000, "quad", id4},   {4, PCM_BITS_24, 96000, "quad", id4},
      {6, PCM_BITS_16, 48000, "5.1", p51},    {6, PCM_BITS_24, 48000, "5.1", p51},
      {6, PCM_BITS_24, 96000, "5.1", p51},    {8, PCM_BITS_16, 48000, "7.1", p71},
      {8, PCM_BITS_16, 96000, "7.1", p71},
  };
  uint32_t seed = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch, bits " << r.bits << ", " << r.rate);
    fake_host host;
    // 30 ms: whole frames for both encoders at either rate.
    const unsigned width = sample_width(r.bits);
    const bytes input = random_bytes(r.rate / 100 * 3 * r.channels * width, seed++);
    const encoded ours = encode(make_settings(PCM_TYPE_HDMV, r.channels, r.bits), 0, 3, r.rate, input);
    const std::optional<bytes> theirs = ffmpeg_encode(permuted(input, r.perm, width), r.rate, r.channels, r.bits,
                                                      "pcm_bluray", std::string("-ch_layout ") + r.layout);
    ASSERT_TRUE(theirs.has_value());
    const hdmv_frames a = split_hdmv(ours.bytes, 8), b = split_hdmv(*theirs, 0);
    ASSERT_TRUE(a.sound && b.sound);
    ASSERT_FALSE(a.headers.empty());
    for (const bytes &h : b.headers) EXPECT_EQ(h, a.headers[0]);
    EXPECT_EQ(a.payload, b.payload);
  }
}

TEST_F(FfmpegPeer, DvdLpcmMatchesPcmDvd) {
  struct row {
    uint16_t channels;
    int32_t bits;
    uint32_t rate;
  };
  const row rows[] = {
      {1, PCM_BITS_16, 48000}, {2, PCM_BITS_16, 48000}, {2, PCM_BITS_16, 96000}, {1, PCM_BITS_24, 48000},
      {2, PCM_BITS_24, 48000}, {2, PCM_BITS_24, 96000}, {6, PCM_BITS_16, 48000},
  };
  uint32_t seed = 100;
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch, bits " << r.bits << ", " << r.rate);
    fake_host host;
    const bytes input = random_bytes(160 * r.channels * sample_width(r.bits), seed++);
    const encoded ours = encode(make_settings(PCM_TYPE_DVD, r.channels, r.bits), 0, 3, r.rate, input);
    const std::optional<bytes> theirs = ffmpeg_encode(input, r.rate, r.channels, r.bits, "pcm_dvd");
    ASSERT_TRUE(theirs.has_value());
    ASSERT_EQ(theirs->size(), input.size() + 3);
    ASSERT_EQ(ours.bytes.size(), input.size() + 8);
    EXPECT_EQ(bytes(ours.bytes.begin() + 8, ours.bytes.end()), bytes(theirs->begin() + 3, theirs->end()));
  }
}

TEST_F(FfmpegPeer, Smpte302mReadsLikeS302m) {
  uint32_t seed = 200;
  for (uint16_t channels : {2, 4, 6, 8})
    for (int32_t bits : {PCM_BITS_16, PCM_BITS_20, PCM_BITS_24}) {
      SCOPED_TRACE(testing::Message() << channels << " ch, bits " << bits);
      fake_host host;
      const bytes input = random_bytes(1920 * channels * sample_width(bits), seed++);
      const encoded ours = encode(make_settings(PCM_TYPE_AES3_302M, channels, bits), 0, 3, 48000, input);
      const std::optional<bytes> theirs =
          ffmpeg_encode(input, 48000, channels, bits, "s302m", "",
                        bits == PCM_BITS_20 ? "-strict -2 -bits_per_raw_sample 20" : "-strict -2");
      ASSERT_TRUE(theirs.has_value());
      const kxtest::aes3_decoded a = decode_302m(ours.bytes, bits, channels);
      const kxtest::aes3_decoded b = decode_302m(*theirs, bits, channels, /*check_v_and_f=*/false);
      EXPECT_EQ(a.faults, std::vector<std::string>{});
      EXPECT_EQ(b.faults, std::vector<std::string>{});
      EXPECT_EQ(a.samples, b.samples);
      std::vector<uint32_t> expected = input_samples(input, bits, false);
      if (bits == PCM_BITS_20)
        for (uint32_t &v : expected) v &= 0xFFFFF0u;
      EXPECT_EQ(b.samples, expected);
    }
}

} // namespace
