// kxpcm under resource limits: memory and descriptors follow the data, not
// the number of parts a run makes (a split of thousands of takes under
// `ulimit -n 256` and a 256 MiB address space), an allocation that fails
// anywhere (the library's own included) is said as "out of memory while
// ..." with exit 1, and an input that never ends (a device, a pipe) is
// read only until the stream can no longer be followed.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "paused_run.h"

namespace kxpcm_test {
namespace {

constexpr rlim_t mib = rlim_t{1} << 20;

// Open descriptors of a process (its /proc entry), or -1.
int open_descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// ---------------------------------------------------------------- split

class SplitLimits : public tool_test {};

// 3000 parameter changes: every take is held as a finished temporary file
// (no descriptor, no buffer) until all are published together, so the run
// keeps a handful of descriptors open and fits a small address space.
TEST_F(SplitLimits, ThousandsOfTakesInFewDescriptors) {
  constexpr int takes = 3000;
  fs::create_directory(path("dir"));
  for (const auto &[name, channels] : {std::pair{"a", "2"}, std::pair{"b", "4"}}) {
    const std::string stream = path(std::string(name) + ".hdmv"), wav = path(std::string(name) + ".wav");
    ASSERT_EQ(run_to_end({"encode", "--tone", "0.005", "--channels", channels, "-o", stream, "-q"}, path("err")).status,
              0);
    ASSERT_EQ(run_to_end({"decode", stream, "-o", wav, "-q"}, path("err")).status, 0);
  }
  const std::vector<uint8_t> a = read_file(path("a.hdmv")), b = read_file(path("b.hdmv"));
  std::vector<uint8_t> all;
  for (int k = 0; k < takes; ++k) all.insert(all.end(), k % 2 == 0 ? a.begin() : b.begin(), k % 2 == 0 ? a.end() : b.end());
  write_file(path("in.hdmv"), all);

  paused_options o;
  o.env = {"KXPCM_TEST_PAUSE=written"};
  o.open_files = 256;
  o.address_space = 256 * mib;
  paused_run p = start_paused({"decode", path("in.hdmv"), "-o", path("dir/take.wav"), "--split", "-q"}, path("err"), o);
  ASSERT_TRUE(wait_stopped(p)) << finish_paused(p).err;
  // Every take is complete here, none published.
  EXPECT_EQ(leftovers(path("dir")).size(), size_t{takes});
  const int held = open_descriptors(p.pid);
  EXPECT_GE(held, 0);
  EXPECT_LE(held, 12) << "descriptors held with " << takes << " takes complete";
  const ended_run r = finish_paused(p);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(leftovers(path("dir")), std::vector<std::string>{});
  const std::vector<uint8_t> wav_a = read_file(path("a.wav")), wav_b = read_file(path("b.wav"));
  for (int k = 1; k <= takes; ++k) {
    const std::string take = path("dir/take." + std::to_string(k) + ".wav");
    ASSERT_EQ(read_file(take), k % 2 == 1 ? wav_a : wav_b) << take;
  }
  EXPECT_FALSE(fs::exists(path("dir/take." + std::to_string(takes + 1) + ".wav")));
}

} // namespace
} // namespace kxpcm_test
