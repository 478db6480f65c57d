// The line-up's option syntax: --tone requests and --lineup durations, good
// and bad, with the messages that name the fix; and how requests land on a
// stream's channels (the LFE, a channel named twice, the stereo line-up's
// two channels).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/lineup.h"

namespace {

using namespace kxpcm_tool::lineup;

// Exercises two stages: option text goes through parse_tone or parse_duration, which give either a
// value or an error, and parsed requests then go through resolve, with a channel count, a rate and
// LFE flags, to give a plan with one entry per channel. The resolve cases build their input
// through the parser, so a parser failure shows up there too. Messages are mostly compared as
// whole strings, so rewording one means changing it here as well. Channels count from 1 in option
// text and messages, but from 0 in requests and plans.
struct good_tone {
  const char *text;
  signal_kind kind;
  // Thousandths of a hertz as an integer, so 997.5 Hz is exactly 997500; this is why more than
  // three decimals of Hz are refused.
  uint64_t millihertz;
  // Expected to be -18 where ebu, ident or silence is given without a level.
  double dbfs;
  // Empty when the text names no channels. Otherwise ascending whatever the order typed: "8,1"
  // gives {0, 7}.
  std::vector<unsigned> channels; // from 0
};

TEST(LineupParse, GoodTones) {
  // The limits count as good: 0.001k is 1 Hz, the lowest frequency, levels reach both 0 and -150,
  // and channel 64 becomes index 63.
  const good_tone cases[] = {
      {"1000@-18", signal_kind::sine, 1000000, -18, {}},
      {"1000@-20:1-6", signal_kind::sine, 1000000, -20, {0, 1, 2, 3, 4, 5}},
      {"997.5@-20.5dBFS:3", signal_kind::sine, 997500, -20.5, {2}},
      {"1k@-18dB:1,2,7-8", signal_kind::sine, 1000000, -18, {0, 1, 6, 7}},
      {"1.5kHz@0", signal_kind::sine, 1500000, 0, {}},
      {"440Hz@-150", signal_kind::sine, 440000, -150, {}},
      {"0.001k@-3", signal_kind::sine, 1000, -3, {}},
      {"ebu", signal_kind::ebu_stereo, 1000000, -18, {}},
      {"EBU@-20:7-8", signal_kind::ebu_stereo, 1000000, -20, {6, 7}},
      {"ident", signal_kind::ident, 1000000, -18, {}},
      {"ident@-20:1-6", signal_kind::ident, 1000000, -20, {0, 1, 2, 3, 4, 5}},
      {"pink@-20", signal_kind::pink, 1000000, -20, {}},
      {"pink@-23:8,1", signal_kind::pink, 1000000, -23, {0, 7}},
      {"silence:4", signal_kind::silence, 1000000, -18, {3}},
      {"silence:64", signal_kind::silence, 1000000, -18, {63}},
  };
  for (const good_tone &c : cases) {
    SCOPED_TRACE(c.text);
    const parsed_request p = parse_tone(c.text);
    // Must stop the test on failure, as the checks below dereference the value.
    ASSERT_TRUE(p.value) << p.error;
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.value->kind, c.kind);
    // Silence and pink noise have no single frequency, so their 1000000 in the table is a filler
    // that is not compared. For ebu and ident it is compared.
    if (c.kind != signal_kind::silence && c.kind != signal_kind::pink) {
      EXPECT_EQ(p.value->millihertz, c.millihertz);
    }
    EXPECT_DOUBLE_EQ(p.value->dbfs, c.dbfs);
    EXPECT_EQ(p.value->channels, c.channels);
    // The request keeps the text as typed, capitals included, because resolve quotes it in its own
    // messages.
    EXPECT_EQ(p.value->text, c.text);
  }
}

TEST(LineupParse, BadTonesNameTheFix) {
  // Each pair is the text and the reason that follows the common prefix. Near misses sit just past
  // a limit: 0.5 Hz is under 1, 1000.0001 needs a fourth decimal, and 1-3,3 repeats a channel
  // already inside a range.
  const std::pair<const char *, const char *> cases[] = {
      {"", "give FREQ@LEVEL (e.g. 1000@-18), ebu, ident, pink@LEVEL or silence"},
      {"beep", "give FREQ@LEVEL (e.g. 1000@-18), ebu, ident, pink@LEVEL or silence"},
      {"1000", "give the level after the frequency, e.g. 1000@-18"},
      {"1000@", "the level is dBFS, a number from -150 to 0, e.g. -18"},
      {"1000@+3", "the level is dBFS, a number from -150 to 0, e.g. -18"},
      {"1000@3", "the level is dBFS, a number from -150 to 0, e.g. -18"},
      {"1000@-151", "the level is dBFS, a number from -150 to 0, e.g. -18"},
      {"1000@nan", "the level is dBFS, a number from -150 to 0, e.g. -18"},
      {"1000@-18dBu", "the level is dBFS, a number from -150 to 0, e.g. -18"},
      {"0.5@-18", "the frequency is Hz from 1, e.g. 1000, 997.5 or 1k, with at most 3 decimals of Hz"},
      {"1000.0001@-18", "the frequency is Hz from 1, e.g. 1000, 997.5 or 1k, with at most 3 decimals of Hz"},
      {"1x@-18", "the frequency is Hz from 1, e.g. 1000, 997.5 or 1k, with at most 3 decimals of Hz"},
      {"-1000@-18", "the frequency is Hz from 1, e.g. 1000, 997.5 or 1k, with at most 3 decimals of Hz"},
      {"pink", "pink noise needs its RMS level, e.g. pink@-20"},
      {"pink@x", "the level is dBFS, a number from -150 to 0, e.g. -18"},
      {"silence@-18", "silence takes no level"},
      {"1000@-18:", "give the channels after ':', e.g. 1000@-18:1-2"},
      {"1000@-18:0", "channels count from 1: channels are numbers from 1, e.g. 3, 1-6 or 1,2,7-8"},
      {"1000@-18:6-1", "a channel range goes upwards, e.g. 1-6"},
      {"1000@-18:1-65", "a stream has at most 64 channels"},
      {"1000@-18:1,2,2", "channel 2 is named twice"},
      {"1000@-18:1-3,3", "channel 3 is named twice"},
      {"1000@-18:L", "channels are numbers from 1, e.g. 3, 1-6 or 1,2,7-8"},
      {"1000@-18:1,", "channels are numbers from 1, e.g. 3, 1-6 or 1,2,7-8"},
      {"1000@-18:1-", "channels are numbers from 1, e.g. 3, 1-6 or 1,2,7-8"},
  };
  for (const auto &[text, why] : cases) {
    SCOPED_TRACE(text);
    const parsed_request p = parse_tone(text);
    EXPECT_FALSE(p.value);
    EXPECT_EQ(p.error, "bad --tone '" + std::string(text) + "': " + why);
  }
}

TEST(LineupParse, Durations) {
  // A bare number is seconds, "m" is minutes rather than milliseconds, units ignore case, and the
  // maximum of 1000000 s is itself accepted.
  const std::pair<const char *, double> good[] = {{"30s", 30}, {"30", 30},      {"1.5s", 1.5}, {"500ms", 0.5},
                                                  {"2m", 120}, {"2min", 120},   {"1h", 3600},  {"0.001", 0.001},
                                                  {"30S", 30}, {"1000000", 1e6}};
  for (const auto &[text, seconds] : good) {
    SCOPED_TRACE(text);
    // The second argument is the option's name, which the parser puts into its error message.
    const parsed_seconds p = parse_duration(text, "--lineup");
    ASSERT_TRUE(p.seconds) << p.error;
    EXPECT_DOUBLE_EQ(*p.seconds, seconds);
  }
  // Includes forms that strtod would take, such as 1e3, nan and inf, so the syntax has to stay
  // narrower than the C library's.
  for (const char *text : {"", "s", "0", "0s", "-5s", "30x", "1e3", "nan", "inf", "1000001", "30 s", "1:30"}) {
    SCOPED_TRACE(text);
    const parsed_seconds p = parse_duration(text, "--lineup");
    EXPECT_FALSE(p.seconds);
    EXPECT_EQ(p.error, "bad --lineup '" + std::string(text) +
                           "': give a duration above 0 and at most 1000000 s, e.g. 30s, 1.5s, 500ms or 2m");
  }
}

// Uses EXPECT because gtest's ASSERT macros need a void function. A text that fails to parse is
// reported and left out, so the result can be shorter than the input.
std::vector<request> requests(const std::vector<const char *> &texts) {
  std::vector<request> out;
  for (const char *t : texts) {
    parsed_request p = parse_tone(t);
    EXPECT_TRUE(p.value) << p.error;
    if (p.value) out.push_back(*p.value);
  }
  return out;
}

// 5.1 in the usual order: L R C LFE Ls Rs.
const std::vector<bool> kLfe51 = {false, false, false, true, false, false};

TEST(LineupResolve, TheLfeTakesNoFullBandSignalUnlessNamed) {
  const plan p = resolve(requests({"1000@-18"}), 6, 48000, kLfe51);
  ASSERT_EQ(p.error, "");
  for (unsigned c = 0; c < 6; ++c)
    EXPECT_EQ(p.channels[c].kind, c == 3 ? signal_kind::silence : signal_kind::sine) << c;
  EXPECT_TRUE(p.channels[3].lfe);

  const plan pink = resolve(requests({"pink@-20"}), 6, 48000, kLfe51);
  EXPECT_EQ(pink.channels[3].kind, signal_kind::silence);

  // Channel 4 in the text is index 3, the LFE. Naming it overrides the rule that keeps it silent,
  // and the request without channels takes the other five.
  const plan named = resolve(requests({"1000@-18", "60@-24:4"}), 6, 48000, kLfe51);
  ASSERT_EQ(named.error, "");
  EXPECT_EQ(named.channels[3].kind, signal_kind::sine);
  EXPECT_EQ(named.channels[3].millihertz, 60000u);
  EXPECT_DOUBLE_EQ(named.channels[3].dbfs, -24);
  EXPECT_EQ(named.channels[0].millihertz, 1000000u);

  // The identification sounds the LFE at 80 Hz in its turn.
  const plan ident = resolve(requests({"ident"}), 6, 48000, kLfe51);
  ASSERT_EQ(ident.error, "");
  // The LFE has a turn of its own, so all six channels count.
  EXPECT_EQ(ident.ident_turns, 6u);
  for (unsigned c = 0; c < 6; ++c) {
    EXPECT_EQ(ident.channels[c].kind, signal_kind::ident);
    EXPECT_EQ(ident.channels[c].role, c);
    EXPECT_EQ(ident.channels[c].millihertz, c == 3 ? 80000u : 1000000u);
  }
}

TEST(LineupResolve, RequestsShareTheChannels) {
  // The one without channels takes what the others leave.
  const plan p = resolve(requests({"ebu:1-2", "ident:3-8", "silence:5"}), 8, 48000, {});
  // An overlap is refused, not settled by order: 3-8 already covers channel 5, and a later silence
  // does not override it.
  EXPECT_EQ(p.error, "channel 5 is given by both --tone 'ident:3-8' and 'silence:5': give each channel once");
  // The LFE flags may be fewer than the channels: six flags here for eight channels.
  const plan q = resolve(requests({"ebu:7-8", "ident:1-6"}), 8, 48000, kLfe51);
  ASSERT_EQ(q.error, "");
  EXPECT_EQ(q.ident_turns, 6u);
  EXPECT_EQ(q.channels[6].kind, signal_kind::ebu_stereo);
  // Roles count within the request, not the stream: channels 7 and 8 become 0 and 1, left and
  // right.
  EXPECT_EQ(q.channels[6].role, 0u);
  EXPECT_EQ(q.channels[7].role, 1u);
  const plan r = resolve(requests({"pink@-20:3", "1000@-18"}), 4, 44100, {});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.channels[2].kind, signal_kind::pink);
  EXPECT_EQ(r.channels[0].kind, signal_kind::sine);
  EXPECT_EQ(r.channels[3].kind, signal_kind::sine);
  // With no request left to take the rest, channels nobody named are silent.
  const plan unnamed = resolve(requests({"1000@-18:1"}), 3, 48000, {});
  EXPECT_EQ(unnamed.channels[1].kind, signal_kind::silence);
}

TEST(LineupResolve, ErrorsNameTheFix) {
  // The 24000 Hz case sits exactly on half of 48000, which shows that the limit itself is refused.
  const struct {
    std::vector<const char *> tones;
    unsigned channels;
    uint32_t rate;
    const char *error;
  } cases[] = {
      {{"1000@-18:7-8"}, 6, 48000, "bad --tone '1000@-18:7-8': the stream has 6 channels (1 to 6)"},
      {{"1000@-18:2"}, 1, 48000, "bad --tone '1000@-18:2': the stream has 1 channel (1 to 1)"},
      {{"24000@-18"},
       2,
       48000,
       "bad --tone '24000@-18': 24000 Hz is not below half the rate (24000 Hz): give a lower frequency or a higher "
       "--rate"},
      {{"ebu"},
       6,
       48000,
       "bad --tone 'ebu': the EBU line-up is stereo: name its two channels, left first, e.g. ebu:1-2"},
      {{"ebu:1-3"},
       6,
       48000,
       "bad --tone 'ebu:1-3': the EBU line-up is stereo: name its two channels, left first, e.g. ebu:1-2"},
      {{"1000@-18", "pink@-20"},
       2,
       48000,
       "--tone '1000@-18' and 'pink@-20' both take every channel: give channels to one of them, e.g. pink@-20:3"},
      {{"1000@-18:1-3", "400@-20:3"},
       4,
       48000,
       "channel 3 is given by both --tone '1000@-18:1-3' and '400@-20:3': give each channel once"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(resolve(requests(c.tones), c.channels, c.rate, {}).error, c.error);
  }
  EXPECT_NE(resolve(requests({"1000@-18"}), 65, 48000, {}).error, "");
  // 1000 Hz is below half of 4000, so it is the rate itself that is refused here, not the tone.
  EXPECT_NE(resolve(requests({"1000@-18"}), 2, 4000, {}).error, "");
}

TEST(LineupResolve, DefaultsByChannelCount) {
  EXPECT_EQ(default_requests(1)[0].kind, signal_kind::sine);
  EXPECT_EQ(default_requests(2)[0].kind, signal_kind::ebu_stereo);
  EXPECT_EQ(default_requests(6)[0].kind, signal_kind::ident);
  // Each default must resolve without naming channels by hand, up to the limit of 64.
  for (unsigned n : {1u, 2u, 6u, 64u}) EXPECT_EQ(resolve(default_requests(n), n, 48000, {}).error, "") << n;
}

} // namespace
