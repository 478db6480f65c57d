// The hidden field-support option `kxpcm encode --kernels LEVEL`: every
// level writes the stream the CPU's own kernels write, a level above the
// CPU's says which one runs, a bad name is a usage error, and the help
// leaves the option out.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

class KernelsOption : public tool_test {};

TEST_F(KernelsOption, EveryLevelWritesTheSameStream) {
  struct row {
    const char *format, *channels, *bits;
  };
  for (const row &r : {row{"dvd", "2", "24"}, row{"hdmv", "8", "16"}, row{"302m", "8", "20"}, row{"331m", "8", "24"},
                       row{"382m", "8", "16"}}) {
    SCOPED_TRACE(r.format);
    const fs::path input = dir / (std::string("in.") + r.format + ".wav");
    const unsigned n = static_cast<unsigned>(std::stoul(r.channels));
    write_sound_file(input, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, n, 24, make_samples(4001, n, 24, 5));
    const std::string chosen = path(std::string("chosen.") + r.format);
    ASSERT_EQ(run_tool({"encode", input.string(), "--format", r.format, "--channels", r.channels, "--bits", r.bits,
                        "-q", "-o", chosen})
                  .status,
              0);
    for (const char *level : {"reference", "scalar", "ssse3", "avx2", "avx512"}) {
      SCOPED_TRACE(level);
      const std::string out = path(std::string(level) + "." + r.format);
      const run_result rr = run_tool({"encode", input.string(), "--format", r.format, "--channels", r.channels,
                                      "--bits", r.bits, "--kernels", level, "-o", out});
      ASSERT_EQ(rr.status, 0) << rr.err;
      EXPECT_EQ(read_file(out), read_file(chosen));
    }
  }
}

TEST_F(KernelsOption, ABadLevelIsAUsageErrorAndTheHelpLeavesItOut) {
  const run_result bad = run_tool({"encode", "--tone", "1", "--kernels", "sse9", "-o", path("x.302m")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("bad --kernels sse9: give reference, scalar, ssse3, avx2 or avx512"), std::string::npos)
      << bad.err;
  EXPECT_TRUE(entries().empty());
  const run_result help = run_tool({"encode", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("--kernels"), std::string::npos);
}

} // namespace
} // namespace kxpcm_test
