// kxpcm encode against the library: the tool's output bytes and frame
// index must equal what the library writes for the same samples through
// its API.
#include <cmath>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

// The first six values index the kinds table in SameBytesAndFrames (wav is 0, w64 is 5), so their
// order must match that table. The raw values stay behind them because they take another branch.
enum class container { wav, flac, aiff, caf, rf64, w64, raw_file, raw_stdin };

// One row of the table below, filled by position, so moving or inserting a field shifts the values
// of each row. A row may stop before extra, which has a default.
struct encode_case {
  const char *name;
  container kind;
  // Width of the samples written to the input. It may differ from bits, the width of the stream:
  // wav24_lpcm16_cut goes from 24 to 16.
  int src_bits;        // 16 or 24
  bool raw_big_endian; // for raw input
  unsigned in_channels;
  uint32_t rate;
  const char *format;  // tool name, or nullptr for the profile's preset
  int32_t pcm_type;    // what the library gets
  int bits;            // stream width
  unsigned channels;   // stream channels
  const char *fps;     // tool name
  // Must name the same rate as fps, since the tool gets the text and the library gets this number.
  // "29.97" goes with 4 and "59.94" with 7, for example.
  int32_t fps_code;    // library code
  bool big_endian;     // --big-endian
  const char *profile; // --profile, or nullptr
  int32_t profile_code;
  bool to_stdout;                      // -o -
  std::vector<std::string> extra = {}; // further options
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// encode_case. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const encode_case &c, std::ostream *os) { *os << c.name; }

// 4801 sample periods: no format's frame divides it, so every flush path
// (padding, short last frame) runs.
constexpr size_t frames_in = 4801;

// Any width other than 16 or 20 falls through to the 24-bit code, so a new width needs its own
// branch here.
int32_t bits_code(int bits) { return bits == 16 ? PCM_BITS_16 : bits == 20 ? PCM_BITS_20 : PCM_BITS_24; }

// WithParamInterface only adds GetParam. The usual TestWithParam would bring in a second
// testing::Test base beside the one from tool_test.
class EncodeMatchesLibrary : public tool_test, public ::testing::WithParamInterface<encode_case> {};

// Builds a command line from the row, runs the tool, then gives the same samples and settings to
// the library and compares bytes, index and summary. A row's tool names and library codes must
// therefore describe the same stream.
TEST_P(EncodeMatchesLibrary, SameBytesAndFrames) {
  const encode_case &c = GetParam();
  const std::vector<int32_t> samples = make_samples(frames_in, c.in_channels, c.src_bits, 7);
  std::vector<std::string> args = {"encode"};
  run_options opts;
  std::string input;
  switch (c.kind) {
  case container::wav:
  case container::flac:
  case container::aiff:
  case container::caf:
  case container::rf64:
  case container::w64: {
    const std::pair<const char *, int> kinds[] = {{"in.wav", SF_FORMAT_WAV},   {"in.flac", SF_FORMAT_FLAC},
                                                  {"in.aiff", SF_FORMAT_AIFF}, {"in.caf", SF_FORMAT_CAF},
                                                  {"in.rf64", SF_FORMAT_RF64}, {"in.w64", SF_FORMAT_W64}};
    // Indexes by the enum value: caf is 3 and picks in.caf with SF_FORMAT_CAF. The case labels
    // above keep the raw kinds, which have no entry, away from this lookup.
    const auto [file, major] = kinds[static_cast<int>(c.kind)];
    input = path(file);
    write_sound_file(input, major | (c.src_bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24), c.rate, c.in_channels,
                     c.src_bits, samples);
    args.push_back(input);
    break;
  }
  case container::raw_file:
  case container::raw_stdin: {
    const std::vector<uint8_t> raw = raw_bytes(samples, c.src_bits, c.raw_big_endian);
    if (c.kind == container::raw_file) {
      input = path("in.raw");
      write_file(input, raw);
      args.push_back(input);
    } else {
      // The bytes travel through stdin and "-" takes the place of the input name, so no input file
      // is written for these rows.
      opts.stdin_data.assign(raw.begin(), raw.end());
      args.push_back("-");
    }
    args.push_back("--raw");
    // Raw input has no header, so rate, channels and width are spelled out, with ":be" for
    // big-endian samples. The 8-channel raw row gives "96000:8:24:be".
    args.push_back(std::to_string(c.rate) + ":" + std::to_string(c.in_channels) + ":" + std::to_string(c.src_bits) +
                   (c.raw_big_endian ? ":be" : ""));
    break;
  }
  }
  const std::string out = c.to_stdout ? "-" : path("out.es");
  const std::string index = path("index.csv");
  args.insert(args.end(), {"-o", out, "--fps", c.fps, "--index", index});
  // Rows with a null format leave the choice to the profile, and pcm_type then states which format
  // the preset must lead to.
  if (c.format) args.insert(args.end(), {"--format", c.format});
  // With a profile, width and channels are not passed here, but c.bits and c.channels still
  // describe the expected stream. A profile row must hold the values the tool should arrive at,
  // such as 24 and 2 for preset_xdcam_hd_stereo_in.
  if (c.profile)
    args.insert(args.end(), {"--profile", c.profile});
  else
    args.insert(args.end(), {"--bits", std::to_string(c.bits), "--channels", std::to_string(c.channels)});
  if (c.big_endian) args.push_back("--big-endian");
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  // The encoder's own AES3 status (the tool's is tested on its own).
  if (c.pcm_type == PCM_TYPE_AES3_302M) args.insert(args.end(), {"--validity", "1"});
  // 302M rows get both this option and the validity one above, 331M rows get this one alone, and
  // 382M rows run without either.
  if (c.pcm_type == PCM_TYPE_AES3_302M || c.pcm_type == PCM_TYPE_AES3_331M)
    args.insert(args.end(), {"--channel-status", "library"});

  const run_result r = run_tool(args, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // A bar that redraws its line would do so with a carriage return, so finding none in the
  // captured stderr shows that no bar was drawn.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress bar when stderr is not a terminal";

  // The expected side starts from the same samples vector that was written to the input.
  // library_input gets both channel counts and both widths, so it covers rows that widen, cut or
  // pad: mono_into_302m_stereo passes 1 and 2 channels.
  const kxtest::encoded want =
      library_output(c.profile_code, c.pcm_type, bits_code(c.bits), c.channels, c.fps_code, c.rate, c.big_endian,
                     library_input(samples, c.in_channels, c.src_bits, c.channels, bits_code(c.bits), c.big_endian));
  ASSERT_EQ(want.result, 0);
  // Without this check, an empty library result would match an empty tool output and the case
  // would pass without comparing anything.
  ASSERT_FALSE(want.bytes.empty());
  const std::vector<uint8_t> got = c.to_stdout ? std::vector<uint8_t>(r.out.begin(), r.out.end()) : read_file(out);
  EXPECT_EQ(got.size(), want.bytes.size());
  // Comparing inside EXPECT_TRUE keeps a failure to one short message instead of a dump of both
  // vectors. The size check before it reports the two lengths.
  EXPECT_TRUE(got == want.bytes) << "output differs from the library's";

  // Same frame records, and the summary counts them.
  const std::string csv(reinterpret_cast<const char *>(read_file(index).data()), read_file(index).size());
  // The last row carries the silence that pads the last frame, as the
  // summary states it.
  std::string expected_csv = "offset,bytes,ticks,seconds,padding\n";
  // Stays 0 when the summary mentions no padding. The number comes from the tool's own stderr, so
  // the CSV comparison ties the index to the summary.
  unsigned long long padding = 0;
  // The searched text is 12 characters long, so at + 12 is the first digit, and stoull stops at
  // the first character that is not one.
  if (const size_t at = r.err.find("padded with "); at != std::string::npos)
    padding = std::stoull(r.err.substr(at + 12));
  uint64_t offset = 0;
  // Counts just the records that carry a time, because the frame count in the summary leaves out a
  // stream header.
  size_t audio_frames = 0;
  for (const frame_info_tt &f : want.frames) {
    // The widest possible row needs fewer than 100 characters (20 + 10 + 19 + 22 + 20 digits and
    // points, plus separators), so snprintf cannot cut it short.
    char line[128];
    // Finds the last record by address, which works because f is a reference into want.frames.
    // Looping over copies would never match and would lose the padding.
    const unsigned long long pad = &f == &want.frames.back() ? padding : 0;
    // A negative timestamp marks a record without a time. Its row has -1 ticks and an empty
    // seconds field, so an 8-byte header at the start reads "0,8,-1,,0". Timed rows divide by
    // 27e6, so 1080000 ticks print as 0.040000000.
    if (f.timestamp >= 0) {
      std::snprintf(line, sizeof line, "%llu,%u,%lld,%.9f,%llu\n", static_cast<unsigned long long>(offset), f.bytes,
                    static_cast<long long>(f.timestamp), static_cast<double>(f.timestamp) / 27e6, pad);
      ++audio_frames;
    } else {
      std::snprintf(line, sizeof line, "%llu,%u,-1,,%llu\n", static_cast<unsigned long long>(offset), f.bytes, pad);
    }
    expected_csv += line;
    offset += f.bytes;
  }
  // The record sizes must add up to the whole stream, header included. Otherwise the offsets built
  // from them would not describe the output.
  EXPECT_EQ(offset, want.bytes.size());
  EXPECT_EQ(csv, expected_csv);
  EXPECT_NE(r.err.find(std::to_string(audio_frames) + " frames, " + std::to_string(want.bytes.size()) + " bytes"),
            std::string::npos)
      << r.err;
  // After a successful run no entry may still carry the ".kxpcm-" marker in its name.
  for (const std::string &n : entries()) EXPECT_EQ(n.find(".kxpcm-"), std::string::npos) << "left behind: " << n;
}

// A row sets either format or profile and leaves the other null. The two rows whose stream has
// more channels than the input also pass --pad-channels.
const encode_case encode_cases[] = {
    // name, input, src bits, raw BE, in ch, rate, format, pcm_type, bits, ch, fps, fps code, --big-endian, profile
    {"wav16_lpcm16", container::wav, 16, false, 2, 48000, "lpcm", PCM_TYPE_STD_LPCM, 16, 2, "25", 3, false, nullptr, 0,
     false},
    {"wav24_lpcm24_96k", container::wav, 24, false, 2, 96000, "lpcm", PCM_TYPE_STD_LPCM, 24, 2, "25", 3, false, nullptr,
     0, false},
    {"wav24_lpcm20_6ch", container::wav, 24, false, 6, 48000, "lpcm", PCM_TYPE_STD_LPCM, 20, 6, "25", 3, false, nullptr,
     0, false},
    {"wav24_lpcm16_cut", container::wav, 24, false, 2, 48000, "lpcm", PCM_TYPE_STD_LPCM, 16, 2, "25", 3, false, nullptr,
     0, false},
    {"flac16_dvd16", container::flac, 16, false, 2, 48000, "dvd", PCM_TYPE_DVD, 16, 2, "25", 3, false, nullptr, 0,
     false},
    {"flac24_dvd24", container::flac, 24, false, 2, 48000, "dvd", PCM_TYPE_DVD, 24, 2, "25", 3, false, nullptr, 0,
     false},
    {"wav24_dvd20_3ch", container::wav, 24, false, 3, 96000, "dvd", PCM_TYPE_DVD, 20, 3, "25", 3, false, nullptr, 0,
     false},
    {"raw16le_hdmv16", container::raw_file, 16, false, 2, 48000, "hdmv", PCM_TYPE_HDMV, 16, 2, "25", 3, false, nullptr,
     0, false},
    // In input order here; the channel-order tests check HDMV's own order.
    {"raw24be_hdmv24_8ch_96k",
     container::raw_file,
     24,
     true,
     8,
     96000,
     "hdmv",
     PCM_TYPE_HDMV,
     24,
     8,
     "25",
     3,
     false,
     nullptr,
     0,
     false,
     {"--channel-order", "keep"}},
    {"wav24_302m24_2997", container::wav, 24, false, 2, 48000, "302m", PCM_TYPE_AES3_302M, 24, 2, "29.97", 4, false,
     nullptr, 0, false},
    {"wav16_302m20_6ch_5994", container::wav, 16, false, 6, 48000, "302m", PCM_TYPE_AES3_302M, 20, 6, "59.94", 7, false,
     nullptr, 0, false},
    {"mono_into_302m_stereo",
     container::wav,
     16,
     false,
     1,
     48000,
     "302m",
     PCM_TYPE_AES3_302M,
     16,
     2,
     "24",
     2,
     false,
     nullptr,
     0,
     false,
     {"--pad-channels"}},
    {"wav16_331m16_4ch_23976", container::wav, 16, false, 4, 48000, "331m", PCM_TYPE_AES3_331M, 16, 4, "23.976", 1,
     false, nullptr, 0, false},
    {"wav24_331m24_big_endian", container::wav, 24, false, 2, 96000, "331m", PCM_TYPE_AES3_331M, 24, 2, "50", 6, true,
     nullptr, 0, false},
    {"wav24_382m24_3ch_5994", container::wav, 24, false, 3, 48000, "382m", PCM_TYPE_AES3_382M, 24, 3, "59.94", 7, false,
     nullptr, 0, false},
    {"stdin24_382m24_48fps", container::raw_stdin, 24, false, 2, 48000, "382m", PCM_TYPE_AES3_382M, 24, 2, "48", 9,
     false, nullptr, 0, false},
    {"stdin16be_lpcm_big_endian", container::raw_stdin, 16, true, 2, 48000, "lpcm", PCM_TYPE_STD_LPCM, 16, 2, "25", 3,
     true, nullptr, 0, false},
    {"hdmv_big_endian_to_stdout", container::wav, 16, false, 2, 48000, "hdmv", PCM_TYPE_HDMV, 16, 2, "25", 3, true,
     nullptr, 0, true},
    {"dvd_big_endian_24", container::wav, 24, false, 2, 48000, "dvd", PCM_TYPE_DVD, 24, 2, "25", 3, true, nullptr, 0,
     false},
    {"aiff24_lpcm24", container::aiff, 24, false, 2, 48000, "lpcm", PCM_TYPE_STD_LPCM, 24, 2, "25", 3, false, nullptr,
     0, false},
    {"caf16_hdmv16_4ch", container::caf, 16, false, 4, 96000, "hdmv", PCM_TYPE_HDMV, 16, 4, "25", 3, false, nullptr, 0,
     false},
    {"rf64_24_302m16", container::rf64, 24, false, 2, 48000, "302m", PCM_TYPE_AES3_302M, 16, 2, "60", 8, false, nullptr,
     0, false},
    {"w64_16_331m24_8ch", container::w64, 16, false, 8, 48000, "331m", PCM_TYPE_AES3_331M, 24, 8, "30", 5, false,
     nullptr, 0, false},
    // The preset decides the format (XDCAM HD is 382M), the input the width
    // and channels; the preset's 4 channels and 16 bits when asked for.
    {"preset_xdcam_hd_stereo_in", container::wav, 24, false, 2, 48000, nullptr, PCM_TYPE_AES3_382M, 24, 2, "30", 5,
     false, "xdcam-hd", 32, false},
    {"preset_xdcam_hd_padded",
     container::wav,
     24,
     false,
     2,
     48000,
     nullptr,
     PCM_TYPE_AES3_382M,
     16,
     4,
     "30",
     5,
     false,
     "xdcam-hd",
     32,
     false,
     {"--pad-channels", "--channels", "4", "--bits", "16"}},
    {"preset_xavc_by_hex", container::flac, 24, false, 8, 48000, nullptr, PCM_TYPE_AES3_382M, 24, 8, "60", 8, false,
     "0x2807", 0x2807, false},
};

// The row name becomes part of the test name, so GoogleTest requires it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, EncodeMatchesLibrary, ::testing::ValuesIn(encode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --big-endian feeds big-endian containers; the stream is the same.
TEST_F(tool_test, BigEndianFeedGivesTheSameStream) {
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, make_samples(3000, 2, 24, 3));
  // Each round writes to the same two paths, hence -y. The two runs differ in nothing but the
  // output name and --big-endian.
  for (const char *format : {"dvd", "hdmv", "lpcm", "302m", "331m", "382m"}) {
    const run_result le =
        run_tool({"encode", path("in.wav"), "-o", path("le"), "--format", format, "--bits", "24", "-y", "-q"});
    const run_result be = run_tool(
        {"encode", path("in.wav"), "-o", path("be"), "--format", format, "--bits", "24", "--big-endian", "-y", "-q"});
    // Stops at the first failed run. Going on could compare files that the previous format left at
    // these paths.
    ASSERT_EQ(le.status, 0) << le.err;
    ASSERT_EQ(be.status, 0) << be.err;
    EXPECT_TRUE(read_file(path("le")) == read_file(path("be"))) << format;
  }
}

// The JSON index and --time-offset: every timestamp moves by the offset,
// as the library's own time_offset moves it.
TEST_F(tool_test, JsonIndexWithTimeOffset) {
  const std::vector<int32_t> samples = make_samples(5000, 2, 16, 11);
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, samples);
  // The index name ends in upper-case JSON and must still give JSON rather than CSV.
  const run_result r =
      run_tool({"encode", path("in.wav"), "-o", path("out.302m"), "--fps", "29.97", "--time-offset", "1.5", "--index",
                path("frames.JSON"), "--validity", "1", "--channel-status", "library", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "--quiet prints nothing";
  // The last argument is the offset in 27 MHz ticks: 1.5 * 27000000 = 40500000.
  const kxtest::encoded want = library_output(0, PCM_TYPE_AES3_302M, PCM_BITS_16, 2, 4, 48000, false,
                                              library_input(samples, 2, 16, 2, PCM_BITS_16, false), 40500000);
  EXPECT_TRUE(read_file(path("out.302m")) == want.bytes);
  const std::vector<uint8_t> text = read_file(path("frames.JSON"));
  const nlohmann::json rows = nlohmann::json::parse(text.begin(), text.end());
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), want.frames.size());
  // The loop below indexes want.frames by row, which the size check above makes valid, and the
  // cadence check at the end reads rows[2]. 5000 periods at about 1601.6 per frame fill three
  // frames and start a fourth.
  ASSERT_GE(rows.size(), 4u);
  uint64_t offset = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["offset"].get<uint64_t>(), offset);
    EXPECT_EQ(rows[i]["bytes"].get<uint32_t>(), want.frames[i].bytes);
    EXPECT_EQ(rows[i]["ticks"].get<int64_t>(), want.frames[i].timestamp);
    EXPECT_DOUBLE_EQ(rows[i]["seconds"].get<double>(), static_cast<double>(want.frames[i].timestamp) / 27e6);
    offset += want.frames[i].bytes;
  }
  // 29.97 fps cadence after the 1.5 s offset.
  EXPECT_EQ(rows[0]["ticks"].get<int64_t>(), 40500000);
  // Two frames hold 1602 + 1601 = 3203 sample periods of 562.5 ticks, which is 1801687.5 with the
  // half dropped. Evenly spaced 29.97 fps frames would give 1801800, so this pins the time to
  // whole samples.
  EXPECT_EQ(rows[2]["ticks"].get<int64_t>(), 40500000 + 1801687);
}

// An offset is exact to the tick, also where ticks / 27e6 * 27e6 is not
// (15 ticks here), and moves no byte.
TEST_F(tool_test, TimeOffsetExactToTheTick) {
  // The first three offsets come to 15, 27 and 97200000001 ticks. The third is one tick past an
  // hour, so losing precision in the seconds would show.
  for (const char *seconds : {"0.000000555555555555556", "0.000001", "3600.000000037037037", "12345.678"}) {
    const run_result r = run_tool({"encode", "--tone", "0.1", "-o", path("t.302m"), "--time-offset", seconds, "--index",
                                   path("t.json"), "--channel-status", "library", "-y", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> text = read_file(path("t.json"));
    const nlohmann::json rows = nlohmann::json::parse(text.begin(), text.end());
    ASSERT_EQ(rows.size(), 3u); // 4800 periods at 25 fps: 2.5 frames
    // Rounds instead of truncating, since the product of two doubles may land just below the whole
    // tick.
    const auto want = static_cast<int64_t>(std::llround(std::stod(seconds) * 27e6));
    EXPECT_EQ(rows[0]["ticks"].get<int64_t>(), want) << seconds;
    // One 25 fps frame lasts 27000000 / 25 = 1080000 ticks, so the third row lies two of those
    // after the offset.
    EXPECT_EQ(rows[2]["ticks"].get<int64_t>(), want + 2 * 1080000) << seconds;
  }
  // Holds the stream of the last round, offset 12345.678. It must be read before the next run,
  // which writes to the same path without an offset.
  const std::vector<uint8_t> shifted = read_file(path("t.302m"));
  // (The encoder's own channel status: the tool's states the time of day.)
  ASSERT_EQ(
      run_tool({"encode", "--tone", "0.1", "-o", path("t.302m"), "--channel-status", "library", "-y", "-q"}).status, 0);
  EXPECT_TRUE(read_file(path("t.302m")) == shifted);
}

// Raw bytes after the last whole sample period are no audio: left out,
// with a note.
TEST_F(tool_test, RawTrailingBytesAreLeftOutWithANote) {
  const std::vector<int32_t> samples = make_samples(1000, 2, 16, 5);
  std::vector<uint8_t> raw = raw_bytes(samples, 16, false);
  // A 16-bit stereo period takes 4 bytes, so 3 is the longest tail that is still incomplete. The
  // 1000 whole periods before it fill 4000 bytes.
  raw.insert(raw.end(), {0xAA, 0xBB, 0xCC});
  write_file(path("in.raw"), raw);
  const run_result r = run_tool({"encode", path("in.raw"), "--raw", "48000:2:16", "--format", "lpcm", "-o", path("o")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("kxpcm: note: " + path("in.raw") + ": the last 3 bytes are not a whole sample period"),
            std::string::npos)
      << r.err;
  // The library gets the samples without the tail, so equal bytes show that the three extra ones
  // did not reach the stream. Rate code 3 stands for 25 fps, which the run above does not name.
  const kxtest::encoded want = library_output(0, PCM_TYPE_STD_LPCM, PCM_BITS_16, 2, 3, 48000, false,
                                              library_input(samples, 2, 16, 2, PCM_BITS_16, false));
  EXPECT_TRUE(read_file(path("o")) == want.bytes);
}

// An LPCM stream header has no time: its row says so.
TEST_F(tool_test, IndexRowOfTheStreamHeader) {
  const run_result r =
      run_tool({"encode", "--tone", "0.01", "-o", path("t.lpcm"), "--format", "lpcm", "--index", path("i.json"), "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> text = read_file(path("i.json"));
  const nlohmann::json rows = nlohmann::json::parse(text.begin(), text.end());
  ASSERT_EQ(rows.size(), 7u); // the header, then 480 sample periods in 6 frames of 80
  EXPECT_EQ(rows[0]["ticks"], -1);
  // JSON has null where the CSV index leaves the seconds field empty.
  EXPECT_TRUE(rows[0]["seconds"].is_null());
  EXPECT_EQ(rows[0]["bytes"], 8);
  // The first audio frame starts right behind the 8-byte header.
  EXPECT_EQ(rows[1]["offset"], 8);
}

// A generated tone: one frequency per channel, each channel sounding, in
// whole frames of the AES3 cadence.
TEST_F(tool_test, ToneHasADistinctSoundingChannelEach) {
  const run_result r = run_tool({"encode", "--tone", "0.5", "-o", path("t.382m"), "--format", "382m", "--channels", "3",
                                 "--bits", "16", "--fps", "25", "--index", path("t.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> out = read_file(path("t.382m"));
  const size_t block = 1920 * 2;         // one channel of one 25 fps frame
  ASSERT_EQ(out.size(), 13 * 3 * block); // 24000 periods: 12.5 frames, the last padded
  std::vector<std::vector<uint8_t>> ch(3);
  // Each frame holds its channels as consecutive blocks, not interleaved, so channel c of the
  // first frame starts at c * 3840 bytes.
  for (size_t c = 0; c < 3; ++c)
    ch[c].assign(out.begin() + static_cast<long>(c * block), out.begin() + static_cast<long>((c + 1) * block));
  for (size_t c = 0; c < 3; ++c) {
    int peak = 0;
    // Joins two bytes, low one first, and narrows to int16_t to recover the sign: 00 C0 becomes
    // -16384, with a magnitude of 16384. Widening to int before abs keeps -32768 representable.
    for (size_t i = 0; i + 1 < block; i += 2)
      peak = std::max(peak, std::abs(int{static_cast<int16_t>(ch[c][i] | ch[c][i + 1] << 8)}));
    // The peak must come close to 16384, half of 32768, within the 40 ms of this one frame. A
    // silent or very quiet channel fails here.
    EXPECT_GT(peak, 16000) << "channel " << c;
    EXPECT_LE(peak, 16384) << "half of full scale";
  }
  // The blocks cover the same 1920 periods, so identical bytes would mean that two channels carry
  // the same tone.
  EXPECT_FALSE(ch[0] == ch[1]);
  EXPECT_FALSE(ch[1] == ch[2]);
  // The padded last frame counts as a full one in the summary: 12.5 frames of tone are reported as
  // 13.
  EXPECT_NE(r.err.find("13 frames"), std::string::npos) << r.err;
}

} // namespace
} // namespace kxpcm_test
