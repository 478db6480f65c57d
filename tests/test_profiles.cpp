// The profile rules through pcmOutAudioChkSettings: which codes belong to
// which family (first and last code of every range and their neighbours),
// what each family asks for, and the DVD-VR and extended P2 rules that go on
// after a failure.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "kx_enc_pcm.h"

namespace {

using kxtest::fake_host;
using kxtest::message;

// The expected texts are written out here, so a changed wording in the library makes these tests
// fail.
constexpr const char *VCD = "Invalid VCD audio type, should be MPEG audio";
constexpr const char *SVCD = "Invalid SVCD audio type, should be MPEG audio";
constexpr const char *DVD_TYPE = "Invalid DVD audio type, should be DVD LPCM";
constexpr const char *BD = "Invalid BluRay or AVVHD audio type, should be HDMV";
constexpr const char *IMX = "Invalid XDCAM IMX audio type, should be AES3-331M";
constexpr const char *XHD = "Invalid audio type for XDCAM HD, should be AES3-382M";
constexpr const char *XEX = "Invalid XDCAM EX audio type, should be STD LPCM";
constexpr const char *XDV = "Invalid audio type for XDCAM DV, should be AES3-382M";
constexpr const char *P2 = "Invalid audio type for P2 profile, should be AES3-382M";
constexpr const char *THIS = "Invalid audio type for this profile, should be AES3-382M";
constexpr const char *XAVC = "Invalid audio type for XAVC, should be AES3-382M";
constexpr const char *XAVCS = "Invalid XAVC-S audio type, should be STD LPCM";
constexpr const char *VR_FREQ = "Invalid DVD-VR PCM frequency, should be 48 kHz";
// The host records the format string and its arguments apart, so the %d stays in this text and the
// channel count is compared as an argument.
constexpr const char *VR_CHANNELS = "Invalid number of DVD-VR PCM audio channels (%d), range is 1 .. 2";
constexpr const char *VR_BITS = "Invalid number of DVD-VR PCM audio bits per sample, must be 16 bits";

// With this option the check reports later failures too, but the returned code stays that of the
// first one.
constexpr uint32_t ALL = PCM_CHECK_OPT_ALL_ERRORS;

message err(const char *text, std::vector<int> args = {}) { return {"err", text, std::move(args)}; }

struct range {
  int32_t first, last;
};

// A family as a host sees it: the output format it asks for (0: none will
// do), the messages of a record of another format when the check goes on
// after failures, and the code.
struct family {
  const char *name;
  // The value 0 refuses every probe, which holds only as long as no PCM_TYPE constant used by a
  // probe is 0.
  int32_t required;
  // There are two entries where two rules apply in turn: P2 extended gives THIS first and then P2.
  std::vector<const char *> wrong_type;
  int32_t code;
  bool dvd_vr; // also refuses 96 kHz
  std::vector<range> codes;
};

// Several families ask for AES3-382M, so an accepted record cannot tell them apart; the message
// for a wrong format does. For example 0x2804 and 0x7100 both answer with THIS, and only the P2
// message that follows marks 0x2804.
const std::vector<family> &families() {
  static const std::vector<family> f = {
      {"VCD", 0, {VCD}, PCM_CHECK_VCD_AUDIO, false, {{1, 1}, {0x1000, 0x1000}}},
      {"SVCD", 0, {SVCD}, PCM_CHECK_SVCD_AUDIO, false, {{3, 3}, {0x1001, 0x1001}}},
      {"DVD", PCM_TYPE_DVD, {DVD_TYPE}, PCM_CHECK_DVD_AUDIO, false, {{4, 4}, {13, 13}, {0x1010, 0x1011}}},
      {"DVD-VR", PCM_TYPE_DVD, {DVD_TYPE}, PCM_CHECK_DVD_AUDIO, true, {{14, 15}, {0x1012, 0x1013}}},
      {"Blu-ray and AVCHD",
       PCM_TYPE_HDMV,
       {BD},
       PCM_CHECK_PROFILE_AUDIO,
       false,
       {{26, 27}, {44, 44}, {0x2800, 0x2800}, {0x3000, 0x3001}}},
      {"XDCAM IMX",
       PCM_TYPE_AES3_331M,
       {IMX},
       PCM_CHECK_PROFILE_AUDIO,
       false,
       {{28, 31}, {0x10000, 0x10003}, {0x10330, 0x10330}}},
      {"XDCAM HD",
       PCM_TYPE_AES3_382M,
       {XHD},
       PCM_CHECK_PROFILE_AUDIO,
       false,
       {{32, 40}, {46, 46}, {0x10100, 0x10105}, {0x10113, 0x10118}, {0x10300, 0x10300}}},
      {"XDCAM EX", PCM_TYPE_STD_LPCM, {XEX}, PCM_CHECK_PROFILE_AUDIO, false, {{41, 43}, {0x10110, 0x10112}}},
      {"XDCAM DV", PCM_TYPE_AES3_382M, {XDV}, PCM_CHECK_PROFILE_AUDIO, false, {{0x10050, 0x10050}, {0x10360, 0x10360}}},
      {"P2",
       PCM_TYPE_AES3_382M,
       {P2},
       PCM_CHECK_PROFILE_AUDIO,
       false,
       {{0x2802, 0x2803}, {0x2810, 0x2810}, {0x2900, 0x2903}, {0x11000, 0x11003}}},
      {"P2 extended", PCM_TYPE_AES3_382M, {THIS, P2}, PCM_CHECK_PROFILE_AUDIO, false, {{0x2804, 0x2806}}},
      {"XAVC",
       PCM_TYPE_AES3_382M,
       {XAVC},
       PCM_CHECK_PROFILE_AUDIO,
       false,
       {{0x2807, 0x2807}, {0x2809, 0x2809}, {0x280B, 0x280D}, {0x2820, 0x2822}, {0x2830, 0x2832}, {0x10390, 0x10390}}},
      {"XAVC-S", PCM_TYPE_STD_LPCM, {XAVCS}, PCM_CHECK_PROFILE_AUDIO, false, {{0x280A, 0x280A}, {0x280E, 0x280E}}},
      {"other AES3-382M", PCM_TYPE_AES3_382M, {THIS}, PCM_CHECK_PROFILE_AUDIO, false, {{0x7100, 0x7101}}},
  };
  return f;
}

// Null means that no profile rule applies. The code is 64 bits wide so that the neighbours first -
// 1 and last + 1 can be asked for even at the ends of the 32-bit range.
const family *family_of(int64_t code) {
  for (const family &f : families())
    for (const range &r : f.codes)
      if (code >= r.first && code <= r.last) return &f;
  return nullptr;
}

// Holds the format strings without their arguments. Where the arguments matter, the test compares
// host.messages instead.
struct outcome {
  int32_t result;
  std::vector<std::string> messages;
  bool operator==(const outcome &) const = default;
};

// Lets GoogleTest print both outcomes in readable form when a comparison fails.
std::ostream &operator<<(std::ostream &os, const outcome &o) {
  os << "0x" << std::hex << o.result << std::dec << " {";
  for (const std::string &m : o.messages) os << " \"" << m << "\"";
  return os << " }";
}

// Records that pass every audio rule, one per output format, plus DVD LPCM
// at 96 kHz. Judged with the check going on after failures, their outcomes
// tell the families apart.
struct probe {
  int32_t pcm_type;
  uint32_t rate;
};
// No family asks for AES3-302M, so that probe draws the wrong-type messages from each of them. The
// last probe separates DVD-VR from plain DVD, which give the same outcomes at 48 kHz.
constexpr probe probes[] = {{PCM_TYPE_DVD, 48000},       {PCM_TYPE_AES3_302M, 48000}, {PCM_TYPE_AES3_331M, 48000},
                            {PCM_TYPE_AES3_382M, 48000}, {PCM_TYPE_HDMV, 48000},      {PCM_TYPE_STD_LPCM, 48000},
                            {PCM_TYPE_DVD, 96000}};

// The type is looked at before the rate. For DVD-VR the two never fail together here, because the
// one 96 kHz probe is DVD LPCM; the combined failure has its own case in the rule table further
// down.
outcome expected_outcome(const family *f, const probe &p) {
  if (f == nullptr) return {PCM_CHECK_OK, {}};
  if (f->required != p.pcm_type) return {f->code, {f->wrong_type.begin(), f->wrong_type.end()}};
  if (f->dvd_vr && p.rate != 48000) return {PCM_CHECK_DVDVR_FREQUENCY, {VR_FREQ}};
  return {PCM_CHECK_OK, {}};
}

outcome judge(int32_t profile, const pcm_a_settings &s, uint32_t rate, uint32_t options) {
  // A new host per call, so the outcome holds no messages from an earlier probe.
  fake_host host;
  const int32_t r = pcmOutAudioChkSettings(host.lookup(), &s, profile, rate, options);
  return {r, host.formats()};
}

void expect_family(int64_t code) {
  // A neighbour outside 32 bits is not a profile code, and the cast below would turn it into a
  // different one.
  if (code < INT32_MIN || code > INT32_MAX) return;
  const family *f = family_of(code);
  SCOPED_TRACE(testing::Message() << "profile 0x" << std::hex << code << " (" << (f ? f->name : "no rule") << ")");
  for (const probe &p : probes) {
    SCOPED_TRACE(testing::Message() << "pcm_type " << p.pcm_type << " at " << p.rate);
    const pcm_a_settings s = kxtest::make_settings(p.pcm_type, 2, PCM_BITS_16);
    // Without ALL the check would stop at the first message, and P2 extended would look like the
    // other AES3-382M family.
    EXPECT_EQ(judge(static_cast<int32_t>(code), s, p.rate, ALL), expected_outcome(f, p));
  }
}

TEST(Profiles, FamilyBoundaries) {
  int64_t known = 0; // the table above is the one the library must match
  for (const family &f : families())
    for (const range &r : f.codes) known += int64_t{r.last} - r.first + 1;
  // A range mistyped in the table usually changes this count, so the table is questioned before
  // the library is.
  ASSERT_EQ(known, 88);
  ASSERT_EQ(families().size(), 14u);
  // For {26, 27} this judges 25, 26, 27 and 28. The expectation is looked up for each code, so 28
  // must behave as XDCAM IMX and 25 as a code without rule. A range of one code is simply judged
  // twice at that code.
  for (const family &f : families())
    for (const range &r : f.codes)
      for (int64_t code : {int64_t{r.first} - 1, int64_t{r.first}, int64_t{r.last}, int64_t{r.last} + 1})
        expect_family(code);
}

TEST(Profiles, CodesWithoutRule) {
  // Several of these codes, such as 16, 0x280F and 0x7000, do have a preset; having one does not
  // bring a profile rule with it.
  for (int64_t code : {0, 2, 16, 17, 0x1014, 0x1015, 0x280F, 0x2811, 0x2813, 0x7000, 0x7001, 0x15000, 0x15054, -1, -4,
                       INT32_MIN, INT32_MAX}) {
    // Guards the list itself: a code that is later added to a family has to leave it.
    ASSERT_EQ(family_of(code), nullptr);
    expect_family(code);
  }
}

// The inputs of one check and what it must give; the messages are listed in the order they are
// reported, with their arguments.
struct rule_case {
  const char *name;
  int32_t profile;
  int32_t pcm_type;
  uint16_t channels;
  int32_t bits_code;
  uint32_t rate;
  uint32_t options;
  int32_t result;
  std::vector<message> messages;
};

// The rules that may fail more than once, and the combining under options.
TEST(Profiles, RulesThatGoOnAfterAFailure) {
  // Some cases differ in their options only. DVD-VR at 96 kHz with 3 channels of 20 bits stops
  // after the frequency message with options 0; with ALL it reports frequency, channels and bits,
  // yet still returns PCM_CHECK_DVDVR_FREQUENCY. PCM_CHECK_OPT_NO_PROFILE leaves the profile rules
  // out, and adding ALL to it does not bring them back.
  const std::vector<rule_case> cases = {
      {"DVD-VR 96k", 14, PCM_TYPE_DVD, 2, PCM_BITS_16, 96000, 0, PCM_CHECK_DVDVR_FREQUENCY, {err(VR_FREQ)}},
      {"DVD-VR 96k 3ch 20-bit", 14, PCM_TYPE_DVD, 3, PCM_BITS_20, 96000, 0, PCM_CHECK_DVDVR_FREQUENCY, {err(VR_FREQ)}},
      {"DVD-VR 96k 3ch 20-bit, go on",
       14,
       PCM_TYPE_DVD,
       3,
       PCM_BITS_20,
       96000,
       ALL,
       PCM_CHECK_DVDVR_FREQUENCY,
       {err(VR_FREQ), err(VR_CHANNELS, {3}), err(VR_BITS)}},
      {"DVD-VR 3ch 20-bit",
       0x1013,
       PCM_TYPE_DVD,
       3,
       PCM_BITS_20,
       48000,
       0,
       PCM_CHECK_DVDVR_CHANNELS,
       {err(VR_CHANNELS, {3})}},
      {"DVD-VR 3ch 20-bit, go on",
       0x1013,
       PCM_TYPE_DVD,
       3,
       PCM_BITS_20,
       48000,
       ALL,
       PCM_CHECK_DVDVR_CHANNELS,
       {err(VR_CHANNELS, {3}), err(VR_BITS)}},
      {"DVD-VR 1ch 24-bit", 0x1012, PCM_TYPE_DVD, 1, PCM_BITS_24, 48000, ALL, PCM_CHECK_DVDVR_BITS, {err(VR_BITS)}},
      {"DVD-VR HDMV", 15, PCM_TYPE_HDMV, 2, PCM_BITS_16, 48000, 0, PCM_CHECK_DVD_AUDIO, {err(DVD_TYPE)}},
      {"DVD-VR HDMV, go on", 15, PCM_TYPE_HDMV, 2, PCM_BITS_16, 48000, ALL, PCM_CHECK_DVD_AUDIO, {err(DVD_TYPE)}},
      {"DVD-VR HDMV 96k 4ch 24-bit, go on",
       15,
       PCM_TYPE_HDMV,
       4,
       PCM_BITS_24,
       96000,
       ALL,
       PCM_CHECK_DVD_AUDIO,
       {err(DVD_TYPE), err(VR_FREQ), err(VR_CHANNELS, {4}), err(VR_BITS)}},
      {"DVD-VR left out", 14, PCM_TYPE_DVD, 2, PCM_BITS_24, 96000, PCM_CHECK_OPT_NO_PROFILE, PCM_CHECK_OK, {}},
      {"P2 extended", 0x2804, PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 48000, 0, PCM_CHECK_PROFILE_AUDIO, {err(THIS)}},
      {"P2 extended, go on",
       0x2806,
       PCM_TYPE_AES3_302M,
       2,
       PCM_BITS_16,
       48000,
       ALL,
       PCM_CHECK_PROFILE_AUDIO,
       {err(THIS), err(P2)}},
      {"P2 extended, 382M", 0x2805, PCM_TYPE_AES3_382M, 2, PCM_BITS_16, 48000, ALL, PCM_CHECK_OK, {}},
      {"P2 extended left out",
       0x2804,
       PCM_TYPE_AES3_302M,
       2,
       PCM_BITS_16,
       48000,
       PCM_CHECK_OPT_NO_PROFILE | ALL,
       PCM_CHECK_OK,
       {}},
      {"VCD, any record", 1, PCM_TYPE_AES3_382M, 1, PCM_BITS_24, 96000, ALL, PCM_CHECK_VCD_AUDIO, {err(VCD)}},
      {"VCD left out", 0x1000, PCM_TYPE_AES3_302M, 2, PCM_BITS_16, 48000, PCM_CHECK_OPT_NO_PROFILE, PCM_CHECK_OK, {}},
  };
  for (const rule_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_host host;
    const pcm_a_settings s = kxtest::make_settings(c.pcm_type, c.channels, c.bits_code);
    EXPECT_EQ(pcmOutAudioChkSettings(host.lookup(), &s, c.profile, c.rate, c.options), c.result);
    // Whole messages are compared, so a wrong order, a missing message or a wrong channel count
    // fails the case.
    EXPECT_EQ(host.messages, c.messages);
  }
}

} // namespace
