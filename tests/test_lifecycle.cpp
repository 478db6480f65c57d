// Encoder life cycle through the public API: argument checks and their
// messages, resource lookups, the stream format record, end of stream,
// abort, free without done, init after done, and no leak on any path. The
// allocation failures and the failed flush are in test_failures.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

using kxtest::fake_host;
using kxtest::fake_stream;
using kxtest::make_settings;
using kxtest::message;
using kxtest::stream_event;

namespace {

// GoogleTest builds a new fixture for each TEST_F, so host and stream start without records in
// every test. The host records lookups, messages and live allocations, the stream records writes
// and side information, and the tests compare these records after the calls.
class Lifecycle : public ::testing::Test {
protected:
  fake_host host;
  fake_stream stream;

  // The options come last here but before the frame rate code in pcmOutAudioNew, so mind the order
  // when passing more than the settings. The caller owns the result and hands it to
  // pcmOutAudioFree, which also accepts the null of a refused call.
  pcm_encoder_tt *make(const pcm_a_settings &s, int32_t frc = 3, uint32_t rate = 48000, uint32_t options = 0) {
    return pcmOutAudioNew(host.lookup(), &s, options, frc, rate);
  }
  // Gives a list of exactly one message. Comparing it with the whole of host.messages therefore
  // also proves that nothing else was reported since the last clear.
  std::vector<message> err(const std::string &text, std::vector<int> args = {}) {
    return {message{"err", text, std::move(args)}};
  }
};

// Four bytes per sample frame. A full output frame is 80 samples at 48 kHz, so 320 bytes here, and
// the 100-byte writes used below stay staged until Done or Free.
const pcm_a_settings kStereo16 = make_settings(PCM_TYPE_STD_LPCM, 2, PCM_BITS_16);

TEST_F(Lifecycle, NewRefusesNullSettingsAfterLookingUpOnlyTheErrorFunction) {
  EXPECT_EQ(pcmOutAudioNew(host.lookup(), nullptr, 0, 3, 48000), nullptr);
  EXPECT_EQ(host.messages, err("Invalid pcm_a_settings parameter"));
  EXPECT_EQ(host.lookups, std::vector<std::string>{"err_printf"});
  EXPECT_EQ(host.alloc_calls, 0);
}

TEST_F(Lifecycle, NewLooksUpResourcesInOrder) {
  pcm_encoder_tt *enc = make(kStereo16);
  ASSERT_NE(enc, nullptr);
  // err_printf is fetched twice: once ahead of the argument checks, so that a refusal can be
  // reported, and once more after the allocator pair, together with the other message functions.
  EXPECT_EQ(host.lookups,
            (std::vector<std::string>{"err_printf", "malloc", "free", "err_printf", "wrn_printf", "inf_printf"}));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(host.live.size(), 1u);
  pcmOutAudioFree(enc);
}

TEST_F(Lifecycle, RefusedSettingsNeverReachTheLaterLookups) {
  EXPECT_EQ(make(kStereo16, 3, 44100), nullptr);
  EXPECT_EQ(host.lookups, std::vector<std::string>{"err_printf"});
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].args, std::vector<int>{44100});
}

TEST_F(Lifecycle, FrameRateCodeMattersForAes3Only) {
  struct row {
    int32_t pcm_type, frc;
    bool created;
  };
  // Codes 1 and 9 are the accepted ends for AES3-302M; 0, 10 and -1 lie outside and are refused.
  // For the types that are not AES3 even 0 and 99 pass.
  const row rows[] = {{PCM_TYPE_AES3_302M, 0, false},  {PCM_TYPE_AES3_302M, 10, false}, {PCM_TYPE_AES3_331M, -1, false},
                      {PCM_TYPE_AES3_382M, 10, false}, {PCM_TYPE_AES3_302M, 1, true},   {PCM_TYPE_AES3_302M, 9, true},
                      {PCM_TYPE_DVD, 0, true},         {PCM_TYPE_HDMV, 0, true},        {PCM_TYPE_STD_LPCM, 0, true},
                      {PCM_TYPE_STD_LPCM, 99, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "pcm_type " << r.pcm_type << " frc " << r.frc);
    host.messages.clear();
    pcm_encoder_tt *enc = make(make_settings(r.pcm_type, 2, PCM_BITS_16), r.frc);
    EXPECT_EQ(enc != nullptr, r.created);
    if (!r.created) {
      EXPECT_EQ(host.messages, err("Invalid frameRateCode (%d) for AES3 audio", {r.frc}));
    }
    pcmOutAudioFree(enc);
  }
  EXPECT_TRUE(host.live.empty());
}

TEST_F(Lifecycle, MissingAllocatorOrDeallocatorFallsBackToTheLibraryPair) {
  // Pass 0 takes away malloc and keeps free, pass 1 does the reverse. Mixing one host function
  // with one library function would release memory through an allocator that never handed it out,
  // so half a pair has to be ignored.
  for (int missing = 0; missing < 2; ++missing) {
    host.has_malloc = missing != 0;
    host.has_free = missing == 0;
    pcm_encoder_tt *enc = make(kStereo16);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
    const uint8_t data[8] = {};
    EXPECT_EQ(pcmOutAudioPutBytes(enc, data, sizeof data), 0);
    pcmOutAudioFree(enc);
    EXPECT_EQ(host.alloc_calls, 0); // the host's half was never paired with the library's
  }
}

TEST_F(Lifecycle, WorksWithoutAnyResourceLookup) {
  pcm_encoder_tt *enc = pcmOutAudioNew(nullptr, &kStereo16, 0, 0, 48000);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(pcmOutAudioInit(enc, nullptr), 1); // message dropped
  EXPECT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  const std::vector<uint8_t> data(1000, 7);
  EXPECT_EQ(pcmOutAudioPutBytes(enc, data.data(), 1000), 0);
  EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
  pcmOutAudioFree(enc);
  // The 1000 bytes are three full frames of 320 and a rest of 40 that Done writes. The 8 bytes
  // ahead of them are the stream header.
  EXPECT_EQ(stream.bytes.size(), 8u + 1000u);
  EXPECT_TRUE(host.lookups.empty());
}

// Without an encoder the return value is the only sign of failure. Free has no result, so here it
// just has to return and leave both records empty.
TEST_F(Lifecycle, NullEncoderGivesOneWithoutMessage) {
  const uint8_t b[4] = {};
  EXPECT_EQ(pcmOutAudioInit(nullptr, stream.bs()), 1);
  EXPECT_EQ(pcmOutAudioPutBytes(nullptr, b, 4), 1);
  EXPECT_EQ(pcmOutAudioPutBytesEx(nullptr, b, 4, 0, 0), 1);
  EXPECT_EQ(pcmOutAudioDone(nullptr, 0), 1);
  pcmOutAudioFree(nullptr);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_TRUE(stream.events.empty());
}

TEST_F(Lifecycle, InitWithoutStreamFailsAndCanBeRetried) {
  pcm_encoder_tt *enc = make(kStereo16);
  EXPECT_EQ(pcmOutAudioInit(enc, nullptr), 1);
  // Compared before the next put, which fails as well and would add a second message.
  EXPECT_EQ(host.messages, err("Invalid bufstream_tt parameter"));
  const uint8_t b[4] = {};
  EXPECT_EQ(pcmOutAudioPutBytes(enc, b, 4), 1);
  EXPECT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  EXPECT_EQ(pcmOutAudioPutBytes(enc, b, 4), 0);
  pcmOutAudioFree(enc);
}

TEST_F(Lifecycle, PutArgumentChecksInOrder) {
  pcm_encoder_tt *enc = make(kStereo16);
  const uint8_t b[4] = {};
  struct row {
    const uint8_t *buf;
    uint32_t n;
    const char *text;
  };
  // Each row repairs one fault of the row before. The first has a null buffer, a zero count and no
  // Init, yet only the buffer is reported, which fixes the order: buffer, count, state.
  const row before_init[] = {{nullptr, 0, "Invalid audioBuffer parameter"},
                             {b, 0, "Invalid numAudioBytes parameter"},
                             {b, 4, "Encoder has not been initialized"}};
  for (const row &r : before_init) {
    for (int ex = 0; ex < 2; ++ex) {
      host.messages.clear();
      EXPECT_EQ(ex ? pcmOutAudioPutBytesEx(enc, r.buf, r.n, 5, 90000) : pcmOutAudioPutBytes(enc, r.buf, r.n), 1);
      EXPECT_EQ(host.messages, err(r.text));
    }
  }
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  // Done without data writes no header and sends no format record, which the zero counts below
  // confirm. It also takes the encoder back to the uninitialized state.
  EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
  host.messages.clear();
  EXPECT_EQ(pcmOutAudioPutBytes(enc, b, 4), 1); // after Done
  EXPECT_EQ(host.messages, err("Encoder has not been initialized"));
  EXPECT_EQ(stream.write_calls, 0);
  EXPECT_EQ(stream.count(STREAM_FORMAT_INFO), 0);
  pcmOutAudioFree(enc);
}

TEST_F(Lifecycle, StreamFormatRecordPrecedesTheFirstDataOnly) {
  pcm_a_settings s = make_settings(PCM_TYPE_STD_LPCM, 2, PCM_BITS_16);
  s.channel_mode = 5; // six channels in effect
  // Some values here are wider than what the delivered record keeps: 0x101 comes out as 1, and the
  // drc_code 0x12345 as 0x2345.
  s.emphasis = 0x101;
  s.mute_flag = 1;
  s.drc_code = 0x12345;
  // Junk in the settings must not travel into the reserved bytes of the delivered record, which
  // are checked for zero below.
  std::memset(s.reserved, 0xAB, sizeof s.reserved);
  pcm_encoder_tt *enc = make(s, 3, 96000);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  const std::vector<uint8_t> data(100, 1);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 100), 0);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 100), 0);
  ASSERT_GE(stream.events.size(), 2u);
  const stream_event &first = stream.events[0];
  ASSERT_EQ(first.kind, stream_event::side_info);
  EXPECT_EQ(first.id, STREAM_FORMAT_INFO);
  EXPECT_EQ(first.size, 64u);
  EXPECT_EQ(stream.count(STREAM_FORMAT_INFO), 1);

  stream_format_tt sf;
  // This copies the bytes taken when the event was recorded. The audio_format pointer among them
  // still leads into the encoder, so everything read through it has to come before Free.
  std::memcpy(&sf, first.data.data(), sizeof sf);
  EXPECT_EQ(sf.kx_stream_type, STREAM_TYPE_STD_LPCM);
  EXPECT_EQ(sf.reserved0, 0u);
  for (uint8_t b : sf.reserved) EXPECT_EQ(b, 0);
  // The record stays valid inside the encoder while it lives.
  const auto *live = static_cast<const stream_format_tt *>(first.address);
  ASSERT_EQ(live->audio_format, sf.audio_format);
  const audio_format_tt &af = *sf.audio_format;
  EXPECT_EQ(af.channels, 6);
  EXPECT_EQ(af.sample_rate, 96000u);
  EXPECT_EQ(af.bits_per_sample, 16u);
  EXPECT_EQ(af.bytes_per_second, 12u * 96000u);
  EXPECT_EQ(af.emphasis, 1);
  EXPECT_EQ(af.mute_flag, 1);
  EXPECT_EQ(af.drc_code, 0x2345);
  pcmOutAudioFree(enc);
}

TEST_F(Lifecycle, OrderOfEventsOnTheStream) {
  pcm_encoder_tt *enc = make(make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16));
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  const std::vector<uint8_t> data(400, 1);
  // The first 200 bytes give a frame of 160 and leave 40. With the next 200 that makes 240:
  // another 160 go out and 80 stay, which Done writes as a short last frame before the
  // end-of-stream record.
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 200), 0);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 200), 0);
  ASSERT_EQ(pcmOutAudioDone(enc, 0), 0);
  pcmOutAudioFree(enc);
  // (kind, id or byte count) in order: each FRAME_INFO right after its write
  std::vector<std::pair<int, uint32_t>> seen;
  for (const stream_event &e : stream.events) seen.emplace_back(e.kind, e.kind == stream_event::write ? e.size : e.id);
  const int W = stream_event::write, S = stream_event::side_info;
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{S, STREAM_FORMAT_INFO},
                                                         {W, 8},
                                                         {S, FRAME_INFO},
                                                         {W, 160},
                                                         {S, FRAME_INFO},
                                                         {W, 160},
                                                         {S, FRAME_INFO},
                                                         {W, 80},
                                                         {S, FRAME_INFO},
                                                         {S, END_OF_STREAM_INFO}}));
}

TEST_F(Lifecycle, ByteRateSaturatesInsteadOfWrapping) {
  struct row {
    uint16_t channels;
    uint32_t bytes_per_second;
  };
  // 3-byte samples at 96000 Hz: 14913 channels still fit 32 bits, 14914 do not
  for (const row &r : {row{14913, 14913u * 3u * 96000u}, row{14914, UINT32_MAX}}) {
    fake_stream st;
    pcm_encoder_tt *enc = make(make_settings(PCM_TYPE_AES3_382M, r.channels, PCM_BITS_24), 6, 96000);
    ASSERT_EQ(pcmOutAudioInit(enc, st.bs()), 0);
    const uint8_t b[3] = {};
    // One 3-byte sample is far less than a sample frame for these channel counts, but it is enough
    // to bring out the format record.
    ASSERT_EQ(pcmOutAudioPutBytes(enc, b, 3), 0);
    stream_format_tt sf;
    std::memcpy(&sf, st.events.at(0).data.data(), sizeof sf);
    EXPECT_EQ(sf.audio_format->bytes_per_second, r.bytes_per_second) << r.channels;
    EXPECT_EQ(pcmOutAudioDone(enc, 1), 0);
    pcmOutAudioFree(enc);
  }
}

TEST_F(Lifecycle, RefusedStreamFormatRecordIsOnlyAWarning) {
  stream.refuse_stream_format = true;
  pcm_encoder_tt *enc = make(kStereo16);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  const std::vector<uint8_t> data(320, 1);
  // The refusal does not fail the put, and the header and the full frame of 320 bytes reach the
  // stream before Done or Free is called.
  EXPECT_EQ(pcmOutAudioPutBytes(enc, data.data(), 320), 0);
  EXPECT_EQ(host.messages,
            (std::vector<message>{
                {"wrn", "pcm_enc: STREAM_FORMAT_INFO delivery failed! kx_stream_type: %d", {STREAM_TYPE_STD_LPCM}}}));
  EXPECT_EQ(stream.bytes.size(), 8u + 320u);
  pcmOutAudioFree(enc);
}

TEST_F(Lifecycle, DoneFinishesTheStreamAndReleasesTheBuffers) {
  pcm_encoder_tt *enc = make(kStereo16);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  // The encoder and the block that Init allocated. The second one goes at Done, while the encoder
  // stays until Free.
  EXPECT_EQ(host.live.size(), 2u);
  const std::vector<uint8_t> data(100, 1);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 100), 0);
  EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
  EXPECT_EQ(host.live.size(), 1u);
  ASSERT_FALSE(stream.events.empty());
  EXPECT_EQ(stream.events.back().id, END_OF_STREAM_INFO);
  EXPECT_EQ(stream.events.back().address, nullptr);
  EXPECT_EQ(stream.events.back().size, 0u);
  EXPECT_EQ(stream.bytes.size(), 8u + 100u);
  const size_t events = stream.events.size();
  EXPECT_EQ(pcmOutAudioDone(enc, 0), 0); // nothing more to do
  EXPECT_EQ(stream.events.size(), events);
  pcmOutAudioFree(enc);
  EXPECT_EQ(stream.events.size(), events);
}

TEST_F(Lifecycle, AbortWritesNothingMore) {
  pcm_encoder_tt *enc = make(kStereo16);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  const std::vector<uint8_t> data(100, 1);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 100), 0);
  // The format record and the header are already out at this point. The 100 bytes are still
  // staged, and the abort drops them.
  const size_t events = stream.events.size();
  EXPECT_EQ(pcmOutAudioDone(enc, 1), 0);
  EXPECT_EQ(pcmOutAudioDone(enc, 1), 0);
  EXPECT_EQ(stream.events.size(), events);
  EXPECT_EQ(stream.count(END_OF_STREAM_INFO), 0);
  EXPECT_EQ(host.live.size(), 1u);
  pcmOutAudioFree(enc);
}

TEST_F(Lifecycle, FreeWithoutDoneFlushesFirst) {
  pcm_encoder_tt *enc = make(kStereo16);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  const std::vector<uint8_t> data(100, 1);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 100), 0);
  pcmOutAudioFree(enc);
  ASSERT_GE(stream.events.size(), 3u);
  const stream_event &last = stream.events.back();
  // The flush writes the 100 staged bytes, then their FRAME_INFO, then the end-of-stream record,
  // so the last two events are both side information.
  const stream_event &info = stream.events[stream.events.size() - 2];
  EXPECT_EQ(last.id, END_OF_STREAM_INFO);
  EXPECT_EQ(info.id, FRAME_INFO);
  EXPECT_EQ(stream.bytes.size(), 108u);
}

TEST_F(Lifecycle, SecondInitIsRefusedAndLosesNothing) {
  pcm_encoder_tt *enc = make(kStereo16);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  const std::vector<uint8_t> data(100, 1);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 100), 0);
  fake_stream other;
  EXPECT_EQ(pcmOutAudioInit(enc, other.bs()), 1);
  EXPECT_EQ(host.messages, err("Encoder is already initialized"));
  // Two live blocks: the refused Init neither kept a second buffer nor released the one holding
  // the 100 staged bytes.
  EXPECT_EQ(host.live.size(), 2u);
  EXPECT_EQ(pcmOutAudioDone(enc, 0), 0);
  EXPECT_EQ(stream.bytes.size(), 108u); // the staged bytes went to the first stream
  EXPECT_TRUE(other.events.empty());
  pcmOutAudioFree(enc);
}

TEST_F(Lifecycle, InitAfterDoneContinuesTheStream) {
  pcm_a_settings s = make_settings(PCM_TYPE_STD_LPCM, 1, PCM_BITS_16);
  pcm_encoder_tt *enc = make(s);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  const std::vector<uint8_t> data(320, 1);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 320), 0);
  ASSERT_EQ(pcmOutAudioDone(enc, 0), 0);
  // The second Init goes on where the first left off: no new format record, no new header, and the
  // clock is not reset.
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  ASSERT_EQ(pcmOutAudioPutBytes(enc, data.data(), 160), 0);
  pcmOutAudioFree(enc);
  EXPECT_EQ(stream.count(STREAM_FORMAT_INFO), 1);
  EXPECT_EQ(stream.count(END_OF_STREAM_INFO), 2);
  const auto frames = stream.frame_infos();
  ASSERT_EQ(frames.size(), 4u); // header + 3 frames
  EXPECT_EQ(frames[0].timestamp, -1);
  // The third audio frame starts after 320 bytes, or 160 mono samples, which is 1/300 second at 48
  // kHz. That is 90000 ticks of a 27 MHz clock; a restarted clock would give 0.
  EXPECT_EQ(frames[3].timestamp, 90000);
  EXPECT_EQ(stream.bytes.size(), 8u + 480u);
}

} // namespace
