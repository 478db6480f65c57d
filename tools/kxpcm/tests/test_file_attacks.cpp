// kxpcm's outputs against another user's tricks and against a second run:
// a symbolic link planted in a shared sticky folder (/tmp) is not written
// through where the kernel would not follow it, a link to nothing is not
// written through (as cp refuses it), a FIFO that nobody reads is refused
// rather than waited for, and two runs that publish the same output and
// index at once never leave one run's stream beside the other's index.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "paused_run.h"

namespace kxpcm_test {
namespace {

// ---------------------------------------------------------------- links

// The machine's fs.protected_symlinks ('1' where it cannot be read, as the
// tool reads it).
bool kernel_protects_symlinks() {
  std::ifstream in("/proc/sys/fs/protected_symlinks");
  char c = '1';
  return !(in >> c) || c != '0';
}

std::string user_label(uid_t uid) {
  const std::optional<std::string> name = capture("id -nu " + std::to_string(uid));
  std::string n = name ? *name : "";
  while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
  return (n.empty() ? "" : n + " ") + "(uid " + std::to_string(uid) + ")";
}

// A symbolic link owned by `uid`: made by a child that becomes that user
// (in a sticky folder anyone may write), then moved where it belongs.
void make_link_as(uid_t uid, gid_t gid, const fs::path &to, const fs::path &at, const fs::path &staging) {
  const fs::path made = staging / at.filename();
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(2);
    _exit(symlink(to.c_str(), made.c_str()) == 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "making the link " << at << " as uid " << uid;
  fs::rename(made, at);
  struct stat ls {};
  ASSERT_EQ(lstat(at.c_str(), &ls), 0);
  ASSERT_EQ(ls.st_uid, uid);
}

enum class who { root, nobody };
enum class expect { followed, refused_protected, refused_dangling };

struct link_case {
  const char *name;
  who link_owner;
  mode_t folder_mode; // of the folder the link is in
  who folder_owner;
  who runner; // who runs kxpcm
  bool target_exists;
  bool overwrite;                // -y
  std::vector<std::string> args; // "@link" the link, "@in" a 302M stream, "@x" the file x
  expect result;
  bool chained = false;        // reached through a link of the runner's own first
  bool protection_off = false; // as the kernel follows links with fs.protected_symlinks=0
};

void PrintTo(const link_case &c, std::ostream *os) { *os << c.name; }

class Links : public tool_test, public ::testing::WithParamInterface<link_case> {
protected:
  void SetUp() override {
    tool_test::SetUp();
    const link_case &c = GetParam();
    if (geteuid() != 0)
      GTEST_SKIP() << "links owned by another user are made as root (the tests run as uid " << geteuid() << ")";
    const std::string why = unprivileged_unavailable();
    if (!why.empty()) GTEST_SKIP() << "needs a user who is not root: " << why;
    if (c.protection_off && kernel_protects_symlinks())
      GTEST_SKIP() << "fs.protected_symlinks is 1 here: the kernel itself refuses these links";
    chmod(dir.c_str(), 0755);
    const ended_run r = run_to_end({"encode", "--tone", "0.05", "-o", path("in.302m"), "-q"}, path("err"));
    ASSERT_EQ(r.status, 0) << r.err;
  }

public:
  uid_t uid_of(who w) const { return w == who::root ? 0 : unprivileged_uid(); }
  gid_t gid_of(who w) const { return w == who::root ? 0 : unprivileged_gid(); }
};

std::string extension_of(const std::vector<std::string> &args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i + 1] == "@link")
      return args[i] == "--index" ? ".csv" : args[i] == "--report" ? ".html" : args[0] == "decode" ? ".wav" : ".302m";
  return ".302m";
}

// A link to store/victim.EXT in links/ (of the case's owner and mode), the
// run through it, and what it did to the target.
TEST_P(Links, AreFollowedOnlyAsTheKernelFollowsThem) {
  const link_case &c = GetParam();
  const std::string ext = extension_of(c.args);
  for (const char *f : {"store", "links", "staging", "mine"}) fs::create_directory(path(f));
  chmod(path("staging").c_str(), 01777);
  if (c.runner == who::nobody) give_to_unprivileged(path("store"));
  chown(path("links").c_str(), uid_of(c.folder_owner), gid_of(c.folder_owner));
  chmod(path("links").c_str(), c.folder_mode);
  if (c.runner == who::nobody) give_to_unprivileged(path("mine"));
  const fs::path target = path("store/victim" + ext);
  const std::vector<uint8_t> old = bytes_of("the victim's own file");
  if (c.target_exists) {
    write_file(target, old);
    if (c.runner == who::nobody) give_to_unprivileged(target);
  }
  const fs::path link = path("links/evil" + ext);
  make_link_as(uid_of(c.link_owner), gid_of(c.link_owner), target, link, path("staging"));
  fs::path given = link;
  if (c.chained) {
    given = path("mine/mine" + ext);
    make_link_as(uid_of(c.runner), gid_of(c.runner), link, given, path("staging"));
  }
  std::vector<std::string> args;
  for (const std::string &a : c.args)
    args.push_back(a == "@link" ? given.string() : a == "@in" ? path("in.302m") : a[0] == '@' ? path(a.substr(1)) : a);
  if (c.overwrite) args.push_back("-y");
  paused_options o;
  o.unprivileged = c.runner == who::nobody;
  if (!c.protection_off && !kernel_protects_symlinks()) o.env.push_back("KXPCM_TEST_PROTECTED_SYMLINKS=1");
  const ended_run r = run_to_end(args, path("err"), o);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  switch (c.result) {
  case expect::followed:
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(target)) << r.err;
    EXPECT_NE(read_file(target), old);
    EXPECT_GT(fs::file_size(target), 0u);
    break;
  case expect::refused_protected:
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "the symbolic link " + (c.chained ? link.string() + " " : std::string()) +
                                    "belongs to " + user_label(uid_of(c.link_owner)) +
                                    ", in the sticky, world-writable folder " + path("links") + " of " +
                                    user_label(uid_of(c.folder_owner)) + ": it is not followed"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "(fs.protected_symlinks); give another output name")) << r.err;
    if (c.target_exists)
      EXPECT_EQ(read_file(target), old);
    else
      EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(path("store/other.302m")));
    break;
  case expect::refused_dangling:
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, given.string() + ": not writing through a dangling symbolic link (" + target.string() +
                                    " does not exist); remove the link or give another output name"))
        << r.err;
    EXPECT_FALSE(fs::exists(target));
    break;
  }
}

const std::vector<std::string> encode_to_link = {"encode", "--tone", "0.05", "-o", "@link", "-q"};

const link_case link_cases[] = {
    // Another user's link in a sticky, world-writable folder: not followed
    // by root, whatever the command and the output.
    {"others_link_for_encode_output", who::nobody, 01777, who::root, who::root, true, true, encode_to_link,
     expect::refused_protected},
    {"others_link_to_a_new_name", who::nobody, 01777, who::root, who::root, false, false, encode_to_link,
     expect::refused_protected},
    {"others_link_for_the_index",
     who::nobody,
     01777,
     who::root,
     who::root,
     true,
     true,
     {"encode", "--tone", "0.05", "-o", "@store/other.302m", "--index", "@link", "-q"},
     expect::refused_protected},
    {"others_link_for_decode_output",
     who::nobody,
     01777,
     who::root,
     who::root,
     true,
     true,
     {"decode", "@in", "-o", "@link", "-q"},
     expect::refused_protected},
    {"others_link_for_the_report",
     who::nobody,
     01777,
     who::root,
     who::root,
     true,
     false,
     {"verify", "@in", "--report", "@link", "-q"},
     expect::refused_protected},
    {"roots_link_in_a_folder_of_another_user", who::root, 01777, who::nobody, who::nobody, true, true, encode_to_link,
     expect::refused_protected},
    {"others_link_behind_a_link_of_ones_own", who::nobody, 01777, who::root, who::root, true, true, encode_to_link,
     expect::refused_protected, true},
    // Links the kernel follows.
    {"own_link_in_a_sticky_folder", who::root, 01777, who::root, who::root, true, true, encode_to_link,
     expect::followed},
    {"link_of_the_folders_owner", who::nobody, 01777, who::nobody, who::root, true, true, encode_to_link,
     expect::followed},
    {"others_link_in_a_sticky_folder_not_world_writable", who::nobody, 01775, who::root, who::root, true, true,
     encode_to_link, expect::followed},
    {"others_link_in_a_world_writable_folder_not_sticky", who::nobody, 0777, who::root, who::root, true, true,
     encode_to_link, expect::followed},
    {"link_followed_by_its_owner", who::nobody, 01777, who::root, who::nobody, true, true, encode_to_link,
     expect::followed},
    {"others_link_where_the_kernel_follows_it", who::nobody, 01777, who::root, who::root, true, true, encode_to_link,
     expect::followed, false, true},
    // A link to nothing, with and without -y, as cp refuses it.
    {"dangling_link", who::root, 0755, who::root, who::root, false, false, encode_to_link, expect::refused_dangling},
    {"dangling_link_with_y", who::root, 0755, who::root, who::root, false, true, encode_to_link,
     expect::refused_dangling},
    {"dangling_link_for_decode_output",
     who::root,
     0755,
     who::root,
     who::root,
     false,
     true,
     {"decode", "@in", "-o", "@link", "-q"},
     expect::refused_dangling},
};

INSTANTIATE_TEST_SUITE_P(Cases, Links, ::testing::ValuesIn(link_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- FIFOs

struct fifo_case {
  const char *name;
  std::vector<std::string> args; // "@x" is the file x; the FIFO is fifo.EXT
  const char *fifo;
  bool reader; // a process reads it
};

void PrintTo(const fifo_case &c, std::ostream *os) { *os << c.name; }

class Fifos : public tool_test, public ::testing::WithParamInterface<fifo_case> {};

// A FIFO that no process reads is refused at once, as decode refuses it,
// for every output; one that is read gets the whole output.
TEST_P(Fifos, NobodyReadingIsRefused) {
  const fifo_case &c = GetParam();
  ASSERT_EQ(
      run_to_end({"encode", "--tone", "0.05", "-o", path("in.302m"), "--index", path("in.csv"), "-q"}, path("err"))
          .status,
      0);
  ASSERT_EQ(mkfifo(path(c.fifo).c_str(), 0644), 0);
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(a[0] == '@' ? path(a.substr(1)) : a);
  const int reader = c.reader ? open(path(c.fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  // (A build that waits for a reader would wait for ever: the alarm ends it.)
  const ended_run r = run_to_end(args, path("err"), {{}, false, 60});
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  if (!c.reader) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, path(c.fifo) + ": no process reads from the FIFO; start the reader first")) << r.err;
    EXPECT_FALSE(fs::exists(path("out.302m")));
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> got(1 << 17);
  const ssize_t n = read(reader, got.data(), got.size());
  close(reader);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(got, read_file(path(std::string("in") + fs::path(c.fifo).extension().string())));
}

const fifo_case fifo_cases[] = {
    {"encode_output", {"encode", "--tone", "0.05", "-o", "@fifo.302m", "-q"}, "fifo.302m", false},
    {"encode_index", {"encode", "--tone", "0.05", "-o", "@out.302m", "--index", "@fifo.csv", "-q"}, "fifo.csv", false},
    {"verify_report", {"verify", "@in.302m", "--report", "@fifo.html", "-q"}, "fifo.html", false},
    {"decode_output", {"decode", "@in.302m", "-o", "@fifo.wav", "-q"}, "fifo.wav", false},
    {"decode_output_au", {"decode", "@in.302m", "-o", "@fifo.au", "-q"}, "fifo.au", false},
    {"decode_split_take", {"decode", "@in.302m", "-o", "@take.wav", "--split", "-q"}, "take.1.wav", false},
    {"encode_output_in_container", {"encode", "--tone", "0.05", "-o", "@fifo.ts", "-q"}, "fifo.ts", false},
    {"encode_index_json",
     {"encode", "--tone", "0.05", "-o", "@out.302m", "--index", "@fifo.json", "-q"},
     "fifo.json",
     false},
    {"encode_output_read", {"encode", "--tone", "0.05", "-o", "@fifo.302m", "-q"}, "fifo.302m", true},
    {"encode_index_read",
     {"encode", "--tone", "0.05", "-o", "@out.302m", "--index", "@fifo.csv", "-q"},
     "fifo.csv",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Fifos, ::testing::ValuesIn(fifo_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- pairs

// Two runs that write the same output and index with -y: A (0.05 s of
// tone) and B (0.07 s), each pair known from a run of its own.
class Pairs : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    fs::create_directory(path("dir"));
    for (const char *w : {"a", "b"}) {
      const ended_run r = run_to_end({"encode", "--tone", seconds(w), "-o", path(std::string(w) + ".302m"), "--index",
                                      path(std::string(w) + ".csv"), "-q"},
                                     path("err"));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    a = {read_file(path("a.302m")), read_file(path("a.csv"))};
    b = {read_file(path("b.302m")), read_file(path("b.csv"))};
    ASSERT_NE(a.second, b.second);
  }

public:
  static const char *seconds(const std::string &w) { return w == "a" ? "0.05" : "0.07"; }
  std::vector<std::string> encode(const char *w, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {
        "encode", "--tone", seconds(w), "-o", path("dir/out.302m"), "--index", path("dir/out.csv"), "-y", "-q"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> published() const {
    return {read_file(path("dir/out.302m")), read_file(path("dir/out.csv"))};
  }
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> a, b;
};

// Both runs stopped with their streams complete, then released together,
// again and again: the output and the index always come from one run.
TEST_F(Pairs, TwoRunsReleasedTogetherNeverMixThePair) {
  int mixed = 0;
  for (int round = 0; round < 200; ++round) {
    paused_run pa = start_paused(encode("a"), path("err-a"), {{"KXPCM_TEST_PAUSE=written"}});
    paused_run pb = start_paused(encode("b"), path("err-b"), {{"KXPCM_TEST_PAUSE=written"}});
    ASSERT_TRUE(wait_stopped(pa)) << finish_paused(pa).err;
    ASSERT_TRUE(wait_stopped(pb)) << finish_paused(pb).err;
    kill(pa.pid, SIGCONT);
    kill(pb.pid, SIGCONT);
    const ended_run ra = finish_paused(pa);
    const ended_run rb = finish_paused(pb);
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    const auto got = published();
    if (got != a && got != b) ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "rounds of 200 that left one run's stream beside the other's index";
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// The names' lock at a known moment: the first run holds it (stopped
// before it puts its files in place); a second with --no-wait refuses,
// naming the lock, and one without waits and publishes after the first.
TEST_F(Pairs, SecondRunWaitsForTheNamesOrRefuses) {
  paused_run pa = start_paused(encode("a"), path("err-a"), {{"KXPCM_TEST_PAUSE=publishing"}});
  ASSERT_TRUE(wait_stopped(pa)) << finish_paused(pa).err;
  const ended_run refused = run_to_end(encode("b", {"--no-wait"}), path("err-b"));
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(contains(refused.err, path("dir/out.302m") + ": another writer is publishing it (it holds the flock on " +
                                        path("dir/.out.302m.kxpcm-lock") + "); it is left as it is (--no-wait)"))
      << refused.err;
  paused_run pb = start_paused(encode("b"), path("err-b"));
  // It says that it waits (its note is its only word before its end).
  while (!contains(slurp(path("err-b")), "waiting for it")) {
    int st = 0;
    ASSERT_EQ(waitpid(pb.pid, &st, WNOHANG), 0) << slurp(path("err-b"));
    usleep(2000);
  }
  EXPECT_TRUE(contains(slurp(path("err-b")), path("dir/out.302m") +
                                                 ": another writer is publishing it (it holds the "
                                                 "flock on " +
                                                 path("dir/.out.302m.kxpcm-lock") + "); waiting for it"));
  const ended_run ra = finish_paused(pa);
  EXPECT_EQ(ra.status, 0) << ra.err;
  const ended_run rb = finish_paused(pb);
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(published(), b);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// An output and an index of names so long that their locks' names are
// one: the run takes that lock once, and publishes both.
TEST_F(tool_test, OutputAndIndexSharingTheirLock) {
  const std::string out = path(std::string(250, 'n') + ".302m"), index = path(std::string(251, 'n') + ".csv");
  const ended_run r =
      run_to_end({"encode", "--tone", "0.05", "-o", out, "--index", index, "-q"}, path("err"), {{}, false, 60});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(fs::file_size(out), 0u);
  EXPECT_GT(fs::file_size(index), 0u);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

} // namespace
} // namespace kxpcm_test
