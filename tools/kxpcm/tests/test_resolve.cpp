// encode's settings resolution in process: a table of sources and options,
// and for each the settings chosen, where each came from, and what is said
// (the notes and warnings as the settings stand, the notes once the stream
// is written), or the refusal. The black-box tests hold the tool's
// behaviour around it; this table holds which setting wins and why.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encode/resolve.h"
#include "media/channels.h"
#include "media/start_time.h"
#include "support/names.h"

namespace kxpcm_test {
namespace {

using namespace kxpcm_tool;

// Builds the facts of a plain integer file without reading one, so a row states only what it
// varies. The layout follows from the channel count, and a later change to channels alone would
// leave the two out of step.
source_facts wav(unsigned channels, int bits, uint32_t rate = 48000) {
  source_facts s;
  s.name = "in.wav";
  s.channels = channels;
  s.bits = bits;
  s.rate = rate;
  // Two seconds of audio, which the size in a message depends on: at 48000 Hz this is 96000
  // periods, and padded to 4 channels of 3 bytes that makes 1152000 bytes, the "about 1.2 MB" of
  // the padding row.
  s.frames = rate * 2;
  s.layout = usual_layout(channels);
  return s;
}

// A floating-point source has a width of 0 bits, so the 24 bits its row expects cannot have come
// from the source's width.
source_facts floating(unsigned channels) {
  source_facts s = wav(channels, 0);
  s.floating = true;
  return s;
}

// The facts say 24 bits, yet the tone row expects 16 from the profile's preset: a generated
// source's width must not win as a file's would.
source_facts tone(unsigned channels) {
  source_facts s = wav(channels, 24);
  s.name = "tone";
  s.generated = true;
  return s;
}

// Takes the facts by value and hands them back, so it can wrap another builder inside a table row.
// The count is in sample periods after midnight: 48000 * 3600 = 172800000 is one hour at 48 kHz.
source_facts with_time_reference(source_facts s, uint64_t periods) {
  s.time_reference = periods;
  return s;
}

// Filled by position, so a row that names where the start came from must also name the frame
// rate's origin. The two defaults are compared like the rest: a row that leaves out the frame
// rate's origin expects it to be empty.
struct expected {
  const char *format;
  unsigned channels;
  int bits;
  uint32_t rate;
  // Where each came from.
  const char *channels_from, *bits_from, *rate_from, *fps_from = "", *start_from = "none given";
};

// The options are a function applied to a fresh request, so no row sees another's settings. An
// empty list of texts checks nothing; it does not demand silence.
struct resolve_case {
  const char *name;
  source_facts source;
  std::function<void(encode_request &)> options;
  expected want;
  // Texts that must be among what is said, in this order: "note: ..." or
  // "warning: ..." as the settings stand, "late: ..." once written.
  std::vector<std::string> said = {};
};

// The output name is set before the options run, so a row could replace it. The tests pass the
// same name to resolve_encode separately, and the expected messages start with it.
encode_request request(const std::function<void(encode_request &)> &options) {
  encode_request rq;
  rq.output = "out.stream";
  options(rq);
  return rq;
}

// Sets the type together with its origin, because the settings note prints both, as in "302m
// (--format)". Rows whose format should come from a profile must not call this.
void format(encode_request &rq, const char *name) {
  rq.pcm_type = parse_format(name);
  rq.format_from = "--format";
}

// Puts the late notes after all the immediate ones, so a row mixing the two kinds has to list its
// "late: " texts last.
std::vector<std::string> said_of(const encode_plan &p) {
  std::vector<std::string> s;
  for (const diagnostic &d : p.said) s.push_back((d.warning ? "warning: " : "note: ") + d.text);
  for (const std::string &n : p.late_notes) s.push_back("late: " + n);
  return s;
}

// The sources are built during static initialisation, usual_layout included, while the options run
// only inside the test. Origins are compared whole, but the said texts only as beginnings.
const resolve_case kCases[] = {
    {"the input decides",
     wav(2, 24),
     [](encode_request &rq) { format(rq, "302m"); },
     {"302m", 2, 24, 48000, "the input", "the input's 24 bits", "the input", "the default, no --fps"},
     {"late: out.stream: no --fps given: 25 fps is taken for the frames of SMPTE 302M",
      "late: settings: 302m (--format), 2 channels (the input), 24 bits (the input's 24 bits), 48000 Hz (the input)"}},
    {"16-bit input stays 16 bits",
     wav(6, 16),
     [](encode_request &rq) { format(rq, "hdmv"); },
     {"hdmv", 6, 16, 48000, "the input", "the input's 16 bits", "the input"}},
    {"floating point is rounded to 24 bits",
     floating(2),
     [](encode_request &rq) { format(rq, "lpcm"); },
     {"lpcm", 2, 24, 48000, "the input", "floating-point input", "the input"},
     {"note: in.wav: floating-point samples are rounded to 24 bits (--dither tpdf adds triangular dither)"}},
    {"a narrower --bits is a warning, dithered",
     wav(2, 24),
     [](encode_request &rq) {
       format(rq, "hdmv");
       rq.bits_code = bits_code_of(16);
       rq.dither = true;
     },
     {"hdmv", 2, 16, 48000, "the input", "--bits", "the input"},
     {"warning: in.wav: 24-bit samples are rounded to 16 bits with triangular (TPDF) dither: fewer bits than the "
      "input holds (--bits)"}},
    {"nothing to dither",
     wav(2, 16),
     [](encode_request &rq) {
       format(rq, "dvd");
       // 16-bit samples going to 16 bits are not rounded, so the request changes no setting and
       // only earns a note.
       rq.dither = true;
     },
     {"dvd", 2, 16, 48000, "the input", "the input's 16 bits", "the input"},
     {"note: in.wav: nothing to dither: the samples fit 16 bits"}},
    {"--resample takes 44.1 kHz to 48 kHz",
     wav(2, 16, 44100),
     [](encode_request &rq) {
       format(rq, "302m");
       // No target rate is given: 44100 Hz goes to 48000 Hz, and the width stays the input's 16
       // bits.
       rq.resample = true;
     },
     {"302m", 2, 16, 48000, "the input", "the input's 16 bits", "--resample", "the default, no --fps"},
     {"note: in.wav: resampled from 44100 Hz to 48000 Hz (libsoxr, high quality), then rounded to 16 bits"}},
    {"--rate 96000 resamples",
     wav(2, 24),
     [](encode_request &rq) {
       format(rq, "hdmv");
       // A rate that differs from the input's is enough to convert; resample is left unset here.
       rq.rate = 96000;
     },
     {"hdmv", 2, 24, 96000, "the input", "the input's 24 bits", "--rate, resampled"}},
    {"HDMV's odd count padded",
     wav(3, 24),
     [](encode_request &rq) {
       format(rq, "hdmv");
       // Without this line the same 3-channel source is refused, as kRefusals shows.
       rq.pad_channels = true;
     },
     {"hdmv", 4, 24, 48000, "the input, one silent channel added (--pad-channels)", "the input's 24 bits", "the input"},
     {"note: in.wav gives 3 channels; 1 channel of the stream is silent (--pad-channels); the output will be about "
      "1.2 MB"}},
    {"--channel-map chooses the count",
     wav(6, 24),
     [](encode_request &rq) {
       format(rq, "hdmv");
       // The map's length sets the count, not its highest entry: {5, 4} makes 2 channels out of 6.
       rq.channel_map = std::vector<int>{5, 4};
     },
     {"hdmv", 2, 24, 48000, "--channel-map", "the input's 24 bits", "the input"}},
    {"a tone takes the profile's preset",
     tone(4),
     [](encode_request &rq) {
       // No format is given, so both 382m and the 16 bits have to come from the profile.
       rq.profile = parse_profile("xdcam-hd");
       rq.tone_seconds = 1.0;
     },
     {"382m", 4, 16, 48000, "--channels, else the profile's preset", "the profile's preset", "a tone's default",
      "the default, no --fps"}},
    {"--fps does not apply to Standard LPCM",
     wav(2, 16),
     [](encode_request &rq) {
       format(rq, "lpcm");
       // The frame rate is parsed but must leave no origin behind, so this row keeps the empty
       // default and expects a late note instead.
       rq.fps_code = parse_fps("29.97");
     },
     {"lpcm", 2, 16, 48000, "the input", "the input's 16 bits", "the input"},
     {"late: --fps does not apply to Standard LPCM, whose frames do not follow the video frame; not used"}},
    {"a BWF time reference is named, not taken",
     with_time_reference(wav(2, 24), 48000 * 3600),
     [](encode_request &rq) {
       format(rq, "302m");
       rq.fps_code = parse_fps("25");
     },
     {"302m", 2, 24, 48000, "the input", "the input's 24 bits", "the input", "--fps"},
     {"late: in.wav carries a BWF time reference of 172800000 sample periods (3600.000 s after midnight), which is "
      "not used: --time-offset input starts the stream there"}},
    {"--time-offset input takes it",
     with_time_reference(wav(2, 24), 48000 * 3600),
     [](encode_request &rq) {
       format(rq, "302m");
       // The same source as the row above, now with its reference asked for. Unlike a time code,
       // this start needs no --fps.
       rq.start = parse_start_time("input");
     },
     {"302m", 2, 24, 48000, "the input", "the input's 24 bits", "the input", "the default, no --fps",
      "--time-offset input, the BWF time reference"}},
    {"a container moves an earlier start to its lead",
     wav(2, 24),
     [](encode_request &rq) {
       format(rq, "302m");
       // With no --time-offset, the start is the container's lead of 0.700 s, and its origin says
       // so.
       rq.container = container_kind::ts;
     },
     {"302m", 2, 24, 48000, "the input", "the input's 24 bits", "the input", "the default, no --fps",
      "the container's lead (--mux-delay), --time-offset not given"},
     {"late: out.stream: the stream starts at 0.700 s: the system clock leads each packet's presentation time by "
      "0.700 s (--mux-delay)"}},
    {"20 bits where 24 is not admitted",
     wav(8, 24),
     [](encode_request &rq) { rq.profile = parse_profile("dvd"); },
     {"dvd", 8, 16, 48000, "the input", "the input's 24 bits, 16 bits: all DVD LPCM admits here", "the input"},
     {"warning: in.wav: 24-bit samples are rounded to 16 bits (--dither tpdf adds triangular dither): fewer bits "
      "than the input holds (the input's 24 bits, 16 bits: all DVD LPCM admits here)"}},
};

TEST(Resolve, EachSettingAndWhereItCameFrom) {
  for (const resolve_case &c : kCases) {
    SCOPED_TRACE(c.name);
    const encode_plan p = resolve_encode(request(c.options), c.source, "out.stream");
    EXPECT_EQ(format_name(p.settings.pcm_type), c.want.format);
    EXPECT_EQ(p.settings.num_channels, c.want.channels);
    EXPECT_EQ(bits_of(p.settings.bits_code), c.want.bits);
    EXPECT_EQ(p.rate, c.want.rate);
    EXPECT_EQ(p.from.channels, c.want.channels_from);
    EXPECT_EQ(p.from.bits, c.want.bits_from);
    EXPECT_EQ(p.from.rate, c.want.rate_from);
    EXPECT_EQ(p.from.fps, c.want.fps_from);
    EXPECT_EQ(p.from.start, c.want.start_from);
    // What is said: each expected text begins one of the plan's, in order.
    const std::vector<std::string> said = said_of(p);
    // The position carries over from one wanted text to the next, which is what enforces the
    // order; other messages may stand between them.
    size_t at = 0;
    for (const std::string &want : c.said) {
      while (at < said.size() && said[at].rfind(want, 0) != 0) ++at;
      // Reaching the end means that no remaining message begins with the text, and the row's later
      // texts then fail too.
      EXPECT_LT(at, said.size()) << "not said (in order): " << want;
    }
  }
}

// The flag also decides which exception is expected: settings_refused when true, a plain
// tool_error when false.
struct refusal_case {
  const char *name;
  source_facts source;
  std::function<void(encode_request &)> options;
  const char *message; // the error's text begins so
  bool with_check;     // the check's failing rules go with it
};

const refusal_case kRefusals[] = {
    {"an unsupported rate without --resample", wav(2, 16, 44100), [](encode_request &rq) { format(rq, "302m"); },
     "in.wav: sample rate 44100 Hz is not supported (48000 or 96000; --resample or --rate 48000 converts it)", false},
    {"HDMV's odd count", wav(3, 24), [](encode_request &rq) { format(rq, "hdmv"); },
     "in.wav: 3 channels, which HDMV does not take; give --pad-channels (1 silent channel)", true},
    {"more channels than the input without --pad-channels", wav(2, 24),
     [](encode_request &rq) {
       format(rq, "302m");
       // The message counts the shortfall: 4 asked for less 2 in the input leaves 2 silent
       // channels.
       rq.channels = 4;
     },
     "in.wav: 2 channels, but the stream has 4; give --pad-channels to add 2 silent channels", false},
    {"a profile's rule", wav(2, 24),
     [](encode_request &rq) {
       format(rq, "302m");
       // The refusal prints the settings as resolved, so 25 fps appears although no --fps was
       // given.
       rq.profile = parse_profile("dvd");
     },
     "out.stream: settings refused (302m, 48000 Hz, 2 channels, 24 bits, 25 fps, profile 0x4)", true},
    {"a time code without --fps", wav(2, 24),
     [](encode_request &rq) {
       format(rq, "302m");
       // The last field of a time code counts frames, so it has no length in seconds until a frame
       // rate is known.
       rq.start = parse_start_time("01:00:00:00");
     },
     "--time-offset 01:00:00:00 is a time code: give --fps", false},
    {"a container the format does not go in", wav(2, 24),
     [](encode_request &rq) {
       format(rq, "382m");
       // Only the output's name is held here, so the reason after it can be reworded freely.
       rq.container = container_kind::ts;
     },
     "out.stream: ", false},
    {"--mux-delay without a container", wav(2, 24),
     [](encode_request &rq) {
       format(rq, "302m");
       rq.mux_delay = 0.5;
     },
     "--mux-delay goes with a container", false},
};

TEST(Resolve, RefusalsSayWhyAndTheCheckSaysItsRules) {
  for (const refusal_case &c : kRefusals) {
    SCOPED_TRACE(c.name);
    try {
      (void)resolve_encode(request(c.options), c.source, "out.stream");
      // Reached only when nothing was thrown; without it, a row wrongly accepted would pass.
      ADD_FAILURE() << "not refused";
    } catch (const settings_refused &e) {
      EXPECT_TRUE(c.with_check);
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      // The failing rules must travel with the exception, not just the summary in its text.
      EXPECT_FALSE(e.check().empty());
      EXPECT_EQ(e.status(), exit_usage);
    } catch (const tool_error &e) {
      // A row that expects the check's rules fails here if it was refused without them.
      EXPECT_FALSE(c.with_check) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      EXPECT_EQ(e.status(), exit_usage);
    }
  }
}

} // namespace
} // namespace kxpcm_test
