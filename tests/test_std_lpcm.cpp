// Standard LPCM end to end, and the shared staging it runs on: frame
// cutting, timestamps (re-basing, offset, timebase, saturation) and
// chunking equivalence. The failure semantics of puts and flushes are in
// test_failures.
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

using kxtest::encode;
using kxtest::encoded;
using kxtest::fake_host;
using kxtest::make_settings;
using kxtest::ramp;
using kxtest::random_bytes;
using kxtest::session;

namespace {

using bytes = std::vector<uint8_t>;

// The stream header is written ahead of the audio as a frame of its own, 8 bytes with timestamp
// -1, so in these tests the audio frames start at index 1. Ten bytes of silence are enough to
// bring it out.
TEST(StdLpcm, StreamHeaderBytes) {
  struct row {
    uint16_t channels;
    int32_t bits, emphasis, mute, drc;
    uint32_t rate;
    bytes header;
  };
  // The rows mix in values outside the plain 0 and 1 to show what the encoder keeps of them: mute
  // 2 has its low bit clear and mute 3 has it set, emphasis 7 counts like 1, and drc_code 0x1FF
  // leaves only its low eight bits, 0xFF.
  const row rows[] = {
      {2, PCM_BITS_16, 0, 0, 128, 48000, {'L', 'P', 'C', 'M', 0x04, 0x80, 0x80, 0x00}},
      {6, PCM_BITS_24, 1, 1, 128, 96000, {'L', 'P', 'C', 'M', 0xD7, 0x80, 0x80, 0x00}},
      {1, PCM_BITS_20, 7, 2, 0x1FF, 48000, {'L', 'P', 'C', 'M', 0x22, 0xFF, 0x80, 0x00}},
      {8, PCM_BITS_16, 0, 3, 0, 48000, {'L', 'P', 'C', 'M', 0x9C, 0x00, 0x80, 0x00}},
  };
  for (const row &r : rows) {
    fake_host host;
    pcm_a_settings s = make_settings(PCM_TYPE_STD_LPCM, r.channels, r.bits);
    s.drc_code = r.drc;
    // Only DVD refuses flags beyond 0 and 1; Standard LPCM takes the low
    // bit of the mute flag and any non-zero emphasis.
    s.emphasis = r.emphasis;
    s.mute_flag = r.mute;
    const encoded e = encode(s, 0, 0, r.rate, bytes(10, 0));
    ASSERT_FALSE(e.writes.empty());
    EXPECT_EQ(e.writes[0], r.header);
    ASSERT_FALSE(e.frames.empty());
    EXPECT_EQ(e.frames[0].bytes, 8u);
    EXPECT_EQ(e.frames[0].timestamp, -1);
  }
}

// A frame lasts 1/600 s, which is 80 sample periods at 48 kHz and 160 at 96 kHz. 20-bit samples
// take 3 bytes like 24-bit ones, so one channel needs 80 x 2 = 160 or 80 x 3 = 240 bytes at 48
// kHz, and double that at 96 kHz.
TEST(StdLpcm, FrameSizesByWidthAndRate) {
  struct row {
    int32_t bits;
    uint32_t rate;
    uint32_t per_channel;
  };
  const row rows[] = {{PCM_BITS_16, 48000, 160}, {PCM_BITS_20, 48000, 240}, {PCM_BITS_24, 48000, 240},
                      {PCM_BITS_16, 96000, 320}, {PCM_BITS_20, 96000, 480}, {PCM_BITS_24, 96000, 480}};
  for (const row &r : rows)
    for (uint16_t n = 1; n <= 8; ++n) {
      fake_host host;
      const uint32_t frame = r.per_channel * n;
      const encoded e = encode(make_settings(PCM_TYPE_STD_LPCM, n, r.bits), 0, 0, r.rate, bytes(2 * frame, 0));
      // The stream header and the two audio frames.
      ASSERT_EQ(e.frames.size(), 3u);
      EXPECT_EQ(e.frames[1].bytes, frame);
      EXPECT_EQ(e.frames[2].bytes, frame);
      // The second audio frame starts 1/600 s in, and 27000000 / 600 = 45000 ticks, whatever the
      // rate, width or channel count.
      EXPECT_EQ(e.frames[2].timestamp, 45000);
    }
}

TEST(StdLpcm, SamplesGoOutBigEndian) {
  // 960 bytes hold a whole number of samples and of frames at both sample sizes: three frames of
  // 320 bytes or two of 480. No partial sample is left to muddle the comparison.
  const bytes in = random_bytes(480 * 2, 1);
  for (int32_t bits : {PCM_BITS_16, PCM_BITS_20, PCM_BITS_24}) {
    fake_host host;
    const unsigned w = bits == PCM_BITS_16 ? 2 : 3;
    const pcm_a_settings s = make_settings(PCM_TYPE_STD_LPCM, 2, bits);
    const encoded le = encode(s, 0, 0, 48000, in);
    const encoded be = encode(s, PCM_OPT_BIG_ENDIAN, 0, 48000, in);
    bytes swapped = in;
    // Exchanging the outer bytes reverses a sample of either size, since the middle byte of three
    // stays in place. A 20-bit sample is expected whole, its low four bits included.
    for (size_t i = 0; i + w <= swapped.size(); i += w) std::swap(swapped[i], swapped[i + w - 1]);
    // The first 8 bytes are the stream header, which is not part of the samples.
    EXPECT_EQ(bytes(le.bytes.begin() + 8, le.bytes.end()), swapped);
    EXPECT_EQ(bytes(be.bytes.begin() + 8, be.bytes.end()), in); // already big-endian
  }
}

// 1000 bytes are six frames of 160 and a rest of 40, which goes out at its own length. With the
// 8-byte header that makes 1008 bytes.
TEST(StdLpcm, LastFrameIsUnpadded) {
  session t(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16));
  ASSERT_EQ(t.put(ramp(1000)), 0);
  ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);
  EXPECT_EQ(t.counts(), (std::vector<uint32_t>{8, 160, 160, 160, 160, 160, 160, 40}));
  EXPECT_EQ(t.timestamps(), (std::vector<int64_t>{-1, 0, 45000, 90000, 135000, 180000, 225000, 270000}));
  EXPECT_EQ(t.stream.bytes.size(), 1008u);
}

// Only whole samples are byte swapped at the end of the stream: of 1 2 3 in 16 bits the first two
// bytes turn round and the 3 follows unchanged, and in 24 bits the bytes 4 5 keep their input
// order.
TEST(StdLpcm, TrailingPartialSampleIsWrittenAsItStands) {
  session t(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16));
  ASSERT_EQ(t.put({1, 2, 3}), 0);
  ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);
  EXPECT_EQ(t.stream.writes().back(), (bytes{2, 1, 3}));
  session u(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_24));
  ASSERT_EQ(u.put({1, 2, 3, 4, 5}), 0);
  ASSERT_EQ(pcmOutAudioDone(u.enc, 0), 0);
  EXPECT_EQ(u.stream.writes().back(), (bytes{3, 2, 1, 4, 5}));
}

TEST(Staging, PartialFramesWriteOnlyWhenComplete) {
  session t(make_settings(PCM_TYPE_STD_LPCM, 2, PCM_BITS_16)); // 320-byte frames
  ASSERT_EQ(t.put(bytes(100, 1)), 0);
  EXPECT_EQ(t.stream.write_calls, 1); // the stream header only
  ASSERT_EQ(t.put(bytes(220, 2)), 0); // reaches the frame exactly
  EXPECT_EQ(t.stream.write_calls, 2);
  ASSERT_EQ(t.put(bytes(700, 3)), 0); // two whole frames, 60 staged
  EXPECT_EQ(t.stream.write_calls, 4);
  ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);
  EXPECT_EQ(t.counts(), (std::vector<uint32_t>{8, 320, 320, 320, 60}));
}

// The output must depend on the input bytes alone, not on how the puts divide them, for formats
// with quite different frame layouts.
TEST(Staging, ChunkingDoesNotChangeTheStream) {
  const pcm_a_settings formats[] = {
      make_settings(PCM_TYPE_STD_LPCM, 3, PCM_BITS_24),  make_settings(PCM_TYPE_DVD, 3, PCM_BITS_20),
      make_settings(PCM_TYPE_HDMV, 6, PCM_BITS_24),      make_settings(PCM_TYPE_AES3_302M, 4, PCM_BITS_20),
      make_settings(PCM_TYPE_AES3_331M, 5, PCM_BITS_16), make_settings(PCM_TYPE_AES3_382M, 3, PCM_BITS_24)};
  for (const pcm_a_settings &s : formats) {
    SCOPED_TRACE(testing::Message() << "pcm_type " << s.pcm_type);
    fake_host host;
    // 30011 is a multiple of neither 2 nor 3, so in every format here the input ends inside a
    // sample and the flush has a partial one to deal with.
    const bytes in = random_bytes(30011, static_cast<uint32_t>(s.pcm_type));
    const encoded whole = encode(s, 0, 7, 48000, in);
    // Pieces of 97 bytes also fit neither sample size, so cuts keep falling inside samples.
    const encoded small = encode(s, 0, 7, 48000, in, 97);
    EXPECT_EQ(small.bytes, whole.bytes);
    EXPECT_EQ(small.frames.size(), whole.frames.size());
    // The size check above does not stop the test when it fails, so the loop keeps to the shorter
    // list.
    for (size_t i = 0; i < std::min(small.frames.size(), whole.frames.size()); ++i) {
      EXPECT_EQ(small.frames[i].bytes, whole.frames[i].bytes);
      EXPECT_EQ(small.frames[i].timestamp, whole.frames[i].timestamp);
    }
    // random cuts, and byte by byte for a short stretch
    session cut(s, 48000, 0, 7);
    std::mt19937 rng(5);
    for (size_t pos = 0; pos < in.size();) {
      const size_t n = std::min<size_t>(in.size() - pos, rng() % 3000 + 1);
      ASSERT_EQ(pcmOutAudioPutBytes(cut.enc, in.data() + pos, static_cast<uint32_t>(n)), 0);
      pos += n;
    }
    ASSERT_EQ(pcmOutAudioDone(cut.enc, 0), 0);
    EXPECT_EQ(cut.stream.bytes, whole.bytes);
    const bytes head(in.begin(), in.begin() + 2000);
    // The short stretch needs its own one-call encoding to compare with, because its last frame is
    // flushed at a different point than that of the full input.
    const encoded one = encode(s, 0, 7, 48000, head);
    const encoded bytewise = encode(s, 0, 7, 48000, head, 1);
    EXPECT_EQ(bytewise.bytes, one.bytes);
    EXPECT_EQ(bytewise.frames.size(), one.frames.size());
  }
}

// A time given with a put belongs to the first byte of that put. If samples are already staged,
// the frame starts earlier, so its timestamp is the given time less the duration of the whole
// periods staged; a partial period counts for nothing.
TEST(Timestamps, RebasedOnWholeStagedSamplePeriods) {
  // 2 channels, 16 bits: 4 bytes per sample period, 562.5 ticks each.
  session t(make_settings(PCM_TYPE_STD_LPCM, 2, PCM_BITS_16));
  ASSERT_EQ(t.put(bytes(10, 0)), 0); // 2 whole periods and 2 bytes staged
  // These 310 bytes complete the 320-byte frame begun by the 10 staged ones. The two whole periods
  // take 2 x 562.5 = 1125 ticks off the time.
  ASSERT_EQ(t.put_at(bytes(310, 0), 1000000), 0);
  ASSERT_EQ(t.put_at(bytes(320, 0), 5000000), 0); // nothing staged: exactly that time
  ASSERT_EQ(t.put(bytes(320, 0)), 0);
  EXPECT_EQ(t.timestamps(), (std::vector<int64_t>{-1, 1000000 - 1125, 5000000, 5045000}));
}

// One staged period before time 0 puts the frame at -281.25, reported as -281 where rounding down
// would give -282. The fraction is carried on: adding 45000 to the reported -281 would give 44719,
// not the expected 44718.
TEST(Timestamps, NegativeTimesTruncateTowardZero) {
  session t(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16), 96000); // 281.25 ticks per period
  ASSERT_EQ(t.put(bytes(2, 0)), 0);
  ASSERT_EQ(t.put_at(bytes(318, 0), 0), 0);
  ASSERT_EQ(t.put(bytes(640, 0)), 0);
  EXPECT_EQ(t.timestamps(), (std::vector<int64_t>{-1, -281, 44718, 89718})); // -281.25 + 45000 = 44718.75
}

// Times come out in ticks of 27 MHz, so 1 at a timebase of 90000 is 27000000 / 90000 = 300. A
// timebase of zero or less means the time is in ticks already.
TEST(Timestamps, TimebaseConversion) {
  struct row {
    uint64_t ts;
    int32_t timebase;
    int64_t ticks;
  };
  const row rows[] = {{1, 90000, 300},          {9, 1000, 242999}, // division first, then truncation
                      {12345, 27000000, 12345}, {12345, 0, 12345}, {12345, -1, 12345}, {3, 1, 81000000}};
  for (const row &r : rows) {
    session t(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16));
    ASSERT_EQ(t.put_at(bytes(160, 0), r.ts, r.timebase), 0);
    EXPECT_EQ(t.timestamps().at(1), r.ticks) << r.ts << " at " << r.timebase;
  }
}

// The start offset D is floor(time_offset x 27000000 / time_scale) ticks,
// exactly: 15 ticks at 27 MHz are 15, 9 ms are 243000 (double arithmetic
// gave 14 and 242999), and large offsets keep every tick.
TEST(Timestamps, StartOffsetIsExact) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct row {
    int64_t offset;
    int32_t scale;
    int64_t d;
  };
  // Negative offsets count as none, and a scale of zero or less means the offset is in ticks
  // already. 1/48000 s is 562.5 ticks and gives 562. The rows near the 64-bit limit have more
  // digits than a double can hold.
  const row rows[] = {
      {1, 48000, 562},
      {0, 48000, 0},
      {-5, 48000, 0},
      {27000000, 0, 27000000},
      {270, -5, 270},
      {1, 90000, 300},
      {15, 27000000, 15},
      {9, 1000, 243000},
      {99999, 27000000, 99999},
      {1001, 30000, 900900},
      {kMax / 2, 27000000, kMax / 2},
      {kMax, 27000001, 9223371695248416723},  // floor(kMax x 27e6 / 27000001)
      {kMax, 2147483647, 115964117046000000}, // floor(kMax x 27e6 / (2^31 - 1))
      {kMax / 27000000 + 1, 1, kMax},         // beyond the range: saturates
  };
  for (const row &r : rows) {
    pcm_a_settings s = make_settings(PCM_TYPE_STD_LPCM, 2, PCM_BITS_16);
    s.time_offset = r.offset;
    s.time_scale = r.scale;
    session t(s, 96000);
    // 96 kHz: 1 period staged puts next_pts at T - 281.25
    ASSERT_EQ(t.put(bytes(4, 0)), 0);
    ASSERT_EQ(t.put_at(bytes(636, 0), 1000), 0);
    ASSERT_EQ(t.put(bytes(640, 0)), 0);
    // The frame time, 1000 - 281.25 = 718.75, is truncated before the offset is added: for 1/48000
    // s the sum is 718 + 562 = 1280, not the 1281 of adding first. The comparison subtracts from
    // kMax because adding first could overflow the signed sum.
    const int64_t first = r.d > kMax - 718 ? kMax : 718 + r.d;
    const int64_t second = r.d > kMax - 45718 ? kMax : 45718 + r.d;
    EXPECT_EQ(t.timestamps(), (std::vector<int64_t>{-1, first, second})) << r.offset << "/" << r.scale;
  }
}

// Values past the signed 64-bit range stay at its maximum instead of wrapping to a negative time,
// whether the excess comes from the conversion, the offset or the time itself.
TEST(Timestamps, OutOfRangeValuesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  {
    session t(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16));
    // 2^64 - 1 seconds in ticks is far beyond 64 bits
    ASSERT_EQ(t.put_at(bytes(320, 0), std::numeric_limits<uint64_t>::max(), 1), 0);
    // The second frame stays at the maximum too, since adding a frame's 45000 ticks must not wrap.
    EXPECT_EQ(t.timestamps(), (std::vector<int64_t>{-1, kMax, kMax}));
  }
  {
    pcm_a_settings s = make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16);
    s.time_offset = kMax;
    s.time_scale = 1;
    session t(s);
    ASSERT_EQ(t.put_at(bytes(160, 0), 1000), 0);
    EXPECT_EQ(t.timestamps().at(1), kMax); // offset and sum saturate
  }
  {
    session t(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16));
    ASSERT_EQ(t.put_at(bytes(160, 0), 0x8000000000000000ull), 0); // 2^63 ticks: one past the range
    EXPECT_EQ(t.timestamps().at(1), kMax);
  }
}

// The channel count the encoder announces is the larger of the given count and channel_mode + 1: 2
// channels with mode 5 give 6, 8 with mode 3 stay 8, and 0 with mode 0 gives 1. The caller's
// settings must keep their bytes.
TEST(Settings, EncoderCopyIsAdjustedButTheHostRecordIsNot) {
  struct row {
    uint16_t n;
    int32_t mode;
    uint16_t channels;
  };
  const row rows[] = {{2, 0, 2}, {2, 5, 6}, {8, 3, 8}, {0, 0, 1}, {0, 1, 2}, {1, -1, 1}};
  for (const row &r : rows) {
    fake_host host;
    pcm_a_settings s = make_settings(PCM_TYPE_STD_LPCM, r.n, PCM_BITS_16);
    s.channel_mode = r.mode;
    const pcm_a_settings copy = s;
    session t(s);
    // One small put, far less than a frame, is enough for the stream format to be announced as the
    // first event.
    ASSERT_EQ(t.put(bytes(4, 0)), 0);
    stream_format_tt sf;
    // The event keeps its data as raw bytes, so the structure is copied out before its fields are
    // read.
    std::memcpy(&sf, t.stream.events.at(0).data.data(), sizeof sf);
    EXPECT_EQ(sf.audio_format->channels, r.channels);
    EXPECT_EQ(std::memcmp(&s, &copy, sizeof s), 0);
  }
}

} // namespace
