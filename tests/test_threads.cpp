// Sixteen threads at once, one encoder each, every format, while other
// threads judge shared settings records, fill presets and ask the
// information queries: each stream equals the one the same encoder writes
// alone. Run under ThreadSanitizer in CI, where any data race is an error.
//
// The fake host of the other tests keeps its state in globals; here every
// thread has its own output stream and the library's own allocator (no
// resource lookup), as independent hosts on separate threads would.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"
#include "kx_version.h" // generated: the version the build defines

namespace {

struct stream_copy {
  bufstream_tt bs{};
  std::vector<uint8_t> bytes;
  std::vector<int64_t> times;
  std::vector<uint32_t> counts;

  stream_copy() {
    bs.write_bytes = [](bufstream_tt *b, const uint8_t *p, uint32_t n) {
      auto *s = reinterpret_cast<stream_copy *>(b);
      s->bytes.insert(s->bytes.end(), p, p + n);
      return n;
    };
    bs.side_info = [](bufstream_tt *b, uint32_t, uint32_t id, void *info, uint32_t) -> uint32_t {
      auto *s = reinterpret_cast<stream_copy *>(b);
      if (id == FRAME_INFO) {
        frame_info_tt fi;
        std::memcpy(&fi, info, sizeof fi);
        s->times.push_back(fi.timestamp);
        s->counts.push_back(fi.bytes);
      }
      return 0;
    };
  }
  bool operator==(const stream_copy &o) const { return bytes == o.bytes && times == o.times && counts == o.counts; }
};

struct job {
  int32_t pcm_type;
  uint16_t channels;
  int32_t bits_code;
  uint32_t rate;
  int32_t frc;
};

// One stream: two seconds of audio in cuts of 4001 bytes, half of them with
// a timestamp.
stream_copy encode(const job &j, const std::vector<uint8_t> &input) {
  stream_copy out;
  const pcm_a_settings s = kxtest::make_settings(j.pcm_type, j.channels, j.bits_code);
  pcm_encoder_tt *enc = pcmOutAudioNew(nullptr, &s, 0, j.frc, j.rate);
  if (enc == nullptr || pcmOutAudioInit(enc, &out.bs) != 0) {
    pcmOutAudioFree(enc);
    return out;
  }
  size_t k = 0;
  for (size_t pos = 0; pos < input.size(); pos += 4001, ++k) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(4001, input.size() - pos));
    if (k % 2 == 0)
      EXPECT_EQ(pcmOutAudioPutBytes(enc, input.data() + pos, n), 0);
    else
      EXPECT_EQ(pcmOutAudioPutBytesEx(enc, input.data() + pos, n, k * 1000, 90000), 0);
  }
  EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
  pcmOutAudioFree(enc);
  return out;
}

TEST(Threads, SixteenEncodersAndTheSharedQueriesAtOnce) {
  const job jobs[16] = {
      {PCM_TYPE_DVD, 2, PCM_BITS_16, 48000, 0},       {PCM_TYPE_DVD, 6, PCM_BITS_20, 48000, 0},
      {PCM_TYPE_HDMV, 8, PCM_BITS_24, 96000, 0},      {PCM_TYPE_HDMV, 2, PCM_BITS_16, 48000, 0},
      {PCM_TYPE_STD_LPCM, 1, PCM_BITS_16, 48000, 0},  {PCM_TYPE_STD_LPCM, 5, PCM_BITS_24, 96000, 0},
      {PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 48000, 4}, {PCM_TYPE_AES3_302M, 8, PCM_BITS_24, 48000, 7},
      {PCM_TYPE_AES3_331M, 8, PCM_BITS_16, 48000, 3}, {PCM_TYPE_AES3_331M, 3, PCM_BITS_20, 96000, 4},
      {PCM_TYPE_AES3_382M, 4, PCM_BITS_16, 48000, 1}, {PCM_TYPE_AES3_382M, 17, PCM_BITS_24, 48000, 7},
      {PCM_TYPE_AES3_302M, 4, PCM_BITS_20, 96000, 9}, {PCM_TYPE_DVD, 1, PCM_BITS_24, 96000, 0},
      {PCM_TYPE_HDMV, 6, PCM_BITS_20, 96000, 0},      {PCM_TYPE_AES3_382M, 1, PCM_BITS_20, 96000, 5},
  };
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<stream_copy> alone;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned width = jobs[i].bits_code == PCM_BITS_16 ? 2 : 3;
    inputs.push_back(kxtest::random_bytes(size_t{jobs[i].rate} * 2 * jobs[i].channels * width + 7 * i, i + 1));
    alone.push_back(encode(jobs[i], inputs[i]));
    ASSERT_FALSE(alone.back().bytes.empty()) << "job " << i;
  }

  // Records every thread reads at once.
  const pcm_a_settings shared[] = {kxtest::make_settings(PCM_TYPE_DVD, 8, PCM_BITS_24),
                                   kxtest::make_settings(PCM_TYPE_AES3_382M, 12, PCM_BITS_16),
                                   kxtest::make_settings(PCM_TYPE_HDMV, 3, PCM_BITS_20)};
  std::vector<stream_copy> together(16);
  std::vector<int> query_failures(4, 0);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 16; ++i) threads.emplace_back([&, i] { together[i] = encode(jobs[i], inputs[i]); });
  for (unsigned q = 0; q < 4; ++q)
    threads.emplace_back([&, q] {
      for (int round = 0; round < 200; ++round) {
        for (const pcm_a_settings &s : shared) {
          const int32_t a = pcmOutAudioChkSettings(nullptr, &s, 14, 96000, PCM_CHECK_OPT_ALL_ERRORS);
          if (a != pcmOutAudioCheckSettings(&s, 14, 96000)) ++query_failures[q];
          if (pcmOutAudioCheckFirst(nullptr, &s, 26, 48000) == PCM_CHECK_OK && s.pcm_type != PCM_TYPE_HDMV)
            ++query_failures[q];
        }
        pcm_a_settings mine;
        const int32_t profile = (round * 7 + static_cast<int>(q)) % 0x30;
        if (pcmOutAudioDefaults(&mine, profile) != nullptr && pcmOutAudioCheckSettings(&mine, profile, 48000) != 0)
          ++query_failures[q];
        char version[12];
        if (pcmOutAudioGetAPIExt(PCM_API_INFO_FN)(PCM_API_INFO_VERSION, version) != 0 ||
            std::string(version, 12) != KX_ENC_PCM_VERSION_TEXT || pcmOutAudioGetLastErrString()[0] != '\0')
          ++query_failures[q];
      }
    });
  for (std::thread &t : threads) t.join();

  for (unsigned i = 0; i < 16; ++i) EXPECT_TRUE(together[i] == alone[i]) << "job " << i;
  EXPECT_EQ(query_failures, std::vector<int>(4, 0));
}

} // namespace
