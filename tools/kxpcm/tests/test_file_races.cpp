// kxpcm under attack: headers that claim absurd rates, two writers at once,
// a folder moved away while a stream is written, a name taken meanwhile,
// names at the longest a file system takes, and signals that arrive late.
// Every run leaves either one whole stream or nothing new, no temporary
// file, an exit status that tells the truth, and a small peak of memory.
//
// The cases that need a precise moment use the tool's test hook:
// KXPCM_TEST_PAUSE=written (every stream complete, nothing published yet)
// or KXPCM_TEST_PAUSE=publishing (names checked, locks held, nothing put
// in place yet) make the tool stop itself there; the test acts, then
// resumes it with SIGCONT.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <sndfile.h>

#include "tool_runner.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KX_TEST_SANITIZED 1
#endif
#endif
#ifndef KX_TEST_SANITIZED
#define KX_TEST_SANITIZED 0
#endif

namespace kxpcm_test {
namespace {

// Sanitizers reserve terabytes of address space and double the memory
// used: the caps and the bound on memory hold for the plain build.
constexpr bool sanitized = KX_TEST_SANITIZED != 0;
constexpr long max_rss_kb = 64 * 1024;

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A tool run as a child, with its own peak of memory (wait4).
struct proc {
  pid_t pid = -1;
  fs::path err;
  bool ended = false;
  int wstatus = 0;
  rusage usage{};
};

struct outcome {
  int status = -1; // exit status, or -1 when ended by a signal
  int signal = 0;
  long rss_kb = 0; // peak resident memory
  std::string err;
};

// The largest peak seen in this test program, for the record.
long g_peak_kb = 0;

proc spawn(const std::vector<std::string> &args, const fs::path &err, const std::vector<std::string> &env = {},
           uint64_t address_space = 0) {
  proc p;
  p.err = err;
  p.pid = fork();
  if (p.pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null < 0 || e < 0) _exit(127);
    dup2(null, 0);
    dup2(null, 1);
    dup2(e, 2);
    if (address_space != 0) {
      const rlimit lim{address_space, address_space};
      setrlimit(RLIMIT_AS, &lim);
    }
    for (const std::string &kv : env) putenv(strdup(kv.c_str()));
    std::vector<std::string> all = args;
    all.insert(all.begin(), KXPCM_PATH);
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(KXPCM_PATH, argv.data());
    _exit(127);
  }
  return p;
}

// Waits until the child stops itself at its pause point; false when it
// ended instead.
bool wait_stopped(proc &p) {
  int st = 0;
  if (wait4(p.pid, &st, WUNTRACED, &p.usage) != p.pid) return false;
  if (WIFSTOPPED(st)) return true;
  p.ended = true;
  p.wstatus = st;
  return false;
}

outcome finish(proc &p) {
  if (!p.ended) {
    while (wait4(p.pid, &p.wstatus, 0, &p.usage) < 0 && errno == EINTR) {
    }
    p.ended = true;
  }
  outcome o;
  if (WIFEXITED(p.wstatus)) o.status = WEXITSTATUS(p.wstatus);
  if (WIFSIGNALED(p.wstatus)) o.signal = WTERMSIG(p.wstatus);
  o.rss_kb = p.usage.ru_maxrss;
  g_peak_kb = std::max(g_peak_kb, o.rss_kb);
  o.err = slurp(p.err);
  return o;
}

outcome run(const std::vector<std::string> &args, const fs::path &err, const std::vector<std::string> &env = {},
            uint64_t address_space = 0) {
  proc p = spawn(args, err, env, address_space);
  return finish(p);
}

void expect_small(const outcome &o) {
  if (!sanitized) {
    EXPECT_LT(o.rss_kb, max_rss_kb) << "peak resident memory in kB";
  }
}

// Names under `dir` (recursively) that are temporary files.
std::vector<std::string> temporaries(const fs::path &dir) {
  std::vector<std::string> left;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    if (contains(e.path().filename().string(), ".kxpcm-")) left.push_back(e.path().string());
  return left;
}

std::vector<uint8_t> bytes_of(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A 16-bit stereo WAV of `frames` periods whose header claims `rate`, as
// the bytes of the file (libsndfile would refuse to write some rates).
void write_wav_claiming(const fs::path &p, uint32_t rate, uint32_t frames) {
  std::vector<uint8_t> b;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  const auto tag = [&](const char *t) { b.insert(b.end(), t, t + 4); };
  const uint32_t data = frames * 4;
  tag("RIFF");
  u32(36 + data);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate > UINT32_MAX / 4 ? UINT32_MAX : rate * 4);
  u16(4);
  u16(16);
  tag("data");
  u32(data);
  const std::vector<int32_t> s = make_samples(frames, 2, 16, 7);
  for (const int32_t v : s) u16(static_cast<uint16_t>(v));
  write_file(p, b);
}

// ---------------------------------------------------------------- rates

struct rate_case {
  const char *name;
  uint32_t rate;                // what the header claims
  std::vector<std::string> opt; // beyond --resample
  int status;
  const char *err_part;
};

void PrintTo(const rate_case &c, std::ostream *os) { *os << c.name; }

class HostileRate : public tool_test, public ::testing::WithParamInterface<rate_case> {};

// A 32 KB WAV whose header claims a rate, resampled under a 512 MB cap on
// the address space: refused or encoded, never a crash, an "out of
// memory" or a temporary file left behind.
TEST_P(HostileRate, RefusedOrEncodedWithinMemory) {
  const rate_case &c = GetParam();
  write_wav_claiming(path("in.wav"), c.rate, 8000);
  std::vector<std::string> args = {"encode", path("in.wav"), "-o", path("out.302m"), "--resample", "-q"};
  args.insert(args.end(), c.opt.begin(), c.opt.end());
  const outcome o = run(args, path("err"), {}, sanitized ? 0 : uint64_t{512} << 20);
  EXPECT_EQ(o.signal, 0) << o.err;
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_TRUE(contains(o.err, c.err_part)) << o.err;
  EXPECT_EQ(fs::exists(path("out.302m")), c.status == 0);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  expect_small(o);
}

const rate_case rate_cases[] = {
    {"one_hertz", 1, {}, 2, "in.wav: sample rate 1 Hz cannot be resampled (8000 to 384000 Hz)"},
    {"one_hertz_to_96k", 1, {"--rate", "96000"}, 2, "sample rate 1 Hz cannot be resampled"},
    {"just_below", 7999, {}, 2, "sample rate 7999 Hz cannot be resampled"},
    {"lowest", 8000, {}, 0, ""},
    {"lowest_to_96k", 8000, {"--rate", "96000"}, 0, ""},
    {"highest", 384000, {}, 0, ""},
    {"just_above", 384001, {}, 2, "sample rate 384001 Hz cannot be resampled"},
    {"two_gigahertz", 2000000000, {}, 2, "cannot be resampled"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileRate, ::testing::ValuesIn(rate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed allocation is said as such, with what was being done, and
// takes its temporary files with it (the hook fails one where both the
// output and its index are complete temporary files).
TEST_F(tool_test, OutOfMemoryIsSaidAndLeavesNothing) {
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 16, make_samples(4410, 2, 16, 3));
  for (const char *point : {"written", "publishing"}) {
    SCOPED_TRACE(point);
    const outcome o =
        run({"encode", path("in.wav"), "-o", path("out.302m"), "--index", path("out.csv"), "--resample", "-q"},
            path("err"), {std::string("KXPCM_TEST_NO_MEMORY=") + point});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(contains(o.err, "kxpcm: error: out of memory while publishing " + path("out.302m"))) << o.err;
    EXPECT_FALSE(contains(o.err, "bad_alloc")) << o.err;
    EXPECT_EQ(entries(), (std::vector<std::string>{"err", "in.wav"}));
  }
}

// ---------------------------------------------------------------- writers

// Two streams that differ in every frame and in length, written by
// separate runs to compare with.
class Writers : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    write_sound_file(path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, make_samples(96000, 2, 24, 1));
    write_sound_file(path("b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, make_samples(72000, 2, 24, 2));
    fs::create_directory(path("ref"));
    for (const char *w : {"a", "b"}) {
      const outcome o = run({"encode", path(std::string(w) + ".wav"), "-o", path(std::string("ref/") + w + ".302m"),
                             "--index", path(std::string("ref/") + w + ".csv"), "-q"},
                            path("err"));
      ASSERT_EQ(o.status, 0) << o.err;
    }
    stream_a = read_file(path("ref/a.302m"));
    stream_b = read_file(path("ref/b.302m"));
    ASSERT_NE(stream_a, stream_b);
  }

public:
  std::vector<uint8_t> stream_a, stream_b;
};

enum class target { fresh, fresh_y, replaced, hard_linked };

struct writers_case {
  const char *name;
  target what;
};

void PrintTo(const writers_case &c, std::ostream *os) { *os << c.name; }

class TwoWriters : public Writers, public ::testing::WithParamInterface<writers_case> {};

// Two encodes onto one name, the second started at several offsets into
// the first: the name ends with one whole stream, never a mix, and every
// other name of a hard-linked file sees the same.
TEST_P(TwoWriters, LeaveOneWholeStream) {
  const writers_case &c = GetParam();
  const std::string out = path("out.302m");
  for (const int offset_us : {0, 500, 1000, 2000, 4000, 8000, 16000}) {
    SCOPED_TRACE("second writer after " + std::to_string(offset_us) + " us");
    fs::remove(out);
    fs::remove(path("other.302m"));
    if (c.what == target::replaced || c.what == target::hard_linked) write_file(out, bytes_of("an older file"));
    if (c.what == target::hard_linked) fs::create_hard_link(out, path("other.302m"));
    std::vector<std::string> tail = {"-o", out, "-q"};
    if (c.what != target::fresh) tail.push_back("-y");
    std::vector<std::string> a = {"encode", path("a.wav")};
    std::vector<std::string> b = {"encode", path("b.wav")};
    a.insert(a.end(), tail.begin(), tail.end());
    b.insert(b.end(), tail.begin(), tail.end());
    proc pa = spawn(a, path("err-a"));
    std::this_thread::sleep_for(std::chrono::microseconds(offset_us));
    proc pb = spawn(b, path("err-b"));
    const outcome oa = finish(pa);
    const outcome ob = finish(pb);
    EXPECT_EQ(oa.signal, 0);
    EXPECT_EQ(ob.signal, 0);
    const std::vector<uint8_t> got = read_file(out);
    EXPECT_TRUE(got == stream_a || got == stream_b) << "a mix of " << got.size() << " bytes";
    if (c.what == target::fresh) {
      // The one that lost the name says so; the other wrote it.
      EXPECT_TRUE((oa.status == 0) != (ob.status == 0)) << oa.err << ob.err;
      EXPECT_EQ(got, oa.status == 0 ? stream_a : stream_b);
      const outcome &lost = oa.status == 0 ? ob : oa;
      EXPECT_TRUE(contains(lost.err, "exists; give -y") || contains(lost.err, "appeared while the output was written"))
          << lost.err;
    } else {
      EXPECT_EQ(oa.status, 0) << oa.err;
      EXPECT_EQ(ob.status, 0) << ob.err;
    }
    if (c.what == target::hard_linked) {
      EXPECT_EQ(read_file(path("other.302m")), got);
      EXPECT_EQ(fs::hard_link_count(out), 2u);
    }
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    expect_small(oa);
    expect_small(ob);
  }
}

const writers_case writers_cases[] = {
    {"new_name", target::fresh},
    {"new_name_with_y", target::fresh_y},
    {"replaced_with_y", target::replaced},
    {"hard_linked_with_y", target::hard_linked},
};

INSTANTIATE_TEST_SUITE_P(Cases, TwoWriters, ::testing::ValuesIn(writers_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The lock itself, at a known moment: the first writer holds it (stopped
// during its publication); a second one with --no-wait refuses naming the
// lock and changes nothing, one without waits and writes after the first,
// and one interrupted while it waits leaves nothing.
TEST_F(Writers, SecondWriterWaitsForTheLockOrRefuses) {
  const std::string out = path("out.302m");
  write_file(out, bytes_of("an older file"));
  fs::create_hard_link(out, path("other.302m"));
  proc pa = spawn({"encode", path("a.wav"), "-o", out, "-y", "-q"}, path("err-a"), {"KXPCM_TEST_PAUSE=publishing"});
  ASSERT_TRUE(wait_stopped(pa)) << finish(pa).err;

  const outcome refused = run({"encode", path("b.wav"), "-o", out, "-y", "-q", "--no-wait"}, path("err-b"));
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(contains(refused.err, "out.302m: another writer holds its lock (an exclusive flock on the file); it is "
                                    "left as it is (--no-wait)"))
      << refused.err;
  EXPECT_EQ(read_file(out), bytes_of("an older file"));

  proc pb = spawn({"encode", path("b.wav"), "-o", out, "-y", "-q"}, path("err-b"));
  // It says that it waits; then the first may go on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!contains(slurp(path("err-b")), "waiting for it") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(contains(slurp(path("err-b")), "out.302m: another writer holds its lock (flock); waiting for it"));
  // A third that waits too, interrupted there: it ends by the signal and
  // takes its temporary file with it.
  proc pc = spawn({"encode", path("a.wav"), "-o", out, "-y", "-q"}, path("err-c"));
  while (!contains(slurp(path("err-c")), "waiting for it") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(pc.pid, SIGINT);
  const outcome oc = finish(pc);
  EXPECT_EQ(oc.signal, SIGINT) << oc.err;
  EXPECT_TRUE(contains(oc.err, "interrupted; the unfinished output was removed")) << oc.err;
  kill(pa.pid, SIGCONT);
  const outcome oa = finish(pa);
  const outcome ob = finish(pb);
  EXPECT_EQ(oa.status, 0) << oa.err;
  EXPECT_EQ(ob.status, 0) << ob.err;
  EXPECT_EQ(read_file(out), stream_b);
  EXPECT_EQ(read_file(path("other.302m")), stream_b);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// ---------------------------------------------------------------- publication

class Publication;

// decode publishes as encode does: a name that appeared while it wrote is
// replaced only with -y, and --no-wait refuses a target another writer
// holds locked.
TEST_F(Writers, DecodePublishesByTheSameRules) {
  const std::string out = path("back.wav");
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "-y" : "without -y");
    fs::remove(out);
    std::vector<std::string> args = {"decode", path("ref/a.302m"), "-o", out, "-q"};
    if (overwrite) args.push_back("-y");
    proc p = spawn(args, path("err"), {"KXPCM_TEST_PAUSE=written"});
    ASSERT_TRUE(wait_stopped(p)) << finish(p).err;
    write_file(out, bytes_of("someone else's file"));
    kill(p.pid, SIGCONT);
    const outcome o = finish(p);
    EXPECT_EQ(o.status, overwrite ? 0 : 1) << o.err;
    if (overwrite)
      EXPECT_NE(read_file(out), bytes_of("someone else's file"));
    else
      EXPECT_EQ(read_file(out), bytes_of("someone else's file"));
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    expect_small(o);
  }
  // A hard-linked target rewritten in place: a second decode with
  // --no-wait refuses while the first holds its lock.
  fs::create_hard_link(out, path("link.wav"));
  proc first =
      spawn({"decode", path("ref/a.302m"), "-o", out, "-y", "-q"}, path("err-a"), {"KXPCM_TEST_PAUSE=publishing"});
  ASSERT_TRUE(wait_stopped(first)) << finish(first).err;
  proc later = spawn({"decode", path("ref/b.302m"), "-o", out, "-y", "--no-wait", "-q"}, path("err-b"));
  // It ends by itself; a writer that waited would wait for ever, so it is
  // given 10 s before the first goes on.
  for (int i = 0; i < 1000 && !later.ended; ++i) {
    if (wait4(later.pid, &later.wstatus, WNOHANG, &later.usage) == later.pid)
      later.ended = true;
    else
      usleep(10000);
  }
  kill(first.pid, SIGCONT);
  const outcome second = finish(later);
  const outcome o = finish(first);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_TRUE(contains(second.err, "--no-wait")) << second.err;
  EXPECT_EQ(read_file(out), read_file(path("link.wav")));
}

struct publication_case {
  const char *name;
  std::function<void(Publication &)> setup; // files before the run
  std::vector<std::string> opt;             // beyond encode a.wav -o dir/out.302m --index dir/out.csv -q
  const char *pause;                        // the hook's point
  std::function<void(Publication &, pid_t)> act;
  int status; // or -1 for an end by `signal`
  int signal;
  std::vector<std::string> err_parts;
  std::function<void(Publication &)> verify;
};

void PrintTo(const publication_case &c, std::ostream *os) { *os << c.name; }

class Publication : public Writers, public ::testing::WithParamInterface<publication_case> {
public:
  std::string out() const { return path("dir/out.302m"); }
  std::string index() const { return path("dir/out.csv"); }
  void expect_published() {
    EXPECT_EQ(read_file(out()), stream_a);
    EXPECT_EQ(read_file(index()), read_file(path("ref/a.csv")));
  }
};

TEST_P(Publication, Case) {
  const publication_case &c = GetParam();
  fs::create_directory(path("dir"));
  if (c.setup) c.setup(*this);
  std::vector<std::string> args = {"encode", path("a.wav"), "-o", out(), "--index", index(), "-q"};
  args.insert(args.end(), c.opt.begin(), c.opt.end());
  proc p = spawn(args, path("err"), {std::string("KXPCM_TEST_PAUSE=") + c.pause});
  ASSERT_TRUE(wait_stopped(p)) << finish(p).err;
  c.act(*this, p.pid);
  kill(p.pid, SIGCONT);
  const outcome o = finish(p);
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_EQ(o.signal, c.signal) << o.err;
  for (const std::string &part : c.err_parts) EXPECT_TRUE(contains(o.err, part)) << "'" << part << "' not in " << o.err;
  c.verify(*this);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  expect_small(o);
}

void old_files(Publication &t) {
  write_file(t.out(), bytes_of("the older stream"));
  write_file(t.index(), bytes_of("the older index"));
}

void old_files_kept(Publication &t) {
  EXPECT_EQ(read_file(t.out()), bytes_of("the older stream"));
  EXPECT_EQ(read_file(t.index()), bytes_of("the older index"));
}

void hard_linked(Publication &t) {
  old_files(t);
  fs::create_hard_link(t.out(), t.path("dir/other.302m"));
}

const publication_case publication_cases[] = {
    // The folder moved away, and another made under its name: nothing is
    // left in either.
    {"folder_moved",
     nullptr,
     {},
     "written",
     [](Publication &t, pid_t) {
       fs::rename(t.path("dir"), t.path("moved"));
       fs::create_directory(t.path("dir"));
     },
     1,
     0,
     {"out.csv: the folder", "changed (moved or replaced) while the output was written; nothing was published"},
     [](Publication &t) {
       EXPECT_TRUE(fs::is_empty(t.path("dir")));
       EXPECT_TRUE(fs::is_empty(t.path("moved")));
     }},
    {"folder_moved_during_replace",
     old_files,
     {"-y"},
     "written",
     [](Publication &t, pid_t) { fs::rename(t.path("dir"), t.path("moved")); },
     1,
     0,
     {"changed (moved or replaced)"},
     [](Publication &t) {
       EXPECT_FALSE(fs::exists(t.path("dir")));
       EXPECT_EQ(read_file(t.path("moved/out.302m")), bytes_of("the older stream"));
       EXPECT_EQ(read_file(t.path("moved/out.csv")), bytes_of("the older index"));
     }},
    // A name taken meanwhile: neither file is published without -y.
    {"index_name_created",
     nullptr,
     {},
     "written",
     [](Publication &t, pid_t) { write_file(t.index(), bytes_of("someone else's")); },
     1,
     0,
     {"out.csv: appeared while the output was written and is left as it is; give -y (--overwrite) to replace it"},
     [](Publication &t) {
       EXPECT_FALSE(fs::exists(t.out()));
       EXPECT_EQ(read_file(t.index()), bytes_of("someone else's"));
     }},
    {"output_name_created",
     nullptr,
     {},
     "written",
     [](Publication &t, pid_t) { write_file(t.out(), bytes_of("someone else's")); },
     1,
     0,
     {"out.302m: appeared while the output was written"},
     [](Publication &t) {
       EXPECT_EQ(read_file(t.out()), bytes_of("someone else's"));
       EXPECT_FALSE(fs::exists(t.index()));
     }},
    {"index_name_created_with_y",
     nullptr,
     {"-y"},
     "written",
     [](Publication &t, pid_t) { write_file(t.index(), bytes_of("someone else's")); },
     0,
     0,
     {},
     [](Publication &t) { t.expect_published(); }},
    // A signal before publication removes everything new and ends the run
    // by that signal; one during publication lets it finish and succeed.
    {"sigint_before_publication",
     old_files,
     {"-y"},
     "written",
     [](Publication &, pid_t pid) { kill(pid, SIGINT); },
     -1,
     SIGINT,
     {"interrupted; the unfinished output was removed"},
     old_files_kept},
    {"sigint_during_publication",
     old_files,
     {"-y"},
     "publishing",
     [](Publication &, pid_t pid) { kill(pid, SIGINT); },
     0,
     0,
     {"kxpcm: note: SIGINT arrived while the complete output was being published; the publication was finished"},
     [](Publication &t) { t.expect_published(); }},
    {"sigterm_during_publication_of_new_names",
     nullptr,
     {},
     "publishing",
     [](Publication &, pid_t pid) { kill(pid, SIGTERM); },
     0,
     0,
     {"SIGTERM arrived while the complete output was being published"},
     [](Publication &t) { t.expect_published(); }},
    {"sigint_during_in_place_rewrite",
     hard_linked,
     {"-y"},
     "publishing",
     [](Publication &, pid_t pid) { kill(pid, SIGINT); },
     0,
     0,
     {"SIGINT arrived while the complete output was being published"},
     [](Publication &t) {
       t.expect_published();
       EXPECT_EQ(read_file(t.path("dir/other.302m")), t.stream_a);
     }},
    {"sigint_before_in_place_rewrite",
     hard_linked,
     {"-y"},
     "written",
     [](Publication &, pid_t pid) { kill(pid, SIGINT); },
     -1,
     SIGINT,
     {"interrupted; the unfinished output was removed"},
     [](Publication &t) {
       old_files_kept(t);
       EXPECT_EQ(read_file(t.path("dir/other.302m")), bytes_of("the older stream"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Publication, ::testing::ValuesIn(publication_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- long names

struct long_name_case {
  const char *name;
  size_t bytes;   // of the name
  bool multibyte; // made of two-byte characters (and one letter if odd)
  bool replace;   // an existing file replaced with -y
  bool hard_link; // which has a second name
};

void PrintTo(const long_name_case &c, std::ostream *os) { *os << c.name; }

class LongName : public tool_test, public ::testing::WithParamInterface<long_name_case> {};

// Every legal name takes a stream: the temporary name is shortened to fit.
TEST_P(LongName, IsWritten) {
  const long_name_case &c = GetParam();
  std::string leaf;
  if (c.multibyte) {
    while (leaf.size() + 2 <= c.bytes - 5) leaf += "\xC3\xA9"; // é
    while (leaf.size() < c.bytes - 5) leaf += "x";
  } else {
    leaf.assign(c.bytes - 5, 'n');
  }
  leaf += ".302m";
  ASSERT_EQ(leaf.size(), c.bytes);
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, make_samples(4800, 2, 16, 5));
  const std::string out = path(leaf);
  if (c.replace) write_file(out, bytes_of("an older file"));
  if (c.hard_link) fs::create_hard_link(out, path("other.302m"));
  std::vector<std::string> args = {"encode", path("in.wav"), "-o", out, "-q"};
  if (c.replace) args.push_back("-y");
  const outcome o = run(args, path("err"));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_GT(fs::file_size(out), 1000u);
  if (c.hard_link) {
    EXPECT_EQ(read_file(out), read_file(path("other.302m")));
  }
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  expect_small(o);
}

const long_name_case long_name_cases[] = {
    {"bytes_240", 240, false, false, false},
    {"bytes_241", 241, false, false, false},
    {"bytes_242", 242, false, false, false},
    {"bytes_250", 250, false, true, false},
    {"bytes_254", 254, false, false, false},
    {"bytes_255", 255, false, false, false},
    {"bytes_255_replaced", 255, false, true, false},
    {"bytes_255_hard_linked", 255, false, true, true},
    {"bytes_255_two_byte_characters", 255, true, false, false},
    {"bytes_254_two_byte_characters_replaced", 254, true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, LongName, ::testing::ValuesIn(long_name_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The largest peak of memory of any run above, for the record.
class PeakReport : public ::testing::Environment {
public:
  void TearDown() override {
    if (g_peak_kb > 0) std::printf("kxpcm peak resident memory in the race tests: %ld kB\n", g_peak_kb);
  }
};
const auto *const g_report = ::testing::AddGlobalTestEnvironment(new PeakReport);

} // namespace
} // namespace kxpcm_test
