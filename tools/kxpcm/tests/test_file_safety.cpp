// kxpcm never loses a user's file: an output that is an input is refused
// before anything is written, an existing file is replaced only when asked
// and only as cp would (write protection honoured, links followed, mode and
// owner kept, hard links kept together), silence is padded only when asked,
// and a refused run leaves nothing behind.
//
// Cases where permissions matter run the tool as a user who is not root
// (the tests run as root in CI, where root may write anything).
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

std::vector<uint8_t> bytes_of(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

struct stat stat_of(const fs::path &p, bool follow = true) {
  struct stat st {};
  EXPECT_EQ(follow ? stat(p.c_str(), &st) : lstat(p.c_str(), &st), 0) << p;
  return st;
}

class FileSafety;

struct safety_case {
  const char *name;
  bool unprivileged; // permissions matter: run as a user who is not root
  // Files made before the run, beside take.wav (a 2-channel 16-bit WAV).
  std::function<void(FileSafety &)> setup;
  std::vector<std::string> args; // "@x" is the file x in the test folder
  int status;
  std::vector<std::string> err_parts; // each must appear on stderr
  // What must hold afterwards; by default, every file is as it was.
  std::function<void(FileSafety &, const run_result &)> verify;
  const char *stdin_file = nullptr; // standard input from this file
};

void PrintTo(const safety_case &c, std::ostream *os) { *os << c.name; }

class FileSafety : public tool_test, public ::testing::WithParamInterface<safety_case> {
protected:
  void SetUp() override {
    tool_test::SetUp();
    if (GetParam().unprivileged) {
      const std::string why = unprivileged_unavailable();
      if (!why.empty()) GTEST_SKIP() << "needs a user who is not root: " << why;
    }
    const fs::path take = path("take.wav");
    if (have_program("sox")) {
      ASSERT_TRUE(run_command("sox -n -r 48000 -c 2 -b 16 " + take.string() + " synth 0.2 sine 440"));
    } else {
      write_sound_file(take, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, make_samples(9600, 2, 16, 1));
    }
  }

public:
  // Everything in the folder (links as links), by name, with its bytes.
  std::map<std::string, std::vector<uint8_t>> snapshot() const {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).string();
      if (e.is_symlink())
        files[rel] = bytes_of("-> " + fs::read_symlink(e.path()).string());
      else if (e.is_regular_file())
        files[rel] = read_file(e.path());
      else
        files[rel] = {};
    }
    return files;
  }
  void hand_over(const std::string &name) { give_to_unprivileged(path(name)); }
  std::map<std::string, std::vector<uint8_t>> before;
};

TEST_P(FileSafety, Case) {
  const safety_case &c = GetParam();
  if (c.unprivileged) give_to_unprivileged(dir);
  if (c.setup) c.setup(*this);
  if (c.unprivileged) {
    give_to_unprivileged(path("take.wav"));
    chmod(dir.c_str(), 0755);
  }
  before = snapshot();
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(!a.empty() && a[0] == '@' ? path(a.substr(1)) : a);
  run_options o;
  o.unprivileged = c.unprivileged;
  if (c.stdin_file) o.stdin_file = path(c.stdin_file);
  const run_result r = run_tool(args, o);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const std::string &p : c.err_parts) EXPECT_TRUE(contains(r.err, p)) << "'" << p << "' not in:\n" << r.err;
  if (c.verify)
    c.verify(*this, r);
  else
    EXPECT_EQ(snapshot(), before) << "a refused run changes no file";
  for (const auto &[name, bytes] : snapshot()) EXPECT_FALSE(contains(name, ".kxpcm-")) << "left behind: " << name;
}

// The output was written as a stream (not left as it was).
void expect_stream(FileSafety &t, const std::string &name) {
  const std::vector<uint8_t> b = read_file(t.path(name));
  EXPECT_GT(b.size(), 1000u) << name;
  EXPECT_NE(b, t.before.at("take.wav")) << name;
}

void old_file(FileSafety &t, const std::string &name, mode_t mode) {
  write_file(t.path(name), bytes_of("an older file"));
  chmod(t.path(name).c_str(), mode);
}

const safety_case safety_cases[] = {
    // An output that is the input, by any name, is refused with or
    // without -y.
    {"output_is_input",
     false,
     nullptr,
     {"encode", "@take.wav", "-o", "@take.wav", "-y"},
     2,
     {"take.wav: the output is the input file; choose another output name"},
     nullptr},
    {"output_is_input_spelt_otherwise",
     false,
     [](FileSafety &t) {
       fs::create_directory(t.path("dir"));
       fs::copy_file(t.path("take.wav"), t.path("dir/take.wav"));
     },
     {"encode", "@dir/take.wav", "-o", "@./dir//take.wav", "-y"},
     2,
     {"the output is the input file"},
     nullptr},
    {"output_is_a_link_to_the_input",
     false,
     [](FileSafety &t) { fs::create_symlink("take.wav", t.path("link.wav")); },
     {"encode", "@take.wav", "-o", "@link.wav", "-y"},
     2,
     {"the output is the input file"},
     nullptr},
    {"output_is_a_hard_link_of_the_input",
     false,
     [](FileSafety &t) { fs::create_hard_link(t.path("take.wav"), t.path("hard.wav")); },
     {"encode", "@take.wav", "-o", "@hard.wav", "-y"},
     2,
     {"the output is the input file"},
     nullptr},
    {"input_on_standard_input_is_the_output",
     false,
     [](FileSafety &t) { fs::copy_file(t.path("take.wav"), t.path("live.raw")); },
     {"encode", "-", "--raw", "48000:2:16", "-o", "@live.raw", "-y", "--format", "lpcm"},
     2,
     {"the output is the input file"},
     nullptr,
     "live.raw"},
    {"index_is_the_output",
     false,
     nullptr,
     {"encode", "@take.wav", "-o", "@out.csv", "--index", "@./out.csv"},
     2,
     {"the index is the output file"},
     nullptr},
    {"index_is_the_input",
     false,
     [](FileSafety &t) { fs::copy_file(t.path("take.wav"), t.path("in.csv")); },
     {"encode", "@in.csv", "--raw", "48000:2:16", "-o", "@o.lpcm", "--index", "@in.csv", "-y"},
     2,
     {"the index is the input file"},
     nullptr},

    // An existing file is replaced only with -y.
    {"existing_output_needs_y",
     false,
     [](FileSafety &t) { old_file(t, "old.302m", 0644); },
     {"encode", "@take.wav", "-o", "@old.302m"},
     2,
     {"old.302m exists; give -y (--overwrite) to replace it"},
     nullptr},
    {"existing_index_needs_y",
     false,
     [](FileSafety &t) { old_file(t, "old.csv", 0644); },
     {"encode", "@take.wav", "-o", "@new.302m", "--index", "@old.csv"},
     2,
     {"old.csv exists; give -y"},
     nullptr},
    {"no_overwrite_keeps_it",
     false,
     [](FileSafety &t) { old_file(t, "old.302m", 0644); },
     {"encode", "@take.wav", "-o", "@old.302m", "-n"},
     2,
     {"old.302m exists"},
     nullptr},
    {"y_and_n_together",
     false,
     [](FileSafety &t) { old_file(t, "old.302m", 0644); },
     {"encode", "@take.wav", "-o", "@old.302m", "-y", "-n"},
     2,
     {"not both"},
     nullptr},
    {"overwrite_keeps_the_mode",
     false,
     [](FileSafety &t) { old_file(t, "old.302m", 0640); },
     {"encode", "@take.wav", "-o", "@old.302m", "-y", "-q"},
     0,
     {},
     [](FileSafety &t, const run_result &) {
       expect_stream(t, "old.302m");
       EXPECT_EQ(stat_of(t.path("old.302m")).st_mode & 07777, 0640u);
     }},
    {"overwrite_keeps_the_owner",
     false,
     [](FileSafety &t) {
       old_file(t, "theirs.302m", 0664);
       t.hand_over("theirs.302m"); // as root: someone else's file
     },
     {"encode", "@take.wav", "-o", "@theirs.302m", "-y", "-q"},
     0,
     {},
     [](FileSafety &t, const run_result &) {
       expect_stream(t, "theirs.302m");
       const struct stat st = stat_of(t.path("theirs.302m"));
       EXPECT_EQ(st.st_uid, unprivileged_uid());
       EXPECT_EQ(st.st_gid, unprivileged_gid());
       EXPECT_EQ(st.st_mode & 07777, 0664u);
     }},

    // Write protection is honoured, as cp honours it.
    {"write_protected_file",
     true,
     [](FileSafety &t) {
       old_file(t, "ro.302m", 0444);
       t.hand_over("ro.302m");
     },
     {"encode", "@take.wav", "-o", "@ro.302m", "-y"},
     1,
     {"ro.302m: cannot replace: Permission denied"},
     nullptr},
    {"folder_not_writable_replace",
     true,
     [](FileSafety &t) {
       fs::create_directory(t.path("ro"));
       old_file(t, "ro/old.302m", 0644);
       t.hand_over("ro/old.302m");
       t.hand_over("ro");
       chmod(t.path("ro").c_str(), 0555);
     },
     {"encode", "@take.wav", "-o", "@ro/old.302m", "-y"},
     1,
     {"ro/old.302m: cannot replace: the folder", "Permission denied"},
     nullptr},
    {"folder_not_writable_create",
     true,
     [](FileSafety &t) {
       fs::create_directory(t.path("ro"));
       t.hand_over("ro");
       chmod(t.path("ro").c_str(), 0555);
     },
     {"encode", "@take.wav", "-o", "@ro/new.302m"},
     1,
     {"ro/new.302m: cannot create: the folder", "Permission denied"},
     nullptr},
    {"own_writable_file_is_replaced",
     true,
     [](FileSafety &t) {
       old_file(t, "mine.302m", 0600);
       t.hand_over("mine.302m");
     },
     {"encode", "@take.wav", "-o", "@mine.302m", "-y", "-q"},
     0,
     {},
     [](FileSafety &t, const run_result &) {
       expect_stream(t, "mine.302m");
       EXPECT_EQ(stat_of(t.path("mine.302m")).st_mode & 07777, 0600u);
     }},

    // Links: written through, and kept.
    {"symlink_is_written_through",
     false,
     [](FileSafety &t) {
       fs::create_directory(t.path("store"));
       old_file(t, "store/real.302m", 0644);
       fs::create_symlink("store/real.302m", t.path("link.302m"));
     },
     {"encode", "@take.wav", "-o", "@link.302m", "-y", "-q"},
     0,
     {},
     [](FileSafety &t, const run_result &) {
       EXPECT_TRUE(fs::is_symlink(t.path("link.302m")));
       EXPECT_EQ(fs::read_symlink(t.path("link.302m")), "store/real.302m");
       expect_stream(t, "store/real.302m");
     }},
    // A link to nothing is not written through, as cp refuses it.
    {"dangling_symlink_is_refused",
     false,
     [](FileSafety &t) { fs::create_symlink("made.302m", t.path("link.302m")); },
     {"encode", "@take.wav", "-o", "@link.302m", "-q"},
     1,
     {"link.302m: not writing through a dangling symbolic link", "made.302m does not exist"},
     nullptr},
    {"hard_links_stay_one_file",
     false,
     [](FileSafety &t) {
       old_file(t, "a.302m", 0644);
       fs::create_hard_link(t.path("a.302m"), t.path("b.302m"));
     },
     {"encode", "@take.wav", "-o", "@a.302m", "-y"},
     0,
     {"a.302m was rewritten in place, so that its 2 names stay one file"},
     [](FileSafety &t, const run_result &) {
       expect_stream(t, "a.302m");
       EXPECT_EQ(read_file(t.path("a.302m")), read_file(t.path("b.302m")));
       EXPECT_EQ(stat_of(t.path("a.302m")).st_ino, stat_of(t.path("b.302m")).st_ino);
       EXPECT_EQ(stat_of(t.path("a.302m")).st_nlink, 2u);
     }},

    // Channels are not invented; silence only on request, with its size.
    {"channels_beyond_the_input",
     false,
     nullptr,
     {"encode", "@take.wav", "-o", "@wide.382m", "--format", "382m", "--channels", "65535"},
     2,
     {"2 channels, but the stream has 65535; give --pad-channels"},
     nullptr},
    {"pad_channels_on_request",
     false,
     nullptr,
     {"encode", "@take.wav", "-o", "@wide.382m", "--format", "382m", "--channels", "6", "--pad-channels"},
     0,
     {"take.wav gives 2 channels; 4 channels of the stream are silent (--pad-channels); the output will be about 115.2 "
      "kB"},
     [](FileSafety &t, const run_result &) {
       EXPECT_EQ(fs::file_size(t.path("wide.382m")), 115200u); // 5 frames of 1920 periods, 6 channels, 2 bytes
     }},
    {"empty_output_name", false, nullptr, {"encode", "@take.wav", "-o", ""}, 2, {"-o needs a file name"}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileSafety, ::testing::ValuesIn(safety_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kxpcm_test
