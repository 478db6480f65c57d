// kxpcm verify, inspect and decode as commands: the exit status, the
// summary and its first-20 rule, the JSON, decode through the tool equal
// to the input for every format, options that contradict the stream or
// each other, and damaged files reported at their frame and byte offset.
// (The reader itself is tested in tests/test_read*.cpp.)
#include <cstdio>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::json;

// getline drops the newline, and a final newline gives no extra empty element. So lines.size()
// counts printed lines and lines.back() is the last of them.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Encodes a tone; fails the test when the tool does.
void encode_tone(const std::string &out, const std::vector<std::string> &options, const char *seconds = "0.2") {
  // The caller's options go after the fixed arguments. The extension of out selects the format, so
  // a test chooses its stream type by file name alone.
  std::vector<std::string> args = {"encode", "--tone", seconds, "-o", out, "-q"};
  args.insert(args.end(), options.begin(), options.end());
  const run_result r = run_tool(args);
  // ASSERT returns from this helper only. After a failed encode the calling test is marked failed
  // but still runs its next statements.
  ASSERT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------- verify

class Verify : public tool_test {};

// One encoded file is verified twice, as text and as JSON, so both reports have to state the same
// figures for the same bytes.
TEST_F(Verify, CleanStreamSummaryStatusAndJson) {
  encode_tone(path("a.302m"), {"--bits", "24", "--fps", "29.97"}, "1");
  const run_result text = run_tool({"verify", path("a.302m"), "--strict"});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_EQ(text.err, "") << "no progress bar when stderr is no terminal";
  const std::vector<std::string> lines = lines_of(text.out);
  // The size is asserted, not just expected, because the lines are indexed below and a shorter
  // output would be read past its end.
  ASSERT_EQ(lines.size(), 6u) << text.out;
  EXPECT_EQ(lines[0], path("a.302m") + ": SMPTE 302M");
  EXPECT_EQ(lines[1], "2 channels (stream), 24 bits (stream), 48000 Hz (assumed), 29.97 fps (inferred)");
  // 1 s at 29.97 fps: 30 frames of the 1602/1601 cadence, the last padded.
  EXPECT_EQ(lines[2].rfind("30 frames, 48048 sample periods, 1.001 s, ", 0), 0u) << lines[2];
  // The tool marks the samples valid, and states their channel status:
  // neither is a note, under --strict either.
  EXPECT_EQ(lines[3], "V 0 in every subframe: samples valid");
  // The status line names a range of channels and gives the word length twice: as used, and as the
  // largest the block allows.
  EXPECT_EQ(lines[4], "channel status: channels 1 to 2 audio, 24-bit words (at most 24), 48000 Hz");
  EXPECT_EQ(lines[5], "clean");

  // A separate run, since --json takes the place of the text summary on stdout.
  const run_result j = run_tool({"verify", path("a.302m"), "--json", "--strict"});
  ASSERT_EQ(j.status, 0) << j.err;
  const json v = verify_stream_json(j.out);
  EXPECT_EQ(v["file"], path("a.302m"));
  EXPECT_EQ(v["container"], "none");
  EXPECT_EQ(v["format"], "302m");
  EXPECT_EQ(v["title"], "SMPTE 302M");
  EXPECT_EQ(v["stream"]["channels"], 2);
  EXPECT_EQ(v["stream"]["bits"], 24);
  EXPECT_EQ(v["stream"]["sample_rate"], 48000);
  EXPECT_EQ(v["stream"]["frame_rate"], "29.97");
  EXPECT_EQ(v["stream"]["frame_rate_code"], 4);
  // This is the longer frame of the cadence, not the mean: five frames hold 1602 + 1601 + 1602 +
  // 1601 + 1602 = 8008 periods, which averages 1601.6.
  EXPECT_EQ(v["stream"]["frame_periods"], 1602);
  // Each parameter names its source. The channels and the width are read from the stream, the rate
  // is assumed because no --rate was given, and the frame rate is inferred.
  EXPECT_EQ(v["stream"]["from"],
            json({{"channels", "stream"}, {"bits", "stream"}, {"sample_rate", "assumed"}, {"frame_rate", "inferred"}}));
  EXPECT_EQ(v["frames"], 30);
  // 30 frames are six turns of the five-frame cadence, 6 * 8008 = 48048 periods. The tone fills
  // 48000 of them and the last 48 are padding.
  EXPECT_EQ(v["sample_periods"], 48048);
  EXPECT_EQ(v["bytes"], read_file(path("a.302m")).size());
  EXPECT_EQ(v["clean"], true);
  EXPECT_EQ(v["violations"], 0);
  // A clean stream gives an empty object here and an empty array for the list, not null and not a
  // missing key.
  EXPECT_EQ(v["by_check"], json::object());
  EXPECT_EQ(v["listed"], json::array());
  EXPECT_EQ(v["unlisted"], 0);
  EXPECT_EQ(v["stopped"], false);
  EXPECT_EQ(v["notes"], 0);
  // Validity is counted per subframe, one for each channel in each sample period, hence periods
  // times 2.
  EXPECT_EQ(v["validity"]["v0"], 48048 * 2);
  EXPECT_EQ(v["validity"]["v1"], 0);
}

// 25 frames of the library's marking with V cleared in the first subframe
// of each: 25 records, 20 listed in full, the rest counted; text and JSON
// agree.
TEST_F(Verify, FirstTwentyListedTheRestCounted) {
  // With V set to 1 throughout, a single cleared V is the exception the reader can point at. The
  // default marking of 0 would need the opposite change.
  encode_tone(path("a.302m"), {"--validity", "1", "--channel-status", "library"}, "1");
  bytes b = read_file(path("a.302m"));
  // 9604 bytes: a 4-byte header, then 1920 groups of 5 bytes, each group holding one sample period
  // of both channels.
  constexpr size_t frame = 4 + 1920 * 5; // 2 channels, 16 bits, 25 fps
  // 48000 periods are exactly 25 frames of 1920, so there is no padding. The check also guards the
  // indexing in the loop below.
  ASSERT_EQ(b.size(), 25 * frame);
  // XOR flips the bit, which clears it only because the encoder set it. The index skips the header
  // and lands on the third byte of the first group; the samples keep their values.
  for (size_t k = 0; k < 25; ++k) b[k * frame + 4 + 2] ^= 0x80; // V of subframe 0, group 0
  write_file(path("a.302m"), b);

  const run_result text = run_tool({"verify", path("a.302m"), "--strict"});
  // Violations give status 1, which keeps them apart from the status 2 of a refused command line.
  EXPECT_EQ(text.status, 1);
  const std::vector<std::string> lines = lines_of(text.out);
  // Five lines of summary come first, then the 20 listed violations, then the line that counts the
  // rest and the verdict: 27 in all. The list therefore starts at index 5 and the count of the
  // rest is at index 25.
  ASSERT_EQ(lines.size(), 5u + 20 + 2) << text.out;
  EXPECT_EQ(lines.back(), "failed: 25 violations (stream 25)");
  // 48000 periods of 2 subframes are 96000, less the 25 cleared ones: 95975 still carry V 1.
  EXPECT_EQ(lines[3], "V 1 in 95975 of 96000 subframes: those samples marked not valid, which some AES3 receivers "
                      "mute");
  EXPECT_EQ(lines[4], "25 violations (validity_bit 25)");
  // The offset reported is the start of the group, not the byte that was changed. For frame 1 that
  // is 9604 + 4 = 9608, while the flipped bit is in byte 9610.
  for (size_t k = 0; k < 20; ++k)
    EXPECT_EQ(lines[5 + k], "  frame " + std::to_string(k) + ", byte " + std::to_string(k * frame + 4) +
                                ": validity_bit: V bit 0 in subframe 0 of group 0 (every subframe has V 1)");
  EXPECT_EQ(lines[25], "  and 5 more, not listed");

  const run_result j = run_tool({"verify", path("a.302m"), "--json", "--strict"});
  EXPECT_EQ(j.status, 1);
  const json v = verify_stream_json(j.out);
  EXPECT_EQ(v["clean"], false);
  EXPECT_EQ(v["violations"], 25);
  EXPECT_EQ(v["by_check"], json({{"validity_bit", 25}}));
  // The list stops at 20 in the JSON too, while violations and by_check count all 25. A consumer
  // has to add unlisted to the list's length to get the total.
  ASSERT_EQ(v["listed"].size(), 20u);
  EXPECT_EQ(v["unlisted"], 5);
  // The last entry listed: its offset is 19 * 9604 + 4 = 182480. The text form of the same
  // violation carries the same frame, offset and reason.
  EXPECT_EQ(v["listed"][19], json({{"check", "validity_bit"},
                                   {"frame", 19},
                                   {"offset", 19 * frame + 4},
                                   {"count", 1},
                                   {"reason", "V bit 0 in subframe 0 of group 0 (every subframe has V 1)"}}));
}

// On a terminal a progress bar is drawn and cleared before the summary;
// --quiet leaves it out. (script(1) gives the tool a terminal.)
TEST_F(Verify, ProgressOnATerminal) {
  if (!have_program("script")) GTEST_SKIP() << "script (util-linux) is not on the PATH: no terminal to test on";
  encode_tone(path("a.302m"), {"--bits", "24"}, "5");
  // Runs the tool under a pseudo-terminal and returns what it showed there. stdout and stderr both
  // go to that terminal, so the bar and the summary arrive in one string. The typescript file goes
  // to /dev/null, which leaves the test folder alone.
  const auto on_terminal = [&](const std::string &options) {
    const std::string command =
        "script -qec '" + std::string(KXPCM_PATH) + " verify " + path("a.302m") + " " + options + "' /dev/null";
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    // If popen fails, the loop does not run and the result is empty. The tests for expected text
    // then fail in the ordinary way.
    for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p != nullptr) pclose(p);
    return out;
  };
  const std::string shown = on_terminal("");
  // The carriage return matters: the bar starts at the left edge each time, so it is redrawn in
  // place and does not scroll.
  EXPECT_TRUE(contains(shown, "\r[")) << shown;
  EXPECT_TRUE(contains(shown, "MB/s")) << shown;
  // Return to the start of the line, then erase to its end. Without the erase, the tail of a long
  // bar would stay visible behind a shorter summary line.
  EXPECT_TRUE(contains(shown, "\r\033[K")) << "the bar is cleared";
  EXPECT_TRUE(contains(shown, "clean")) << shown;
  const std::string quiet = on_terminal("-q");
  EXPECT_FALSE(contains(quiet, "MB/s")) << quiet;
  // This shows that the quiet run did produce its summary. An empty output would also contain no
  // MB/s, so the check before it proves little alone.
  EXPECT_TRUE(contains(quiet, "clean")) << quiet;
}

// ------------------------------------------------------- damaged streams

struct damage_case {
  // Becomes the last part of the test's name, so it has to be unique in the table and use only
  // letters, digits and underscores.
  const char *name;
  const char *file; // its extension chooses the format
  // Extra options for encode_tone; empty means the encoder's defaults for that format.
  std::vector<std::string> encode;
  // Edits the encoded file's bytes in place. It may also shorten the vector, as the cadence and
  // truncation cases do.
  std::function<void(bytes &)> damage;
  // The name of the check expected to report the damage, as it is spelled in both the text and the
  // JSON.
  const char *check;
  // Counted from 0; -1 stands for damage in the stream header, which belongs to no frame.
  int64_t frame;
  // Counted from the start of the file, headers included. It is the place the reader reports,
  // which need not be the byte that was changed: a wrong CRCC is reported at the start of its
  // block.
  uint64_t offset;
  const char *reason; // the start of the reason
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const damage_case &c, std::ostream *os) { *os << c.name; }

// Frame sizes of the streams below.
constexpr size_t k302 = 4 + 1920 * 5;  // 2 channels, 16 bits, 25 fps
// 964 bytes: 240 periods of 4 bytes behind a 4-byte frame header. The 8-byte stream header at the
// start of the file is not included, so offsets into HDMV and DVD files add 8.
constexpr size_t kHdmv = 4 + 240 * 4;  // 2 channels, 16 bits, 48000 Hz
// 320 bytes with no frame header. The 0.2 s tone is 9600 periods, or 120 frames, so the last is
// frame 119. Cutting 7 bytes leaves 313 of its 320, and the file ends at 8 + 38400 - 7 = 38401.
constexpr size_t kDvd = 80 * 4;        // 2 channels, 16 bits, 48000 Hz
// Each sample period has eight 4-byte slots even when 2 channels are used. Slot s of period p is
// therefore at 4 + (p * 8 + s) * 4 in its frame; slot 1 of period 5 is at 168.
constexpr size_t k331 = 4 + 1920 * 32; // 25 fps

// Each row pairs one edit with the violation it must cause. The edits flip as few bits as the
// check needs, and where another check would see the change as well, a second edit keeps that one
// satisfied, as the parity bit does in the CRCC case.
const damage_case damage_cases[] = {
    {"f_bit_moved_302m",
     "a.302m",
     {},
     [](bytes &b) {
       // A channel status block is 192 periods and a frame of 1920 holds ten, so F belongs in
       // group 0 of every frame. Moving it one group on, five bytes further, makes it late without
       // removing it.
       b[2 * k302 + 4 + 2] ^= 0x10;     // F of group 0 cleared
       b[2 * k302 + 4 + 5 + 2] ^= 0x10; // and set in group 1
     },
     "framing_bit",
     2,
     2 * k302 + 4,
     "F bit 0 in group 0"},
    {"width_code_302m",
     "a.302m",
     {},
     [](bytes &b) { b[k302 + 3] ^= 0x20; },
     "frame_header",
     1,
     k302 + 3,
     "sample width code 2 is 24 bits where the stream has 16"},
    {"payload_off_cadence_302m",
     "a.302m",
     {},
     [](bytes &b) {
       // Frame 2 ten sample periods short, its size field and its bytes.
       const size_t at = 2 * k302;
       // The size field is big-endian and counts the payload without the 4-byte header. Ten
       // periods of 5 bytes are 50, so 9600 becomes 9550, stored as 0x25 0x4E, and the frame now
       // holds 1910 periods.
       b[at] = static_cast<uint8_t>((9600 - 50) >> 8);
       b[at + 1] = static_cast<uint8_t>(9600 - 50);
       // The bytes have to go as well. If they stayed, the next header would be looked for 50
       // bytes too early and the damage would no longer be one of cadence alone.
       b.erase(b.begin() + static_cast<long>(at + k302 - 50), b.begin() + static_cast<long>(at + k302));
     },
     "cadence",
     2,
     2 * k302,
     "1910 sample periods where slot 2 of the 25 fps cadence at 48000 Hz has 1920"},
    {"sampling_frequency_hdmv",
     "a.hdmv",
     {"--channels", "2", "--bits", "16"},
     [](bytes &b) { b[8 + 3 * kHdmv + 2] ^= 0x05; },
     "frame_header",
     3,
     8 + 3 * kHdmv + 2,
     "sampling frequency code 4 is 96000 Hz where the stream has 48000"},
    {"stream_header_hdmv",
     "a.hdmv",
     {"--channels", "2", "--bits", "16"},
     [](bytes &b) { b[4] = 14; },
     "stream_header",
     -1,
     4,
     "byte 4 is 14, not 13"},
    {"stream_header_dvd",
     "a.dvd",
     {"--channels", "2", "--bits", "16"},
     [](bytes &b) { b[7] = 0x01; },
     "stream_header",
     -1,
     7,
     "byte 7 is 0x01, not 0"},
    {"truncated_last_frame_dvd",
     "a.dvd",
     {"--channels", "2", "--bits", "16"},
     [](bytes &b) { b.resize(b.size() - 7); },
     "truncated",
     119,
     8 + 120 * kDvd - 7,
     "the stream ends inside the last frame, after 313 of its 320 bytes"},
    {"parity_331m",
     "a.331m",
     {"--channels", "2"},
     [](bytes &b) { b[k331 + 4 + (5 * 8 + 1) * 4] ^= 0x10; },
     "parity",
     1,
     k331 + 4 + (5 * 8 + 1) * 4,
     "parity of slot 1 of sample period 5 is odd"},
    {"slot_number_331m",
     "a.331m",
     {"--channels", "2"},
     [](bytes &b) { b[2 * k331 + 4 + 4] ^= 0x03; },
     "slot_number",
     2,
     2 * k331 + 4 + 4,
     "slot number 2 in slot 1 of sample period 0"},
    {"status_crc_331m",
     "a.331m",
     {"--channels", "2"},
     [](bytes &b) {
       // The C bit of sample period 184 (block byte 23, the CRCC) in both
       // slots, with P, so that parity holds.
       for (size_t slot = 0; slot < 2; ++slot) b[4 + (184 * 8 + slot) * 4 + 3] ^= 0xC0;
     },
     "status_crc",
     0,
     4,
     "channel status CRCC 0x"},
};

// Adds the table row as a parameter to the fixture that the plain tests use.
class Damaged : public tool_test, public ::testing::WithParamInterface<damage_case> {};

// Encodes a good stream, damages it and then builds one expected line, which the text of verify
// and the output of inspect must both contain. The JSON is matched field by field against the same
// row.
TEST_P(Damaged, ReportedAtItsFrameAndOffset) {
  const damage_case &c = GetParam();
  const std::string file = path(c.file);
  encode_tone(file, c.encode);
  bytes b = read_file(file);
  c.damage(b);
  // The whole file is rewritten, so a case that shortened the vector also shortens the file.
  write_file(file, b);
  char where[96];
  // A negative frame is printed as the stream itself: the HDMV header case gives \"stream, byte 4:
  // stream_header: byte 4 is 14, not 13\".
  if (c.frame < 0)
    std::snprintf(where, sizeof where, "stream, byte %llu: ", static_cast<unsigned long long>(c.offset));
  else
    std::snprintf(where, sizeof where, "frame %lld, byte %llu: ", static_cast<long long>(c.frame),
                  static_cast<unsigned long long>(c.offset));
  const std::string line = std::string(where) + c.check + ": " + c.reason;

  const run_result text = run_tool({"verify", file, "--strict"});
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  // The newline and the indent tie the match to the start of a listed line. The end is left open
  // because the row may give only the start of the reason.
  EXPECT_TRUE(contains(text.out, "\n  " + line)) << line << "\nnot in:\n" << text.out;

  const run_result j = run_tool({"verify", file, "--json", "--strict"});
  EXPECT_EQ(j.status, 1);
  bool found = false;
  const json report = verify_stream_json(j.out);
  // One damage can cause several violations, so the list is searched for the expected one and its
  // position is not fixed. All four fields have to match in the same entry.
  for (const json &v : report["listed"])
    found = found || (v["check"] == c.check && v["frame"] == c.frame && v["offset"] == c.offset &&
                      v["reason"].get<std::string>().rfind(c.reason, 0) == 0);
  EXPECT_TRUE(found) << j.out;

  // inspect shows it where it is found, and still reads the stream.
  const run_result i = run_tool({"inspect", file, "--strict"});
  // inspect describes and does not judge: it exits with 0 for a stream that verify fails with 1,
  // under --strict too.
  EXPECT_EQ(i.status, 0) << i.err;
  EXPECT_TRUE(contains(i.out, "  ! " + line)) << i.out;
}

// Names the instances after the rows, so a single case can be picked with a test filter instead of
// by its index.
INSTANTIATE_TEST_SUITE_P(Cases, Damaged, ::testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------------------- options

struct option_case {
  const char *name;
  std::vector<std::string> args; // "@NAME" is a file in the test's folder
  // 0 when the command runs, with a note if an option does not apply; 1 when verify finds a
  // violation; 2 when the command is refused.
  int status;
  // Null here or in the next field means that output is not checked.
  const char *err; // in stderr (usage errors), or
  const char *out; // in stdout (violations)
};

void PrintTo(const option_case &c, std::ostream *os) { *os << c.name; }

// The rows cover three outcomes: an option that does not apply is noted and ignored, a bad or
// missing one is refused, and one that contradicts the stream depends on the command. verify
// reports the contradiction as a violation, while decode refuses before it writes.
const option_case option_cases[] = {
    {"fps_for_fixed_frames",
     {"verify", "@a.dvd", "--fps", "25"},
     0,
     "kxpcm: note: --fps does not apply to DVD LPCM, whose frames do not follow the video frame; not used",
     nullptr},
    {"headerless_302m",
     {"verify", "@a.302m", "--headerless"},
     0,
     "kxpcm: note: --headerless does not apply to SMPTE 302M, which has no stream header; not used",
     nullptr},
    {"382m_without_parameters",
     {"verify", "@a.382m", "--channels", "2"},
     2,
     "carries no parameters: give channels, bits and rate",
     nullptr},
    {"bits_18",
     {"inspect", "@a.302m", "--bits", "18"},
     2,
     "bad --bits 18: give 16, 20 or 24 (see kxpcm inspect --help)",
     nullptr},
    {"rate_44100",
     {"decode", "@a.302m", "-o", "@x.wav", "--rate", "44100"},
     2,
     "bad --rate 44100: give 48000 or 96000 (see kxpcm decode --help)",
     nullptr},
    {"no_format", {"verify", "@a.bin"}, 2, "a.bin: give --format (dvd, hdmv, lpcm, 302m, 331m or 382m)", nullptr},
    {"format_by_content", {"verify", "@b.bin"}, 0, nullptr, "b.bin: SMPTE 302M\n"},
    {"stream_not_in_container",
     {"verify", "@a.ts", "--stream", "7"},
     2,
     "a.ts: no audio stream #7 of these formats; it has stream #0 (PID 0x100, s302m)",
     nullptr},
    {"unknown_container", {"verify", "@a.302m", "--container", "mkv"}, 2, "unknown container 'mkv'", nullptr},
    {"stream_of_a_bare_stream",
     {"verify", "@a.302m", "--stream", "1"},
     2,
     "--stream picks an audio stream of a container, and this is an elementary stream",
     nullptr},
    {"decode_without_output", {"decode", "@a.302m"}, 2, "--output is required", nullptr},
    {"decode_unknown_type_option",
     {"decode", "@a.302m", "-o", "-", "--type", "xyz"},
     2,
     "bad --type 'xyz': give a file type that libsndfile writes",
     nullptr},
    {"decode_unknown_type",
     {"decode", "@a.302m", "-o", "@x.xyz"},
     2,
     "x.xyz: the extension does not name a file type that libsndfile writes",
     nullptr},
    {"decode_y_and_n", {"decode", "@a.302m", "-o", "@x.wav", "-y", "-n"}, 2, "give -y (--overwrite) or -n", nullptr},
    {"decode_channel_order",
     {"decode", "@a.302m", "-o", "@x.wav", "--channel-order", "odd"},
     2,
     "bad --channel-order 'odd'",
     nullptr},
    // Contradicted by the stream: verify reports it, decode writes nothing.
    {"verify_channels_contradicted",
     {"verify", "@a.302m", "--channels", "6"},
     1,
     nullptr,
     "options: the stream has channels 2 where the options give 6"},
    {"decode_bits_contradicted",
     {"decode", "@a.hdmv", "-o", "@x.wav", "--bits", "24"},
     2,
     "a.hdmv: the stream has a sample width of 16 where the options give 24; nothing is written",
     nullptr},
    {"decode_rate_contradicted",
     {"decode", "@a.dvd", "-o", "@x.wav", "--rate", "96000"},
     2,
     "the stream has a sample rate of 48000 where the options give 96000; nothing is written",
     nullptr},
};

class ReadOptions : public tool_test, public ::testing::WithParamInterface<option_case> {};

TEST_P(ReadOptions, RefusedOrReported) {
  const option_case &c = GetParam();
  // All the inputs are made for every row, so a row can name whichever it needs without a setup of
  // its own.
  encode_tone(path("a.302m"), {});
  encode_tone(path("a.dvd"), {"--channels", "2", "--bits", "16"});
  encode_tone(path("a.hdmv"), {"--channels", "2", "--bits", "16"});
  encode_tone(path("a.382m"), {"--channels", "2"});
  encode_tone(path("a.ts"), {});
  // SMPTE 382M carries nothing to tell it by; 302M tells itself by its
  // frame headers, whatever its name.
  write_file(path("a.bin"), read_file(path("a.382m")));
  write_file(path("b.bin"), read_file(path("a.302m")));
  std::vector<std::string> args;
  // \"@x.wav\" becomes the path of x.wav in the test's folder, while options and a plain \"-\"
  // pass unchanged.
  for (const std::string &a : c.args) args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
  // Taken after the inputs are written, so a difference later can only come from the tool.
  const std::vector<std::string> before = entries();
  const run_result r = run_tool(args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (c.err != nullptr) {
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  }
  if (c.out != nullptr) {
    EXPECT_TRUE(contains(r.out, c.out)) << r.out;
  }
  // This holds for the rows with status 0 as well, since those are verify runs, which have no
  // output file.
  EXPECT_EQ(entries(), before) << "nothing is written";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadOptions, ::testing::ValuesIn(option_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- decode

struct round_trip_case {
  const char *name;
  const char *format;
  unsigned channels;
  int bits;
  uint32_t rate;
  // Kept as text because it is handed to --fps as it stands.
  const char *fps;
  const char *output; // its extension chooses the sound file type
  bool padded;        // the last frame is padded with silence
};

void PrintTo(const round_trip_case &c, std::ostream *os) { *os << c.name; }

// The rows vary the channels, width, rate, frame rate and output type together instead of in every
// combination. Only the lpcm rows have no padding, since there the output must be as long as the
// input.
const round_trip_case round_trip_cases[] = {
    {"dvd_2ch_16", "dvd", 2, 16, 48000, "25", "out.wav", true},
    {"dvd_1ch_20_96k", "dvd", 1, 20, 96000, "25", "out.wav", true},
    {"dvd_2ch_24", "dvd", 2, 24, 48000, "25", "out.flac", true},
    {"dvd_6ch_16", "dvd", 6, 16, 48000, "25", "out.w64", true},
    {"hdmv_2ch_16_96k", "hdmv", 2, 16, 96000, "25", "out.wav", true},
    {"hdmv_6ch_24", "hdmv", 6, 24, 48000, "25", "out.wav", true},
    {"hdmv_8ch_20", "hdmv", 8, 20, 48000, "25", "out.aiff", true},
    {"lpcm_3ch_24", "lpcm", 3, 24, 48000, "25", "out.wav", false},
    {"lpcm_1ch_16_96k", "lpcm", 1, 16, 96000, "25", "out.caf", false},
    {"302m_4ch_20_2997", "302m", 4, 20, 48000, "29.97", "out.wav", true},
    {"302m_8ch_24", "302m", 8, 24, 48000, "25", "out.rf64", true},
    {"302m_2ch_16_96k_5994", "302m", 2, 16, 96000, "59.94", "out.wav", true},
    {"331m_8ch_24_2997", "331m", 8, 24, 48000, "29.97", "out.wav", true},
    {"331m_2ch_16", "331m", 2, 16, 48000, "23.976", "out.wav", true},
    {"382m_4ch_16", "382m", 4, 16, 48000, "25", "out.wav", true},
    {"382m_3ch_24_96k", "382m", 3, 24, 96000, "23.976", "out.wav", true},
};

class DecodeRoundTrip : public tool_test, public ::testing::WithParamInterface<round_trip_case> {};

// encode, then decode through the tool: the input again, followed by the
// silence that pads the last frame (at 20 bits, the input has only 20).
TEST_P(DecodeRoundTrip, EqualsTheInput) {
  const round_trip_case &c = GetParam();
  // 20-bit audio travels in 24-bit sound files, on the way in and on the way out.
  const int src_bits = c.bits == 16 ? 16 : 24;
  // 4801 periods are one more than 60 DVD frames of 80 or 20 HDMV frames of 240, so the formats
  // with frames have to pad the last one.
  std::vector<int32_t> samples = make_samples(4801, c.channels, src_bits, 31);
  // Clears the four bits that a 20-bit stream cannot carry, or the comparison would fail on them:
  // 0x12345F becomes 0x123450. The mask is applied to the unsigned form, so negative samples work
  // too: -1 becomes -16.
  if (c.bits == 20)
    for (int32_t &s : samples) s = static_cast<int32_t>(static_cast<uint32_t>(s) & ~0xFu);
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | (src_bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24), c.rate,
                   c.channels, src_bits, samples);
  const std::string stream = path(std::string("s.") + c.format);
  const run_result e = run_tool({"encode", path("in.wav"), "-o", stream, "--channels", std::to_string(c.channels),
                                 "--bits", std::to_string(c.bits), "--fps", c.fps, "-q"});
  ASSERT_EQ(e.status, 0) << e.err;
  // What the stream does not carry is given: 302M's rate, 331M's rate and
  // width, everything of 382M.
  std::vector<std::string> args = {"decode", stream, "-o", path(c.output)};
  // A std::string, so that the comparisons below compare text and not the addresses of literals.
  const std::string format = c.format;
  if (format == "302m" || format == "331m" || format == "382m")
    args.insert(args.end(), {"--rate", std::to_string(c.rate)});
  if (format == "331m" || format == "382m") args.insert(args.end(), {"--bits", std::to_string(c.bits)});
  if (format == "382m") args.insert(args.end(), {"--channels", std::to_string(c.channels), "--fps", c.fps});
  const run_result d = run_tool(args);
  ASSERT_EQ(d.status, 0) << d.err;
  // The status alone would not show a fault here, because decode also exits with 0 for a damaged
  // stream and only adds a warning.
  EXPECT_FALSE(contains(d.err, "warning")) << d.err;

  const sound s = read_sound_file(path(c.output));
  EXPECT_EQ(s.rate, c.rate);
  ASSERT_EQ(s.channels, c.channels);
  // Only the sample type is compared, since the container part of the format differs with the
  // extension. 20-bit streams come out as 24-bit files.
  EXPECT_EQ(s.format & SF_FORMAT_SUBMASK, c.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
  // Puts the input on the same scale as the samples read back, so files of 16 and 24 bits are
  // compared in one way.
  const std::vector<int32_t> want = full_scale(samples, src_bits);
  // std::equal takes its length from want alone and would read past a shorter output, so the size
  // is asserted first.
  ASSERT_GE(s.samples.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), s.samples.begin())) << "the audio differs";
  if (c.padded) {
    // For dvd_2ch_16, 4801 periods need 61 frames, or 4880 periods. The remaining 79 periods of 2
    // channels are 158 values that must all be zero.
    EXPECT_TRUE(std::all_of(s.samples.begin() + static_cast<long>(want.size()), s.samples.end(),
                            [](int32_t v) { return v == 0; }));
  } else {
    EXPECT_EQ(s.samples.size(), want.size());
  }
  std::vector<std::string> files = {c.output, "in.wav", std::string("s.") + c.format};
  // The listings are compared in order, and the order depends on the names in the row.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(entries(), files) << "the output and nothing else";
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeRoundTrip, ::testing::ValuesIn(round_trip_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class Decode : public tool_test {};

// HDMV's 5.1 goes into the file in WAVE's order, or with --channel-order
// keep in the stream's order L R C Ls Rs LFE.
TEST_F(Decode, HdmvChannelOrder) {
  // 2400 periods are ten whole HDMV frames of 240, so no padding is needed at this length.
  const std::vector<int32_t> samples = make_samples(2400, 6, 16, 5);
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 6, 16, samples);
  ASSERT_EQ(run_tool({"encode", path("in.wav"), "-o", path("s.hdmv"), "--channels", "6", "-q"}).status, 0);
  ASSERT_EQ(run_tool({"decode", path("s.hdmv"), "-o", path("keep.wav"), "--channel-order", "keep", "-q"}).status, 0);
  // Run without -q, because the channel mapping checked below is printed on stderr.
  const run_result r = run_tool({"decode", path("s.hdmv"), "-o", path("wave.wav")});
  ASSERT_EQ(r.status, 0);
  // Entry c of the list is the stream channel that goes to file channel c: LFE, file channel 3,
  // comes from stream channel 5, and the two back channels come from 3 and 4.
  EXPECT_TRUE(contains(r.err, "channels 0,1,2,5,3,4 (HDMV 3/2+LFE as 5.1: FL FR FC LFE BL BR)")) << r.err;
  const sound keep = read_sound_file(path("keep.wav")), wave = read_sound_file(path("wave.wav"));
  ASSERT_GE(keep.samples.size(), samples.size());
  const std::vector<int32_t> want = full_scale(samples, 16);
  const unsigned hdmv_of_input[6] = {0, 1, 2, 5, 3, 4}; // input FL FR FC LFE BL BR at L R C Ls Rs LFE
  for (size_t p = 0; p < 2400; ++p)
    for (unsigned c = 0; c < 6; ++c) {
      // In the default order the encoder's and the decoder's mappings cancel out, so each channel
      // is back where it was in the input.
      ASSERT_EQ(wave.samples[p * 6 + c], want[p * 6 + c]) << p << " " << c;
      // With keep, only the encoder's mapping shows: input LFE (c = 3) is found at position 5.
      // This check catches a pair of wrong mappings that would cancel out in the check above.
      // ASSERT stops at the first of the 14400 values that differs.
      ASSERT_EQ(keep.samples[p * 6 + hdmv_of_input[c]], want[p * 6 + c]) << p << " " << c;
    }
}

// decode keeps encode's rules for files: nothing replaced without -y,
// the input never written over, nothing left by a failure.
TEST_F(Decode, FileSafety) {
  encode_tone(path("a.302m"), {});
  // Three bytes that are no sound file, so their survival shows that the refused run did not touch
  // the file.
  write_file(path("x.wav"), {1, 2, 3});
  run_result r = run_tool({"decode", path("a.302m"), "-o", path("x.wav")});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "x.wav exists; give -y (--overwrite) to replace it")) << r.err;
  EXPECT_EQ(read_file(path("x.wav")), (bytes{1, 2, 3}));
  r = run_tool({"decode", path("a.302m"), "-o", path("x.wav"), "-y", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The three bytes could not be read as sound, so reading two channels shows that -y really
  // replaced them.
  EXPECT_EQ(read_sound_file(path("x.wav")).channels, 2u);

  // The input by another name: refused, untouched.
  fs::create_symlink(path("a.302m"), path("link.wav"));
  const bytes stream = read_file(path("a.302m"));
  // -y is given on purpose: it permits replacing a file, so the refusal here has to come from the
  // link leading to the input.
  r = run_tool({"decode", path("a.302m"), "-o", path("link.wav"), "-y"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "the output is the input file")) << r.err;
  EXPECT_EQ(read_file(path("a.302m")), stream);

  // A stream that cannot be followed to its end writes nothing.
  bytes garbage = read_file(path("a.302m"));
  // Two whole 302M frames of 9604 bytes stay, so the bad header appended next stands where a third
  // frame would begin.
  garbage.resize(9604 * 2);
  const bytes bad_header = {0x80, 0xFF, 0xFF, 0x03}; // a 331M sample count no frame rate has
  garbage.insert(garbage.end(), bad_header.begin(), bad_header.end());
  write_file(path("b.331m"), garbage);
  // Taken once b.331m exists, so that the final comparison shows no b.wav at all, not even a
  // partial one.
  const std::vector<std::string> before = entries();
  r = run_tool({"decode", path("b.331m"), "-o", path("b.wav")});
  // The stream is at fault here, so the status is 1, unlike the 2 of the refusals above.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "cannot be read to its end")) << r.err;
  EXPECT_TRUE(contains(r.err, "nothing is written (kxpcm verify lists what is wrong)")) << r.err;
  EXPECT_EQ(entries(), before);
}

// A damaged stream is decoded as read, with a warning that counts.
TEST_F(Decode, DamagedStreamDecodedWithAWarning) {
  encode_tone(path("a.302m"), {"--validity", "1", "--channel-status", "library"});
  bytes b = read_file(path("a.302m"));
  // Clears V in the first subframe of the first frame while all the others keep 1, which makes
  // exactly one violation. The sample bits are not changed.
  b[4 + 2] ^= 0x80; // V
  write_file(path("a.302m"), b);
  const run_result r = run_tool({"decode", path("a.302m"), "-o", path("a.wav"), "--strict"});
  // --strict adds checks but does not turn a violation into a failure of decode.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "kxpcm: warning: " + path("a.302m") +
                                  ": 1 violation (validity_bit 1); the audio is written as read"))
      << r.err;
  // 0.2 s at 25 fps is five full frames of 1920 periods with 2 channels, 19200 values: the damaged
  // frame is neither dropped nor shortened.
  EXPECT_EQ(read_sound_file(path("a.wav")).samples.size(), 5u * 1920 * 2);
}

// --------------------------------------------------------------- inspect

class Inspect : public tool_test {};

TEST_F(Inspect, OneLinePerFrameAndTheChannelStatusBlock) {
  encode_tone(path("a.331m"), {"--channels", "4", "--fps", "29.97", "--channel-status", "library"});
  const run_result text = run_tool({"inspect", path("a.331m")});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> lines = lines_of(text.out);
  // The same stream line as verify prints, with a prefix; 331M leaves the width to be assumed as
  // well as the rate.
  EXPECT_EQ(lines[1], "stream: 4 channels (stream), 24 bits (assumed), 48000 Hz (assumed), 29.97 fps (inferred)");
  EXPECT_TRUE(contains(text.out, "  channel status block from frame 0: professional, linear PCM")) << text.out;
  EXPECT_TRUE(contains(text.out, "48000 Hz, two-channel")) << text.out; // each AES3 pair's block
  EXPECT_TRUE(contains(text.out, "(correct)\n")) << text.out;
  // 0.2 s at 29.97 fps: 6 frames, the cadence slots 0..4 and 0 again; the
  // sequence count 1..5 in the first header byte.
  const char *rows[] = {
      "       0            0   51268    1602    0  81 42 06 0F -",
      "       1        51268   51236    1601    1  82 41 06 0F -",
      "       2       102504   51268    1602    2  83 42 06 0F -",
      "       3       153772   51236    1601    3  84 41 06 0F -",
      "       4       205008   51268    1602    4  85 42 06 0F -",
      "       5       256276   51268    1602    0  81 42 06 0F -",
  };
  // A row has to match a whole line. Frames are 4 + 1602 * 32 = 51268 or 4 + 1601 * 32 = 51236
  // bytes, and each offset is the sum of the sizes before it. The header bytes 42 06 are the
  // sample count, low byte first: 0x0642 is 1602.
  for (const char *row : rows)
    EXPECT_TRUE(contains(text.out, std::string("\n") + row + "\n")) << row << "\n" << text.out;
  EXPECT_EQ(lines.back(), "clean");

  const run_result j = run_tool({"inspect", path("a.331m"), "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  const json v = json::parse(j.out);
  EXPECT_EQ(v["format"], "331m");
  EXPECT_EQ(v["stream"]["frame_rate"], "29.97");
  ASSERT_EQ(v["frames"].size(), 6u);
  // The same frame as the second row above. channel_valid 15 is the header's 0F, one bit for each
  // of the four channels.
  EXPECT_EQ(v["frames"][1], json({{"index", 1},
                                  {"offset", 51268},
                                  {"bytes", 51236},
                                  {"periods", 1601},
                                  {"expected_periods", 1601},
                                  {"cadence_slot", 1},
                                  {"header", "82 41 06 0F"},
                                  {"flags", json::array()},
                                  {"violations", 0},
                                  {"sequence_count", 2},
                                  {"channel_valid", 15},
                                  {"block_starts", 9}}));
  // In frame 5 the sequence count goes from 5 back to 1. That is the normal wrap at the end of the
  // cadence and must not be flagged.
  EXPECT_EQ(v["frames"][5]["flags"], json::array());
  ASSERT_EQ(v["channel_status"].size(), 1u);
  const json &cs = v["channel_status"][0];
  EXPECT_EQ(cs["frame"], 0);
  EXPECT_EQ(cs["crc_ok"], true);
  EXPECT_EQ(cs["professional"], true);
  EXPECT_EQ(cs["sampling_frequency"], 48000);
  EXPECT_EQ(cs["channel_mode"], "two-channel");
  EXPECT_EQ(v["summary"]["frames"], 6);
  // One full cadence of 8008 periods and a sixth frame of 1602 make 9610, ten more than the 9600
  // of the tone.
  EXPECT_EQ(v["summary"]["sample_periods"], 9610);
  EXPECT_EQ(v["summary"]["clean"], true);
  EXPECT_EQ(v["summary"]["listed"], json::array());
}

// Garbage: the JSON is still whole, with no stream and the stop reported.
TEST_F(Inspect, GarbageGivesWholeJson) {
  // Four bytes that read as a 331M header with a sample count of 65535, then three more bytes.
  write_file(path("g.331m"), bytes{0x80, 0xFF, 0xFF, 0x01, 9, 9, 9});
  const run_result j = run_tool({"inspect", path("g.331m"), "--json"});
  // Even a file with no readable frame gives status 0 from inspect; the failure is told in the
  // JSON.
  ASSERT_EQ(j.status, 0) << j.err;
  const json v = json::parse(j.out);
  EXPECT_TRUE(v["stream"].is_null());
  EXPECT_EQ(v["frames"], json::array());
  EXPECT_EQ(v["summary"]["stopped"], true);
  // The four header bytes were read before the reader stopped, which leaves the three 9s.
  EXPECT_EQ(v["summary"]["unread_bytes"], 3);
  // Two entries for one cause: the count that fits no frame rate, and the stop that follows from
  // it.
  EXPECT_EQ(v["summary"]["by_check"], json({{"payload_size", 1}, {"unreadable", 1}}));
}

} // namespace
} // namespace kxpcm_test
