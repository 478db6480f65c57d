// pcmOutAudioDefaults: the base defaults over the whole record, the preset
// of each of the 121 codes, null for every other code, and every preset
// accepted by its own profile check.
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

namespace {

using kxtest::fake_host;

// Both ends belong to the range; a single code is written with first equal to last.
struct range {
  int32_t first, last;
};

// An expected preset and the codes that get it. No code may stand in two rows, because preset_of
// takes the first match and would hide the second.
struct preset_row {
  std::vector<range> codes;
  int32_t pcm_type;
  int32_t bits_code;
  uint16_t channels;
  const char *text;
  bool dvd_vr = false; // refused at 96 kHz by its profile rule
};

// These texts are compared by content. The pointer comparison in the sweep below is between texts
// that the library itself returned.
constexpr const char *DVD_TEXT = "DVD LPCM Audio";
constexpr const char *S302_TEXT = "AES3-302M PCM Audio";
constexpr const char *S331_TEXT = "AES3-331 PCM Audio";
constexpr const char *S382_TEXT = "AES3-382M PCM Audio";
constexpr const char *HDMV_TEXT = "HDMV LPCM Audio";
constexpr const char *STD_TEXT = "Standard LPCM Audio";

// Code 0 has the same values as the base defaults, so only its text tells it from a code without a
// preset. The DVD rows hold equal values too; the flag on one of them matters to the profile
// check, not to the preset. The static table lives on, so the pointers from preset_of stay valid.
const std::vector<preset_row> &presets() {
  static const std::vector<preset_row> rows = {
      {{{0, 0}}, PCM_TYPE_AES3_302M, PCM_BITS_16, 2, S302_TEXT},
      {{{4, 4}, {13, 13}, {0x1010, 0x1011}}, PCM_TYPE_DVD, PCM_BITS_16, 2, DVD_TEXT},
      {{{14, 15}, {0x1012, 0x1013}}, PCM_TYPE_DVD, PCM_BITS_16, 2, DVD_TEXT, true},
      {{{16, 17}, {0x1014, 0x1015}}, PCM_TYPE_DVD, PCM_BITS_16, 2, DVD_TEXT},
      {{{26, 27}, {44, 44}, {0x2800, 0x2800}, {0x3000, 0x3001}}, PCM_TYPE_HDMV, PCM_BITS_16, 2, HDMV_TEXT},
      {{{28, 31}, {0x10000, 0x10003}, {0x10330, 0x10330}}, PCM_TYPE_AES3_331M, PCM_BITS_16, 8, S331_TEXT},
      {{{32, 38}, {0x10100, 0x10105}, {0x10113, 0x10114}, {0x10117, 0x10117}, {0x10300, 0x10300}},
       PCM_TYPE_AES3_382M,
       PCM_BITS_16,
       4,
       S382_TEXT},
      {{{39, 40}, {46, 46}, {0x10115, 0x10116}, {0x10118, 0x10118}}, PCM_TYPE_AES3_382M, PCM_BITS_24, 8, S382_TEXT},
      {{{41, 43}, {0x10110, 0x10112}}, PCM_TYPE_STD_LPCM, PCM_BITS_16, 2, STD_TEXT},
      {{{0x10050, 0x10050}, {0x10360, 0x10360}}, PCM_TYPE_AES3_382M, PCM_BITS_16, 4, S382_TEXT},
      {{{0x2802, 0x2803}, {0x2810, 0x2810}}, PCM_TYPE_AES3_382M, PCM_BITS_16, 2, S382_TEXT},
      {{{0x2900, 0x2903}, {0x11000, 0x11003}}, PCM_TYPE_AES3_382M, PCM_BITS_16, 4, S382_TEXT},
      {{{0x2804, 0x2806}}, PCM_TYPE_AES3_382M, PCM_BITS_16, 2, S382_TEXT},
      {{{0x2807, 0x2807}, {0x2809, 0x2809}, {0x280B, 0x280D}, {0x2820, 0x2822}, {0x2830, 0x2832}, {0x10390, 0x10390}},
       PCM_TYPE_AES3_382M,
       PCM_BITS_24,
       8,
       S382_TEXT},
      {{{0x280F, 0x280F}}, PCM_TYPE_AES3_382M, PCM_BITS_24, 8, S382_TEXT},
      {{{0x280A, 0x280A}, {0x280E, 0x280E}}, PCM_TYPE_STD_LPCM, PCM_BITS_16, 2, STD_TEXT},
      {{{0x2811, 0x2813}}, PCM_TYPE_AES3_382M, PCM_BITS_16, 4, S382_TEXT},
      {{{0x7100, 0x7101}}, PCM_TYPE_AES3_382M, PCM_BITS_16, 2, S382_TEXT},
      {{{0x7000, 0x7001},
        {0x15000, 0x15003},
        {0x15010, 0x15015},
        {0x15020, 0x15024},
        {0x15030, 0x15032},
        {0x15040, 0x15042},
        {0x15050, 0x15054}},
       PCM_TYPE_AES3_382M,
       PCM_BITS_16,
       2,
       S382_TEXT},
  };
  return rows;
}

// Null means that the code has no preset and the base defaults are expected.
const preset_row *preset_of(int64_t code) {
  for (const preset_row &p : presets())
    for (const range &r : p.codes)
      if (code >= r.first && code <= r.last) return &p;
  return nullptr;
}

// A code listed twice comes out twice, so an accidental overlap changes the count of 121 checked
// below. The 64-bit counter lets the loop end even if a range should end at INT32_MAX.
std::vector<int32_t> preset_codes() {
  std::vector<int32_t> codes;
  for (const preset_row &p : presets())
    for (const range &r : p.codes)
      for (int64_t c = r.first; c <= r.last; ++c) codes.push_back(static_cast<int32_t>(c));
  return codes;
}

pcm_a_settings base_defaults() { return kxtest::make_settings(PCM_TYPE_AES3_302M, 2, PCM_BITS_16); }

// A record full of what a host might have left in it.
pcm_a_settings dirty_record() {
  pcm_a_settings s;
  // This fills the reserved bytes as well, so the comparison of the whole record shows up a field
  // that the defaults call left alone.
  std::memset(&s, 0xA5, sizeof s);
  return s;
}

// Every code from below 0 to past the last preset, and the extremes: the
// whole record is rewritten, with the preset or with the base defaults.
TEST(Presets, EveryCodeGetsItsPresetOrTheBaseDefaults) {
  ASSERT_EQ(preset_codes().size(), 121u);
  std::map<int32_t, const char *> text_of_type;
  std::vector<int64_t> codes = {INT32_MIN, INT32_MIN + 1, INT32_MAX - 1, INT32_MAX};
  // The sweep runs past 0x15054, the last code with a preset, and so covers the gaps between the
  // ranges as well as their ends.
  for (int64_t c = -64; c <= 0x16000; ++c) codes.push_back(c);
  for (int64_t code : codes) {
    SCOPED_TRACE(testing::Message() << "profile 0x" << std::hex << code);
    const preset_row *p = preset_of(code);
    pcm_a_settings s = dirty_record();
    const char *text = pcmOutAudioDefaults(&s, static_cast<int32_t>(code));
    const pcm_a_settings expected = p ? kxtest::make_settings(p->pcm_type, p->channels, p->bits_code) : base_defaults();
    ASSERT_EQ(std::memcmp(&s, &expected, sizeof s), 0);
    if (p == nullptr) {
      ASSERT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr);
    ASSERT_STREQ(text, p->text);
    // One constant text per output format.
    const auto [it, first] = text_of_type.emplace(p->pcm_type, text);
    // emplace keeps the pointer stored by an earlier code of the same type, so this compares
    // addresses: a later code must return the very same string, not an equal copy.
    ASSERT_EQ(it->second, text);
  }
  EXPECT_EQ(text_of_type.size(), 6u);
}

TEST(Presets, NullRecord) {
  // Codes 0 and 4 both have presets, so the null result comes from the missing record alone.
  EXPECT_EQ(pcmOutAudioDefaults(nullptr, 0), nullptr);
  EXPECT_EQ(pcmOutAudioDefaults(nullptr, 4), nullptr);
}

// A preset judged with its own profile code passes at 48 kHz; at 96 kHz only
// the DVD-VR presets are refused, for their rate.
TEST(Presets, EveryPresetPassesItsOwnProfileCheck) {
  for (int32_t code : preset_codes()) {
    SCOPED_TRACE(testing::Message() << "profile 0x" << std::hex << code);
    const bool dvd_vr = preset_of(code)->dvd_vr;
    // It may start uninitialized because the defaults call rewrites the whole record.
    pcm_a_settings s;
    ASSERT_NE(pcmOutAudioDefaults(&s, code), nullptr);
    for (uint32_t rate : {48000u, 96000u}) {
      // A new host for each rate, so formats() holds the messages of this one check.
      fake_host host;
      // Code 14 passes at 48000 and fails at 96000, while code 16 passes at both with the same
      // record.
      const bool refused = dvd_vr && rate == 96000;
      EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), &s, code, rate, 0),
                refused ? PCM_CHECK_DVDVR_FREQUENCY : PCM_CHECK_OK);
      EXPECT_EQ(host.formats(), refused ? std::vector<std::string>{"Invalid DVD-VR PCM frequency, should be 48 kHz"}
                                        : std::vector<std::string>{});
    }
  }
}

// Without a preset the base defaults stay: refused by the VCD and SVCD
// rules, accepted everywhere else.
TEST(Presets, BaseDefaultsOfCodesWithoutPreset) {
  // Codes 45, 0x2808 and 0x15055 lie right next to codes with presets, so a range stretched by one
  // would show here.
  const struct {
    int32_t code;
    int32_t result;
  } cases[] = {{1, PCM_CHECK_VCD_AUDIO},  {0x1000, PCM_CHECK_VCD_AUDIO},
               {3, PCM_CHECK_SVCD_AUDIO}, {0x1001, PCM_CHECK_SVCD_AUDIO},
               {2, PCM_CHECK_OK},         {45, PCM_CHECK_OK},
               {-1, PCM_CHECK_OK},        {0x2808, PCM_CHECK_OK},
               {0x15055, PCM_CHECK_OK},   {INT32_MIN, PCM_CHECK_OK}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    pcm_a_settings s = dirty_record();
    ASSERT_EQ(pcmOutAudioDefaults(&s, c.code), nullptr);
    // The base record is valid at both rates, so the result depends on the code alone.
    for (uint32_t rate : {48000u, 96000u}) EXPECT_EQ(pcmOutAudioCheckSettings(&s, c.code, rate), c.result);
  }
}

} // namespace
