// kxpcm changes audio only as it says: every sample is rounded to the
// nearest value of the stream's width and clipped (bit for bit as FFmpeg
// converts the same float file to 16 bits), width reduction is said and can
// be dithered, another rate is refused or converted by libsoxr, a truncated
// file is encoded with a warning, an empty one writes nothing, and 302M at
// 96 kHz is flagged. Inputs are made by sox and FFmpeg where their own
// output shows the fault, by libsndfile where exact values are needed.
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

// Needed before conversion_case, whose callbacks take a Conversion &, while the fixture in turn is
// built on conversion_case.
class Conversion;

// A row works in one of two ways. With args, the test makes the input, runs the tool once and
// applies all the checks. Without args, make does the runs and the checks itself, and status,
// err_has, err_lacks and verify are not looked at.
struct conversion_case {
  const char *name;
  // Only one program can be named here. A row that can also use a second one asks have_program
  // itself and leaves that part out when it is absent.
  const char *needs;                      // "sox", "ffmpeg" or nullptr
  std::function<void(Conversion &)> make; // writes in.* in the folder
  std::vector<std::string> args;          // "@x" is the file x in the folder; none: `make` runs the tool
  int status;
  std::vector<std::string> err_has;
  std::vector<std::string> err_lacks;
  std::function<void(Conversion &, const run_result &)> verify;
};

void PrintTo(const conversion_case &c, std::ostream *os) { *os << c.name; }

// at and shell are public because the table's lambdas and the free functions below call them from
// outside the class.
class Conversion : public tool_test, public ::testing::WithParamInterface<conversion_case> {
protected:
  void SetUp() override {
    tool_test::SetUp();
    const char *needs = GetParam().needs;
    // Skipping in SetUp keeps the test body, and with it make, from running without its program.
    if (needs != nullptr && !have_program(needs)) GTEST_SKIP() << "needs " << needs << " to make the input";
  }

public:
  std::string at(const std::string &a) const { return !a.empty() && a[0] == '@' ? path(a.substr(1)) : a; }
  // Replaces each @name by its full path and runs the result. A name ends at a space or a single
  // quote. The search starts again from the front after each replacement, so the folder's own path
  // must contain no '@'.
  void shell(std::string command) {
    for (size_t i; (i = command.find('@')) != std::string::npos;) {
      size_t end = command.find_first_of(" '", i);
      // A name that closes the command, such as a final @in.wav, has no delimiter after it and
      // runs to the end.
      if (end == std::string::npos) end = command.size();
      // For "@in.wav" at i = 10, end is 17: the seven characters with the '@' are replaced by the
      // path of the six after it.
      command.replace(i, end - i, path(command.substr(i + 1, end - i - 1)));
    }
    // A failed ASSERT leaves only this function, so the caller goes on after it; the case is
    // marked as failed all the same.
    ASSERT_TRUE(run_command(command)) << command;
  }
};

TEST_P(Conversion, Case) {
  const conversion_case &c = GetParam();
  // Comes before the run, since it writes the input that the arguments name.
  c.make(*this);
  // The rows without args have done their work in make, and there is no run to check.
  if (c.args.empty()) return;
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(at(a));
  const run_result r = run_tool(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const std::string &p : c.err_has) EXPECT_TRUE(contains(r.err, p)) << "'" << p << "' not in:\n" << r.err;
  for (const std::string &p : c.err_lacks) EXPECT_FALSE(contains(r.err, p)) << "'" << p << "' in:\n" << r.err;
  if (c.verify) c.verify(*this, r);
  // Comes after verify, so the runs that verify makes itself are covered as well.
  for (const std::string &n : entries()) EXPECT_FALSE(contains(n, ".kxpcm-")) << "left behind: " << n;
}

// Samples of a Standard LPCM stream (8-byte header, big-endian samples),
// as signed values of the stream's width.
std::vector<int32_t> lpcm_values(const std::vector<uint8_t> &b, int bits) {
  // 20-bit samples take three bytes, just as 24-bit ones do.
  const size_t w = bits == 16 ? 2 : 3;
  std::vector<int32_t> v;
  // Starts behind the 8-byte header. An incomplete sample at the end is left out rather than read
  // past the buffer.
  for (size_t i = 8; i + w <= b.size(); i += w) {
    uint32_t u = 0;
    for (size_t k = 0; k < w; ++k) u = u << 8 | b[i + k];
    // Bytes FF FF give u = 0xFFFF, which moves up to 0xFFFF0000. Shifted back down by 16 as a
    // signed number it is -1, where u alone would read as 65535.
    const int32_t full = static_cast<int32_t>(u << (32 - 8 * w)); // sign at the top
    // A 20-bit sample sits in the upper bits of its three bytes, so four more bits go. 7F FF F0
    // becomes 0x7FFFF000 and then, shifted by 12, 0x7FFFF.
    v.push_back(bits == 20 ? full >> 12 : full >> (32 - 8 * w));
  }
  return v;
}

// Writes the values as they are, beyond 1.0, infinite or NaN included, because a float WAV file
// can hold them.
void write_floats(const fs::path &p, const std::vector<float> &values) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE *sf = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr);
  // The count is in frames, which equals the number of values only because the file has one
  // channel.
  ASSERT_EQ(sf_writef_float(sf, values.data(), static_cast<sf_count_t>(values.size())),
            static_cast<sf_count_t>(values.size()));
  // Closing completes the file, so it must happen before the tool opens it.
  sf_close(sf);
}

// Float values around the rounding points of the stream's width, in its
// LSBs, and what each must become; then values given as they are, with
// what they become at 16, 20 and 24 bits.
struct float_value {
  double lsbs;
  int32_t want;
};
const float_value float_table[] = {
    {0.9, 1}, {-0.9, -1}, {0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {0.49, 0}, {-0.51, -1},
};
struct float_special {
  float value;
  int32_t want16, want20, want24;
  // Whether the tool must count the value as clipped. Being brought down to the top value is not
  // enough: 1.0 is one step above it and yet is not counted.
  bool clips;
};
// The largest value at each width. The smallest is one further from zero, hence -top16 - 1 for
// -0x8000.
constexpr int32_t top16 = 0x7FFF, top20 = 0x7FFFF, top24 = 0x7FFFFF;
// -1e-7 is about -0.003 LSB at 16 bits and -0.05 at 20, so 0, but about -0.84 at 24 bits, so -1.
// NaN becomes silence and is not counted; the infinities are clipped like any other over.
const float_special float_specials[] = {
    {-1e-7f, 0, 0, -1, false}, // -1e-7 became 0xFFFF at 16 bits
    {0.5f, 0x4000, 0x40000, 0x400000, false},
    {-0.25f, -0x2000, -0x20000, -0x200000, false},
    {1.0f, top16, top20, top24, false},
    {-1.0f, -top16 - 1, -top20 - 1, -top24 - 1, false},
    {2.0f, top16, top20, top24, true},
    {-3.0f, -top16 - 1, -top20 - 1, -top24 - 1, true},
    {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, false},
    {std::numeric_limits<float>::infinity(), top16, top20, top24, true},
    {-std::numeric_limits<float>::infinity(), -top16 - 1, -top20 - 1, -top24 - 1, true},
};

// Puts both tables into one mono file, encodes it once and compares the whole stream with a list
// built in the same order. A sample lost or added anywhere shows up too.
void float_rounding_case(Conversion &t, int bits) {
  std::vector<float> v;
  std::vector<int32_t> want;
  for (const float_value &f : float_table) {
    // One LSB is 2 to the power -(bits - 1) of full scale, so 1.5 LSB at 16 bits is 1.5 / 32768.
    // The halves are exact in a float, so a tie is still a tie when the tool reads it.
    v.push_back(static_cast<float>(std::ldexp(f.lsbs, -(bits - 1))));
    want.push_back(f.want);
  }
  int clips = 0;
  for (const float_special &f : float_specials) {
    v.push_back(f.value);
    want.push_back(bits == 16 ? f.want16 : bits == 20 ? f.want20 : f.want24);
    // Each true adds one. 2.0, -3.0 and the two infinities make 4, the number the message below
    // must give.
    clips += f.clips;
  }
  write_floats(t.path("in.wav"), v);
  // One channel, as in the input, keeps one output sample for each value, so the two lists match
  // index by index.
  const run_result r = run_tool({"encode", t.path("in.wav"), "-o", t.path("o.lpcm"), "--format", "lpcm", "--bits",
                                 std::to_string(bits), "--channels", "1"});
  // Stops here on failure, before an output that may not exist is read.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lpcm_values(read_file(t.path("o.lpcm")), bits), want) << bits << " bits";
  EXPECT_TRUE(contains(r.err, "floating-point samples are rounded to " + std::to_string(bits) + " bits")) << r.err;
  EXPECT_TRUE(contains(r.err, std::to_string(clips) + " samples beyond full scale were clipped")) << r.err;
}

// FFmpeg's own conversion of the same float file to 16 bits, big-endian.
void same_as_ffmpeg_16(Conversion &t, const run_result &) {
  // Raw big-endian output has the byte order of the LPCM stream and no header, so the bytes can be
  // compared directly.
  t.shell("ffmpeg -nostdin -v error -y -i @in.wav -f s16be -c:a pcm_s16be @ff.raw");
  const std::vector<uint8_t> ours = read_file(t.path("o.lpcm"));
  const std::vector<uint8_t> theirs = read_file(t.path("ff.raw"));
  // The 8 extra bytes are the LPCM header. ASSERT matters, because std::equal below reads as many
  // bytes from ours as theirs has.
  ASSERT_EQ(ours.size(), theirs.size() + 8);
  EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.begin() + 8)) << "differs from FFmpeg's conversion";
}

void write_24bit(Conversion &t, const std::vector<int32_t> &values) {
  write_sound_file(t.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 1, 24, values);
}

// 24-bit values around the rounding points of 16 bits, and what they become.
const std::vector<int32_t> int24_in = {0x7F, 0x80, 0x81, 0x180, -0x80, -0x81, -0x180, 0x7FFF7F, 0x7FFFFF, -0x800000};
// Matches int24_in entry by entry. One 16-bit step is 256 steps of 24 bits, so 0x80 is a tie and
// goes to 0, 0x81 goes to 1, and 0x180, or 1.5, goes to 2. 0x7FFFFF would round up to 0x8000 and
// is held at 0x7FFF; the row using this list expects no word of clipping for it.
const std::vector<int32_t> int24_to_16 = {0, 0, 1, 2, 0, -1, -2, 0x7FFF, 0x7FFF, -0x8000};

// A 1 kHz sine at half of full scale, at 48000 Hz, from period 1000 to
// 1000 before the end (the resampler's edges left aside): the largest
// difference in full-scale units.
double sine_error(const std::vector<int32_t> &v, int bits) {
  // The reference sine has phase zero at sample 0, so a shift in time counts as an error just as a
  // wrong level does. At sample 12 it peaks at 0.5, which is 0x400000 at 24 bits.
  double worst = 0;
  // Written as a sum because v.size() - 1000 would wrap round for a short stream. With 2000
  // samples or fewer nothing is compared and the result is 0, so the caller must check the length
  // itself.
  for (size_t i = 1000; i + 1000 < v.size(); ++i)
    worst = std::max(worst, std::fabs(std::ldexp(v[i], -(bits - 1)) -
                                      0.5 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000)));
  return worst;
}

// The order is name, needs, make, args, status, err_has, err_lacks, verify. {} in the place of
// args marks a row whose make does everything.
const conversion_case conversion_cases[] = {
    // Floats to 16 bits: bit for bit as FFmpeg converts them, overs clipped
    // (FFmpeg's volume filter on floats lets them pass 1.0).
    {"float_noise_to_16_like_ffmpeg",
     "ffmpeg",
     [](Conversion &t) {
       // Noise of amplitude 0.9 times 1.6 reaches up to 1.44, which gives the overs that the row
       // expects to see clipped. The fixed seed makes the same input on each run.
       t.shell("ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=0.2:c=white:a=0.9:seed=7 -af volume=1.6 -c:a "
               "pcm_f32le @in.wav");
     },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--bits", "16", "--channels", "1"},
     0,
     {"floating-point samples are rounded to 16 bits", "beyond full scale were clipped"},
     {},
     same_as_ffmpeg_16},
    // Quiet float noise: flooring gave it a DC offset of half an LSB.
    {"quiet_float_noise_to_16_like_ffmpeg",
     "ffmpeg",
     [](Conversion &t) {
       // An amplitude of 0.0002 is about 6.5 LSB at 16 bits, so a rounding error is large beside
       // the signal and nothing comes near clipping.
       t.shell("ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=0.2:c=white:a=0.0002:seed=9 -c:a pcm_f32le "
               "@in.wav");
     },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--bits", "16", "--channels", "1"},
     0,
     {},
     {"clipped"},
     [](Conversion &t, const run_result &r) {
       same_as_ffmpeg_16(t, r);
       double sum = 0;
       const std::vector<int32_t> v = lpcm_values(read_file(t.path("o.lpcm")), 16);
       for (int32_t x : v) sum += x;
       // Rounding to nearest leaves a mean near zero, while flooring would move it by about -0.5;
       // the limit of 0.1 tells the two apart.
       EXPECT_LT(std::fabs(sum / static_cast<double>(v.size())), 0.1) << "DC offset in LSBs";
     }},
    {"sox_float_to_16_like_ffmpeg",
     "sox",
     [](Conversion &t) { t.shell("sox -n -r 48000 -c 1 -e floating-point -b 32 @in.wav synth 0.2 pinknoise vol 0.3"); },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--bits", "16", "--channels", "1"},
     0,
     {},
     {},
     [](Conversion &t, const run_result &r) {
       // The row needs only sox. Where FFmpeg is absent, the exit status is still checked.
       if (have_program("ffmpeg")) same_as_ffmpeg_16(t, r);
     }},
    // Floats at every width: to the nearest value, ties to even, clipped.
    {"float_rounding_16", nullptr, [](Conversion &t) { float_rounding_case(t, 16); }, {}, 0, {}, {}, nullptr},
    {"float_rounding_20", nullptr, [](Conversion &t) { float_rounding_case(t, 20); }, {}, 0, {}, {}, nullptr},
    {"float_rounding_24", nullptr, [](Conversion &t) { float_rounding_case(t, 24); }, {}, 0, {}, {}, nullptr},
    // 24-bit into 16: rounded the same way, and said.
    {"int24_rounded_to_16",
     nullptr,
     [](Conversion &t) { write_24bit(t, int24_in); },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--bits", "16", "--channels", "1"},
     0,
     {"24-bit samples are rounded to 16 bits (--dither tpdf adds triangular dither)"},
     {"clipped"},
     [](Conversion &t, const run_result &) { EXPECT_EQ(lpcm_values(read_file(t.path("o.lpcm")), 16), int24_to_16); }},
    {"int24_rounded_to_20",
     nullptr,
     [](Conversion &t) {
       // One 20-bit step is 16 steps of 24 bits: 0x8 is a tie and goes to 0, 0x9 goes to 1, and
       // 0x18, or 1.5, goes to 2. 0x7FFFF9 would round up past the top and is held at 0x7FFFF.
       write_24bit(t, {0x7, 0x8, 0x9, 0x18, -0x8, -0x9, 0x7FFFF9});
     },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--bits", "20", "--channels", "1"},
     0,
     {"24-bit samples are rounded to 20 bits"},
     {},
     [](Conversion &t, const run_result &) {
       EXPECT_EQ(lpcm_values(read_file(t.path("o.lpcm")), 20), (std::vector<int32_t>{0, 0, 1, 2, 0, -1, 0x7FFFF}));
     }},
    {"int16_to_24_exact",
     nullptr,
     [](Conversion &t) {
       write_sound_file(t.path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 16, {1, -1, 0x7FFF, -0x8000});
     },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--bits", "24", "--channels", "1"},
     0,
     {},
     {"rounded", "dither"},
     [](Conversion &t, const run_result &) {
       // Widening multiplies by 256, so 1 becomes 256 and 0x7FFF becomes 0x7FFF00, with nothing to
       // round.
       EXPECT_EQ(lpcm_values(read_file(t.path("o.lpcm")), 24), (std::vector<int32_t>{256, -256, 0x7FFF00, -0x800000}));
     }},
    // TPDF dither: within 1.5 LSB of the exact value, no offset, not plain
    // rounding, and the same on every run.
    {"dither_tpdf",
     "sox",
     [](Conversion &t) { t.shell("sox -D -n -r 48000 -c 1 -b 24 @in.wav synth 0.5 sine 997 vol 0.001"); },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--bits", "16", "--channels", "1", "--dither", "tpdf"},
     0,
     {"24-bit samples are rounded to 16 bits with triangular (TPDF) dither"},
     {},
     [](Conversion &t, const run_result &) {
       // Zeroed because libsndfile wants format to be 0 when it opens a file for reading.
       SF_INFO info{};
       SNDFILE *sf = sf_open(t.path("in.wav").c_str(), SFM_READ, &info);
       ASSERT_NE(sf, nullptr);
       std::vector<int> exact(static_cast<size_t>(info.frames));
       // libsndfile scales to the full range of an int, so a 24-bit value arrives multiplied by
       // 256.
       sf_readf_int(sf, exact.data(), info.frames);
       sf_close(sf);
       const std::vector<int32_t> got = lpcm_values(read_file(t.path("o.lpcm")), 16);
       ASSERT_EQ(got.size(), exact.size());
       double sum = 0;
       size_t differs = 0;
       for (size_t i = 0; i < got.size(); ++i) {
         // The 24-bit value 0x180 is read as 0x18000, and divided by 65536 it is 1.5, the exact
         // value with its fraction kept.
         const double x = std::ldexp(exact[i], -16); // in 16-bit LSBs
         // Triangular dither adds less than 1 LSB either way and the rounding after it at most a
         // half, which together make the limit.
         EXPECT_LT(std::fabs(got[i] - x), 1.5) << i;
         sum += got[i] - x;
         // Counts the samples that differ from plain rounding. Without dither there would be next
         // to none, so the check below asks for more than a tenth.
         differs += got[i] != std::nearbyint(x);
       }
       EXPECT_LT(std::fabs(sum / static_cast<double>(got.size())), 0.05) << "mean error in LSBs";
       EXPECT_GT(differs, got.size() / 10) << "no dither";
       // Must be read before the second run, which writes over the same o.lpcm with -y.
       const std::vector<uint8_t> first = read_file(t.path("o.lpcm"));
       ASSERT_EQ(run_tool({"encode", t.path("in.wav"), "-o", t.path("o.lpcm"), "--format", "lpcm", "--bits", "16",
                           "--channels", "1", "--dither", "tpdf", "-y", "-q"})
                     .status,
                 0);
       EXPECT_EQ(read_file(t.path("o.lpcm")), first) << "the dither repeats from run to run";
     }},
    // 44.1 kHz: refused as before, converted by libsoxr on request.
    {"rate_44100_refused",
     "sox",
     [](Conversion &t) { t.shell("sox -n -r 44100 -c 2 -b 16 @in.wav synth 0.5 sine 1000"); },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm"},
     2,
     {"sample rate 44100 Hz is not supported (48000 or 96000; --resample or --rate 48000 converts it)"},
     {},
     [](Conversion &t, const run_result &) { EXPECT_FALSE(fs::exists(t.path("o.lpcm"))); }},
    {"resample_44100",
     "sox",
     [](Conversion &t) { t.shell("sox -D -n -r 44100 -c 1 -b 24 @in.wav synth 1 sine 1000 vol 0.5"); },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--bits", "24", "--channels", "1", "--resample"},
     0,
     {"resampled from 44100 Hz to 48000 Hz (libsoxr, high quality)", "48000 Hz, 1 channel, 24 bits",
      "; resampled from 44100 Hz (libsoxr, high quality);"},
     {},
     [](Conversion &t, const run_result &) {
       const std::vector<int32_t> v = lpcm_values(read_file(t.path("o.lpcm")), 24);
       // One second at 44100 Hz must become exactly one second at 48000 Hz, without a tail from
       // the resampler. It also makes sure that sine_error has samples to compare.
       EXPECT_EQ(v.size(), 48000u);
       EXPECT_LT(sine_error(v, 24), 1e-4) << "the 1 kHz sine, better than -80 dB";
     }},
    {"rate_flag_resamples_to_96000",
     "sox",
     [](Conversion &t) { t.shell("sox -D -n -r 44100 -c 1 -b 16 @in.wav synth 0.5 sine 1000 vol 0.5"); },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--channels", "1", "--rate", "96000"},
     0,
     {"96000 Hz, 1 channel, 16 bits", "resampled from 44100 Hz"},
     {},
     [](Conversion &t, const run_result &) { EXPECT_EQ(lpcm_values(read_file(t.path("o.lpcm")), 16).size(), 48000u); }},
    {"rate_flag_on_its_own_rate_changes_nothing",
     "sox",
     [](Conversion &t) { t.shell("sox -n -r 48000 -c 2 -b 16 @in.wav synth 0.1 sine 1000"); },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--rate", "48000"},
     0,
     {},
     {"resampled", "rounded"},
     nullptr},
    // A file shorter than its header: encoded, with both lengths.
    {"truncated_wav_by_sox",
     "sox",
     [](Conversion &t) {
       t.shell("sox -n -r 48000 -c 2 -b 16 @full.wav synth 1 sine 440");
       std::vector<uint8_t> b = read_file(t.path("full.wav"));
       // Keeps a 44-byte header and 25000 sample periods of 4 bytes, two channels of 2 bytes. The
       // header still declares 48000, and 25000 / 48000 is the 0.521 s in the warning.
       b.resize(44 + 4 * 25000);
       write_file(t.path("in.wav"), b);
     },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm"},
     0,
     {"kxpcm: warning: ", "in.wav: the input ended after 0.521 s; its header declares 1.000 s (25000 of 48000 sample "
                          "periods were read)"},
     {},
     [](Conversion &t, const run_result &) { EXPECT_EQ(fs::file_size(t.path("o.lpcm")), 8u + 4 * 25000); }},
    {"truncated_aiff_by_sox",
     "sox",
     [](Conversion &t) {
       t.shell("sox -n -r 48000 -c 2 -b 16 @full.aiff synth 1 sine 440");
       std::vector<uint8_t> b = read_file(t.path("full.aiff"));
       // Half the file includes half the header's size, so the number of periods left is not a
       // round one. The row therefore checks only the words on either side of it.
       b.resize(b.size() / 2);
       write_file(t.path("in.aiff"), b);
     },
     {"encode", "@in.aiff", "-o", "@o.lpcm", "--format", "lpcm"},
     0,
     {"its header declares 1.000 s (", " of 48000 sample periods were read)"},
     {},
     nullptr},
    {"truncated_rf64_by_ffmpeg",
     "ffmpeg",
     [](Conversion &t) {
       // "-rf64 always" forces the RF64 form even for a short file. The sine source has one
       // channel, hence --channels 1 in the row.
       t.shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=1:r=48000 -rf64 always -c:a pcm_s16le @full.wav");
       std::vector<uint8_t> b = read_file(t.path("full.wav"));
       b.resize(b.size() / 2);
       write_file(t.path("in.wav"), b);
     },
     {"encode", "@in.wav", "-o", "@o.lpcm", "--format", "lpcm", "--channels", "1"},
     0,
     {"its header declares 1.000 s (", " of 48000 sample periods were read)"},
     {},
     nullptr},
    {"complete_files_warn_nothing",
     "sox",
     [](Conversion &t) {
       for (const char *ext : {"wav", "aiff", "w64"})
         t.shell(std::string("sox -n -r 48000 -c 2 -b 24 @full.") + ext + " synth 0.1 sine 440");
       // The row itself needs only sox, so the RF64 file is an extra where FFmpeg is present.
       if (have_program("ffmpeg"))
         t.shell("ffmpeg -nostdin -v error -y -i @full.wav -rf64 always -c:a pcm_s24le @rf64.wav");
       // Made from full.wav, so it must come after the loop above.
       t.shell("sox @full.wav -e floating-point -b 32 @float.wav");
       for (const char *name : {"full.wav", "full.aiff", "full.w64", "rf64.wav", "float.wav"}) {
         // Passes over rf64.wav when FFmpeg was not there to make it.
         if (!fs::exists(t.path(name))) continue;
         const run_result r =
             run_tool({"encode", t.path(name), "-o", t.path("o.lpcm"), "--format", "lpcm", "--bits", "24", "-y", "-q"});
         EXPECT_EQ(r.status, 0) << name << ": " << r.err;
         // With -q a complete file must leave standard error empty, even float.wav, whose samples
         // are converted to 24 bits.
         EXPECT_EQ(r.err, "") << name;
       }
     },
     {},
     0,
     {},
     {},
     nullptr},
    // No audio: said plainly, and no file.
    {"empty_wav_by_sox",
     "sox",
     [](Conversion &t) { t.shell("sox -n -r 48000 -c 2 -b 16 @in.wav trim 0 0"); },
     {"encode", "@in.wav", "-o", "@o.302m", "--index", "@o.csv"},
     1,
     {"no audio in "},
     {},
     [](Conversion &t, const run_result &r) {
       // The message must name both the input and the output it did not write, by the full paths
       // the tool was given.
       EXPECT_TRUE(contains(r.err, "no audio in " + t.path("in.wav") + "; " + t.path("o.302m") + " is empty")) << r.err;
       EXPECT_FALSE(fs::exists(t.path("o.302m")));
       EXPECT_FALSE(fs::exists(t.path("o.csv")));
     }},
    {"empty_raw_stdin",
     nullptr,
     [](Conversion &) {},
     {"encode", "-", "--raw", "48000:2:16", "-o", "@o.lpcm"},
     1,
     {"no audio in standard input; "},
     {},
     [](Conversion &t, const run_result &) { EXPECT_FALSE(fs::exists(t.path("o.lpcm"))); }},
    // 302M at 96 kHz is admitted, and flagged.
    {"302m_at_96000_warns",
     nullptr,
     [](Conversion &) {},
     {"encode", "--tone", "0.1", "--rate", "96000", "-o", "@t.302m"},
     0,
     {"kxpcm: warning: ", "FFmpeg's s302m and most receivers read 302M as 48000 Hz"},
     {},
     nullptr},
    {"302m_at_48000_is_quiet",
     nullptr,
     [](Conversion &) {},
     {"encode", "--tone", "0.1", "-o", "@t.302m"},
     0,
     {},
     {"warning"},
     nullptr},
};

// The row's name becomes the test's name, so it must be unique and hold only letters, digits and
// underscores; 302m_at_96000_warns may begin with a digit because it follows a slash.
INSTANTIATE_TEST_SUITE_P(Cases, Conversion, ::testing::ValuesIn(conversion_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kxpcm_test
