// kxpcm's failures: one line on stderr naming the file and the cause, the
// exit status (2 usage and settings, 1 while running), and nothing left
// under the output name or beside it.
#include <csignal>
#include <thread>

#include <sndfile.h>
#include <unistd.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

// Runs the kxpcm tool as a separate process with inputs, outputs or settings it must reject, and
// checks how it ends, what it prints and what the folder holds afterwards. The fixture writes a
// small set of input files into the test's folder, and most tests then hand a command line to one
// helper that compares the folder's listing before and after the run. Tests that need something
// else, such as a file size limit, several lines of messages or a signal, start the tool
// themselves and repeat the parts of that check that apply. A parameterized fixture built on the
// same class feeds a table of bad command lines through the helper.
class EncodeErrors : public tool_test {
protected:
  // RefusedSettingsShowEveryRule lists these four names literally, so a file added or renamed here
  // must be changed there too.
  void SetUp() override {
    tool_test::SetUp();
    // Stereo, 16 bits at 48000 Hz is a plain valid input, so a failure with this file comes from
    // the other arguments.
    write_sound_file(path("ok.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, make_samples(2000, 2, 16, 1));
    write_sound_file(path("cd.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 16, make_samples(2000, 2, 16, 2));
    write_sound_file(path("six.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 6, 16, make_samples(2000, 6, 16, 3));
    write_file(path("notes.txt"), std::vector<uint8_t>(300, 'x'));
  }

  // Runs, expects the status and a single stderr line holding every part,
  // and that nothing but the inputs is left in the folder.
  void expect_failure(std::vector<std::string> args, int status, std::vector<std::string> parts,
                      const run_options &options = {}) {
    // Taken before the run, so files a test put there beforehand are not counted as leftovers.
    const std::vector<std::string> before = entries();
    const run_result r = run_tool(args, options);
    EXPECT_EQ(r.status, status) << r.err;
    const std::vector<std::string> lines = r.err_lines();
    // An ASSERT returns from this helper only: it guards lines[0] below, while the calling test
    // goes on to its next command.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("kxpcm: error: ", 0), 0u) << lines[0];
    for (const std::string &p : parts) EXPECT_TRUE(contains(lines[0], p)) << "'" << p << "' not in: " << lines[0];
    EXPECT_EQ(entries(), before) << "a failed run leaves no file";
  }
};

TEST_F(EncodeErrors, UnreadableOrUnsupportedInput) {
  expect_failure({"encode", path("missing.wav"), "-o", path("o")}, 1,
                 {path("missing.wav"), "No such file or directory"});
  expect_failure({"encode", path("notes.txt"), "-o", path("o")}, 1, {path("notes.txt"), "not an audio file"});
  expect_failure({"encode", dir.string(), "-o", path("o")}, 1, {dir.string(), "Is a directory"});
  // The file itself is readable and only its rate is unsuitable, so this counts as a settings
  // error (2), unlike the unreadable inputs above (1).
  expect_failure({"encode", path("cd.wav"), "-o", path("o")}, 2, {path("cd.wav"), "44100 Hz", "48000 or 96000"});
  // The header of ok.wav says 48000 Hz, so the 44100 in the message has to come from --raw.
  expect_failure({"encode", path("ok.wav"), "--raw", "44100:2:16", "-o", path("o")}, 2, {"44100 Hz"});
  expect_failure({"encode", "--tone", "1", "--rate", "32000", "-o", path("o")}, 2, {"bad --rate 32000"});
  // Dropping channels would lose audio: refused, with the way out.
  expect_failure({"encode", path("six.wav"), "-o", path("o"), "--channels", "2"}, 2,
                 {path("six.wav"), "6 channels", "--channels 6"});
}

TEST_F(EncodeErrors, UnwritableOutputAndFullDisk) {
  expect_failure({"encode", path("ok.wav"), "-o", path("no/such/dir/o.302m")}, 1,
                 {path("no/such/dir/o.302m"), "No such file or directory"});
  expect_failure({"encode", path("ok.wav"), "-o", dir.string()}, 1, {dir.string(), "Is a directory"});
  // On Linux /dev/full opens normally and fails each write with ENOSPC, which gives a full disk
  // without filling one.
  expect_failure({"encode", path("ok.wav"), "-o", "/dev/full"}, 1, {"/dev/full", "No space left on device"});
  // The output's own path is writable here; the folder check in the helper proves that a failing
  // index leaves no o.302m either.
  expect_failure({"encode", path("ok.wav"), "-o", path("o.302m"), "--index", path("no/dir/i.csv")}, 1,
                 {path("no/dir/i.csv"), "No such file or directory"});
}

// A write that fails part way (here a file size limit) removes the
// temporary file; an older file under the output name stays as it was.
TEST_F(EncodeErrors, FailedWriteLeavesNoPartialFile) {
  write_file(path("old.lpcm"), {1, 2, 3});
  // Listed after old.lpcm is written, because that file has to survive the run.
  const std::vector<std::string> before = entries();
  run_options limited;
  // The limit is 65536 bytes. Five seconds at 48000 Hz are 240000 sample periods, so even one byte
  // for each would exceed it and the write fails part way.
  limited.file_size_limit = 64 * 1024;
  const run_result r =
      run_tool({"encode", "--tone", "5", "--format", "lpcm", "-o", path("old.lpcm"), "-y", "-q"}, limited);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
  EXPECT_TRUE(contains(r.err, path("old.lpcm") + ": cannot write: File too large")) << r.err;
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(read_file(path("old.lpcm")), (std::vector<uint8_t>{1, 2, 3}));
}

// Settings the check admits but the encoder cannot set up (a SMPTE 302M
// payload beyond its 16-bit size field): refused before any file exists.
TEST_F(EncodeErrors, EncoderRefusalIsASettingsError) {
  // At 23.976 (24000/1001) frames per second, 96000 Hz gives 4004 sample periods per frame; 4004 x
  // 8 channels x 3 bytes is 96096 bytes, above the 65535 that a 16-bit size can hold. Lowering the
  // rate, channels or bits could make the settings valid and the case pointless.
  expect_failure(
      {"encode", "--tone", "1", "--rate", "96000", "--format", "302m", "--channels", "8", "--bits", "24", "--fps",
       "23.976", "-o", path("o.302m"), "--index", path("o.csv")},
      2, {path("o.302m") + ": the encoder refused the settings (302m, 96000 Hz, 8 channels, 24 bits, 23.976 fps): "});
}

// One bad command line and a piece of the message it must produce. The name becomes part of the
// test's name, so it must be unique and use only letters, digits and underscores.
struct usage_case {
  const char *name;
  std::vector<std::string> args; // "@" stands for the folder
  std::string part;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// usage_case; without it a failure would print the struct's raw bytes.
void PrintTo(const usage_case &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds the parameter to a fixture that already derives from a test class, so
// each case gets the input files of EncodeErrors.
class UsageErrors : public EncodeErrors, public ::testing::WithParamInterface<usage_case> {};

TEST_P(UsageErrors, ExitTwoWithOneLine) {
  std::vector<std::string> args;
  // The folder is known only once the fixture is set up, so the static table holds "@ok.wav" and
  // it becomes path("ok.wav") here; an argument such as "-" passes unchanged.
  for (const std::string &a : GetParam().args) args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
  expect_failure(args, 2, {GetParam().part});
}

// Several values sit just past a limit: 65536 channels is one above 65535, 0x1FFFFFFFF needs 33
// bits, and frame 25 at 25 fps is one past the last, 24. The nan rows matter because NaN compares
// false with every number, so a check written as "too small or too large" would let it through.
// The --bits 16, 16, 24 row shows that repeats are counted even when the values agree.
const usage_case usage_cases[] = {
    {"no_command", {}, "give a command: encode, verify, inspect, decode, check, profiles, targets, info or demo"},
    {"no_output", {"encode", "@ok.wav"}, "--output is required"},
    {"no_input", {"encode", "-o", "@o"}, "give INPUT or --tone"},
    {"input_and_tone", {"encode", "@ok.wav", "--tone", "1", "-o", "@o"}, "not both"},
    {"bad_fps", {"encode", "@ok.wav", "-o", "@o", "--fps", "26"}, "unknown frame rate '26'"},
    {"bad_bits", {"encode", "@ok.wav", "-o", "@o", "--bits", "18"}, "--bits"},
    {"bad_format", {"encode", "@ok.wav", "-o", "@o", "--format", "mp2"}, "unknown format 'mp2'"},
    {"bad_profile", {"encode", "@ok.wav", "-o", "@o", "--profile", "0x1FFFFFFFF"}, "out of range"},
    {"zero_channels", {"encode", "@ok.wav", "-o", "@o", "--channels", "0"}, "--channels"},
    {"many_channels", {"encode", "@ok.wav", "-o", "@o", "--channels", "65536"}, "--channels"},
    {"offset_nan", {"encode", "@ok.wav", "-o", "@o", "--time-offset", "nan"}, "--time-offset"},
    {"offset_inf", {"encode", "@ok.wav", "-o", "@o", "--time-offset", "inf"}, "--time-offset"},
    {"offset_negative", {"encode", "@ok.wav", "-o", "@o", "--time-offset", "-0.5"}, "--time-offset"},
    {"offset_huge", {"encode", "@ok.wav", "-o", "@o", "--time-offset", "1e300"}, "--time-offset"},
    {"tone_nan", {"encode", "--tone", "nan", "-o", "@o"}, "--tone"},
    {"tone_huge", {"encode", "--tone", "1e20", "-o", "@o"}, "--tone"},
    {"tone_zero", {"encode", "--tone", "0", "-o", "@o"}, "--tone"},
    {"bad_raw", {"encode", "@ok.wav", "--raw", "48000:2", "-o", "@o"}, "RATE:CHANNELS:BITS"},
    {"raw_bits", {"encode", "@ok.wav", "--raw", "48000:2:12", "-o", "@o"}, "BITS 8, 16, 24 or 32"},
    {"stdin_needs_raw", {"encode", "-", "-o", "@o"}, "--raw"},
    {"index_extension", {"encode", "@ok.wav", "-o", "@o", "--index", "@i.txt"}, ".csv or .json"},
    {"unknown_option", {"encode", "@ok.wav", "-o", "@o", "--loud"}, "--loud"},
    // Values outside an option's domain, before anything runs.
    {"check_emphasis", {"check", "--emphasis", "7", "--mute", "-3"}, "bad --emphasis 7: give 0 or 1"},
    {"check_mute", {"check", "--mute", "-3"}, "bad --mute -3: give 0 or 1 (see kxpcm check --help)"},
    {"bad_container", {"encode", "@ok.wav", "-o", "@o", "--container", "mxf"}, "--container"},
    {"bad_dither", {"encode", "@ok.wav", "-o", "@o", "--dither", "shaped"}, "bad --dither 'shaped'"},
    {"duration_zero", {"encode", "@ok.wav", "-o", "@o", "--duration", "0"}, "bad --duration 0"},
    {"verify_channels_zero", {"verify", "@ok.wav", "--channels", "0"}, "bad --channels 0: give 1 to 65535"},
    {"decode_bad_fps", {"decode", "@ok.wav", "-o", "@x.wav", "--fps", "26"}, "unknown frame rate '26'"},
    {"inspect_bad_profile", {"inspect", "@ok.wav", "--profile", "frob"}, "unknown profile 'frob'"},
    // Said plainly, as the fix.
    {"repeated_option", {"encode", "@ok.wav", "-o", "@o", "--fps", "25", "--fps", "30"}, "--fps given twice"},
    {"repeated_three_times",
     {"verify", "@ok.wav", "--bits", "16", "--bits", "16", "--bits", "24"},
     "--bits given 3 times"},
    {"timecode_frames",
     {"encode", "@ok.wav", "-o", "@o", "--fps", "25", "--time-offset", "00:00:00:25"},
     "frames 00 to 24"},
    {"timecode_form", {"encode", "@ok.wav", "-o", "@o", "--time-offset", "1:2:3"}, "HH:MM:SS:FF"},
};

INSTANTIATE_TEST_SUITE_P(Encode, UsageErrors, ::testing::ValuesIn(usage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Refused settings: every failing rule's message, then one line naming the
// output and the result; profile rules refuse too.
TEST_F(EncodeErrors, RefusedSettingsShowEveryRule) {
  // The args are appended to a plain encode of ok.wav; rules holds the expected messages in the
  // order printed, without their "kxpcm: check: " prefix.
  struct refusal {
    std::vector<std::string> args;
    std::vector<std::string> rules;
    std::string result;
  };
  // The 8-channel, 24-bit DVD case breaks two rules at once, so it expects three lines: two rules
  // and the closing result.
  const refusal cases[] = {
      {{"--format", "302m", "--channels", "3", "--bits", "24"},
       {"Invalid number of PCM audio channels (3) for AES3-302M or HDMV formats, must be even"},
       "0x100001"},
      {{"--format", "dvd", "--channels", "8", "--bits", "24"},
       {"Invalid DVD PCM audio bits per sample for 6 or more channels, must be 16 or 20 bits",
        "Invalid DVD PCM audio bits per sample for 7 or more channels, must be 16 bits"},
       "0x100003"},
      {{"--profile", "dvd", "--format", "hdmv"}, {"Invalid DVD audio type, should be DVD LPCM"}, "0x8000"},
      {{"--profile", "p2-ext", "--format", "302m"},
       {"Invalid audio type for this profile, should be AES3-382M",
        "Invalid audio type for P2 profile, should be AES3-382M"},
       "0x14100"},
      {{"--profile", "vcd"}, {"Invalid VCD audio type, should be MPEG audio"}, "0x200"},
  };
  for (const refusal &c : cases) {
    std::vector<std::string> args = {"encode", path("ok.wav"), "-o", path("o")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_result r = run_tool(args);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> lines = r.err_lines();
    // The extra one is the closing line. This must be an ASSERT, since the loop below indexes
    // lines by the number of rules.
    ASSERT_EQ(lines.size(), c.rules.size() + 1) << r.err;
    for (size_t i = 0; i < c.rules.size(); ++i) EXPECT_EQ(lines[i], "kxpcm: check: " + c.rules[i]);
    EXPECT_TRUE(contains(lines.back(), path("o") + ": settings refused")) << lines.back();
    EXPECT_TRUE(contains(lines.back(), "check result " + c.result)) << lines.back();
    // The full list is spelled out, so a leftover from an earlier case would fail here too.
    EXPECT_EQ(entries(), (std::vector<std::string>{"cd.wav", "notes.txt", "ok.wav", "six.wav"}));
  }
}

// SIGINT or SIGTERM while encoding: the tool ends by that signal and
// neither the output nor its temporary file remains.
TEST_F(EncodeErrors, SignalRemovesTheUnfinishedOutput) {
  // Both rounds use the same output name without -y, so the second also relies on the first having
  // left nothing under it.
  for (int sig : {SIGINT, SIGTERM}) {
    child c = start_tool({"encode", "-", "--raw", "48000:2:16", "--format", "lpcm", "-o", path("live.lpcm")}, dir);
    // These 65536 bytes are 16384 stereo 16-bit periods, and they fit the default capacity of a
    // Linux pipe, so the write need not wait for the tool to read.
    const std::vector<uint8_t> chunk(1 << 16, 0x11);
    // The descriptor stays open afterwards: closing it would signal the end of input, and the tool
    // could finish its output before the signal arrives.
    ASSERT_EQ(write(c.stdin_fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // Wait until the temporary file exists: the tool is then encoding and
    // blocked on its input.
    bool started = false;
    // Polls up to 500 times, 10 ms apart, so a tool that never starts fails the test after about 5
    // s instead of hanging it.
    for (int i = 0; i < 500 && !started; ++i) {
      for (const std::string &n : entries()) started = started || n.find("live.lpcm.kxpcm-") != std::string::npos;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A signal sent before the temporary file exists would prove nothing about its removal.
    ASSERT_TRUE(started);
    kill(c.pid, sig);
    const run_result r = wait_tool(c);
    // The process must be ended by the signal itself; an ordinary exit with an error status would
    // not pass.
    EXPECT_EQ(r.signal, sig);
    EXPECT_TRUE(contains(r.err, "interrupted")) << r.err;
    // Other names are tolerated by pattern, but live.lpcm and its temporary file match none of
    // these, so either one is reported.
    for (const std::string &n : entries())
      EXPECT_TRUE(n.rfind("child-", 0) == 0 || n.find(".wav") != std::string::npos || n == "notes.txt")
          << "left behind: " << n;
  }
}

} // namespace
} // namespace kxpcm_test
