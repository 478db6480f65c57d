// Failures of the host's allocator and output stream, at every point where
// the encoder allocates or writes, for every format.
//
// An allocation that fails is reported with the size asked for, leaves
// nothing allocated but the encoder object, and leaves the encoder
// uninitialised; a later pcmOutAudioInit starts cleanly. A write that fails
// is reported, its put (or pcmOutAudioDone) answers 1, and it counts for
// nothing: the frame is not reported, time and the cadence slot stay where
// they were, the staged bytes stay staged, a stream header is written again
// by the next put. After the fault the stream goes on exactly as a stream
// without it, but for the short write itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

using namespace kxtest;

namespace {

using bytes = std::vector<uint8_t>;

constexpr const char *kObject = "Unable to allocate %d bytes for a PCM encoder object";
constexpr const char *kDvdOut = "Could not allocate %d bytes for an output DVD PCM audio sample buffer";
constexpr const char *kDvdIn = "Could not allocate %d bytes for an input DVD PCM audio sample buffer";
constexpr const char *kHdmvOut = "Could not allocate %d bytes for an output HDMV PCM audio sample buffer";
constexpr const char *kStdOut = "Could not allocate %d bytes for an output STD PCM audio sample buffer";
constexpr const char *kAes3Out = "Could not allocate %d bytes for an output AES3 PCM audio sample buffer";
constexpr const char *kAes3In = "Could not allocate %d bytes for an input AES3 PCM audio sample buffer";

// One encoder configuration and its allocations after the encoder object:
// the output buffer, then, unless the format stages its input in place
// there, the input buffer.
struct alloc_row {
  const char *what;
  int32_t pcm_type;
  uint16_t channels;
  int32_t bits;
  int frc;
  uint32_t rate;
  int out_bytes;
  const char *out_message;
  int in_bytes; // 0: no input buffer
  const char *in_message;
  // FRAME_INFO bytes of the frame that one sample period of silence gives
  // once set up; 0: buffers too large to take, the set-up is not completed.
  uint32_t one_period_frame;
};

const alloc_row kAllocRows[] = {
    {"DVD 6 ch 20 bits", PCM_TYPE_DVD, 6, PCM_BITS_20, 0, 48000, 1200, kDvdOut, 1440, kDvdIn, 1200},
    {"DVD 2 ch 16 bits", PCM_TYPE_DVD, 2, PCM_BITS_16, 0, 48000, 320, kDvdOut, 320, kDvdIn, 320},
    {"DVD 8 ch 16 bits", PCM_TYPE_DVD, 8, PCM_BITS_16, 0, 48000, 1280, kDvdOut, 1280, kDvdIn, 1280},
    {"HDMV 8 ch 24 bits 96 kHz", PCM_TYPE_HDMV, 8, PCM_BITS_24, 0, 96000, 11524, kHdmvOut, 0, nullptr, 11524},
    {"HDMV 2 ch 16 bits", PCM_TYPE_HDMV, 2, PCM_BITS_16, 0, 48000, 964, kHdmvOut, 0, nullptr, 964},
    {"STD 6 ch 24 bits 96 kHz", PCM_TYPE_STD_LPCM, 6, PCM_BITS_24, 0, 96000, 2880, kStdOut, 0, nullptr, 18},
    {"STD 2 ch 16 bits", PCM_TYPE_STD_LPCM, 2, PCM_BITS_16, 0, 48000, 320, kStdOut, 0, nullptr, 4},
    {"302M 2 ch 16 bits frc 3", PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 3, 48000, 9604, kAes3Out, 7680, kAes3In, 9604},
    {"302M 8 ch 24 bits frc 4", PCM_TYPE_AES3_302M, 8, PCM_BITS_24, 4, 48000, 44860, kAes3Out, 38448, kAes3In, 44860},
    {"331M 3 ch 24 bits frc 4", PCM_TYPE_AES3_331M, 3, PCM_BITS_24, 4, 48000, 51268, kAes3Out, 14418, kAes3In, 51268},
    {"331M 1 ch 16 bits frc 1 96 kHz", PCM_TYPE_AES3_331M, 1, PCM_BITS_16, 1, 96000, 128132, kAes3Out, 8008, kAes3In,
     128132},
    {"331M 2 ch 16 bits frc 3", PCM_TYPE_AES3_331M, 2, PCM_BITS_16, 3, 48000, 61444, kAes3Out, 7680, kAes3In, 61444},
    {"382M 8 ch 16 bits frc 4", PCM_TYPE_AES3_382M, 8, PCM_BITS_16, 4, 48000, 25632, kAes3Out, 25632, kAes3In, 25632},
    {"382M 17 ch 20 bits frc 7 96 kHz", PCM_TYPE_AES3_382M, 17, PCM_BITS_20, 7, 96000, 81702, kAes3Out, 81702, kAes3In,
     81702},
    {"382M 2 ch 16 bits frc 3", PCM_TYPE_AES3_382M, 2, PCM_BITS_16, 3, 48000, 7680, kAes3Out, 7680, kAes3In, 7680},
    // 3-byte samples of 65535 channels over 4004 periods: the sizes stay exact
    {"382M 65535 ch 24 bits frc 1 96 kHz", PCM_TYPE_AES3_382M, 65535, PCM_BITS_24, 1, 96000, 787206420, kAes3Out,
     787206420, kAes3In, 0},
};

// Allocation k (1-based, the encoder object first) fails, for every k up
// to one past the last, which then finds the set-up complete.
TEST(Failures, AllocationAtEveryPoint) {
  for (const alloc_row &r : kAllocRows) {
    const pcm_a_settings s = make_settings(r.pcm_type, r.channels, r.bits);
    const int buffers = r.in_bytes != 0 ? 2 : 1;
    for (int k = 1; k <= buffers + 2; ++k) {
      SCOPED_TRACE(testing::Message() << r.what << ", allocation " << k << " fails");
      const bool fails = k <= buffers + 1;
      if (!fails && r.one_period_frame == 0) continue;
      fake_host host;
      fake_stream stream;
      host.fail_alloc_at = k;
      pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, r.frc, r.rate);
      if (k == 1) {
        EXPECT_EQ(enc, nullptr);
        ASSERT_EQ(host.alloc_sizes.size(), 1u);
        EXPECT_GE(host.alloc_sizes[0], 4096u);
        EXPECT_EQ(host.messages, (std::vector<message>{{"err", kObject, {static_cast<int>(host.alloc_sizes[0])}}}));
        EXPECT_TRUE(host.live.empty());
        pcmOutAudioFree(enc);
        continue;
      }
      ASSERT_NE(enc, nullptr);
      EXPECT_TRUE(host.messages.empty());
      EXPECT_EQ(pcmOutAudioInit(enc, stream.bs()), fails ? 1 : 0);

      // The sizes asked for, the failing request the last.
      std::vector<uint32_t> sizes = {host.alloc_sizes.at(0), static_cast<uint32_t>(r.out_bytes)};
      if (r.in_bytes != 0) sizes.push_back(static_cast<uint32_t>(r.in_bytes));
      if (fails) sizes.resize(static_cast<size_t>(k));
      EXPECT_EQ(host.alloc_sizes, sizes);

      if (fails) {
        const bool out = k == 2;
        EXPECT_EQ(host.messages, (std::vector<message>{
                                     {"err", out ? r.out_message : r.in_message, {out ? r.out_bytes : r.in_bytes}}}));
        EXPECT_EQ(host.live.size(), 1u) << "only the encoder object is left";
        const uint8_t b[6] = {};
        EXPECT_EQ(pcmOutAudioPutBytes(enc, b, sizeof b), 1);
        EXPECT_EQ(host.formats().back(), "Encoder has not been initialized");
        EXPECT_TRUE(stream.events.empty());
        if (r.one_period_frame == 0) {
          pcmOutAudioFree(enc);
          continue;
        }
        // The next set-up gets its buffers and a working encoder.
        host.messages.clear();
        EXPECT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
      }
      EXPECT_EQ(host.live.size(), static_cast<size_t>(1 + buffers));
      const bytes period(size_t{r.channels} * sample_width(r.bits), 0);
      EXPECT_EQ(pcmOutAudioPutBytes(enc, period.data(), static_cast<uint32_t>(period.size())), 0);
      EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
      EXPECT_TRUE(host.messages.empty());
      EXPECT_EQ(host.live.size(), 1u);
      const std::vector<uint32_t> frames = frame_sizes(stream.frame_infos());
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back(), r.one_period_frame);
      uint64_t total = 0;
      for (uint32_t f : frames) total += f;
      EXPECT_EQ(stream.bytes.size(), total);
      pcmOutAudioFree(enc);
    }
  }
}

constexpr const char *kDvdWrite = "Could not write DVD PCM buffer to audio bufstream";
constexpr const char *kHdmvWrite = "Could not write HDMV PCM buffer to audio bufstream";
constexpr const char *kStdWrite = "Could not write STD PCM buffer to audio bufstream";
constexpr const char *kAes3Write = "Could not write AES3 PCM buffer to audio bufstream";

// An encoder at 48000 Hz.
struct config {
  int32_t pcm_type;
  uint16_t channels;
  int32_t bits;
  int frc = 0;
};

// Frame sizes: DVD 2 ch 16 bits 320 bytes in and out,
// 24 bits 480; HDMV 2 ch 16 bits
// 960 (+ 4 of frame header), 24 bits 1440 (+ 4); Standard LPCM 1 ch 160;
// SMPTE 302M at frameRateCode 7 801 sample periods, 3204 bytes in and 4009
// out; at frameRateCode 4 1602 and 1601 periods, 6408 and 6404 bytes in,
// SMPTE 331M 51268 and 51236 bytes out, SMPTE 382M as many as in.
constexpr config kDvd16{PCM_TYPE_DVD, 2, PCM_BITS_16};
constexpr config kDvd24{PCM_TYPE_DVD, 2, PCM_BITS_24};
constexpr config kHdmv16{PCM_TYPE_HDMV, 2, PCM_BITS_16};
constexpr config kHdmv24{PCM_TYPE_HDMV, 2, PCM_BITS_24};
constexpr config kStd1ch{PCM_TYPE_STD_LPCM, 1, PCM_BITS_16};
constexpr config kStd2ch{PCM_TYPE_STD_LPCM, 2, PCM_BITS_16};
constexpr config k302m{PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 7};
constexpr config k331m{PCM_TYPE_AES3_331M, 2, PCM_BITS_16, 4};
constexpr config k382m{PCM_TYPE_AES3_382M, 2, PCM_BITS_16, 4};

// A write that fails. The input is fed as: `before` bytes; the failing put
// of the next `failing` bytes, during which write `fail_at` (counted from
// its start) takes one byte less than asked; then, going on after the
// `kept` bytes of the failing put that made whole frames before the fault,
// `after` bytes and pcmOutAudioDone. With `failing` 0 the write that fails
// is the flush of pcmOutAudioDone after `before`.
struct write_row {
  const char *what;
  config encoder;
  uint32_t before = 0, failing = 0;
  int fail_at = 1;
  uint32_t kept = 0, after = 0;
  const char *message = nullptr;
  // Writes the failed frame took: 2 when an HDMV frame header went out
  // whole before its short payload.
  int attempt_writes = 1;
  size_t bytes_at_fault = 0;            // everything the stream has taken by the short write
  std::vector<int64_t> timestamps = {}; // of every FRAME_INFO record at the end
  int announcements = 1;                // STREAM_FORMAT_INFO records: 2 after a failed stream header
};

const std::vector<write_row> &write_rows() {
  static const std::vector<write_row> rows = {
      {.what = "DVD stream header",
       .encoder = kDvd24,
       .failing = 480,
       .fail_at = 1,
       .after = 480,
       .message = kDvdWrite,
       .bytes_at_fault = 7,
       .timestamps = {-1, 0},
       .announcements = 2},
      {.what = "DVD first frame",
       .encoder = kDvd24,
       .failing = 480,
       .fail_at = 2,
       .after = 480,
       .message = kDvdWrite,
       .bytes_at_fault = 8 + 479,
       .timestamps = {-1, 0}},
      {.what = "DVD frame completing staged bytes",
       .encoder = kDvd24,
       .before = 100,
       .failing = 380 + 480,
       .fail_at = 1,
       .after = 380,
       .message = kDvdWrite,
       .bytes_at_fault = 8 + 479,
       .timestamps = {-1, 0}},
      {.what = "DVD 16 bits frame completing staged bytes",
       .encoder = kDvd16,
       .before = 100,
       .failing = 220 + 320,
       .fail_at = 1,
       .after = 220,
       .message = kDvdWrite,
       .bytes_at_fault = 8 + 319,
       .timestamps = {-1, 0}},
      {.what = "DVD padded last frame",
       .encoder = kDvd24,
       .before = 100,
       .fail_at = 1,
       .message = kDvdWrite,
       .bytes_at_fault = 8 + 479,
       .timestamps = {-1}},

      {.what = "HDMV stream header",
       .encoder = kHdmv16,
       .failing = 960,
       .fail_at = 1,
       .after = 960,
       .message = kHdmvWrite,
       .bytes_at_fault = 7,
       .timestamps = {-1, 0},
       .announcements = 2},
      {.what = "HDMV frame header",
       .encoder = kHdmv16,
       .failing = 960,
       .fail_at = 2,
       .after = 960,
       .message = kHdmvWrite,
       .bytes_at_fault = 8 + 3,
       .timestamps = {-1, 0}},
      {.what = "HDMV payload after its frame header",
       .encoder = kHdmv16,
       .failing = 960,
       .fail_at = 3,
       .after = 960,
       .message = kHdmvWrite,
       .attempt_writes = 2,
       .bytes_at_fault = 8 + 4 + 959,
       .timestamps = {-1, 0}},
      // Staged bytes are turned big-endian in place: a failed frame gives
      // them back in the host's order for the put that completes it later.
      {.what = "HDMV frame header before staged bytes",
       .encoder = kHdmv24,
       .before = 500,
       .failing = 940,
       .fail_at = 1,
       .after = 940,
       .message = kHdmvWrite,
       .bytes_at_fault = 8 + 3,
       .timestamps = {-1, 0}},
      {.what = "HDMV payload of staged bytes",
       .encoder = kHdmv24,
       .before = 500,
       .failing = 940,
       .fail_at = 2,
       .after = 940,
       .message = kHdmvWrite,
       .attempt_writes = 2,
       .bytes_at_fault = 8 + 4 + 1439,
       .timestamps = {-1, 0}},
      {.what = "HDMV padded last frame",
       .encoder = kHdmv24,
       .before = 500,
       .fail_at = 2,
       .message = kHdmvWrite,
       .attempt_writes = 2,
       .bytes_at_fault = 8 + 4 + 1439,
       .timestamps = {-1}},

      {.what = "STD stream header",
       .encoder = kStd1ch,
       .failing = 200,
       .fail_at = 1,
       .after = 200,
       .message = kStdWrite,
       .bytes_at_fault = 7,
       .timestamps = {-1, 0, 45000},
       .announcements = 2},
      {.what = "STD frame completing staged bytes",
       .encoder = kStd1ch,
       .before = 100,
       .failing = 400,
       .fail_at = 1,
       .after = 60,
       .message = kStdWrite,
       .bytes_at_fault = 8 + 159,
       .timestamps = {-1, 0}},
      // The rest of the put is dropped; the frames before the fault stand.
      {.what = "STD second whole frame of a put",
       .encoder = kStd1ch,
       .before = 160,
       .failing = 800,
       .fail_at = 2,
       .kept = 160,
       .after = 160,
       .message = kStdWrite,
       .bytes_at_fault = 8 + 160 + 160 + 159,
       .timestamps = {-1, 0, 45000, 90000}},
      {.what = "STD unpadded last frame",
       .encoder = kStd2ch,
       .before = 100,
       .fail_at = 1,
       .message = kStdWrite,
       .bytes_at_fault = 8 + 99,
       .timestamps = {-1}},
      // Pieces of 256 bytes and more are swapped on their way into the
      // stage; a failed frame gives all its bytes back in the host's order.
      {.what = "STD frame completing converted pieces",
       .encoder = kStd2ch,
       .before = 270,
       .failing = 400,
       .fail_at = 1,
       .after = 50,
       .message = kStdWrite,
       .bytes_at_fault = 8 + 319,
       .timestamps = {-1, 0}},
      {.what = "STD unpadded last frame of converted pieces and a cut sample",
       .encoder = kStd2ch,
       .before = 301,
       .fail_at = 1,
       .message = kStdWrite,
       .bytes_at_fault = 8 + 300,
       .timestamps = {-1}},

      {.what = "302M second frame: cadence slot 1 again",
       .encoder = k302m,
       .failing = 2 * 3204,
       .fail_at = 2,
       .kept = 3204,
       .after = 3204,
       .message = kAes3Write,
       .bytes_at_fault = 4009 + 4008,
       .timestamps = {0, 450562}},
      // A sample period cut between the staged bytes and the failing put.
      {.what = "302M frame completing staged bytes",
       .encoder = k302m,
       .before = 1001,
       .failing = 2203 + 3204,
       .fail_at = 1,
       .after = 2203 + 3204,
       .message = kAes3Write,
       .bytes_at_fault = 4008,
       .timestamps = {0, 450562}},
      {.what = "302M padded last frame",
       .encoder = k302m,
       .before = 1000,
       .fail_at = 1,
       .message = kAes3Write,
       .bytes_at_fault = 4008,
       .timestamps = {}},
      {.what = "331M second frame: slot and sequence count again",
       .encoder = k331m,
       .failing = 6408 + 6404,
       .fail_at = 2,
       .kept = 6408,
       .after = 6404,
       .message = kAes3Write,
       .bytes_at_fault = 51268 + 51235,
       .timestamps = {0, 901125}},
      {.what = "331M padded last frame",
       .encoder = k331m,
       .before = 1001,
       .fail_at = 1,
       .message = kAes3Write,
       .bytes_at_fault = 51267,
       .timestamps = {}},
      {.what = "382M second frame: cadence slot 1 again",
       .encoder = k382m,
       .failing = 6408 + 6404,
       .fail_at = 2,
       .kept = 6408,
       .after = 6404,
       .message = kAes3Write,
       .bytes_at_fault = 6408 + 6403,
       .timestamps = {0, 901125}},
      {.what = "382M frame completing staged bytes",
       .encoder = k382m,
       .before = 1000,
       .failing = 5408 + 6404,
       .fail_at = 1,
       .after = 5408 + 6404,
       .message = kAes3Write,
       .bytes_at_fault = 6407,
       .timestamps = {0, 901125}},
  };
  return rows;
}

// What the output stream saw, reduced to what a fault may change.
struct outcome {
  std::vector<bytes> writes;
  std::vector<std::pair<uint32_t, int64_t>> frames; // FRAME_INFO bytes and timestamp
};

std::vector<std::pair<uint32_t, int64_t>> frames_of(const fake_stream &s) {
  std::vector<std::pair<uint32_t, int64_t>> out;
  for (const frame_info_tt &f : s.frame_infos()) out.emplace_back(f.bytes, f.timestamp);
  return out;
}

int32_t put_range(session &t, const bytes &in, size_t from, size_t n) {
  return n == 0 ? 0 : pcmOutAudioPutBytes(t.enc, in.data() + from, static_cast<uint32_t>(n));
}

// The same input with no fault: before, kept, after.
outcome without_fault(const write_row &r, const pcm_a_settings &s, const bytes &in) {
  session t(s, 48000, 0, r.encoder.frc);
  EXPECT_EQ(put_range(t, in, 0, r.before), 0);
  EXPECT_EQ(put_range(t, in, r.before, r.kept), 0);
  EXPECT_EQ(put_range(t, in, r.before + r.kept, r.after), 0);
  EXPECT_EQ(pcmOutAudioDone(t.enc, 0), 0);
  EXPECT_TRUE(t.host.messages.empty());
  return {t.stream.writes(), frames_of(t.stream)};
}

TEST(Failures, WriteAtEveryPoint) {
  uint32_t seed = 0;
  for (const write_row &r : write_rows()) {
    SCOPED_TRACE(r.what);
    const pcm_a_settings s = make_settings(r.encoder.pcm_type, r.encoder.channels, r.encoder.bits);
    const bytes in = random_bytes(r.before + std::max(r.failing, r.kept + r.after), ++seed);
    const outcome clean = without_fault(r, s, in);

    session t(s, 48000, 0, r.encoder.frc);
    ASSERT_EQ(put_range(t, in, 0, r.before), 0);
    const size_t failed = static_cast<size_t>(t.stream.write_calls + r.fail_at - 1); // 0-based
    t.stream.short_write_at = t.stream.write_calls + r.fail_at;
    const bool at_flush = r.failing == 0;
    if (at_flush) {
      EXPECT_EQ(pcmOutAudioDone(t.enc, 0), 1);
    } else {
      EXPECT_EQ(put_range(t, in, r.before, r.failing), 1);
    }
    EXPECT_EQ(t.stream.write_calls, static_cast<int>(failed + 1)) << "nothing written after the fault";
    EXPECT_EQ(t.stream.bytes.size(), r.bytes_at_fault);
    EXPECT_EQ(t.host.errors(), (std::vector<message>{{"err", r.message, {}}}));
    if (!at_flush) {
      EXPECT_EQ(put_range(t, in, r.before + r.kept, r.after), 0);
      EXPECT_EQ(pcmOutAudioDone(t.enc, 0), 0);
    }
    EXPECT_EQ(t.host.messages.size(), 1u) << "no message but the one fault's";
    ASSERT_FALSE(t.stream.events.empty());
    EXPECT_EQ(t.stream.events.back().id, END_OF_STREAM_INFO) << "the stream is ended all the same";
    EXPECT_EQ(t.host.live.size(), 1u) << "the buffers are given back all the same";

    // The writes of the stream without the fault, the failed frame's
    // attempt among them, cut short at its failed write; after that the
    // frame is written again, unless the fault ended the stream.
    ASSERT_LT(failed, clean.writes.size());
    const size_t attempt = failed + 1 - static_cast<size_t>(r.attempt_writes);
    const auto clean_write = [&](size_t k) { return clean.writes.begin() + static_cast<std::ptrdiff_t>(k); };
    std::vector<bytes> expected(clean_write(0), clean_write(failed + 1));
    ASSERT_FALSE(expected.back().empty());
    expected.back().pop_back();
    if (!at_flush) expected.insert(expected.end(), clean_write(attempt), clean.writes.end());
    EXPECT_TRUE(t.stream.writes() == expected) << "the writes differ from those without the fault";
    // The failed frame is not reported; the next takes its time.
    std::vector<std::pair<uint32_t, int64_t>> frames = clean.frames;
    if (at_flush) frames.pop_back();
    EXPECT_EQ(frames_of(t.stream), frames);
    std::vector<int64_t> stamps;
    for (const auto &f : frames_of(t.stream)) stamps.push_back(f.second);
    EXPECT_EQ(stamps, r.timestamps);
    EXPECT_EQ(t.stream.count(STREAM_FORMAT_INFO), r.announcements);
  }
}

} // namespace

namespace {

// A put whose frame cannot be written takes none of its bytes, however many
// of them were staged or converted on their way in: what the host hands
// over next completes the staged frame in their stead.
TEST(Failures, AFailedPutTakesNoneOfItsBytes) {
  const config configs[] = {kDvd16, kDvd24, kHdmv24, kStd2ch, k302m, k331m, k382m};
  for (const config &c : configs) {
    SCOPED_TRACE(testing::Message() << "pcm_type " << c.pcm_type << ", " << c.bits);
    const pcm_a_settings s = make_settings(c.pcm_type, c.channels, c.bits);
    // 301 bytes: less than a frame of each, and a sample period cut short
    const bytes first = random_bytes(301, 1), refused = random_bytes(20000, 2), next = random_bytes(20000, 3);
    session t(s, 48000, 0, c.frc);
    ASSERT_EQ(t.put(first), 0);
    const auto failed = static_cast<size_t>(t.stream.write_calls);
    t.stream.short_write_at = t.stream.write_calls + 1;
    EXPECT_EQ(t.put(refused), 1);
    ASSERT_EQ(t.put(next), 0);
    ASSERT_EQ(pcmOutAudioDone(t.enc, 0), 0);

    bytes taken = first;
    taken.insert(taken.end(), next.begin(), next.end());
    const encoded clean = encode(s, 0, c.frc, 48000, taken);
    std::vector<bytes> writes = t.stream.writes();
    ASSERT_LT(failed, writes.size());
    writes.erase(writes.begin() + static_cast<std::ptrdiff_t>(failed));
    bytes written;
    for (const bytes &w : writes) written.insert(written.end(), w.begin(), w.end());
    EXPECT_TRUE(written == clean.bytes) << "the stream differs from that of the bytes taken";
  }
}

} // namespace
