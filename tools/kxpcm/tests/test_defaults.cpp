// kxpcm encode's everyday path: settings from the input (channels, width,
// rate), then the format, then the profile's preset; start times in
// seconds, time codes and BWF time references; the silence that pads the
// last frame; standard input and character devices. Streams are read back
// by ffprobe where it reads them (containers), else by kxpcm verify.
// Skipped, with the reason, where ffmpeg or ffprobe is not on the PATH.
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using json = nlohmann::json;

// ffprobe's account of the file's audio stream; null when it reads none.
json probe_audio(const std::string &file) {
  const std::optional<std::string> out =
      capture("ffprobe -v error -select_streams a -print_format json -show_streams '" + file + "'");
  if (!out) return nullptr;
  const json j = json::parse(*out, nullptr, false);
  if (!j.is_object() || !j.contains("streams") || j["streams"].empty()) return nullptr;
  return j["streams"][0];
}

// The rows of a CSV index, split at commas (the header left out).
std::vector<std::vector<std::string>> csv_rows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  size_t at = text.find('\n');
  while (at != std::string::npos && at + 1 < text.size()) {
    const size_t end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, end - at - 1);
    std::vector<std::string> cells;
    for (size_t s = 0;;) {
      const size_t comma = line.find(',', s);
      cells.push_back(line.substr(s, comma == std::string::npos ? std::string::npos : comma - s));
      if (comma == std::string::npos) break;
      s = comma + 1;
    }
    rows.push_back(cells);
    at = end;
  }
  return rows;
}

std::string text_of(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

class Defaults : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    for (const char *p : {"ffmpeg", "ffprobe"})
      if (!have_program(p)) GTEST_SKIP() << p << " is not on the PATH";
  }

  // A sound file as a user's master: FFmpeg's, with its channel layout
  // (a WAVE_FORMAT_EXTENSIBLE mask, an AIFF CHAN chunk), a second long.
  void master(const std::string &name, const std::string &layout, const std::string &codec, uint32_t rate = 48000,
              double seconds = 1.0) {
    ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=500:r=" + std::to_string(rate) +
                            ":d=" + std::to_string(seconds) + "' -af 'aformat=channel_layouts=" + layout + "' -c:a " +
                            codec + " '" + path(name) + "'"))
        << name;
  }

  run_result encode(std::vector<std::string> args, const run_options &o = {}) {
    args.insert(args.begin(), "encode");
    for (std::string &a : args)
      if (!a.empty() && a[0] == '@') a = path(a.substr(1));
    return run_tool(args, o);
  }

  // kxpcm verify --json of a stream, and its summary.
  json verified(const std::string &file, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"verify", path(file), "--json"};
    args.insert(args.end(), options.begin(), options.end());
    const run_result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return verify_stream_json(r.out);
  }
};

// ------------------------------------------- settings follow the input

struct default_case {
  const char *name;
  const char *input;  // made by master(): "layout:codec[:rate]"
  const char *output; // its extension chooses the format and container
  std::vector<std::string> options;
  const char *settings; // as the summary states them
  unsigned channels;
  int bits;
  const char *channel_text; // part of the summary's channel list, or ""
  const char *codec;        // ffprobe's codec for a container, or nullptr
};

void PrintTo(const default_case &c, std::ostream *os) { *os << c.name; }

class InputDefaults : public Defaults, public ::testing::WithParamInterface<default_case> {};

TEST_P(InputDefaults, StreamHasTheInputsSettings) {
  const default_case &c = GetParam();
  const std::string spec = c.input;
  const size_t colon = spec.find(':');
  const size_t colon2 = spec.find(':', colon + 1);
  const std::string layout = spec.substr(0, colon);
  const std::string codec =
      spec.substr(colon + 1, colon2 == std::string::npos ? std::string::npos : colon2 - colon - 1);
  const uint32_t rate = colon2 == std::string::npos ? 48000 : std::stoul(spec.substr(colon2 + 1));
  master("in.wav", layout, codec, rate);
  if (HasFatalFailure()) return;
  std::vector<std::string> args = {"@in.wav", "-o", std::string("@") + c.output};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const run_result r = encode(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, std::string(": ") + c.settings + ":")) << r.err;
  EXPECT_TRUE(contains(r.err, c.channel_text)) << r.err;
  // Where each setting came from.
  EXPECT_TRUE(contains(r.err, "kxpcm: note: settings: ")) << r.err;
  EXPECT_FALSE(contains(r.err, "fewer bits")) << "the input's width is kept:\n" << r.err;
  if (c.codec != nullptr) {
    const json s = probe_audio(path(c.output));
    ASSERT_TRUE(s.is_object()) << "ffprobe reads no audio in " << c.output;
    EXPECT_EQ(s.value("codec_name", ""), c.codec);
    EXPECT_EQ(s.value("channels", 0u), c.channels);
    EXPECT_EQ(s.value("bits_per_raw_sample", "0"), std::to_string(c.bits));
    EXPECT_EQ(s.value("sample_rate", "0"), std::to_string(rate));
  } else {
    const std::string ext = std::string(c.output).substr(std::string(c.output).rfind('.') + 1);
    // 382M carries no parameters: they are given to verify.
    std::vector<std::string> options;
    if (ext == "382m")
      options = {"--channels", std::to_string(c.channels), "--bits", std::to_string(c.bits), "--fps", "25",
                 "--rate",     std::to_string(rate)};
    const json v = verified(c.output, options);
    ASSERT_TRUE(v.is_object());
    EXPECT_TRUE(v.value("clean", false)) << v.dump();
    EXPECT_EQ(v["stream"].value("channels", 0u), c.channels);
    EXPECT_EQ(v["stream"].value("bits", 0), c.bits);
    EXPECT_EQ(v["stream"].value("sample_rate", 0u), rate);
  }
}

const default_case default_cases[] = {
    // The masters of the everyday path: nothing but the names.
    {"m51_into_m2ts",
     "5.1:pcm_s24le",
     "out.m2ts",
     {},
     "hdmv, 48000 Hz, 6 channels, 24 bits",
     6,
     24,
     "(5.1 in the HDMV 3/2+LFE order L R C Ls Rs LFE)",
     "pcm_bluray"},
    {"m71_into_m2ts",
     "7.1:pcm_s24le",
     "out.m2ts",
     {},
     "hdmv, 48000 Hz, 8 channels, 24 bits",
     8,
     24,
     "(7.1 in the HDMV 3/4+LFE order",
     "pcm_bluray"},
    {"stereo24_into_ts",
     "stereo:pcm_s24le",
     "out.ts",
     {},
     "302m, 48000 Hz, 2 channels, 24 bits, 25 fps",
     2,
     24,
     "",
     "s302m"},
    {"stereo24_into_vob",
     "stereo:pcm_s24le",
     "out.vob",
     {},
     "dvd, 48000 Hz, 2 channels, 24 bits",
     2,
     24,
     "",
     "pcm_dvd"},
    // Stereo 24-bit into each bare format.
    {"stereo24_dvd", "stereo:pcm_s24le", "out.dvd", {}, "dvd, 48000 Hz, 2 channels, 24 bits", 2, 24, "", nullptr},
    {"stereo24_hdmv", "stereo:pcm_s24le", "out.hdmv", {}, "hdmv, 48000 Hz, 2 channels, 24 bits", 2, 24, "", nullptr},
    {"stereo24_lpcm", "stereo:pcm_s24le", "out.lpcm", {}, "lpcm, 48000 Hz, 2 channels, 24 bits", 2, 24, "", nullptr},
    {"stereo24_302m",
     "stereo:pcm_s24le",
     "out.302m",
     {},
     "302m, 48000 Hz, 2 channels, 24 bits, 25 fps",
     2,
     24,
     "",
     nullptr},
    {"stereo24_331m",
     "stereo:pcm_s24le",
     "out.331m",
     {},
     "331m, 48000 Hz, 2 channels, 24 bits, 25 fps",
     2,
     24,
     "",
     nullptr},
    {"stereo24_382m",
     "stereo:pcm_s24le",
     "out.382m",
     {},
     "382m, 48000 Hz, 2 channels, 24 bits, 25 fps",
     2,
     24,
     "",
     nullptr},
    // 16 bits stay 16; 32-bit and floating-point input become 24 bits.
    {"stereo16_stays_16",
     "stereo:pcm_s16le",
     "out.ts",
     {},
     "302m, 48000 Hz, 2 channels, 16 bits, 25 fps",
     2,
     16,
     "",
     "s302m"},
    {"int32_to_24", "stereo:pcm_s32le", "out.hdmv", {}, "hdmv, 48000 Hz, 2 channels, 24 bits", 2, 24, "", nullptr},
    {"float_to_24", "5.1:pcm_f32le", "out.m2ts", {}, "hdmv, 48000 Hz, 6 channels, 24 bits", 6, 24, "", "pcm_bluray"},
    // 96 kHz is kept.
    {"rate_96k_kept",
     "stereo:pcm_s24le:96000",
     "out.m2ts",
     {},
     "hdmv, 96000 Hz, 2 channels, 24 bits",
     2,
     24,
     "",
     "pcm_bluray"},
    // An odd count into HDMV, padded: 5.0 is signalled as 3/2, mono as
    // mono, each read with its own channels.
    {"m50_padded_into_m2ts",
     "5.0:pcm_s24le",
     "out.m2ts",
     {"--pad-channels"},
     "hdmv, 48000 Hz, 6 channels, 24 bits",
     5,
     24,
     "(5.0 in the HDMV 3/2 order L R C Ls Rs, padding silent)",
     "pcm_bluray"},
    {"mono_padded_into_hdmv",
     "mono:pcm_s16le",
     "out.hdmv",
     {"--pad-channels"},
     "hdmv, 48000 Hz, 2 channels, 16 bits",
     1,
     16,
     "0,- (mono in the HDMV mono order M, padding silent)",
     nullptr},
    // The fractions of --fps name the same rates.
    {"fps_fraction",
     "stereo:pcm_s24le",
     "out.302m",
     {"--fps", "30000/1001"},
     "302m, 48000 Hz, 2 channels, 24 bits, 29.97 fps",
     2,
     24,
     "",
     nullptr},
    // --channel-map chooses; HDMV still orders the chosen channels.
    {"map_then_hdmv_order",
     "5.1:pcm_s24le",
     "out.hdmv",
     {"--channel-map", "4,5,0,1"},
     "hdmv, 48000 Hz, 4 channels, 24 bits",
     4,
     24,
     "0,1,4,5 (BL+BR+FL+FR chosen by --channel-map in the HDMV 2/2 order L R Ls Rs)",
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, InputDefaults, ::testing::ValuesIn(default_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The notes and warnings of the defaults, and where -q leaves them.
TEST_F(Defaults, NotesAndWarnings) {
  master("in.wav", "stereo", "pcm_s24le");
  // Without --fps the AES3 formats take 25 fps, and say so.
  run_result r = encode({"@in.wav", "-o", "@a.302m"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "note: " + path("a.302m") + ": no --fps given: 25 fps is taken")) << r.err;
  EXPECT_TRUE(contains(r.err, "--fps sets the video frame rate")) << r.err;
  // A width below the input's is a warning, with -q too.
  r = encode({"@in.wav", "-o", "@b.302m", "--bits", "16", "-q", "--fps", "25"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err_lines().size(), 1u) << r.err;
  EXPECT_TRUE(contains(r.err, "kxpcm: warning: " + path("in.wav") +
                                  ": 24-bit samples are rounded to 16 bits (--dither tpdf adds triangular dither): "
                                  "fewer bits than the input holds (--bits)"))
      << r.err;
  // --fps where it does not apply: a note, and the stream as without it.
  r = encode({"@in.wav", "-o", "@c.hdmv", "--fps", "29.97"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "--fps does not apply to HDMV")) << r.err;
  ASSERT_EQ(encode({"@in.wav", "-o", "@d.hdmv", "-q"}).status, 0);
  EXPECT_EQ(read_file(path("c.hdmv")), read_file(path("d.hdmv")));
  // A known LFE into a full-range channel.
  master("m51.wav", "5.1", "pcm_s24le");
  r = encode({"@m51.wav", "-o", "@e.hdmv", "--channel-map", "0,3", "--channel-order", "keep", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "warning: " + path("m51.wav") +
                                  ": input channel 3 is the LFE, but it goes to stream channel 1 (R)"))
      << r.err;
}

// The fractions and the common spellings are the rates of the table.
TEST_F(Defaults, FpsSpellingsAreTheSameRates) {
  master("in.wav", "stereo", "pcm_s24le", 48000, 0.3);
  const std::pair<const char *, const char *> same[] = {
      {"30000/1001", "29.97"}, {"24000/1001", "23.976"}, {"23.98", "23.976"}, {"60000/1001", "59.94"}};
  for (const auto &[spelling, name] : same) {
    ASSERT_EQ(encode({"@in.wav", "-o", "@a.302m", "-y", "-q", "--fps", spelling}).status, 0) << spelling;
    ASSERT_EQ(encode({"@in.wav", "-o", "@b.302m", "-y", "-q", "--fps", name}).status, 0) << name;
    EXPECT_EQ(read_file(path("a.302m")), read_file(path("b.302m"))) << spelling << " is " << name;
  }
}

// --------------------------------------------------------- refusals

struct refusal_case {
  const char *name;
  const char *layout; // of the input, made by master()
  uint32_t rate;
  std::vector<std::string> args; // after the input
  std::vector<std::string> parts;
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class DefaultRefusals : public Defaults, public ::testing::WithParamInterface<refusal_case> {};

// Refused with exit status 2, a message naming the fix, nothing written.
TEST_P(DefaultRefusals, NameTheFix) {
  const refusal_case &c = GetParam();
  master("in.wav", c.layout, "pcm_s24le", c.rate);
  std::vector<std::string> args = {"@in.wav"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const run_result r = encode(args);
  EXPECT_EQ(r.status, 2) << r.err;
  for (const std::string &p : c.parts) EXPECT_TRUE(contains(r.err, p)) << "'" << p << "' not in:\n" << r.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"in.wav"});
}

const refusal_case refusal_cases[] = {
    {"odd_count_into_hdmv",
     "5.0",
     48000,
     {"-o", "@o.m2ts"},
     {"5 channels, which HDMV does not take; give --pad-channels (1 silent channel), --channel-map"}},
    {"odd_count_into_302m", "3.0", 48000, {"-o", "@o.302m"}, {"3 channels, which SMPTE 302M", "--channels 4"}},
    {"rate_44100", "stereo", 44100, {"-o", "@o.hdmv"}, {"44100 Hz is not supported", "--resample or --rate 48000"}},
    {"302m_96k_into_ts", "stereo", 96000, {"-o", "@o.ts"}, {"48000 Hz only", "give --rate 48000"}},
    {"dvd_20bit_51_into_vob",
     "5.1",
     48000,
     {"-o", "@o.vob", "--bits", "20"},
     {"write a bare .dvd stream (-o NAME.dvd), or give --bits 16"}},
    {"timecode_needs_fps", "stereo", 48000, {"-o", "@o.ts", "--time-offset", "01:00:00:00"}, {"give --fps"}},
    {"drop_frame_at_25",
     "stereo",
     48000,
     {"-o", "@o.ts", "--fps", "25", "--time-offset", "01:00:00;00"},
     {"drop-frame time code", "29.97 and 59.94"}},
    {"dropped_label",
     "stereo",
     48000,
     {"-o", "@o.ts", "--fps", "29.97", "--time-offset", "00:01:00;01"},
     {"no frames 00 to 01"}},
    {"frames_past_the_rate",
     "stereo",
     48000,
     {"-o", "@o.ts", "--fps", "25", "--time-offset", "00:00:00:25"},
     {"frames 00 to 24 at 25 fps"}},
    {"time_reference_missing",
     "stereo",
     48000,
     {"-o", "@o.ts", "--time-offset", "input"},
     {"carries no BWF time reference"}},
    // The end of the stream, not only its start, must fit 33 bits of 90 kHz.
    {"end_past_33_bits",
     "stereo",
     48000,
     {"-o", "@o.ts", "--time-offset", "95443"},
     {"the stream would end at 95444.000000 s"}},
    {"timecode_hours",
     "stereo",
     48000,
     {"-o", "@o.m2ts", "--fps", "25", "--time-offset", "26:30:43:17"},
     {"hours 00 to 23"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DefaultRefusals, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------ start times

struct start_case {
  const char *name;
  const char *fps;
  const char *offset;
  int64_t ticks; // of the first frame
};

void PrintTo(const start_case &c, std::ostream *os) { *os << c.name; }

class StartTimes : public Defaults, public ::testing::WithParamInterface<start_case> {};

// The first frame's timestamp in the index, and the container's start as
// ffprobe reads it (90 kHz).
TEST_P(StartTimes, FirstFrameAndContainerStart) {
  const start_case &c = GetParam();
  master("in.wav", "stereo", "pcm_s24le", 48000, 0.2);
  const run_result r =
      encode({"@in.wav", "-o", "@o.ts", "--fps", c.fps, "--time-offset", c.offset, "--index", "@o.csv", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = csv_rows(text_of(read_file(path("o.csv"))));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0][2], std::to_string(c.ticks));
  const json s = probe_audio(path("o.ts"));
  ASSERT_TRUE(s.is_object());
  EXPECT_NEAR(std::stod(s.value("start_time", "-1")), static_cast<double>(c.ticks) / 27e6, 1.0 / 90000);
}

const start_case start_cases[] = {
    {"seconds", "25", "3600.5", 3600500LL * 27000},
    {"non_drop_25", "25", "01:00:00:00", 3600LL * 27000000},
    {"non_drop_24", "24", "10:00:00:12", (36000LL * 24 + 12) * 1125000},
    // A non-drop time code at 29.97 counts 30 labels a second of 1.001 s.
    {"non_drop_2997", "29.97", "01:00:00:00", 108000LL * 900900},
    // Drop-frame as SMPTE 12M counts it: 01:00:00;00 is frame 107892.
    {"drop_2997", "30000/1001", "01:00:00;00", 107892LL * 900900},
    {"drop_2997_dot", "29.97", "01:00:00.00", 107892LL * 900900},
    {"drop_2997_minute", "29.97", "00:01:00;02", 1800LL * 900900},
    {"drop_2997_tenth_minute", "29.97", "00:10:00;00", 17982LL * 900900},
    {"drop_5994", "59.94", "00:10:00;00", 35964LL * 450450},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartTimes, ::testing::ValuesIn(start_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A BWF's bext time reference, as libsndfile writes it.
void write_bwf(const std::string &p, uint64_t time_reference) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE *sf = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  SF_BROADCAST_INFO bext;
  std::memset(&bext, 0, sizeof bext);
  std::snprintf(bext.description, sizeof bext.description, "take 1");
  bext.time_reference_low = static_cast<uint32_t>(time_reference);
  bext.time_reference_high = static_cast<uint32_t>(time_reference >> 32);
  ASSERT_EQ(sf_command(sf, SFC_SET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
  const std::vector<int32_t> samples = full_scale(make_samples(9600, 2, 24, 5), 24);
  sf_writef_int(sf, samples.data(), 9600);
  sf_close(sf);
}

TEST_F(Defaults, BwfTimeReference) {
  // 10:00:00 and half a second after midnight, in sample periods at 48 kHz.
  const uint64_t reference = 36000ull * 48000 + 24000;
  write_bwf(path("bwf.wav"), reference);
  if (HasFatalFailure()) return;
  // Not given: a note names --time-offset input, and the stream starts at
  // the transport lead of its container, 0.7 s.
  run_result r = encode({"@bwf.wav", "-o", "@a.ts", "--fps", "25", "--index", "@a.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "carries a BWF time reference of " + std::to_string(reference) +
                                  " sample periods (36000.500 s after midnight)"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "--time-offset input")) << r.err;
  EXPECT_EQ(csv_rows(text_of(read_file(path("a.csv"))))[0][2], "18900000");
  // Given: the stream starts there, exactly.
  r = encode({"@bwf.wav", "-o", "@b.ts", "--fps", "25", "--time-offset", "input", "--index", "@b.csv", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(csv_rows(text_of(read_file(path("b.csv"))))[0][2], std::to_string(36000500LL * 27000));
  const json s = probe_audio(path("b.ts"));
  ASSERT_TRUE(s.is_object());
  EXPECT_NEAR(std::stod(s.value("start_time", "-1")), 36000.5, 1.0 / 90000);
  // FFmpeg's BWF: the same start.
  ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -i '" + path("bwf.wav") +
                          "' -c:a pcm_s24le -write_bext 1 -metadata time_reference=" + std::to_string(reference) +
                          " '" + path("ff.wav") + "'"));
  r = encode({"@ff.wav", "-o", "@c.ts", "--fps", "25", "--time-offset", "input", "--index", "@c.csv", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(csv_rows(text_of(read_file(path("c.csv"))))[0][2], std::to_string(36000500LL * 27000));
}

// ------------------------------------------------- the last frame

struct padding_case {
  const char *output;
  std::vector<std::string> options; // verify's, for 382M
  uint64_t padding;                 // sample periods of silence for 4801 in
};

// The summary, the CSV and the JSON index say how much silence completes
// the last frame; verify counts the stream's periods the same.
TEST_F(Defaults, PaddingOfTheLastFrame) {
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, make_samples(4801, 2, 24, 3));
  const padding_case cases[] = {
      {"o.hdmv", {}, 21 * 240 - 4801}, // 240-period frames: 21 of them
      {"o.dvd", {}, 61 * 80 - 4801},
      {"o.lpcm", {}, 0}, // Standard LPCM ends with a short frame
      {"o.302m", {}, 3 * 1920 - 4801},
      {"o.382m", {"--channels", "2", "--bits", "24", "--fps", "25", "--rate", "48000"}, 3 * 1920 - 4801},
  };
  for (const padding_case &c : cases) {
    const run_result r =
        encode({"@in.wav", "-o", std::string("@") + c.output, "--fps", "25", "--index", "@i.csv", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    const uint64_t periods = 4801 + c.padding;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f s of audio", static_cast<double>(periods) / 48000);
    EXPECT_TRUE(contains(r.err, seconds)) << c.output << ": " << r.err;
    if (c.padding > 0)
      EXPECT_TRUE(
          contains(r.err, "(the last frame padded with " + std::to_string(c.padding) + " sample periods of silence)"))
          << r.err;
    else
      EXPECT_FALSE(contains(r.err, "padded")) << r.err;
    const auto rows = csv_rows(text_of(read_file(path("i.csv"))));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().back(), std::to_string(c.padding)) << c.output;
    for (size_t k = 0; k + 1 < rows.size(); ++k) EXPECT_EQ(rows[k].back(), "0") << c.output << " row " << k;
    const json v = verified(c.output, c.options);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.value("sample_periods", 0ull), periods) << c.output;
  }
  // The JSON index says the same.
  ASSERT_EQ(encode({"@in.wav", "-o", "@j.hdmv", "--index", "@j.json", "-q"}).status, 0);
  const json j = json::parse(text_of(read_file(path("j.json"))));
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(j.back().value("padding", 99u), 21u * 240 - 4801);
  EXPECT_EQ(j.front().value("padding", 99u), 0u);
}

// --------------------------------------------------- what goes in

// A sound file on standard input is the same stream as from the file.
TEST_F(Defaults, SoundFilesOnStandardInput) {
  const std::pair<const char *, int> types[] = {{"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                                                {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                                                {"in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24},
                                                {"in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24},
                                                {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24}};
  const std::vector<int32_t> samples = make_samples(4801, 2, 24, 9);
  for (const auto &[name, format] : types) {
    write_sound_file(path(name), format, 48000, 2, 24, samples);
    ASSERT_EQ(encode({std::string("@") + name, "-o", "@file.302m", "-y", "-q"}).status, 0) << name;
    run_options o;
    o.stdin_file = path(name);
    const run_result r = encode({"-", "-o", "@pipe.302m", "-y"}, o);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "302m, 48000 Hz, 2 channels, 24 bits")) << r.err;
    EXPECT_EQ(read_file(path("pipe.302m")), read_file(path("file.302m"))) << name;
    // Through a pipe, which cannot seek.
    ASSERT_TRUE(run_command("cat '" + path(name) + "' | '" KXPCM_PATH "' encode - -o '" + path("cat.302m") + "' -y -q"))
        << name;
    EXPECT_EQ(read_file(path("cat.302m")), read_file(path("file.302m"))) << name;
  }
  // A WAV whose writer could not go back to fix its sizes, as sox and
  // FFmpeg write one to a pipe.
  if (have_program("sox")) {
    ASSERT_TRUE(run_command("sox '" + path("in.wav") + "' -t wav - | '" KXPCM_PATH "' encode - -o '" +
                            path("sox.302m") + "' -q"));
    EXPECT_EQ(read_file(path("sox.302m")), read_file(path("file.302m")));
  }
  ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -i '" + path("in.wav") +
                          "' -c:a pcm_s24le -f wav - | '" KXPCM_PATH "' encode - -o '" + path("ff.302m") + "' -q"));
  EXPECT_EQ(read_file(path("ff.302m")), read_file(path("file.302m")));
}

// A character device is read, not taken for empty; --duration bounds it.
// A partial sample period at the end of a pipe is said as from a file.
TEST_F(Defaults, DevicesAndPipesOfRawPcm) {
  run_result r = run_tool(
      {"encode", "/dev/zero", "--raw", "48000:2:24", "--duration", "0.5", "-o", path("z.lpcm"), "--fps", "25"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json v = verified("z.lpcm");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.value("sample_periods", 0u), 24000u);
  run_options o;
  o.stdin_data = std::string(6 * 100 + 4, '\0'); // 100 periods of 2 x 24 bits and 4 bytes
  r = run_tool({"encode", "-", "--raw", "48000:2:24", "-o", path("p.lpcm")}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "standard input: the last 4 bytes are not a whole sample period and are left out"))
      << r.err;
  // --duration bounds a file too.
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, make_samples(48000, 2, 16, 1));
  ASSERT_EQ(encode({"@in.wav", "-o", "@d.lpcm", "--duration", "0.25", "-q"}).status, 0);
  EXPECT_EQ(verified("d.lpcm").value("sample_periods", 0u), 12000u);
}

// The AIFF CHAN chunk FFmpeg writes gives the layout, as a WAVE mask does.
TEST_F(Defaults, AiffChannelLayout) {
  master("m51.aiff", "5.1", "pcm_s24be");
  const run_result r = encode({"@m51.aiff", "-o", "@o.hdmv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "channels 0,1,2,4,5,3 (5.1 in the HDMV 3/2+LFE order")) << r.err;
  EXPECT_FALSE(contains(r.err, "carries no channel layout")) << r.err;
}

// NaN samples become 0 and are counted.
TEST_F(Defaults, NotANumberIsSilenceAndCounted) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE *sf = sf_open(path("nan.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr);
  std::vector<float> v(2 * 480, 0.25f);
  for (size_t k = 0; k < 3; ++k) v[k * 100] = std::numeric_limits<float>::quiet_NaN();
  sf_writef_float(sf, v.data(), 480);
  sf_close(sf);
  const run_result r = encode({"@nan.wav", "-o", "@o.lpcm", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "warning: " + path("nan.wav") +
                                  ": 3 samples were not a number (NaN) and were encoded "
                                  "as 0"))
      << r.err;
}

} // namespace
} // namespace kxpcm_test

namespace kxpcm_test {
namespace {

// verify, inspect and decode take encode's stream options; those that do
// not apply are accepted with a note. '--' ends the options.
TEST_F(Defaults, OneSetOfOptions) {
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, make_samples(4800, 2, 16, 4));
  ASSERT_EQ(encode({"@in.wav", "-o", "@a.hdmv", "-q"}).status, 0);
  ASSERT_EQ(encode({"@in.wav", "-o", "@-take1.302m", "-q", "--fps", "25"}).status, 0);
  const std::vector<std::string> stream = {"--fps", "25", "--profile", "dvd", "--big-endian"};
  for (const char *command : {"verify", "inspect", "decode"}) {
    std::vector<std::string> args = {command, path("a.hdmv")};
    if (std::string(command) == "decode") args.insert(args.end(), {"-o", path("a.wav"), "-y"});
    args.insert(args.end(), stream.begin(), stream.end());
    const run_result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    for (const char *note : {"kxpcm: note: --fps does not apply to HDMV", "kxpcm: note: --profile judges encode's",
                             "kxpcm: note: --big-endian changes only"})
      EXPECT_TRUE(contains(r.err, note)) << command << ": " << note << " not in\n" << r.err;
  }
  // encode takes --headerless with a note.
  run_result r = encode({"@in.wav", "-o", "@b.hdmv", "--headerless"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "note: --headerless does not apply to encode")) << r.err;
  EXPECT_EQ(read_file(path("b.hdmv")), read_file(path("a.hdmv")));
  // A name that starts with '-', after '--'.
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  r = run_tool({"verify", "--", "-take1.302m"});
  fs::current_path(here);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "-take1.302m: SMPTE 302M")) << r.out;
}

// A --container that is not the file's: the one its content shows is named.
TEST_F(Defaults, WrongContainerIsNamed) {
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, make_samples(4800, 2, 16, 4));
  ASSERT_EQ(encode({"@in.wav", "-o", "@a.ts", "-q", "--fps", "25"}).status, 0);
  ASSERT_EQ(encode({"@in.wav", "-o", "@a.vob", "-q"}).status, 0);
  run_result r = run_tool({"verify", path("a.ts"), "--container", "ps"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "the content is MPEG-TS (188-byte packets): give --container ts")) << r.err;
  r = run_tool({"inspect", path("a.vob"), "--container", "ts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "the content is MPEG program stream (a pack header): give --container ps")) << r.err;
}

} // namespace
} // namespace kxpcm_test
