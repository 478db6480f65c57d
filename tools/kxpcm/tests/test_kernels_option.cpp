// The hidden field-support option of the read commands, `--kernels
// LEVEL`: every level of the reader's kernels reads what the CPU's own
// read, and every level of the meter's measures what the CPU's own
// measure. (The encoder's levels are the kernel tests' and the benchmark's to
// force: the tool encodes through the shared library as it is.)
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

class KernelsOption : public tool_test {};

// The read commands' --kernels: every level of the reader's kernels
// decodes the same samples and finds the same faults, in clean streams and
// in one whose V, U, C and F bits are damaged.
TEST_F(KernelsOption, EveryReaderLevelReadsTheSame) {
  struct row {
    const char *format, *channels, *bits;
  };
  for (const row &r :
       {row{"302m", "8", "24"}, row{"302m", "2", "20"}, row{"hdmv", "6", "24"}, row{"382m", "8", "16"}}) {
    SCOPED_TRACE(std::string(r.format) + " " + r.channels + " ch " + r.bits);
    const fs::path input = dir / "in.wav";
    const unsigned n = static_cast<unsigned>(std::stoul(r.channels));
    write_sound_file(input, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, n, 24, make_samples(4001, n, 24, 7));
    const std::string stream = path(std::string("s.") + r.format);
    ASSERT_EQ(run_tool({"encode", input.string(), "--format", r.format, "--channels", r.channels, "--bits", r.bits,
                        "-q", "-y", "-o", stream})
                  .status,
              0);
    std::vector<uint8_t> bytes = read_file(stream);
    // The damaged copy: bytes flipped through the first frame's groups.
    std::vector<uint8_t> damaged = bytes;
    for (size_t k = 11; k < damaged.size() && k < 5000; k += 97) damaged[k] = static_cast<uint8_t>(damaged[k] ^ 0x21);
    const std::string bad = path(std::string("bad.") + r.format);
    {
      std::FILE *f = std::fopen(bad.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(damaged.data(), 1, damaged.size(), f), damaged.size());
      std::fclose(f);
    }
    std::vector<std::string> extra;
    if (std::string(r.format) == "382m")
      extra = {"--channels", r.channels, "--bits", r.bits, "--rate", "48000", "--fps", "25"};
    // The clean stream decoded, the damaged one verified, at every level.
    std::vector<std::string> decode = {"decode", stream, "-q", "-y", "-o", path("want.wav")};
    std::vector<std::string> verify = {"verify", bad, "--json"};
    decode.insert(decode.end(), extra.begin(), extra.end());
    verify.insert(verify.end(), extra.begin(), extra.end());
    ASSERT_EQ(run_tool(decode).status, 0);
    const run_result want = run_tool(verify);
    for (const char *level : {"reference", "scalar", "ssse3", "avx2", "avx512"}) {
      SCOPED_TRACE(level);
      std::vector<std::string> d = decode, v = verify;
      d[5] = path("got.wav");
      d.insert(d.end(), {"--kernels", level});
      v.insert(v.end(), {"--kernels", level});
      const run_result got_decode = run_tool(d);
      ASSERT_EQ(got_decode.status, 0) << got_decode.err;
      EXPECT_EQ(read_file(path("got.wav")), read_file(path("want.wav")));
      const run_result got = run_tool(v);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.out, want.out);
    }
  }
}

// verify --loudness at every level of the meter's kernels (and the
// reader's): the same figures, to the last digit, for 8 channels of
// 24-bit noise and for 16-bit stereo.
TEST_F(KernelsOption, EveryMeterLevelMeasuresTheSame) {
  for (const unsigned n : {8u, 2u}) {
    SCOPED_TRACE(std::to_string(n) + " channels");
    const int bits = n == 8 ? 24 : 16;
    const fs::path input = dir / "in.wav";
    write_sound_file(input, SF_FORMAT_WAV | (bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16), 48000, n, bits,
                     make_samples(48000 * 3 + 77, n, bits, 9));
    const std::string stream = path("m.302m");
    ASSERT_EQ(run_tool({"encode", input.string(), "--channels", std::to_string(n), "--bits", std::to_string(bits), "-q",
                        "-y", "-o", stream})
                  .status,
              0);
    const run_result want = run_tool({"verify", stream, "--loudness", "--json"});
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char *level : {"reference", "scalar", "ssse3", "avx2", "avx512"}) {
      SCOPED_TRACE(level);
      const run_result got = run_tool({"verify", stream, "--loudness", "--json", "--kernels", level});
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, want.out);
    }
  }
}

} // namespace
} // namespace kxpcm_test
