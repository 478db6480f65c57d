// SMPTE 331M through the public API: channel words at every width and in
// both byte orders, element headers, the channel status block carried by
// the C bits (its CRCC, the C and P pattern of silence) and block-start
// flags across frame boundaries. The round trip is in test_round_trip.
#include <cstdint>
#include <cstring>
#include <set>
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

TEST(Smpte331m, ChannelWordsAtEveryWidthAndByteOrder) {
  struct row {
    int bits;
    uint32_t a, b;                // samples of channels 0 and 1, as the containers hold them
    bytes p0s0, p0s1, p1s0, p1s1; // words of slots 0 and 1 in sample periods 0 and 1
  };
  // In each word the first byte holds the sample's low nibble above the block start bit (0x08) and
  // the slot number; the last holds the flags above the sample's top nibble. For 0x123456 in
  // period 0 the sample has nine one bits and C adds a tenth, so P is 0 and the last byte is 0x41.
  // In period 1 C is 0, and P must be 1 to keep the count even: 0x81. The slot number and block
  // start bit are not counted. A 16-bit sample sits at the top, so 0x1234 is carried as 0x123400.
  const row rows[] = {
      {PCM_BITS_24,
       0x123456,
       0xABCDEF,
       {0x68, 0x45, 0x23, 0x41},
       {0xF1, 0xDE, 0xBC, 0x4A},
       {0x60, 0x45, 0x23, 0x81},
       {0xF1, 0xDE, 0xBC, 0x8A}},
      {PCM_BITS_16,
       0x1234,
       0xABCD,
       {0x08, 0x40, 0x23, 0x41},
       {0x01, 0xD0, 0xBC, 0xCA},
       {0x00, 0x40, 0x23, 0x81},
       {0x01, 0xD0, 0xBC, 0x0A}},
      // a 20-bit container goes into the word as it stands, not shifted
      {PCM_BITS_20,
       0x123456,
       0xABCDEF,
       {0x68, 0x45, 0x23, 0x41},
       {0xF1, 0xDE, 0xBC, 0x4A},
       {0x60, 0x45, 0x23, 0x81},
       {0xF1, 0xDE, 0xBC, 0x8A}},
  };
  fake_host host;
  for (const row &r : rows)
    for (bool be : {false, true}) {
      SCOPED_TRACE(testing::Message() << "bits " << r.bits << (be ? ", big-endian" : ""));
      // 800 sample periods are exactly one frame at frameRateCode 8 and 48 kHz.
      std::vector<uint32_t> samples(800 * 2, 0);
      // Both periods carry the same pair, so their words differ only through the block start, C
      // and P bits.
      samples[0] = samples[2] = r.a;
      samples[1] = samples[3] = r.b;
      const encoded out = encode(make_settings(PCM_TYPE_AES3_331M, 2, r.bits), be ? PCM_OPT_BIG_ENDIAN : 0, 8, 48000,
                                 input_bytes(samples, r.bits, be));
      // Each period takes eight words of four bytes whatever the channel count, so slot s of
      // period p starts at 4 + 32p + 4s; period 1 therefore begins at offset 36.
      ASSERT_EQ(out.bytes.size(), 4u + 800 * 32);
      EXPECT_EQ(slice(out.bytes, 4, 4), r.p0s0);
      EXPECT_EQ(slice(out.bytes, 8, 4), r.p0s1);
      // Slots without a channel are zero throughout, without even their slot number.
      EXPECT_EQ(slice(out.bytes, 12, 24), bytes(24, 0)) << "slots 2..7 of period 0";
      EXPECT_EQ(slice(out.bytes, 36, 4), r.p1s0);
      EXPECT_EQ(slice(out.bytes, 40, 4), r.p1s1);
      EXPECT_EQ(slice(out.bytes, 44, 24), bytes(24, 0)) << "slots 2..7 of period 1";
    }
}

TEST(Smpte331m, ElementHeadersFrameSizesAndBuffers) {
  struct row {
    uint16_t channels;
    int bits;
    uint32_t rate;
    int frc;
    size_t frame; // cadence slot looked at
    bytes header;
  };
  // Bytes 1 and 2 hold the period count, low byte first: 0x42, 0x06 is 1602. Byte 3 has one bit
  // per active channel, so three channels give 0x07. At frame rate codes 4 and 7 the low bits of
  // byte 0 are the cadence slot plus one (0x81 for slot 0, 0x85 for slot 4); in the other rows
  // they are zero.
  const row rows[] = {
      {2, PCM_BITS_16, 48000, 4, 0, {0x81, 0x42, 0x06, 0x03}}, {2, PCM_BITS_16, 48000, 4, 1, {0x82, 0x41, 0x06, 0x03}},
      {3, PCM_BITS_24, 48000, 4, 4, {0x85, 0x42, 0x06, 0x07}}, {1, PCM_BITS_16, 48000, 7, 2, {0x83, 0x20, 0x03, 0x01}},
      {4, PCM_BITS_20, 96000, 7, 2, {0x83, 0x40, 0x06, 0x0F}}, {2, PCM_BITS_16, 96000, 4, 1, {0x82, 0x82, 0x0C, 0x03}},
      {5, PCM_BITS_16, 48000, 1, 0, {0x80, 0xD2, 0x07, 0x1F}}, {2, PCM_BITS_24, 48000, 2, 0, {0x80, 0xD0, 0x07, 0x03}},
      {8, PCM_BITS_16, 48000, 3, 0, {0x80, 0x80, 0x07, 0xFF}}, {1, PCM_BITS_16, 48000, 3, 0, {0x80, 0x80, 0x07, 0x01}},
      {2, PCM_BITS_16, 48000, 5, 0, {0x80, 0x40, 0x06, 0x03}}, {7, PCM_BITS_24, 48000, 6, 0, {0x80, 0xC0, 0x03, 0x7F}},
      {2, PCM_BITS_16, 48000, 8, 0, {0x80, 0x20, 0x03, 0x03}}, {6, PCM_BITS_20, 96000, 9, 0, {0x80, 0xD0, 0x07, 0x3F}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch, bits " << r.bits << ", " << r.rate << " Hz, frc " << r.frc
                                    << ", frame " << r.frame);
    // A new host for each row, so that the allocation sizes checked below belong to this
    // configuration alone.
    fake_host host;
    // The buffers are sized by slot 0 even where the row looks at a later one. At code 4 and 48
    // kHz slot 1 has 1601 periods, yet the output buffer is still 1602 * 32 + 4 = 51268 bytes.
    const uint32_t slot0 = aes3_frame_periods(r.frc, r.rate, 0);
    const uint32_t unit = r.channels * sample_width(r.bits);
    // frames 0 .. r.frame, whole
    const encoded out = encode(make_settings(PCM_TYPE_AES3_331M, r.channels, r.bits), 0, r.frc, r.rate,
                               bytes(aes3_periods_before(r.frc, r.rate, r.frame + 1) * unit, 0));
    // Has to stop the test here, because the next line indexes the writes.
    ASSERT_GT(out.writes.size(), r.frame);
    const bytes &frame = out.writes[r.frame];
    EXPECT_EQ(slice(frame, 0, 4), r.header);
    // Taken from the expected header, so the frame size is tested against the table and not
    // against the encoder's own count.
    const uint32_t periods = r.header[1] | uint32_t{r.header[2]} << 8;
    EXPECT_EQ(frame.size(), periods * 32 + 4) << "eight words per period, whatever the count";
    EXPECT_EQ(out.frames[r.frame].bytes, periods * 32 + 4);
    ASSERT_EQ(host.alloc_sizes.size(), 3u);
    EXPECT_EQ(host.alloc_sizes[1], slot0 * 32 + 4);
    EXPECT_EQ(host.alloc_sizes[2], slot0 * unit);
  }
}

// Three 24-bit channels at 96 kHz come in at 864000 bytes a second, but the rate reported must be
// that of the output, 3072000, with unused slots included.
TEST(Smpte331m, ByteRateIsEightWordsPerSamplePeriod) {
  fake_host host;
  fake_stream stream;
  const pcm_a_settings s = make_settings(PCM_TYPE_AES3_331M, 3, PCM_BITS_24);
  pcm_encoder_tt *enc = pcmOutAudioNew(host.lookup(), &s, 0, 3, 96000);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(pcmOutAudioInit(enc, stream.bs()), 0);
  // One sample period: three channels of three bytes.
  const uint8_t sample[9] = {};
  ASSERT_EQ(pcmOutAudioPutBytes(enc, sample, 9), 0);
  ASSERT_EQ(stream.count(STREAM_FORMAT_INFO), 1);
  stream_format_tt sf;
  // This copies the struct but not what audio_format points to, so the fields must be read before
  // the encoder is freed.
  std::memcpy(&sf, stream.events.at(0).data.data(), sizeof sf);
  EXPECT_EQ(sf.kx_stream_type, STREAM_TYPE_AES3_331M);
  EXPECT_EQ(sf.audio_format->bytes_per_second, 32u * 96000);
  EXPECT_EQ(sf.audio_format->channels, 3);
  pcmOutAudioFree(enc);
}

// Silence shows the channel status alone: the C bit of every active slot
// walks the 24-byte block, one bit per sample period, from the start of
// every frame and every 192 periods; P follows C.
TEST(Smpte331m, SilenceCarriesTheChannelStatusBlockAndItsBlockStarts) {
  fake_host host;
  // Four bytes per stereo period, for exactly the two frames of 1602 and 1601 periods.
  const encoded out =
      encode(make_settings(PCM_TYPE_AES3_331M, 2, PCM_BITS_16), 0, 4, 48000, bytes((1602 + 1601) * 4, 0));
  ASSERT_EQ(out.writes.size(), 2u);

  const aes3_decoded d = decode_331m(out.bytes, PCM_BITS_16, 2, 4);
  EXPECT_EQ(d.faults, std::vector<std::string>{});
  EXPECT_EQ(d.channel_status, expected_331m_channel_status());
  // The standard check string of this CRC. It ties the decoder's CRC to a known value, so that an
  // error shared by encoder and decoder would not pass unnoticed.
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc8_aes(check, 9), 0x97) << "the decoder's CRC-8/AES";

  // Positions of the one bits in the 192-bit block, counted in sample periods. Those from 184 on
  // belong to the last byte, the CRCC, and so change whenever any other bit of the status does.
  const std::set<uint32_t> c_set = {0, 2, 7, 11, 181, 182, 183, 185, 188, 190, 191};
  for (size_t f = 0; f < 2; ++f) {
    const bytes &frame = out.writes[f];
    const uint32_t periods = f == 0 ? 1602 : 1601;
    std::vector<uint32_t> starts, expected_starts;
    for (uint32_t s = 0; s < periods; ++s) {
      const uint8_t *slot0 = &frame[4 + s * 32];
      const uint8_t *slot1 = slot0 + 4;
      // s counts from the start of the frame. Frame 0 ends 66 periods into a block, so an encoder
      // that let the block run on would fail in frame 1.
      const bool c = c_set.count(s % 192) != 0;
      EXPECT_EQ(slice(frame, 4 + s * 32 + 4, 4), (bytes{0x01, 0x00, 0x00, uint8_t(c ? 0xC0 : 0x00)}))
          << "slot 1, frame " << f << " period " << s;
      // With a silent sample C is the only bit that can be set under the parity, so P equals C and
      // the byte is 0xC0 or 0x00.
      EXPECT_EQ(slot0[3], c ? 0xC0 : 0x00) << "slot 0, frame " << f << " period " << s;
      // The mask leaves out the block start bit, which is checked on its own below; the sample
      // nibble and slot number must be zero.
      EXPECT_EQ(slot0[0] & 0xF7, 0x00);
      EXPECT_EQ(slot1[0] & 0x08, 0) << "no block start outside slot 0";
      if (slot0[0] & 0x08) starts.push_back(s);
      if (s % 192 == 0) expected_starts.push_back(s);
    }
    EXPECT_EQ(starts, expected_starts) << "frame " << f;
    // Both lengths lie between 8 * 192 = 1536 and 9 * 192 = 1728, so each frame has nine starts,
    // the last at 1536.
    EXPECT_EQ(starts.size(), 9u);
    EXPECT_EQ(starts.back(), 1536u);
  }
}

} // namespace
