// The audio settings check through its four exports: the 16 audio rules in
// their order, their messages and arguments, how failures combine under the
// options, the effective channel count, and the lookup of the error
// function.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

namespace {

using kxtest::fake_host;
using kxtest::message;

// The numbers follow the order in which the rules are judged. The texts stay unformatted: a case
// compares the format string and its arguments separately, so changing a message's wording or its
// argument list breaks the cases that expect it.
constexpr const char *R1 = "Invalid PCM audio type";
// The rate is passed to the check unsigned but reported through %d, so 0xFFFFFFFF is expected back
// as the argument -1.
constexpr const char *R2 = "Invalid PCM audio sample rate (%d), should be 48000 or 96000";
// Rules 3 and 4 exclude each other. 382M only needs a channel count other than zero, and even
// 65535 passes; the other types, a pcm_type that is no output format included, get the range 1 ..
// 8.
constexpr const char *R3 = "Invalid number of AES-3 382 PCM audio channels (%d), must be non zero";
constexpr const char *R4 = "Invalid number of PCM audio channels (%d), range is 1 .. 8";
constexpr const char *R5 = "Invalid number of PCM audio bits per sample, must be 16, 20 or 24";
// Applies on top of rule 4 for 302M and HDMV. Ten HDMV channels break both, while one 302M channel
// passes rule 4 and breaks this one and then the even rule.
constexpr const char *R6 = "Invalid number of PCM audio channels (%d), range is 2 .. 8";
constexpr const char *R7 = "Invalid number of PCM audio channels (%d) for AES3-302M or HDMV formats, must be even";
// The same range as rule 4, which is judged first, so nine DVD channels show this text only when
// the check goes on after a failure.
constexpr const char *R8 = "Invalid DVD PCM audio channels (%d), range is 1 .. 8";
// Rules 9 and 10 carry three arguments: the refused value, then the lowest and highest allowed, as
// in {-1, 0, 1}.
constexpr const char *R9 = "Invalid DVD PCM audio mute flag (%d), range is %d .. %d";
constexpr const char *R10 = "Invalid DVD PCM audio emphasis (%d), range is %d .. %d";
// Judged apart from the range in rule 10: emphasis 1 is accepted at 48000 and refused at 96000.
constexpr const char *R11 = "Invalid DVD PCM audio emphasis for 96kHz audio, must be off";
// The DVD limits from here to rule 16 overlap, and each is judged by itself. Eight channels of 24
// bits at 96 kHz break all five, seven channels of 20 bits at 48 kHz only rule 13, and three
// channels of 24 bits at 96 kHz only rule 16.
constexpr const char *R12 = "Invalid DVD PCM audio bits per sample for 6 or more channels, must be 16 or 20 bits";
constexpr const char *R13 = "Invalid DVD PCM audio bits per sample for 7 or more channels, must be 16 bits";
constexpr const char *R14 = "Invalid DVD PCM audio sample rate for 5 or more channels, must be 48kHz";
constexpr const char *R15 = "Invalid DVD PCM audio bits per sample for 4 or more channels at 96kHz, must be 16 bits";
constexpr const char *R16 =
    "Invalid DVD PCM audio bits per sample for 3 or more channels at 96kHz, must be 20 or 16 bits";
constexpr const char *DVD_TYPE = "Invalid DVD audio type, should be DVD LPCM";
// The three DVD-VR rules are reported in this order, after the messages of the audio rules.
constexpr const char *VR_FREQ = "Invalid DVD-VR PCM frequency, should be 48 kHz";
constexpr const char *VR_CHANNELS = "Invalid number of DVD-VR PCM audio channels (%d), range is 1 .. 2";
constexpr const char *VR_BITS = "Invalid number of DVD-VR PCM audio bits per sample, must be 16 bits";
constexpr const char *NO_SETTINGS = "Invalid pcm_a_settings parameter";

// Builds an expected message as the fake host records it. Texts without a %d leave args empty.
message err(const char *text, std::vector<int> args = {}) { return {"err", text, std::move(args)}; }

// The fields a case sets; everything else stays at the base defaults.
struct record {
  // Cases fill this struct by position, so the order of the fields matters: in {T302, 2, 0, 0, 7,
  // -3} the 7 is the emphasis and the -3 the mute flag. A new field belongs at the end, with a
  // default.
  int32_t pcm_type;
  uint16_t num_channels;
  // The raw code, not a number of bits: 0, 1 and 2 stand for 16, 20 and 24 bits, and the cases
  // with 3 and -1 expect a refusal.
  int32_t bits_code;
  // With the default 0 the effective count is at least 1, because channel_mode + 1 competes with
  // num_channels. A case that wants no channels at all must therefore set -1 as well as
  // num_channels 0.
  int32_t channel_mode = 0;
  int32_t emphasis = 0;
  int32_t mute_flag = 0;

  // Values go into the settings unchecked and unadjusted, so that out-of-range codes and counts
  // reach the check as the case wrote them.
  pcm_a_settings make() const {
    pcm_a_settings s = kxtest::make_settings(pcm_type, num_channels, bits_code);
    s.channel_mode = channel_mode;
    s.emphasis = emphasis;
    s.mute_flag = mute_flag;
    return s;
  }
};

struct check_case {
  const char *name;
  record rec;
  // Profile 0 adds no messages in these cases. Profile 4 refuses a type other than DVD LPCM, and
  // 14 brings in the DVD-VR limits on rate, channels and width.
  int32_t profile;
  uint32_t rate;
  uint32_t options;
  // The code of the first rule that failed, also when the check goes on and reports more: mute
  // flag 2 with emphasis at 96 kHz gives two messages but PCM_CHECK_MUTE_FLAG.
  int32_t result;
  std::vector<message> messages;
};

constexpr int32_t T302 = PCM_TYPE_AES3_302M, T331 = PCM_TYPE_AES3_331M, T382 = PCM_TYPE_AES3_382M, HDMV = PCM_TYPE_HDMV,
                  DVD = PCM_TYPE_DVD, STD = PCM_TYPE_STD_LPCM;
// Makes the check go on after a failure, through the profile rules too unless
// PCM_CHECK_OPT_NO_PROFILE is also set. Without it the check ends at its first message.
constexpr uint32_t ALL = PCM_CHECK_OPT_ALL_ERRORS;

// Built once, on the first call, and shared by the tests that loop over it. The channel_mode
// extremes fit an unsigned 32-bit comparison whose winner is then cut to 16 bits: INT32_MAX + 1 is
// 0x80000000, which beats num_channels 2 and is cut to 0, while -2 + 1 is 0xFFFFFFFF and is cut to
// 65535.
const std::vector<check_case> &check_cases() {
  static const std::vector<check_case> cases = {
      // Rate, type and width, judged for every record.
      {"rate 44100", {T302, 2, 0}, 0, 44100, 0, PCM_CHECK_SAMPLE_RATE, {err(R2, {44100})}},
      {"rate 0", {T302, 2, 0}, 0, 0, 0, PCM_CHECK_SAMPLE_RATE, {err(R2, {0})}},
      {"rate read back as signed", {T302, 2, 0}, 0, 0xFFFFFFFFu, 0, PCM_CHECK_SAMPLE_RATE, {err(R2, {-1})}},
      {"width code 3", {T302, 2, 3}, 0, 48000, 0, PCM_CHECK_BITS, {err(R5)}},
      {"width code -1", {STD, 2, -1}, 0, 48000, 0, PCM_CHECK_BITS, {err(R5)}},
      {"no output format, every general rule",
       {5, 2, 3},
       0,
       44100,
       ALL,
       PCM_CHECK_AUDIO_TYPE,
       {err(R1), err(R2, {44100}), err(R5)}},
      {"no output format stops at the first failure", {5, 2, 3}, 0, 44100, 0, PCM_CHECK_AUDIO_TYPE, {err(R1)}},
      // A pcm_type that is no output format is judged by rules 2, 4 and 5 only.
      {"no output format, no channels: rule 4 not rule 3",
       {5, 0, 0, -1},
       0,
       48000,
       ALL,
       PCM_CHECK_AUDIO_TYPE,
       {err(R1), err(R4, {0})}},
      {"no output format, odd channels: no even rule", {5, 3, 0}, 0, 48000, ALL, PCM_CHECK_AUDIO_TYPE, {err(R1)}},
      // Channel limits of the formats.
      {"302M odd", {T302, 3, 0}, 0, 48000, 0, PCM_CHECK_CHANNELS, {err(R7, {3})}},
      {"302M one channel", {T302, 1, 0}, 0, 48000, 0, PCM_CHECK_CHANNELS, {err(R6, {1})}},
      {"302M one channel, go on", {T302, 1, 0}, 0, 48000, ALL, PCM_CHECK_CHANNELS, {err(R6, {1}), err(R7, {1})}},
      {"HDMV ten channels, go on", {HDMV, 10, 0}, 0, 48000, ALL, PCM_CHECK_CHANNELS, {err(R4, {10}), err(R6, {10})}},
      {"HDMV eight channels", {HDMV, 8, 2}, 0, 96000, ALL, PCM_CHECK_OK, {}},
      {"382M twelve channels", {T382, 12, 0}, 0, 48000, 0, PCM_CHECK_OK, {}},
      {"331M twelve channels", {T331, 12, 0}, 0, 48000, 0, PCM_CHECK_CHANNELS, {err(R4, {12})}},
      {"STD LPCM nine channels", {STD, 9, 0}, 0, 48000, 0, PCM_CHECK_CHANNELS, {err(R4, {9})}},
      {"382M no channels: rule 3 alone", {T382, 0, 0, -1}, 0, 48000, ALL, PCM_CHECK_CHANNELS, {err(R3, {0})}},
      {"DVD nine channels, go on", {DVD, 9, 0}, 0, 48000, ALL, PCM_CHECK_CHANNELS, {err(R4, {9}), err(R8, {9})}},
      // Effective channel count: the larger of num_channels and channel_mode + 1.
      {"channel_mode raises 2 to 6", {T302, 2, 0, 5}, 0, 48000, 0, PCM_CHECK_OK, {}},
      {"channel_mode raises 2 to 7", {T302, 2, 0, 6}, 0, 48000, 0, PCM_CHECK_CHANNELS, {err(R7, {7})}},
      {"channel_mode below num_channels", {T331, 8, 0, 3}, 0, 48000, 0, PCM_CHECK_OK, {}},
      {"num_channels 0 stands for channel_mode + 1", {T302, 0, 0, 0}, 0, 48000, 0, PCM_CHECK_CHANNELS, {err(R6, {1})}},
      {"num_channels 0, channel_mode 8", {T331, 0, 0, 8}, 0, 48000, 0, PCM_CHECK_CHANNELS, {err(R4, {9})}},
      {"channel_mode -1 keeps num_channels 1", {T331, 1, 0, -1}, 0, 48000, 0, PCM_CHECK_OK, {}},
      {"channel_mode -2 gives 65535 (382M)", {T382, 0, 0, -2}, 0, 48000, 0, PCM_CHECK_OK, {}},
      {"channel_mode -2 gives 65535 (331M)", {T331, 0, 0, -2}, 0, 48000, 0, PCM_CHECK_CHANNELS, {err(R4, {65535})}},
      {"channel_mode 65536 cut to 1 channel", {T331, 2, 0, 65536}, 0, 48000, 0, PCM_CHECK_OK, {}},
      {"channel_mode INT32_MAX gives 0 (382M)",
       {T382, 2, 0, INT32_MAX},
       0,
       48000,
       0,
       PCM_CHECK_CHANNELS,
       {err(R3, {0})}},
      {"channel_mode INT32_MAX gives 0 (331M)",
       {T331, 2, 0, INT32_MAX},
       0,
       48000,
       0,
       PCM_CHECK_CHANNELS,
       {err(R4, {0})}},
      {"channel_mode INT32_MIN cut to 1 channel", {T331, 0, 0, INT32_MIN}, 0, 48000, 0, PCM_CHECK_OK, {}},
      // DVD LPCM: width by channel count, the 96 kHz limits, flags.
      {"DVD 8ch 24-bit 96k, go on",
       {DVD, 8, 2},
       0,
       96000,
       ALL,
       PCM_CHECK_BITS,
       {err(R12), err(R13), err(R14), err(R15), err(R16)}},
      {"DVD 8ch 24-bit 96k", {DVD, 8, 2}, 0, 96000, 0, PCM_CHECK_BITS, {err(R12)}},
      {"DVD 6ch 24-bit 96k, go on",
       {DVD, 6, 2},
       0,
       96000,
       ALL,
       PCM_CHECK_BITS,
       {err(R12), err(R14), err(R15), err(R16)}},
      {"DVD 2ch 24-bit 96k", {DVD, 2, 2}, 0, 96000, ALL, PCM_CHECK_OK, {}},
      {"DVD 7ch 20-bit", {DVD, 7, 1}, 0, 48000, ALL, PCM_CHECK_BITS, {err(R13)}},
      {"DVD 6ch 20-bit", {DVD, 6, 1}, 0, 48000, ALL, PCM_CHECK_OK, {}},
      {"DVD 5ch 96k", {DVD, 5, 0}, 0, 96000, ALL, PCM_CHECK_SAMPLE_RATE, {err(R14)}},
      {"DVD 4ch 20-bit 96k", {DVD, 4, 1}, 0, 96000, ALL, PCM_CHECK_BITS, {err(R15)}},
      {"DVD 4ch 16-bit 96k", {DVD, 4, 0}, 0, 96000, ALL, PCM_CHECK_OK, {}},
      {"DVD 3ch 24-bit 96k", {DVD, 3, 2}, 0, 96000, ALL, PCM_CHECK_BITS, {err(R16)}},
      {"DVD 3ch 20-bit 96k", {DVD, 3, 1}, 0, 96000, ALL, PCM_CHECK_OK, {}},
      {"DVD 8ch 24-bit at 48k", {DVD, 8, 2}, 0, 48000, ALL, PCM_CHECK_BITS, {err(R12), err(R13)}},
      {"DVD emphasis at 96k", {DVD, 2, 0, 0, 1}, 0, 96000, 0, PCM_CHECK_EMPHASIS, {err(R11)}},
      {"DVD emphasis at 48k", {DVD, 2, 0, 0, 1}, 0, 48000, 0, PCM_CHECK_OK, {}},
      {"DVD emphasis 2", {DVD, 2, 0, 0, 2}, 0, 48000, 0, PCM_CHECK_EMPHASIS, {err(R10, {2, 0, 1})}},
      {"DVD mute flag -1", {DVD, 2, 0, 0, 0, -1}, 0, 48000, 0, PCM_CHECK_MUTE_FLAG, {err(R9, {-1, 0, 1})}},
      {"DVD mute 2 and emphasis at 96k, go on",
       {DVD, 2, 0, 0, 1, 2},
       0,
       96000,
       ALL,
       PCM_CHECK_MUTE_FLAG,
       {err(R9, {2, 0, 1}), err(R11)}},
      {"flags are DVD rules only", {T302, 2, 0, 0, 7, -3}, 0, 96000, ALL, PCM_CHECK_OK, {}},
      // The profile rules after the audio rules.
      {"DVD-VR after DVD rules, go on",
       {DVD, 8, 2},
       14,
       96000,
       ALL,
       PCM_CHECK_BITS,
       {err(R12), err(R13), err(R14), err(R15), err(R16), err(VR_FREQ), err(VR_CHANNELS, {8}), err(VR_BITS)}},
      {"DVD-VR after DVD rules, profile rules left out",
       {DVD, 8, 2},
       14,
       96000,
       ALL | PCM_CHECK_OPT_NO_PROFILE,
       PCM_CHECK_BITS,
       {err(R12), err(R13), err(R14), err(R15), err(R16)}},
      {"DVD-VR: audio passes, profile refuses 96k",
       {DVD, 2, 0},
       14,
       96000,
       0,
       PCM_CHECK_DVDVR_FREQUENCY,
       {err(VR_FREQ)}},
      {"profile rule heard after a failed audio rule",
       {T302, 3, 0},
       4,
       48000,
       ALL,
       PCM_CHECK_CHANNELS,
       {err(R7, {3}), err(DVD_TYPE)}},
      {"profile rules not run after a failure without go-on",
       {T302, 3, 0},
       4,
       48000,
       0,
       PCM_CHECK_CHANNELS,
       {err(R7, {3})}},
      {"profile rule result when the audio passes", {T302, 2, 0}, 4, 48000, 0, PCM_CHECK_DVD_AUDIO, {err(DVD_TYPE)}},
      {"profile rules left out", {T302, 2, 0}, 4, 48000, PCM_CHECK_OPT_NO_PROFILE, PCM_CHECK_OK, {}},
  };
  return cases;
}

// Two channels satisfy both the 2 .. 8 range and the even rule of 302M, so this record passes at
// either rate.
pcm_a_settings base_defaults() { return kxtest::make_settings(T302, 2, PCM_BITS_16); }

TEST(Check, RulesMessagesAndResults) {
  for (const check_case &c : check_cases()) {
    SCOPED_TRACE(c.name);
    // A new host for every case, since messages and lookups pile up in it and are compared as
    // whole lists.
    fake_host host;
    const pcm_a_settings s = c.rec.make();
    EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), &s, c.profile, c.rate, c.options), c.result);
    EXPECT_EQ(host.messages, c.messages);
    // Exactly one lookup per check, whether it reports eight messages or none.
    EXPECT_EQ(host.lookups, std::vector<std::string>{"err_printf"});
  }
}

// Bits other than 0 and 1 change nothing.
TEST(Check, OnlyOptionBitsZeroAndOneCount) {
  for (const check_case &c : check_cases()) {
    SCOPED_TRACE(c.name);
    fake_host host;
    const pcm_a_settings s = c.rec.make();
    // ~3u sets bits 2 to 31 and leaves the case's own bits 0 and 1 as they are, so the expected
    // result and messages must not change.
    EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), &s, c.profile, c.rate, c.options | ~3u), c.result);
    EXPECT_EQ(host.messages, c.messages);
  }
}

// One record that fails audio and profile rules alike, under options 0 to 3.
TEST(Check, OptionsCombineAudioAndProfileRules) {
  const std::vector<message> dvd = {err(R12), err(R13), err(R14), err(R15), err(R16)};
  const std::vector<message> vr = {err(VR_FREQ), err(VR_CHANNELS, {8}), err(VR_BITS)};
  std::vector<message> both = dvd;
  both.insert(both.end(), vr.begin(), vr.end());
  const struct {
    uint32_t options;
    // Options 0 and 1 give the same single message: the check stops at rule 12 and never gets to
    // the profile rules, so leaving them out makes no difference. Only with bit 1 set does bit 0
    // matter, as 2 against 3 shows.
    std::vector<message> messages;
  } cases[] = {{0, {err(R12)}}, {1, {err(R12)}}, {2, both}, {3, dvd}};
  const pcm_a_settings s = kxtest::make_settings(DVD, 8, PCM_BITS_24);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    fake_host host;
    // The result is the same for all four options, because rule 12 fails first and later failures
    // don't replace its code.
    EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), &s, 14, 96000, c.options), PCM_CHECK_BITS);
    EXPECT_EQ(host.messages, c.messages);
  }
}

TEST(Check, BaseDefaultsPassWithAnyOptions) {
  const pcm_a_settings s = base_defaults();
  for (uint32_t rate : {48000u, 96000u})
    for (uint32_t options : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
      fake_host host;
      EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), &s, 0, rate, options), PCM_CHECK_OK);
      EXPECT_TRUE(host.messages.empty());
    }
}

// pcmOutAudioCheckFirst judges as options 0 with the host's messages,
// pcmOutAudioCheckSettings as options 0 without asking the host anything.
TEST(Check, ExportsWithoutOptionsJudgeAsOptionsZero) {
  for (const check_case &c : check_cases()) {
    SCOPED_TRACE(c.name);
    const pcm_a_settings s = c.rec.make();
    fake_host reference;
    // The reference is a fresh run with options 0 because c.messages can't serve here: a case with
    // ALL may list five messages where options 0 stop after one.
    const int32_t expected = pcmOutAudioChkSettings(reference.lookup(), &s, c.profile, c.rate, 0);
    {
      fake_host host;
      EXPECT_EQ(pcmOutAudioCheckFirst(host.lookup(), &s, c.profile, c.rate), expected);
      EXPECT_EQ(host.messages, reference.messages);
      EXPECT_EQ(host.lookups, std::vector<std::string>{"err_printf"});
    }
    {
      fake_host host;
      // This export takes no lookup, so it has nowhere to send messages; only its result can be
      // compared with the reference.
      EXPECT_EQ(pcmOutAudioCheckSettings(&s, c.profile, c.rate), expected);
      EXPECT_TRUE(host.messages.empty());
      EXPECT_TRUE(host.lookups.empty());
    }
  }
}

// "err_printf" is asked for before the record is looked at.
TEST(Check, NullRecord) {
  {
    fake_host host;
    // Rate 44100 and profile 14 with the go-on bit set would bring further messages if any rule
    // were still judged. The single message shows that a null record ends the check at once.
    EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), nullptr, 14, 44100, 3), PCM_CHECK_NO_SETTINGS);
    EXPECT_EQ(host.messages, std::vector<message>{err(NO_SETTINGS)});
    EXPECT_EQ(host.lookups, std::vector<std::string>{"err_printf"});
  }
  {
    fake_host host;
    EXPECT_EQ(pcmOutAudioCheckFirst(host.lookup(), nullptr, 0, 48000), PCM_CHECK_NO_SETTINGS);
    EXPECT_EQ(host.messages, std::vector<message>{err(NO_SETTINGS)});
    EXPECT_EQ(host.lookups, std::vector<std::string>{"err_printf"});
  }
  {
    fake_host host;
    EXPECT_EQ(pcmOutAudioCheckSettings(nullptr, 0, 48000), PCM_CHECK_NO_SETTINGS);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_TRUE(host.lookups.empty());
  }
}

// Without a lookup, or without an error function, messages are dropped and
// the result stays the same.
TEST(Check, MessagesDroppedWithoutAnErrorFunction) {
  const pcm_a_settings s = kxtest::make_settings(T302, 3, PCM_BITS_16);
  EXPECT_EQ(pcmOutAudioChkSettings(nullptr, &s, 0, 48000, 0), PCM_CHECK_CHANNELS);
  EXPECT_EQ(pcmOutAudioChkSettings(nullptr, nullptr, 0, 48000, 0), PCM_CHECK_NO_SETTINGS);
  EXPECT_EQ(pcmOutAudioCheckFirst(nullptr, &s, 0, 48000), PCM_CHECK_CHANNELS);
  fake_host host;
  // The lookup itself still works but finds no error function, unlike the calls above, which pass
  // no lookup at all.
  host.has_err = false;
  EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), &s, 0, 48000, ALL), PCM_CHECK_CHANNELS);
  EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), nullptr, 0, 48000, 0), PCM_CHECK_NO_SETTINGS);
  EXPECT_TRUE(host.messages.empty());
  // One entry for each of the two calls made with this host, the one with a null record included.
  EXPECT_EQ(host.lookups, (std::vector<std::string>{"err_printf", "err_printf"}));
}

TEST(Check, RecordIsOnlyRead) {
  pcm_a_settings s = kxtest::make_settings(DVD, 0, PCM_BITS_24);
  // Raises the effective count from 0 to 8, which the PCM_CHECK_BITS result below depends on. The
  // comparison then shows that the 8 was not written back to num_channels.
  s.channel_mode = 7;
  // A mark in the reserved bytes, so that clearing them would show up in the comparison too.
  s.reserved[100] = 0x5A;
  const pcm_a_settings before = s;
  fake_host host;
  EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), &s, 14, 96000, ALL), PCM_CHECK_BITS);
  EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
}

TEST(Check, CheckNextAnswersZero) {
  // Type 5, width code 7 and rate 44100 each break a rule, so there would be further failures to
  // hand out. pcmOutAudioCheckNext is still expected to answer PCM_CHECK_OK, both here and after a
  // null record.
  const pcm_a_settings s = kxtest::make_settings(5, 3, 7);
  EXPECT_NE(pcmOutAudioCheckSettings(&s, 1, 44100), PCM_CHECK_OK);
  EXPECT_EQ(pcmOutAudioCheckNext(), PCM_CHECK_OK);
  EXPECT_EQ(pcmOutAudioCheckSettings(nullptr, 0, 0), PCM_CHECK_NO_SETTINGS);
  EXPECT_EQ(pcmOutAudioCheckNext(), PCM_CHECK_OK);
}

} // namespace
