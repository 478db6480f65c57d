// kxpcm's start: the jobs that need no container load none of FFmpeg's
// libraries, so that they run in a small address space (64 MB, as
// `prlimit --as=67108864` sets it); the jobs that do load them when they
// come to the container, and say so when they cannot.
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

constexpr uint64_t kSmallAddressSpace = uint64_t{64} << 20;

// The sanitizers reserve terabytes of address space for their shadow
// memory: no job of theirs runs under a cap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class SmallAddressSpace : public tool_test {
protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the cap";
    tool_test::SetUp();
    write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 8, 24, make_samples(48000, 8, 24, 7));
    const run_result r = run_tool({"encode", path("in.wav"), "--format", "hdmv", "-q", "-o", path("made.hdmv")});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  run_result capped(const std::vector<std::string> &args) {
    run_options o;
    o.address_space = kSmallAddressSpace;
    return run_tool(args, o);
  }
};

// Each job that needs no container, and a line of what it prints or the
// file it writes.
struct light_job {
  const char *what;
  std::vector<std::string> args;
  const char *prints; // a part of standard output, or null
  const char *writes; // a file it writes, or null
};

TEST_F(SmallAddressSpace, JobsWithoutAContainerRunInIt) {
  const std::vector<light_job> jobs = {
      {"info", {"info"}, "libavformat: ", nullptr},
      {"--version", {"--version"}, "kx_enc_pcm ", nullptr},
      {"check", {"check", "--format", "hdmv", "--channels", "8", "--bits", "24"}, nullptr, nullptr},
      {"profiles", {"profiles"}, nullptr, nullptr},
      {"profiles --json", {"profiles", "--json"}, "[", nullptr},
      {"a bare encode of a tone", {"encode", "--tone", "1", "-q", "-o", path("tone.hdmv")}, nullptr, "tone.hdmv"},
      {"a bare encode of a WAV file",
       {"encode", path("in.wav"), "--format", "302m", "-q", "-o", path("in.302m")},
       nullptr,
       "in.302m"},
      {"verify of a bare stream", {"verify", path("made.hdmv")}, nullptr, nullptr},
      {"decode of a bare stream", {"decode", path("made.hdmv"), "-q", "-o", path("out.wav")}, nullptr, "out.wav"},
  };
  for (const light_job &job : jobs) {
    SCOPED_TRACE(job.what);
    const run_result r = capped(job.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    if (job.prints != nullptr) {
      EXPECT_TRUE(contains(r.out, job.prints)) << r.out;
    }
    if (job.writes != nullptr) {
      EXPECT_TRUE(fs::exists(path(job.writes)));
    }
  }
  // What the capped encode wrote is what the tool writes with room to
  // spare.
  const run_result r = run_tool({"encode", "--tone", "1", "-q", "-o", path("free.hdmv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("tone.hdmv")), read_file(path("free.hdmv")));
}

// A container job loads FFmpeg's libraries when it comes to the container:
// with room it writes the file; where they cannot be loaded, it fails
// with a message that names the library, and leaves no file.
TEST_F(SmallAddressSpace, ContainerJobsLoadFFmpegOnlyThen) {
  const run_result ok = run_tool({"encode", path("in.wav"), "--format", "302m", "-q", "-o", path("in.ts")});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const run_result verified = run_tool({"verify", path("in.ts")});
  EXPECT_EQ(verified.status, 0) << verified.err;

  const run_result r = capped({"encode", path("in.wav"), "--format", "302m", "-q", "-o", path("capped.ts")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(contains(r.err, "cannot load libav")) << r.err;
  EXPECT_FALSE(fs::exists(path("capped.ts")));
  const run_result read = capped({"verify", path("in.ts")});
  EXPECT_EQ(read.status, 1) << read.err;
  EXPECT_TRUE(contains(read.err, "cannot load libav")) << read.err;
}

} // namespace
} // namespace kxpcm_test
