// decode --stems: one mono file per channel, named by its speaker where the
// layout gives it, each holding exactly its channel of the whole decode;
// all of them appear together, or none.
#include <algorithm>
#include <string>
#include <vector>

#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

// Runs the kxpcm tool to split a stream into one mono file per channel and checks the files
// against an ordinary decode of the same stream. The first test encodes a six-channel master,
// decodes it whole and as stems, and compares the two sample by sample. The second checks what
// happens when one stem's name is already taken, and which options cannot be combined with
// --stems. Both look at the test directory itself, so files left from an earlier step affect the
// later ones.
class Stems : public tool_test {};

// One encode and decode round. The position of a name in stem_names is also the index of its
// channel in the whole decode.
struct stems_case {
  const char *name;
  std::string stream;                  // made from in.wav (6 channels)
  std::vector<std::string> encode;     // its options
  std::vector<std::string> decode;     // decode's options beside --stems
  std::string output;                  // -o
  std::vector<std::string> stem_names; // FILE.<name>.EXT in the file's channel order
};

TEST_F(Stems, EachChannelInAMonoFileOfItsName) {
  const std::vector<int32_t> samples = make_samples(4801, 6, 24, 5);
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 6, 24, samples);
  const std::vector<std::string> five_one = {"L", "R", "C", "LFE", "Ls", "Rs"};
  const stems_case cases[] = {
      {"HDMV 5.1 by its assignment", "a.m2ts", {}, {}, "out.wav", five_one},
      {"302M by number", "a.302m", {"--channels", "6"}, {}, "out.wav", {"1", "2", "3", "4", "5", "6"}},
      {"302M by --layout", "a.302m", {"--channels", "6"}, {"--layout", "5.1"}, "out.flac", five_one},
      {"HDMV kept in the stream's order",
       "a.hdmv",
       {},
       {"--channel-order", "keep"},
       "out.wav",
       {"1", "2", "3", "4", "5", "6"}},
  };
  for (const stems_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> e = {"encode", path("in.wav"), "-o", path(c.stream), "-q", "-y"};
    e.insert(e.end(), c.encode.begin(), c.encode.end());
    ASSERT_EQ(run_tool(e).status, 0);
    // The extension keeps its dot, so "out.flac" gives ".flac" and the whole decode has the same
    // file type as the stems.
    const std::string ext = c.output.substr(c.output.find('.'));
    std::vector<std::string> whole = {"decode", path(c.stream), "-o", path("whole" + ext), "-q", "-y"};
    whole.insert(whole.end(), c.decode.begin(), c.decode.end());
    ASSERT_EQ(run_tool(whole).status, 0);
    // The reference is the whole decode, not in.wav: a format with fixed frames pads the end, so
    // 4801 periods in HDMV frames of 240 come back as 5040.
    const sound all = read_sound_file(path("whole" + ext));
    ASSERT_EQ(all.channels, 6u);

    // Without -q, as the summary on standard error is checked below, and without -y, so no stem of
    // these names may exist yet.
    std::vector<std::string> d = {"decode", path(c.stream), "-o", path(c.output), "--stems"};
    d.insert(d.end(), c.decode.begin(), c.decode.end());
    const run_result r = run_tool(d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "a mono file each (6 stems)")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path(c.output))) << "the stems only";
    for (size_t k = 0; k < c.stem_names.size(); ++k) {
      const std::string stem = "out." + c.stem_names[k] + ext;
      SCOPED_TRACE(stem);
      const sound one = read_sound_file(path(stem));
      ASSERT_EQ(one.channels, 1u);
      EXPECT_EQ(one.rate, 48000u);
      // This also bounds the loop below, whose last index is then the final sample of the whole
      // decode.
      ASSERT_EQ(one.samples.size() * 6, all.samples.size());
      bool same = true;
      // The whole decode is interleaved: for the third stem (k = 2), period 1 is sample 1 * 6 + 2
      // = 8.
      for (size_t p = 0; p < one.samples.size() && same; ++p) same = one.samples[p] == all.samples[p * 6 + k];
      EXPECT_TRUE(same) << "not channel " << k + 1 << " of the whole decode";
      EXPECT_TRUE(contains(r.err, path(stem))) << r.err;
    }
    // The second and fourth cases both write out.1.wav to out.6.wav; left in place, these would
    // stop the later decode.
    for (const std::string &n : entries())
      if (n.rfind("out.", 0) == 0) std::filesystem::remove(path(n));
  }
}

// A stem that stands already (without -y) stops them all: nothing new
// appears and the one there is left as it was; -o - and --split with
// --stems are refused.
TEST_F(Stems, AllOrNoneAndRefusals) {
  ASSERT_EQ(run_tool({"encode", "--tone", "0.2", "-o", path("a.302m"), "-q"}).status, 0);
  // The second stem's name is the one taken, so an out.1.wav left behind by the refused run would
  // show in the listing.
  write_file(path("out.2.wav"), {1, 2, 3});
  const run_result r = run_tool({"decode", path("a.302m"), "-o", path("out.wav"), "--stems"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "out.2.wav")) << r.err;
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.302m", "out.2.wav"}));
  EXPECT_EQ(read_file(path("out.2.wav")), (std::vector<uint8_t>{1, 2, 3}));
  const run_result y = run_tool({"decode", path("a.302m"), "-o", path("out.wav"), "--stems", "-y", "-q"});
  EXPECT_EQ(y.status, 0) << y.err;
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.302m", "out.1.wav", "out.2.wav"}));

  struct refusal {
    std::vector<std::string> options;
    const char *message;
  };
  const refusal cases[] = {
      {{"-o", "-"}, "--stems writes a file per channel beside -o FILE"},
      {{"-o", "x.wav", "--split"}, "give --stems or --split, not both"},
  };
  // The input is a valid stream, so status 2 comes from the options alone.
  for (const refusal &c : cases) {
    std::vector<std::string> a = {"decode", path("a.302m"), "--stems"};
    a.insert(a.end(), c.options.begin(), c.options.end());
    const run_result f = run_tool(a);
    EXPECT_EQ(f.status, 2) << f.err;
    EXPECT_TRUE(contains(f.err, c.message)) << f.err;
  }
}

} // namespace
} // namespace kxpcm_test
