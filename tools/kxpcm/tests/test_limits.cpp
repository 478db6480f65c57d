// kxpcm under resource limits: memory and descriptors follow the data, not
// the number of parts a run makes (a split of thousands of takes under
// `ulimit -n 256` and a 256 MiB address space), an allocation that fails
// anywhere (the library's own included) is said as "out of memory while
// ..." with exit 1, and an input that never ends (a device, a pipe) is
// read only until the stream can no longer be followed.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  for (int k = 0; k < takes; ++k)
    all.insert(all.end(), k % 2 == 0 ? a.begin() : b.begin(), k % 2 == 0 ? a.end() : b.end());
  write_file(path("in.hdmv"), all);

  paused_options o;
  o.env = {"KXPCM_TEST_PAUSE=written"};
  o.open_files = 256;
  o.address_space = 256 * mib;
  paused_run p = start_paused({"decode", path("in.hdmv"), "-o", path("dir/take.wav"), "--split", "-q"}, path("err"), o);
  ASSERT_TRUE(wait_stopped(p)) << finish_paused(p).err;
  // Every take is complete here, none published.
  EXPECT_EQ(leftovers(path("dir")).size(), size_t{takes});
  EXPECT_FALSE(fs::exists(path("dir/take.1.wav")));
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

// ---------------------------------------------------------------- memory

struct memory_case {
  const char *name;
  std::vector<std::string> args; // "@x" is the file x in the test's folder
  std::vector<std::string> env;
  rlim_t address_space; // 0: none
  const char *err_part;
};

void PrintTo(const memory_case &c, std::ostream *os) { *os << c.name; }

class OutOfMemory : public tool_test, public ::testing::WithParamInterface<memory_case> {};

// Memory that runs out is said as such, with what was being done, exit 1,
// and leaves no file behind: never a refusal of the settings (exit 2).
TEST_P(OutOfMemory, SaidWithExitOne) {
  const memory_case &c = GetParam();
  if (c.address_space != 0 && sanitizer_build)
    GTEST_SKIP() << "the sanitizers reserve the address space for themselves";
  // The input of the read commands: two takes.
  for (const auto &[name, channels] : {std::pair{"a.hdmv", "2"}, std::pair{"b.hdmv", "4"}})
    ASSERT_EQ(
        run_to_end({"encode", "--tone", "0.05", "--channels", channels, "-o", path(name), "-q"}, path("err")).status,
        0);
  std::vector<uint8_t> joined = read_file(path("a.hdmv"));
  const std::vector<uint8_t> b = read_file(path("b.hdmv"));
  joined.insert(joined.end(), b.begin(), b.end());
  write_file(path("in.hdmv"), joined);
  const std::vector<std::string> before = entries();
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
  paused_options o;
  o.env = c.env;
  o.address_space = c.address_space;
  const ended_run r = run_to_end(args, path("err"), o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "kxpcm: error: out of memory while ")) << r.err;
  EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
  EXPECT_FALSE(contains(r.err, "refused the settings")) << r.err;
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  EXPECT_EQ(entries(), before) << "nothing is left behind";
}

const memory_case memory_cases[] = {
    {"library_302m",
     {"encode", "--tone", "0.1", "-o", "@out.302m"},
     {"KXPCM_TEST_NO_MEMORY=library"},
     0,
     "setting up the encoder for "},
    {"library_hdmv_with_index",
     {"encode", "--tone", "0.1", "--channels", "6", "-o", "@out.hdmv", "--index", "@out.csv"},
     {"KXPCM_TEST_NO_MEMORY=library"},
     0,
     "setting up the encoder for "},
    {"library_382m_in_mxf",
     {"encode", "--tone", "0.1", "--fps", "25", "-o", "@out.mxf"},
     {"KXPCM_TEST_NO_MEMORY=library"},
     0,
     "setting up the encoder for "},
    // 65535 channels of 382M: a frame of 240 MiB, past the cap.
    {"library_frame_past_the_address_space",
     {"encode", "--tone", "1", "--channels", "65535", "--fps", "25", "-o", "@out.382m"},
     {},
     256 * mib,
     "setting up the encoder for "},
    {"split_takes_at_publication",
     {"decode", "@in.hdmv", "-o", "@take.wav", "--split", "-q"},
     {"KXPCM_TEST_NO_MEMORY=written"},
     0,
     "publishing "},
};

INSTANTIATE_TEST_SUITE_P(Cases, OutOfMemory, ::testing::ValuesIn(memory_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- endless input

struct endless_case {
  const char *name;
  bool by_name; // the device by its name, else its bytes through a pipe from head
  const char *format;
};

void PrintTo(const endless_case &c, std::ostream *os) { *os << c.name; }

class EndlessInput : public tool_test, public ::testing::WithParamInterface<endless_case> {};

// Random bytes are no stream: reading stops once the reader can no longer
// follow it, and the report says that the rest was not read (it has no
// size to count). From a pipe, the writer is left with bytes unwritten.
TEST_P(EndlessInput, ReadingStops) {
  const endless_case &c = GetParam();
  if (c.by_name) {
    // (A build that reads on for ever is ended by the watchdog.)
    const std::string out = capture_text("timeout -s KILL 600 '" KXPCM_PATH "' verify /dev/urandom --format " +
                                         std::string(c.format) + "; echo \"status $?\"");
    EXPECT_TRUE(contains(out, "\nreading stopped; the rest of the input was not read\nstatus 1\n")) << out;
    EXPECT_FALSE(contains(out, "bytes were not read")) << out;
    return;
  }
  run_options o;
  o.stdin_command = "head -c 1073741824 /dev/urandom; echo $? > '" + path("head_status") + "'";
  const run_result r = run_tool({"verify", "-", "--format", c.format}, o);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.out, "reading stopped; the rest of the input was not read\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "bytes were not read")) << r.out;
  if (!sanitizer_build) {
    EXPECT_LT(r.max_rss_kb, 256 * 1024);
  }
  const std::string status = slurp(path("head_status"));
  EXPECT_NE(status, "0\n") << "the whole gigabyte was read";
  EXPECT_FALSE(status.empty());
  // The document says the same: stopped, the rest not counted.
  o.stdin_command = "head -c 1073741824 /dev/urandom";
  const run_result j = run_tool({"verify", "-", "--format", c.format, "--json"}, o);
  EXPECT_EQ(j.status, 1) << j.err;
  const nlohmann::json v = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << j.out;
  EXPECT_EQ(v["stopped"], true) << j.out;
  EXPECT_TRUE(v["unread_bytes"].is_null()) << j.out;
}

const endless_case endless_cases[] = {
    {"device_302m", true, "302m"},
    {"device_331m", true, "331m"},
    {"device_hdmv", true, "hdmv"},
    {"pipe_302m", false, "302m"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EndlessInput, ::testing::ValuesIn(endless_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kxpcm_test
