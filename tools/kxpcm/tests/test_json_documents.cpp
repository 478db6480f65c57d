// --json for every command that reports: encode, decode and check as well
// as verify, inspect and profiles, each document with the tool's name and
// version, so that a pipeline reads every command the same way. encode's
// and decode's carry the settings (encode: where each came from), the
// summary and the notes and warnings of the run; where standard output
// carries the stream (-o -), the document goes to standard error, and is
// all that goes there.
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using json = nlohmann::json;

class JsonDocuments : public tool_test {
protected:
  // The tool's version, as --version gives it first.
  std::string version() {
    const run_result r = run_tool({"--version"});
    const std::string first = r.out.substr(0, r.out.find('\n'));
    return first.substr(first.find(' ') + 1);
  }
  void expect_tool(const json &j, const char *command) {
    EXPECT_EQ(j.value("tool", ""), "kxpcm") << j;
    EXPECT_EQ(j.value("version", ""), version()) << j;
    EXPECT_EQ(j.value("command", ""), command) << j;
  }
};

TEST_F(JsonDocuments, EncodeGivesSettingsTheirSourcesAndTheNotes) {
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, make_samples(4800, 2, 24, 1));
  const run_result r = run_tool({"encode", path("in.wav"), "-o", path("a.302m"), "--json", "--bits", "20"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json j = json::parse(r.out);
  expect_tool(j, "encode");
  EXPECT_EQ(j["format"], "302m");
  EXPECT_EQ(j["settings"]["format"]["from"], "the output's extension");
  EXPECT_EQ(j["settings"]["bits"], (json{{"value", 20}, {"from", "--bits"}}));
  EXPECT_EQ(j["settings"]["channels"], (json{{"value", 2}, {"from", "the input"}}));
  EXPECT_EQ(j["settings"]["sample_rate"]["from"], "the input");
  EXPECT_EQ(j["settings"]["frame_rate"], (json{{"value", "25"}, {"from", "the default, no --fps"}}));
  EXPECT_EQ(j["summary"]["frames"], 3);
  EXPECT_EQ(j["summary"]["bytes"], fs::file_size(path("a.302m")));
  EXPECT_EQ(j["input_periods"], 4800);
  EXPECT_EQ(j["declared_periods"], 4800);
  // The notes are the document's, not standard error's; a warning is both.
  bool fps_note = false;
  for (const json &n : j["notes"]) fps_note = fps_note || contains(n.get<std::string>(), "no --fps given: 25 fps");
  EXPECT_TRUE(fps_note) << j["notes"];
  ASSERT_EQ(j["warnings"].size(), 1u) << j;
  EXPECT_TRUE(contains(j["warnings"][0], "rounded to 20 bits")) << j["warnings"];
  EXPECT_FALSE(contains(r.err, "kxpcm: note:")) << r.err;
  EXPECT_TRUE(contains(r.err, "kxpcm: warning: ")) << r.err;
  EXPECT_FALSE(contains(r.err, "frames, ")) << "no text summary:\n" << r.err;
}

TEST_F(JsonDocuments, OnStandardErrorWhereTheStreamTakesStandardOutput) {
  const run_result e = run_tool({"encode", "--tone", "0.2", "-o", "-", "--format", "hdmv", "--json"});
  ASSERT_EQ(e.status, 0) << e.err;
  const json j = json::parse(e.err); // the one document, nothing else
  expect_tool(j, "encode");
  EXPECT_EQ(j["output"], "standard output");
  EXPECT_EQ(j["summary"]["bytes"], e.out.size());
  write_file(path("a.hdmv"), std::vector<uint8_t>(e.out.begin(), e.out.end()));
  const run_result d = run_tool({"decode", path("a.hdmv"), "-o", "-", "--json"});
  ASSERT_EQ(d.status, 0) << d.err;
  const json k = json::parse(d.err);
  expect_tool(k, "decode");
  EXPECT_EQ(k["sample_periods"], 9600);
  EXPECT_EQ(k["stream"]["channels"], j["settings"]["channels"]["value"]);
  EXPECT_EQ(d.out.substr(0, 4), "RIFF");
}

TEST_F(JsonDocuments, DecodeAndCheckAndTheReadingCommands) {
  ASSERT_EQ(run_tool({"encode", "--tone", "0.2", "-o", path("a.ts"), "-q"}).status, 0);
  const run_result d = run_tool({"decode", path("a.ts"), "-o", path("a.wav"), "--json"});
  ASSERT_EQ(d.status, 0) << d.err;
  const json j = json::parse(d.out);
  expect_tool(j, "decode");
  EXPECT_EQ(j["container"], "ts");
  EXPECT_EQ(j["output"], path("a.wav"));
  EXPECT_EQ(j["sample_periods"], 9600);
  EXPECT_EQ(j["violations"], 0);
  EXPECT_TRUE(d.err.empty()) << d.err;

  const run_result c = run_tool({"check", "--format", "302m", "--channels", "3", "--json"});
  EXPECT_EQ(c.status, 2);
  const json k = json::parse(c.out);
  expect_tool(k, "check");
  EXPECT_EQ(k["acceptable"], false);
  EXPECT_EQ(k["result"]["hex"], "0x100001");
  ASSERT_EQ(k["failed"].size(), 1u);
  EXPECT_TRUE(contains(k["failed"][0], "must be even"));
  EXPECT_EQ(k["settings"]["channels"], 3);

  for (const char *command : {"verify", "inspect"}) {
    const run_result v = run_tool({command, path("a.ts"), "--json"});
    ASSERT_EQ(v.status, 0) << v.err;
    expect_tool(json::parse(v.out), command);
  }
  const run_result p = run_tool({"profiles", "--json"});
  expect_tool(json::parse(p.out), "profiles");
}

} // namespace
} // namespace kxpcm_test
