// kxpcm check, profiles, info, demo and --help.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

// Splits at newlines and drops them. Blank lines inside the text stay as empty strings, but a
// final newline adds no extra entry: "a\n\nb\n" gives "a", "" and "b". Empty text gives an empty
// vector.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string text_of_file(const fs::path &p) {
  const std::vector<uint8_t> b = read_file(p);
  return std::string(b.begin(), b.end());
}

// The prefix must stand at the very start of the line, and the 8 in substr is its length. Order
// and duplicates are kept, so comparing the result with an expected list also catches an extra,
// missing or reordered message.
std::vector<std::string> failed_lines(const std::string &text) {
  std::vector<std::string> out;
  for (const std::string &l : lines_of(text))
    if (l.rfind("failed: ", 0) == 0) out.push_back(l.substr(8));
  return out;
}

struct check_case {
  const char *name;
  std::vector<std::string> args;
  // The exit status expected of kxpcm check: 0 where nothing fails, 2 for a failed rule as well as
  // for a usage error.
  int status;
  // The expected messages without their "failed: " prefix, in the order in which they are printed.
  std::vector<std::string> messages;
  // The result code as printed in hex, or nullptr for a usage error, where no result line may
  // appear.
  const char *result;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// check_case. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

class Check : public ::testing::TestWithParam<check_case> {};

TEST_P(Check, MessagesResultAndStatus) {
  const check_case &c = GetParam();
  std::vector<std::string> args = {"check"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const run_result r = run_tool(args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(failed_lines(r.out), c.messages) << r.out;
  // This test has to come first, because appending a null result to a std::string is undefined.
  // The error text is fixed to the format 'wav', so another row with a null result must use that
  // same argument.
  if (c.result == nullptr) {
    EXPECT_EQ(r.out.find("result:"), std::string::npos) << "a usage error judges nothing";
    EXPECT_NE(r.err.find("kxpcm: error: unknown format 'wav'"), std::string::npos) << r.err;
  } else {
    // The " (" after the code ends the match: an expected 0x1 would not be found in "result:
    // 0x100001 (".
    EXPECT_NE(r.out.find(std::string("result: ") + c.result + " ("), std::string::npos) << r.out;
  }
}

// Rows with several messages pin their order too. In profile_after_audio the profile is given
// first on the command line, yet the DVD audio messages are expected before the DVD-VR ones. A
// row's name becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
const check_case check_cases[] = {
    {"defaults", {}, 0, {}, "0x0"},
    {"preset_passes", {"--profile", "0x10330"}, 0, {}, "0x0"},
    {"odd_302m",
     {"--format", "302m", "--channels", "3"},
     2,
     {"Invalid number of PCM audio channels (3) for AES3-302M or HDMV formats, must be even"},
     "0x100001"},
    {"hdmv_ten_channels",
     {"--format", "hdmv", "--channels", "10"},
     2,
     {"Invalid number of PCM audio channels (10), range is 1 .. 8",
      "Invalid number of PCM audio channels (10), range is 2 .. 8"},
     "0x100001"},
    {"no_format_and_rate",
     {"--format", "5", "--rate", "44100"},
     2,
     {"Invalid PCM audio type", "Invalid PCM audio sample rate (44100), should be 48000 or 96000"},
     "0x40001"},
    {"dvd_emphasis_and_mute", {"--format", "dvd", "--emphasis", "1", "--mute", "1"}, 0, {}, "0x0"},
    {"dvd_vr_all_rules",
     {"--profile", "dvd-vr", "--rate", "96000", "--channels", "3", "--bits", "20"},
     2,
     {"Invalid DVD-VR PCM frequency, should be 48 kHz",
      "Invalid number of DVD-VR PCM audio channels (3), range is 1 .. 2",
      "Invalid number of DVD-VR PCM audio bits per sample, must be 16 bits"},
     "0x8009"},
    {"profile_after_audio",
     {"--profile", "14", "--format", "dvd", "--channels", "8", "--bits", "24", "--rate", "96000"},
     2,
     {"Invalid DVD PCM audio bits per sample for 6 or more channels, must be 16 or 20 bits",
      "Invalid DVD PCM audio bits per sample for 7 or more channels, must be 16 bits",
      "Invalid DVD PCM audio sample rate for 5 or more channels, must be 48kHz",
      "Invalid DVD PCM audio bits per sample for 4 or more channels at 96kHz, must be 16 bits",
      "Invalid DVD PCM audio bits per sample for 3 or more channels at 96kHz, must be 20 or 16 bits",
      "Invalid DVD-VR PCM frequency, should be 48 kHz",
      "Invalid number of DVD-VR PCM audio channels (8), range is 1 .. 2",
      "Invalid number of DVD-VR PCM audio bits per sample, must be 16 bits"},
     "0x100003"},
    {"xdcam_dv_wants_382m",
     {"--profile", "xdcam-dv", "--format", "331m"},
     2,
     {"Invalid audio type for XDCAM DV, should be AES3-382M"},
     "0x14100"},
    {"svcd_refuses_all", {"--profile", "svcd"}, 2, {"Invalid SVCD audio type, should be MPEG audio"}, "0x1000"},
    {"bad_usage", {"--format", "wav"}, 2, {}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, Check, ::testing::ValuesIn(check_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The listing is the library's: every code that has a preset, with the
// preset's values, and rules told apart by the library's own answers.
TEST(Profiles, JsonListsEveryPresetAsTheLibraryHasIt) {
  const run_result r = run_tool({"profiles", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  const nlohmann::json &presets = j["presets"];
  // The count is pinned here, for the distinct codes below and in the table test, so a preset
  // added to or dropped from the library means changing them together.
  ASSERT_EQ(presets.size(), 121u);
  std::set<int32_t> codes;
  std::map<int32_t, nlohmann::json> by_code;
  int with_rule = 0;
  for (const nlohmann::json &p : presets) {
    const int32_t code = p["code"];
    codes.insert(code);
    by_code[code] = p;
    pcm_a_settings s;
    // The library is asked again for each listed code, so the JSON is compared with its live
    // answer and not with a copied table. The null check must stop the test before s and text are
    // used.
    const char *text = pcmOutAudioDefaults(&s, code);
    ASSERT_NE(text, nullptr) << code;
    EXPECT_EQ(p["format_text"], text);
    EXPECT_EQ(p["pcm_type"], s.pcm_type);
    EXPECT_EQ(p["channels"], s.num_channels);
    // A bits code that is neither the 16-bit nor the 20-bit one is taken as 24.
    EXPECT_EQ(p["bits"], s.bits_code == PCM_BITS_16 ? 16 : s.bits_code == PCM_BITS_20 ? 20 : 24);
    if (p["rule"])
      ++with_rule;
    else
      EXPECT_EQ(p["family"], "no rule") << code;
  }
  // The set drops duplicates, so 121 codes from 121 entries proves that no code is listed twice.
  EXPECT_EQ(codes.size(), 121u);
  // The other 37 presets are those the loop has already required to be in the family "no rule".
  EXPECT_EQ(with_rule, 84);

  // Sample codes for each family, in hex or decimal. "no rule" has several, to show that codes far
  // apart in value all fall back to it.
  const std::map<int32_t, std::string> families = {
      {0, "no rule"},          {0x1015, "no rule"},   {0x280F, "no rule"},       {0x15054, "no rule"},
      {4, "DVD-Video"},        {0x1013, "DVD-VR"},    {44, "Blu-ray and AVCHD"}, {0x10330, "XDCAM IMX"},
      {46, "XDCAM HD"},        {0x10112, "XDCAM EX"}, {0x10360, "XDCAM DV"},     {0x11003, "P2"},
      {0x2806, "P2 extended"}, {0x10390, "XAVC"},     {0x280E, "XAVC-S"},        {0x7101, "other SMPTE 382M"},
  };
  for (const auto &[code, family] : families) {
    // Checked before the lookup, because operator[] on the map would insert a null entry for a
    // missing code and hide the real cause.
    ASSERT_TRUE(by_code.count(code)) << code;
    EXPECT_EQ(by_code[code]["family"], family) << code;
  }
  // The whole array is compared, so a second accepted format would fail as well as a wrong one.
  EXPECT_EQ(by_code[0x2806]["accepts"], nlohmann::json::array({"382m"}));
  EXPECT_EQ(by_code[15]["accepts"], nlohmann::json::array({"dvd"}));

  // VCD and SVCD have rules and no preset.
  std::vector<int32_t> rule_only;
  for (const nlohmann::json &p : j["rules_without_preset"]) rule_only.push_back(p["code"]);
  // The vectors are compared in order, so the listing has to give these codes in ascending order.
  EXPECT_EQ(rule_only, (std::vector<int32_t>{1, 3, 0x1000, 0x1001}));

  // Every family name stands for a code of that family.
  const std::map<std::string, std::string> name_family = {
      {"dvd", "DVD-Video"},
      {"dvd-vr", "DVD-VR"},
      {"bluray", "Blu-ray and AVCHD"},
      {"avchd", "Blu-ray and AVCHD"},
      {"xdcam-imx", "XDCAM IMX"},
      {"xdcam-hd", "XDCAM HD"},
      {"xdcam-hd-8ch", "XDCAM HD"},
      {"xdcam-ex", "XDCAM EX"},
      {"xdcam-dv", "XDCAM DV"},
      {"p2", "P2"},
      {"p2-4ch", "P2"},
      {"p2-ext", "P2 extended"},
      {"xavc", "XAVC"},
      {"xavc-s", "XAVC-S"},
      {"aes3-382m", "other SMPTE 382M"},
      {"none", "no rule"},
  };
  // Counts the names checked against name_family. Unknown names stop the test, so a name missing
  // from the listing leaves the count short at the end and a repeated one makes it too high.
  size_t named = 0;
  for (const nlohmann::json &f : j["families"]) {
    const std::string name = f["name"];
    const int32_t code = f["code"];
    // These two have no entry in by_code, so their codes are looked up among the rules without a
    // preset, where each must occur exactly once. They are left out of the count because
    // name_family does not hold them.
    if (name == "vcd" || name == "svcd") {
      EXPECT_EQ(std::count(rule_only.begin(), rule_only.end(), code), 1) << name;
      continue;
    }
    ASSERT_TRUE(name_family.count(name)) << name;
    ASSERT_TRUE(by_code.count(code)) << name;
    EXPECT_EQ(by_code[code]["family"], name_family.at(name)) << name;
    ++named;
  }
  EXPECT_EQ(named, name_family.size());
}

TEST(Profiles, TableShowsEveryCode) {
  const run_result r = run_tool({"profiles"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t rows = 0;
  // A preset row starts with a code, has a column gap of at least two spaces and lacks the word
  // "admits"; other lines that begin with a code are not counted.
  for (const std::string &l : lines_of(r.out))
    if (l.rfind("0x", 0) == 0 && l.find("  ") != std::string::npos && l.find("admits") == std::string::npos) ++rows;
  EXPECT_EQ(rows, 121u);
  EXPECT_NE(r.out.find("121 preset codes."), std::string::npos);
  EXPECT_NE(r.out.find("0x15054"), std::string::npos);
  EXPECT_NE(r.out.find("xavc-s"), std::string::npos);
}

// Names and numbers reach the same profile.
TEST(Profiles, NameHexAndDecimalAgree) {
  // 0x280a is 8192 + 2048 + 10 = 10250, so all three spellings mean one code. The outputs are
  // compared whole, so the report must not echo the profile as it was typed.
  const run_result by_name = run_tool({"check", "--profile", "xavc-s", "--format", "302m"});
  const run_result by_hex = run_tool({"check", "--profile", "0x280a", "--format", "302m"});
  const run_result by_dec = run_tool({"check", "--profile", "10250", "--format", "302m"});
  EXPECT_EQ(by_name.status, 2);
  EXPECT_EQ(by_name.out, by_hex.out);
  EXPECT_EQ(by_name.out, by_dec.out);
  EXPECT_EQ(failed_lines(by_name.out), std::vector<std::string>{"Invalid XAVC-S audio type, should be STD LPCM"});
}

TEST(Info, VersionAndPlatformFromTheLibrary) {
  const run_result r = run_tool({"info"});
  ASSERT_EQ(r.status, 0) << r.err;
  pcm_api_info_fn info = pcmOutAudioGetAPIExt(PCM_API_INFO_FN);
  ASSERT_NE(info, nullptr);
  // The strings are built with sizeof and not up to a terminating zero: "10.5.17.5963" is 12
  // characters and fills its buffer completely.
  char version[12], platform[14];
  ASSERT_EQ(info(PCM_API_INFO_VERSION, version), 0);
  ASSERT_EQ(info(PCM_API_INFO_PLATFORM, platform), 0);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kx_enc_pcm version: " + std::string(version, sizeof version));
  EXPECT_EQ(lines[1], "kx_enc_pcm platform: " + std::string(platform, sizeof platform));
  // Pins the library's version, so this line has to change whenever the library is updated.
  EXPECT_EQ(lines[0], "kx_enc_pcm version: 10.5.17.5963");
}

class Demo : public tool_test {};

TEST_F(Demo, SixFormatsAndNothingLeft) {
  run_options o;
  // The demo's temporary files go into the test's own folder, where entries() can show at the end
  // whether something was left behind.
  o.env = {"TMPDIR=" + dir.string()};
  const run_result r = run_tool({"demo"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *f : {"dvd ", "hdmv ", "lpcm ", "302m ", "331m ", "382m "}) {
    bool found = false, clean = false;
    for (const std::string &l : lines_of(r.out))
      if (l.rfind(f, 0) == 0) {
        found = true;
        // "  clean" is 7 characters and must end the row. The size is tested first so that the
        // subtraction cannot wrap on a short line. If several lines start with the same format,
        // the last one decides.
        clean = l.size() > 7 && l.compare(l.size() - 7, 7, "  clean") == 0;
      }
    EXPECT_TRUE(found) << f << " row missing:\n" << r.out;
    EXPECT_TRUE(clean) << f << " row: each stream read back is clean:\n" << r.out;
  }
  // 302M at 25 fps: 250 frames of 1920 sample periods, the last at 249 x 1080000 ticks.
  EXPECT_NE(r.out.find("     250 "), std::string::npos) << r.out;
  // Frames count from 0, so the last of 250 is number 249. At 25 fps, 1080000 ticks a frame make
  // 27000000 a second. The spaces around the figure keep it from matching inside a longer number.
  EXPECT_NE(r.out.find(" 268920000 "), std::string::npos) << r.out;
  EXPECT_TRUE(entries().empty()) << "the demo folder is removed";
}

class Help : public ::testing::TestWithParam<const char *> {};

TEST_P(Help, EveryCommandHasHelpWithAnExample) {
  std::vector<std::string> args;
  // The empty parameter stands for kxpcm --help with no command.
  if (std::strlen(GetParam()) != 0) args.push_back(GetParam());
  args.push_back("--help");
  const run_result r = run_tool(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Example"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Usage: kxpcm"), std::string::npos) << r.out;
}

// A new command has to be added here and to the list in HelpExamples.
INSTANTIATE_TEST_SUITE_P(Commands, Help,
                         ::testing::Values("", "encode", "verify", "inspect", "decode", "check", "profiles", "targets",
                                           "info", "demo"),
                         [](const auto &info) {
                           // An empty parameter would give an empty test name, which GoogleTest
                           // rejects, hence "top".
                           return std::strlen(info.param) ? std::string(info.param) : std::string("top");
                         });

// Every example of every command's help, as a user pastes it into sh: it
// parses, and it is one command line (with the programs stubbed, nothing
// else runs: an unquoted ';' would run what follows it). Those that need
// no input file run for real, in an empty folder.
class HelpExamples : public tool_test {
protected:
  // Collects the lines after an "Examples:" or "Example:" heading, less their two-space indent.
  // The first line without that indent, a blank one included, ends the block; a later heading
  // opens another.
  static std::vector<std::string> examples_of(const std::string &help) {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string &l : lines_of(help)) {
      if (l == "Examples:" || l == "Example:") {
        in = true;
      } else if (in && l.rfind("  ", 0) == 0) {
        out.push_back(l.substr(2));
      } else {
        in = false;
      }
    }
    return out;
  }
  // Whether an example names a file: a word with an extension that has a
  // letter (take1.302m, film.ts; not 29.97), or standard input.
  static bool needs_files(const std::string &example) {
    // Words are split at white space without regard to shell quotes. An example that starts with
    // another program counts as needing files. So does a value such as 2.5s, because a letter
    // follows its last dot; the only effect is that the example is not run for real.
    std::istringstream words(example);
    std::string w;
    words >> w;
    if (w != "kxpcm") return true;
    while (words >> w) {
      const size_t dot = w.rfind('.');
      if (w == "-") return true;
      if (dot != std::string::npos && std::any_of(w.begin() + static_cast<std::ptrdiff_t>(dot), w.end(), [](char c) {
            return std::isalpha(static_cast<unsigned char>(c)) != 0;
          }))
        return true;
    }
    return false;
  }
};

// Each example goes through up to three stages: sh -n for syntax, a run with the programs replaced
// by shell functions, and, where no file is needed, a run of the real program.
TEST_F(HelpExamples, ParseInShAsOneCommandLineAndRun) {
  size_t count = 0, ran = 0;
  for (const char *command :
       {"", "encode", "verify", "inspect", "decode", "check", "profiles", "targets", "info", "demo"}) {
    std::vector<std::string> args;
    if (*command != 0) args.push_back(command);
    args.push_back("--help");
    for (const std::string &example : examples_of(run_tool(args).out)) {
      SCOPED_TRACE(example);
      ++count;
      // The example goes to sh in a file, so its own quotes need no escaping.
      write_file(path("example.sh"), std::vector<uint8_t>(example.begin(), example.end()));
      EXPECT_TRUE(run_command("sh -n '" + path("example.sh") + "'"));
      // The programs stubbed: kxpcm's words are recorded, and the line must
      // run as one command (a stray word after ';' is not found).
      const std::string stubs = "cd '" + dir.string() +
                                "' && kxpcm() { printf '%s\\n' \"$@\" >> argv; }; sox() { :; }; ffmpeg() { :; }; "
                                "arecord() { :; }; cat() { :; }; ";
      // Holds stdout and stderr together in err, and its status is not set from the run. The
      // marker is echoed only if sh exits with 0, but that is the status of the script's last
      // command, so "not found" is searched for separately to catch a stray word earlier in the
      // line.
      const run_result stubbed = [&] {
        write_file(path("stubbed.sh"), [&] {
          const std::string script = stubs + example + "\n";
          return std::vector<uint8_t>(script.begin(), script.end());
        }());
        run_result r;
        r.err = capture_text("sh '" + path("stubbed.sh") + "' 2>&1 && echo ran-clean", false);
        return r;
      }();
      EXPECT_TRUE(contains(stubbed.err, "ran-clean")) << stubbed.err;
      EXPECT_FALSE(contains(stubbed.err, "not found")) << stubbed.err;
      // The stub writes each argument on a line of its own. Unquoted, 01:00:00;00 would be cut at
      // the semicolon: kxpcm would get 01:00:00, and sh would try to run 00.
      if (contains(example, "--time-offset")) {
        EXPECT_TRUE(contains(text_of_file(path("argv")), "01:00:00;00") || !contains(example, ";00"))
            << "the time code reaches kxpcm whole";
      }
      // The stub appends, so words left from one example could satisfy the time code check of the
      // next.
      fs::remove(path("argv"));
      if (needs_files(example)) continue;
      ++ran;
      // Drops the 5 letters of "kxpcm" and puts the built program's path in their place.
      // needs_files has already turned away examples with another first word.
      const std::string real = std::string("'") + KXPCM_PATH + "'" + example.substr(5);
      // The command runs twice, once for each stream, so an example must bear repeating in the
      // same folder. The exit status is not looked at.
      const run_result r = [&] {
        run_result x;
        x.out = capture_text("cd '" + dir.string() + "' && TMPDIR='" + dir.string() + "' " + real, false);
        // The order of the redirections matters: stderr is first pointed at the captured stream,
        // then stdout is discarded. The other way round, both would be lost.
        x.err = capture_text("cd '" + dir.string() + "' && TMPDIR='" + dir.string() + "' " + real + " 2>&1 >/dev/null",
                             false);
        return x;
      }();
      EXPECT_FALSE(contains(r.err, "kxpcm: error")) << r.err;
      EXPECT_FALSE(r.out.empty());
    }
  }
  // Guards against an empty pass: if the help's headings or indent changed, examples_of would find
  // nothing and the loop would check nothing.
  EXPECT_GT(count, 25u);
  EXPECT_GE(ran, 5u) << "check, profiles, info and demo run";
}

} // namespace
} // namespace kxpcm_test
