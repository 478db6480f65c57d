// kxpcm keeps the conventions people expect of a command-line tool:
// --version, unknown words named (before a missing -o), a command's errors
// pointing to its own help, the output's extension choosing the format,
// only profile codes the library knows, family names from the library's
// table of proper names, causes named as they are, and clean --help.
#include <sys/stat.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

// The two types need each other: Conventions derives from WithParamInterface<convention_case>, and
// the callbacks in convention_case take a Conventions &. A reference in a function signature is
// content with this incomplete type.
class Conventions;

// Rows are filled by position, so a field added in the middle shifts the values after it. The last
// three fields have defaults, which lets a plain row stop after err_lacks.
struct convention_case {
  const char *name;
  std::vector<std::string> args; // "@x" is the file x in the folder; in.wav is there (stereo, 16 bits)
  // The rows expect 0 for success, 1 for input that cannot be read as audio, and 2 for a bad
  // command line or a profile rule that fails.
  int status;
  // Each text is looked for on its own as a substring, so neither order nor distance between two
  // of them is checked. An empty list checks nothing.
  std::vector<std::string> out_has, err_has, err_lacks;
  // Runs after the status and text checks, even when those have failed.
  std::function<void(Conventions &, const run_result &)> verify = nullptr;
  bool unprivileged = false;                          // run as a user who is not root
  // Runs after in.wav is written and handed over, so it may change that file, for instance take
  // away its permissions.
  std::function<void(Conventions &)> setup = nullptr; // before the run
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// convention_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const convention_case &c, std::ostream *os) { *os << c.name; }

class Conventions : public tool_test, public ::testing::WithParamInterface<convention_case> {
protected:
  void SetUp() override {
    // The base goes first, because path() is used below to place in.wav.
    tool_test::SetUp();
    if (GetParam().unprivileged) {
      const std::string why = unprivileged_unavailable();
      // A non-empty string is the reason such a run is impossible. GTEST_SKIP returns from SetUp
      // and keeps the test body from running, so the missing in.wav does no harm.
      if (!why.empty()) GTEST_SKIP() << "needs a user who is not root: " << why;
    }
    write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, make_samples(4800, 2, 16, 3));
  }
};

TEST_P(Conventions, Case) {
  const convention_case &c = GetParam();
  // Root reads a file whatever its mode bits say, so the permission case means something only as
  // another user. That user must be able to enter the folder and create the output there, hence
  // the folder is handed over as well as in.wav.
  if (c.unprivileged) {
    give_to_unprivileged(dir);
    give_to_unprivileged(path("in.wav"));
  }
  // Must follow the handover, so that what setup does to the files is the state the tool meets.
  if (c.setup) c.setup(*this);
  std::vector<std::string> args;
  // "@in.wav" becomes the full path of in.wav in the test's folder, while "encode" passes
  // unchanged. An argument that really begins with @ therefore cannot be written in the table.
  for (const std::string &a : c.args) args.push_back(!a.empty() && a[0] == '@' ? path(a.substr(1)) : a);
  run_options o;
  o.unprivileged = c.unprivileged;
  const run_result r = run_tool(args, o);
  // EXPECT, not ASSERT, so that a wrong status still lets the text checks below report what was
  // missing.
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const std::string &p : c.out_has) EXPECT_TRUE(contains(r.out, p)) << "'" << p << "' not in:\n" << r.out;
  for (const std::string &p : c.err_has) EXPECT_TRUE(contains(r.err, p)) << "'" << p << "' not in:\n" << r.err;
  for (const std::string &p : c.err_lacks) EXPECT_FALSE(contains(r.err, p)) << "'" << p << "' in:\n" << r.err;
  if (c.verify) c.verify(*this, r);
}

// Asks the library itself, so the expected version line follows whichever library is linked. If
// the interface or the query fails the result is "?", and version_lines then reports a plain
// mismatch.
std::string library_version() {
  char v[12];
  pcm_api_info_fn info = pcmOutAudioGetAPIExt(PCM_API_INFO_FN);
  if (info == nullptr || info(PCM_API_INFO_VERSION, v) != 0) return "?";
  // All 12 bytes become the string; no terminating zero is looked for.
  return std::string(v, sizeof v);
}

// Compares the first three lines of the output whole and in order. Further lines are allowed, and
// version_short looks for libsoxr among the output through out_has.
void version_lines(Conventions &, const run_result &r) {
  const std::vector<std::string> want = {"kxpcm 10.5.17", "kx_enc_pcm " + library_version(), sf_version_string()};
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Guards lines[i] below: with fewer than three lines the loop would read past the end.
  ASSERT_GE(lines.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
}

// The extension chose the format: the same bytes as --format gives.
std::function<void(Conventions &, const run_result &)> same_as_format(const char *file, const char *format) {
  // The lambda keeps the two pointers, not copies of the text, so callers must pass strings that
  // outlive the table, as the literals in the rows do.
  return [file, format](Conventions &t, const run_result &) {
    // "by-format" has no extension, so only --format can choose the format of this second file.
    const run_result r = run_tool({"encode", t.path("in.wav"), "-o", t.path("by-format"), "--format", format, "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.path(file)), read_file(t.path("by-format"))) << file << " is not " << format;
  };
}

// Help text must not show CLI11's type names or validator ranges.
const std::vector<std::string> help_noise = {"UINT", "INT:", "TEXT", "FLOAT", ":{", " in ["};

// The order is name, args, status, out_has, err_has, err_lacks, verify, unprivileged, setup. {}
// holds the place of an empty list, and nullptr that of an absent verify when a later field
// follows. unknown_option_before_missing_output leaves out -o on purpose: the unknown word must be
// named and "--output" must not appear.
const convention_case convention_cases[] = {
    {"version_long", {"--version"}, 0, {}, {}, {}, version_lines},
    {"version_short", {"-V"}, 0, {"libsoxr"}, {}, {}, version_lines},
    // Unknown words, named; before a missing -o.
    {"unknown_command", {"frobnicate"}, 2, {}, {"kxpcm: error: unknown command 'frobnicate' (see kxpcm --help)"}, {}},
    {"unknown_option_alone", {"--bogus"}, 2, {}, {"unknown option '--bogus' (see kxpcm --help)"}, {}},
    {"unknown_option_before_missing_output",
     {"encode", "@in.wav", "--bogus"},
     2,
     {},
     {"unknown option '--bogus' (see kxpcm encode --help)"},
     {"--output"}},
    // (encode takes several inputs; verify reads one stream.)
    {"stray_argument", {"verify", "@in.wav", "@other.wav"}, 2, {}, {"unexpected argument '"}, {}},
    {"missing_output", {"encode", "@in.wav"}, 2, {}, {"--output is required", "(see kxpcm encode --help)"}, {}},
    // A command's errors point to that command's help.
    {"encode_error_points_to_encode_help",
     {"encode", "@in.wav", "-o", "@o", "--fps", "26"},
     2,
     {},
     {"unknown frame rate '26'", "(see kxpcm encode --help)"},
     {}},
    {"encode_parse_error_points_to_encode_help",
     {"encode", "@in.wav", "-o", "@o", "--channels", "abc"},
     2,
     {},
     {"(see kxpcm encode --help)"},
     {}},
    {"check_error_points_to_check_help",
     {"check", "--bits", "18"},
     2,
     {},
     {"bad --bits 18", "(see kxpcm check --help)"},
     {}},
    // The output's extension chooses the format.
    {"extension_302m",
     {"encode", "@in.wav", "-o", "@o.302m"},
     0,
     {},
     {": 302m, 48000 Hz"},
     {},
     same_as_format("o.302m", "302m")},
    {"extension_331m",
     {"encode", "@in.wav", "-o", "@o.331m"},
     0,
     {},
     {": 331m, 48000 Hz"},
     {},
     same_as_format("o.331m", "331m")},
    {"extension_382m",
     {"encode", "@in.wav", "-o", "@o.382m"},
     0,
     {},
     {": 382m, 48000 Hz"},
     {},
     same_as_format("o.382m", "382m")},
    {"extension_hdmv",
     {"encode", "@in.wav", "-o", "@o.hdmv"},
     0,
     {},
     {": hdmv, 48000 Hz"},
     {},
     same_as_format("o.hdmv", "hdmv")},
    {"extension_lpcm",
     {"encode", "@in.wav", "-o", "@o.lpcm"},
     0,
     {},
     {": lpcm, 48000 Hz"},
     {},
     same_as_format("o.lpcm", "lpcm")},
    {"extension_dvd",
     {"encode", "@in.wav", "-o", "@o.dvd"},
     0,
     {},
     {": dvd, 48000 Hz"},
     {},
     same_as_format("o.dvd", "dvd")},
    {"extension_in_capitals",
     {"encode", "@in.wav", "-o", "@O.HDMV"},
     0,
     {},
     {": hdmv, 48000 Hz"},
     {},
     same_as_format("O.HDMV", "hdmv")},
    {"extension_contradicted",
     {"encode", "@in.wav", "-o", "@o.hdmv", "--format", "302m"},
     0,
     {},
     {"kxpcm: warning: ", "o.hdmv: the extension .hdmv stands for hdmv, but --format 302m is written",
      ": 302m, 48000 Hz"},
     {},
     same_as_format("o.hdmv", "302m")},
    {"extension_unknown_uses_the_preset",
     {"encode", "@in.wav", "-o", "@o.es"},
     0,
     {},
     {": 302m, 48000 Hz"},
     {"warning"}},
    // Only profile codes the library knows; out of range said so.
    {"profile_unknown_code",
     {"encode", "@in.wav", "-o", "@o", "--profile", "0x7FFFFFFF"},
     2,
     {},
     {"unknown profile code '0x7FFFFFFF'"},
     {}},
    {"profile_negative_code", {"check", "--profile", "-5"}, 2, {}, {"unknown profile code '-5'"}, {}},
    {"profile_out_of_range",
     {"check", "--profile", "0x1FFFFFFFF"},
     2,
     {},
     {"bad --profile '0x1FFFFFFFF': out of range"},
     {"give a decimal"}},
    {"profile_out_of_range_decimal",
     {"encode", "@in.wav", "-o", "@o", "--profile", "-99999999999"},
     2,
     {},
     {"out of range"},
     {}},
    {"profile_not_a_number", {"check", "--profile", "frob"}, 2, {}, {"unknown profile 'frob'"}, {}},
    {"profile_known_code_without_rule", {"check", "--profile", "0x15054"}, 0, {"result: 0x0 (acceptable)"}, {}, {}},
    // Family names from the table of proper names; rule messages verbatim.
    {"family_names_are_proper",
     {"profiles", "--json"},
     0,
     {},
     {},
     {},
     [](Conventions &, const run_result &r) {
       // Standard output must be JSON and nothing else, since parse throws on other text and the
       // case then fails.
       const nlohmann::json j = nlohmann::json::parse(r.out);
       for (const nlohmann::json &p : j["presets"])
         if (p["code"] == 26) {
           EXPECT_EQ(p["family"], "Blu-ray and AVCHD");
           // The spelling is part of the expected text and appears again in
           // rule_messages_keep_their_wording, so the two must agree.
           EXPECT_EQ(p["rule_messages"][0], "Invalid BluRay or AVVHD audio type, should be HDMV");
         }
     }},
    {"rule_messages_keep_their_wording",
     {"check", "--profile", "bluray", "--format", "302m"},
     2,
     {"failed: Invalid BluRay or AVVHD audio type, should be HDMV"},
     {},
     {}},
    // A cause is named as it is.
    {"unreadable_input_permission_denied",
     {"encode", "@in.wav", "-o", "@o.302m"},
     1,
     {},
     {"in.wav: cannot open: Permission denied"},
     {"not an audio file"},
     nullptr,
     true,
     [](Conventions &t) { chmod(t.path("in.wav").c_str(), 0); }},
    {"not_audio_still_said",
     {"encode", "@notes.txt", "-o", "@o.302m"},
     1,
     {},
     {"not an audio file that libsndfile reads"},
     {},
     nullptr,
     false,
     [](Conventions &t) { write_file(t.path("notes.txt"), std::vector<uint8_t>(300, 'x')); }},
    // "1 frame", not "1 frames".
    {"one_frame", {"encode", "--tone", "0.01", "-o", "@t.302m"}, 0, {}, {": 1 frame, "}, {"1 frames"}},
};

// The row's name becomes the end of the test's name, as in Cases/Conventions.Case/version_long.
// GoogleTest wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Conventions, ::testing::ValuesIn(convention_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every command's --help: no CLI11 type noise; encode's says what
// --time-offset changes and documents -o -.
TEST(HelpText, CleanAndComplete) {
  // The empty string stands for the tool's own help, without a command.
  for (const char *command :
       {"", "encode", "verify", "inspect", "decode", "check", "profiles", "targets", "info", "demo"}) {
    std::vector<std::string> args;
    // Skipped for "", which would otherwise reach the tool as an empty argument before --help.
    if (*command) args.push_back(command);
    args.push_back("--help");
    const run_result r = run_tool(args);
    ASSERT_EQ(r.status, 0) << command;
    for (const std::string &noise : help_noise) EXPECT_FALSE(contains(r.out, noise)) << command << ": " << noise;
  }
  // The status is not checked again, because "encode" has already passed through the loop above.
  const std::string encode = run_tool({"encode", "--help"}).out;
  for (const char *part :
       {"'-' for standard output", "-o - writes to standard output", "the stream's bytes carry no timestamps",
        "--channel-map", "--pad-channels", "-y,--overwrite", "--dither", "--resample", "define no channel order"})
    EXPECT_TRUE(contains(encode, part)) << part;
  EXPECT_FALSE(contains(encode, ".mxfa"));
}

} // namespace
} // namespace kxpcm_test
