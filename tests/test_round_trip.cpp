// Every output format, encoded through the public API and read back by its
// independent decoder, gives the input back: random samples over every rate,
// width, channel count and byte order a format takes (and every
// frameRateCode of the AES3 formats), fed in one call or in random cuts,
// come back as they went in, in frames of the format's sizes, followed by
// the silence of a padded last frame. A 20-bit sample comes back with its
// top 20 bits where the format carries only those.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aes3_cadence.h"
#include "aes3_decode.h"
#include "fake_host.h"
#include "kx_enc_pcm.h"
#include "lpcm_decode.h"

using namespace kxtest;

namespace {

using bytes = std::vector<uint8_t>;

// One encoding of a row: rate, width, channel count, frameRateCode and
// the host's byte order.
struct combination {
  uint32_t rate;
  int32_t bits;
  uint16_t channels;
  int frc; // 0 for the formats without video frames
  bool big_endian;
};

// What a decoder reads back out of a stream, and what it found wrong.
struct readback {
  std::vector<std::string> faults;
  std::vector<uint32_t> frame_periods;
  std::vector<uint32_t> samples;
};

// The LPCM stream header states the channel count, width and rate.
readback from_lpcm(const decoded_lpcm &d, const combination &c) {
  readback r{{}, d.frame_periods, d.samples};
  if (!d.error.empty()) r.faults.push_back(d.error);
  auto header = [&](bool right, unsigned value, const char *what) {
    if (!right) r.faults.push_back("stream header: " + std::to_string(value) + what);
  };
  header(d.channels == c.channels, d.channels, " channels");
  header(d.bits == sample_bits(c.bits), d.bits, " bits");
  header(d.sample_rate == c.rate, d.sample_rate, " Hz");
  return r;
}

readback from_aes3(const aes3_decoded &d) { return {d.faults, d.frame_periods, d.samples}; }

readback read_dvd(const fake_stream &s, const combination &c) { return from_lpcm(decode_dvd_lpcm(s.bytes), c); }
readback read_hdmv(const fake_stream &s, const combination &c) { return from_lpcm(decode_hdmv_lpcm(s.bytes), c); }
readback read_std(const fake_stream &s, const combination &c) {
  return from_lpcm(decode_std_lpcm(s.bytes, frame_sizes(s.frame_infos())), c);
}
readback read_302m(const fake_stream &s, const combination &c) {
  return from_aes3(decode_302m(s.bytes, c.bits, c.channels));
}
readback read_331m(const fake_stream &s, const combination &c) {
  const aes3_decoded d = decode_331m(s.bytes, c.bits, c.channels, c.frc);
  readback r = from_aes3(d);
  if (d.channel_status != expected_331m_channel_status()) r.faults.push_back("not the expected channel status block");
  return r;
}
readback read_382m(const fake_stream &s, const combination &c) {
  return from_aes3(decode_382m(s.bytes, frame_sizes(s.frame_infos()), c.bits, c.channels));
}

// Sample periods of each frame of a stream: 1/600 s (DVD and Standard
// LPCM), 5 ms (HDMV), or one video frame of the AES3 cadence.
uint32_t six_hundredth(const combination &c, size_t) { return c.rate / 600; }
uint32_t five_ms(const combination &c, size_t) { return c.rate / 200; }
uint32_t video_frame(const combination &c, size_t frame) { return aes3_frame_periods(c.frc, c.rate, frame); }

// Combinations the settings check admits (DVD LPCM's limits by channel
// count and rate).
bool admitted(const combination &c, int32_t pcm_type) {
  const pcm_a_settings s = make_settings(pcm_type, c.channels, c.bits);
  return pcmOutAudioCheckSettings(&s, 0, c.rate) < PCM_CHECK_PROFILE_LIMIT;
}
bool dvd_admits(const combination &c) { return admitted(c, PCM_TYPE_DVD); }

// SMPTE 302M: the payload of a frame in cadence slot 0, the largest, fits
// the 16-bit size field of the frame header; 2 x (bits + 4) bits a channel
// pair per sample period.
bool size_field_admits(const combination &c) {
  const uint32_t pair_bytes = 2 * (sample_bits(c.bits) + 4) / 8;
  return uint64_t{video_frame(c, 0)} * pair_bytes * (c.channels / 2u) <= 0xFFFF;
}

struct round_trip_row {
  const char *name;
  int32_t pcm_type;
  std::vector<uint16_t> channels;
  bool frame_rate_codes = false;                 // over frameRateCode 1..9
  bool (*admits)(const combination &) = nullptr; // null: every combination
  size_t combinations = 0;                       // run, both byte orders counted
  uint32_t (*frame_periods)(const combination &, size_t frame) = nullptr;
  uint32_t (*input_periods)(uint32_t first_frame_periods) = nullptr; // how much to feed
  bool pads_last_frame = true;                                       // with silence, to a whole frame
  bool top_20_bits = false;                                          // of a 20-bit sample come back, not all 24
  uint32_t max_cut = 0;                                              // largest random cut of the input
  readback (*read)(const fake_stream &, const combination &) = nullptr;
  std::vector<uint32_t> rates = {48000, 96000};
  std::vector<int32_t> widths = {PCM_BITS_16, PCM_BITS_20, PCM_BITS_24};
};

const std::vector<uint16_t> kOneToEight = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint16_t> kPairs = {2, 4, 6, 8};

// Each row's input: whole frames and a part of one; for DVD LPCM, whose
// 20- and 24-bit frames pack pairs of sample periods, an odd number of
// periods.
uint32_t three_frames_and_37(uint32_t f) { return 3 * f + 37; }
uint32_t two_frames_and_101(uint32_t f) { return 2 * f + 101; }
uint32_t a_frame_and_a_third(uint32_t f) { return f + f / 3; }

const round_trip_row kRows[] = {
    {.name = "dvd",
     .pcm_type = PCM_TYPE_DVD,
     .channels = kOneToEight,
     .admits = dvd_admits,
     .combinations = 2 * 28,
     .frame_periods = six_hundredth,
     .input_periods = three_frames_and_37,
     .top_20_bits = true,
     .max_cut = 1500,
     .read = read_dvd},
    {.name = "hdmv",
     .pcm_type = PCM_TYPE_HDMV,
     .channels = kPairs,
     .combinations = 2 * 24,
     .frame_periods = five_ms,
     .input_periods = two_frames_and_101,
     .max_cut = 5000,
     .read = read_hdmv},
    {.name = "std_lpcm",
     .pcm_type = PCM_TYPE_STD_LPCM,
     .channels = kOneToEight,
     .combinations = 2 * 48,
     .frame_periods = six_hundredth,
     .input_periods = three_frames_and_37,
     .pads_last_frame = false,
     .max_cut = 1500,
     .read = read_std},
    // 216 settings less the 21 whose payload overflows the size field
    {.name = "smpte302m",
     .pcm_type = PCM_TYPE_AES3_302M,
     .channels = kPairs,
     .frame_rate_codes = true,
     .admits = size_field_admits,
     .combinations = 2 * 195,
     .frame_periods = video_frame,
     .input_periods = a_frame_and_a_third,
     .top_20_bits = true,
     .max_cut = 8197,
     .read = read_302m},
    {.name = "smpte331m",
     .pcm_type = PCM_TYPE_AES3_331M,
     .channels = kOneToEight,
     .frame_rate_codes = true,
     .combinations = 2 * 432,
     .frame_periods = video_frame,
     .input_periods = a_frame_and_a_third,
     .max_cut = 8197,
     .read = read_331m},
    {.name = "smpte382m",
     .pcm_type = PCM_TYPE_AES3_382M,
     .channels = {1, 2, 3, 4, 5, 6, 7, 8, 16, 17, 64},
     .frame_rate_codes = true,
     .combinations = 2 * 594,
     .frame_periods = video_frame,
     .input_periods = a_frame_and_a_third,
     .max_cut = 8197,
     .read = read_382m},
};

// Frames a stream of `periods` sample periods is cut into.
std::vector<uint32_t> expected_frames(const round_trip_row &row, const combination &c, uint32_t periods) {
  std::vector<uint32_t> frames;
  for (uint32_t left = periods; left != 0;) {
    const uint32_t whole = row.frame_periods(c, frames.size());
    const uint32_t taken = std::min(whole, left);
    frames.push_back(row.pads_last_frame ? whole : taken);
    left -= taken;
  }
  return frames;
}

class RoundTrip : public testing::TestWithParam<round_trip_row> {};

TEST_P(RoundTrip, EveryRateWidthChannelCountAndByteOrder) {
  const round_trip_row &row = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(row.pcm_type) + 2024);
  std::vector<int> codes = {0};
  if (row.frame_rate_codes) codes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  size_t n = 0;
  for (const int frc : codes)
    for (const uint32_t rate : row.rates)
      for (const int32_t bits : row.widths)
        for (const uint16_t channels : row.channels)
          for (const bool be : {false, true}) {
            const combination c{rate, bits, channels, frc, be};
            if (row.admits != nullptr && !row.admits(c)) continue;
            ++n;
            const bool one_call = n % 3 == 0;
            SCOPED_TRACE(testing::Message()
                         << row.name << ": " << rate << " Hz, bits_code " << bits << ", " << channels << " ch, frc "
                         << frc << (be ? ", big-endian" : "") << (one_call ? ", one call" : ", random cuts"));
            const uint32_t periods = row.input_periods(row.frame_periods(c, 0));
            const bytes in = random_bytes(size_t{periods} * channels * sample_width(bits), rng());
            session t(make_settings(row.pcm_type, channels, bits), rate, be ? PCM_OPT_BIG_ENDIAN : 0, frc);
            for (size_t pos = 0; pos < in.size();) {
              const size_t cut = one_call ? in.size() : std::min<size_t>(in.size() - pos, rng() % row.max_cut + 1);
              ASSERT_EQ(pcmOutAudioPutBytes(t.enc, in.data() + pos, static_cast<uint32_t>(cut)), 0);
              pos += cut;
            }
            ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);
            EXPECT_TRUE(t.host.errors().empty());

            const readback r = row.read(t.stream, c);
            EXPECT_EQ(r.faults, std::vector<std::string>{});
            const std::vector<uint32_t> frames = expected_frames(row, c, periods);
            EXPECT_EQ(r.frame_periods, frames);
            std::vector<uint32_t> expected = input_samples(in, bits, be);
            if (row.top_20_bits && bits == PCM_BITS_20)
              for (uint32_t &v : expected) v &= 0xFFFFF0u;
            size_t total = 0;
            for (uint32_t f : frames) total += f;
            expected.resize(total * channels, 0); // the padding
            EXPECT_TRUE(r.samples == expected) << "decoded samples differ from the input";
          }
  EXPECT_EQ(n, row.combinations);
}

// A row shows as its format, in test output and in ctest's names
// (RoundTrip.EveryRateWidthChannelCountAndByteOrder/dvd and so on).
void PrintTo(const round_trip_row &row, std::ostream *os) { *os << row.name; }

INSTANTIATE_TEST_SUITE_P(, RoundTrip, testing::ValuesIn(kRows));

} // namespace
