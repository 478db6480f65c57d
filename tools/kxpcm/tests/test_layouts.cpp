// --layout, one vocabulary in every command: FFmpeg's layout names, the
// 2.0 short form and lists of channel labels, each speaker named once. A
// stream that signals its own channel assignment (HDMV) keeps it: a
// --layout of its speakers changes nothing, another is refused unless
// --layout-override says to take it, with a warning.
#include "tool_runner.h"

namespace kxpcm_test {
namespace {

class Layouts : public tool_test {
protected:
  void tone(const std::string &file, unsigned channels) {
    const run_result r = run_tool(
        {"encode", "--tone", "1", "--channels", std::to_string(channels), "-o", path(file), "-q", "-y", "--fps", "25"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The line of the integrated loudness of the report.
  static std::string integrated(const std::string &out) {
    const size_t at = out.find("integrated loudness:");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }
};

TEST_F(Layouts, VerifyKeepsAStreamsOwnAssignmentUnlessOverridden) {
  tone("a.hdmv", 8);
  tone("b.302m", 8);
  const run_result own = run_tool({"verify", path("a.hdmv"), "--loudness"});
  ASSERT_EQ(own.status, 0) << own.err;
  const struct {
    const char *file;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said; // in standard output and error
    bool same_loudness;            // as the stream's own assignment gives
  } rows[] = {
      // The stream's speakers, however named: its own weighting.
      {"a.hdmv", {"--layout", "7.1"}, 0, {"programme HDMV 3/4+LFE: L R C Ls Rls Rrs Rs LFE", "names the same"}, true},
      {"a.hdmv", {"--layout", "L,R,C,LFE,Ls,Rs,Lrs,Rrs"}, 0, {"programme HDMV 3/4+LFE"}, true},
      {"a.hdmv", {"--layout", "FL,FR,FC,SL,BL,BR,SR,LFE"}, 0, {"programme HDMV 3/4+LFE"}, true},
      // Other speakers: refused, or taken under --layout-override.
      {"a.hdmv",
       {"--layout", "6.1"},
       2,
       {"--layout 6.1 does not agree with the stream's own channel assignment, HDMV 3/4+LFE (L R C Ls Rls Rrs Rs "
        "LFE); give a layout of its speakers, or --layout-override"},
       false},
      {"a.hdmv", {"--layout", "L,R,C,LFE,Ls,Rs,Lrs,Rrs", "--layout-override"}, 0, {"programme HDMV 3/4+LFE"}, true},
      {"a.hdmv",
       {"--layout", "7.1(wide)", "--layout-override"},
       0,
       {"kxpcm: warning: --layout 7.1(wide) is applied over the stream's own channel assignment, HDMV 3/4+LFE",
        "programme --layout 7.1(wide): FL FR FC LFE BL BR FLC FRC"},
       false},
      // A speaker named twice, or a name of none.
      {"a.hdmv",
       {"--layout", "L,R,-,-,-,-,L,R"},
       2,
       {"channels 1 and 7 (L, L) are both FL; name each speaker once"},
       false},
      {"b.302m", {"--layout", "L,R,C,C"}, 2, {"channels 3 and 4 (C, C) are both FC"}, false},
      {"b.302m", {"--layout", "5.1(back)"}, 2, {"bad --layout '5.1(back)': give a layout (mono, stereo,"}, false},
  };
  for (const auto &r : rows) {
    std::vector<std::string> args = {"verify", path(r.file), "--loudness"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(args.back());
    const run_result v = run_tool(args);
    EXPECT_EQ(v.status, r.status) << v.out << v.err;
    for (const std::string &s : r.said) EXPECT_TRUE(contains(v.out + v.err, s)) << s << " not in:\n" << v.out << v.err;
    if (r.status == 0) {
      EXPECT_EQ(integrated(v.out) == integrated(own.out), r.same_loudness) << v.out;
    }
  }
}

// 302M carries no layout: each form of the same layout measures alike.
TEST_F(Layouts, EveryFormOfALayoutIsTheSame) {
  tone("b.302m", 8);
  std::string first;
  for (const char *layout : {"7.1", "L,R,C,LFE,Ls,Rs,Lrs,Rrs", "FL,FR,FC,LFE,BL,BR,SL,SR", "L,R,C,LFE,Lb,Rb,Lss,Rss"}) {
    SCOPED_TRACE(layout);
    const run_result v = run_tool({"verify", path("b.302m"), "--loudness", "--layout", layout});
    ASSERT_EQ(v.status, 0) << v.err;
    ASSERT_FALSE(integrated(v.out).empty()) << v.out;
    if (first.empty()) first = integrated(v.out);
    EXPECT_EQ(integrated(v.out), first);
  }
  // stereo and 2.0 are one; and they differ from the 7.1 measure.
  const run_result a = run_tool({"verify", path("b.302m"), "--loudness", "--layout", "2.0"});
  const run_result b = run_tool({"verify", path("b.302m"), "--loudness", "--layout", "stereo"});
  EXPECT_EQ(integrated(a.out), integrated(b.out));
  EXPECT_NE(integrated(a.out), first);
}

} // namespace
} // namespace kxpcm_test
