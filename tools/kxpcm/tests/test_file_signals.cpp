// Every signal that ends a process and can be caught, at every phase of a
// run's publication, and a split of many takes stopped part way. Each run
// leaves every file old or new, never a mix; no temporary file, unless it
// holds the only complete copy and the message names it; and a run that a
// signal ends, ends by that signal.
//
// The phases: before publication (every stream complete, nothing in
// place), during a publication by renames (locks held, names checked), and
// during the in-place rewrite of a hard-linked output (its first block
// written, the rest of the file still old).
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <random>

#include "paused_run.h"

namespace kxpcm_test {
namespace {

enum class phase { before_publication, renaming, rewriting };
enum class kind { ignored, waits, crash };

kind kind_of(int sig) {
  switch (sig) {
  case SIGPIPE:
  case SIGXFSZ: return kind::ignored; // errors of write() instead
  case SIGSEGV:
  case SIGBUS:
  case SIGILL:
  case SIGFPE:
  case SIGABRT:
  case SIGSYS:
  case SIGTRAP: return kind::crash;
  default: return kind::waits;
  }
}

// The signals that end a process by default and can be caught.
std::vector<int> fatal_signals() {
  std::vector<int> s = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                        SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                        SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  for (const int rt : {SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) s.push_back(rt);
  return s;
}

struct signal_case {
  int sig;
  phase when;
};

std::string phase_name(phase p) {
  switch (p) {
  case phase::before_publication: return "before_publication";
  case phase::renaming: return "during_rename_publication";
  case phase::rewriting: return "during_in_place_rewrite";
  }
  return "";
}

void PrintTo(const signal_case &c, std::ostream *os) { *os << signal_label(c.sig) << " " << phase_name(c.when); }

// The stream and index of `encode --tone 0.1` (the new pair), and older
// files in their place: the stream hard-linked for an in-place rewrite, and
// longer than the new one, so that a rewrite stopped part way is a mix.
class Published : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    fs::create_directory(path("ref"));
    const ended_run r = run_to_end(
        {"encode", "--tone", "0.1", "-o", path("ref/out.302m"), "--index", path("ref/out.csv"), "-q"}, path("err"));
    ASSERT_EQ(r.status, 0) << r.err;
    new_out = read_file(path("ref/out.302m"));
    new_index = read_file(path("ref/out.csv"));
    std::mt19937 rng(7);
    old_out.resize(new_out.size() * 3);
    for (uint8_t &b : old_out) b = static_cast<uint8_t>(rng());
    old_index = bytes_of("offset,bytes,ticks,seconds,padding\nan older index\n");
    fs::create_directory(path("dir"));
    write_file(out(), old_out);
    write_file(index(), old_index);
  }

public:
  std::string out() const { return path("dir/out.302m"); }
  std::string index() const { return path("dir/out.csv"); }
  std::string other() const { return path("dir/other.302m"); }
  std::vector<std::string> encode() const {
    return {"encode", "--tone", "0.1", "-o", out(), "--index", index(), "-y", "-q"};
  }
  std::vector<uint8_t> new_out, new_index, old_out, old_index;
};

class SignalTable : public Published, public ::testing::WithParamInterface<signal_case> {};

const char *pause_of(phase p) {
  return p == phase::before_publication ? "KXPCM_TEST_PAUSE=written"
         : p == phase::renaming         ? "KXPCM_TEST_PAUSE=publishing"
                                        : "KXPCM_TEST_PAUSE=rewriting";
}

// One signal at one phase: the files are old before publication and new
// once it has begun; a signal that can wait lets the run succeed, one that
// cannot (a crash) has the publication finished first, and the run ends by
// it; SIGPIPE and SIGXFSZ are ignored (write() reports them).
TEST_P(SignalTable, LeavesOldOrNewFiles) {
  const signal_case &c = GetParam();
  const kind k = kind_of(c.sig);
  if (sanitizer_build && (c.sig == SIGSEGV || c.sig == SIGBUS || c.sig == SIGFPE))
    GTEST_SKIP() << "the sanitizer's own handler takes " << signal_label(c.sig) << " (and reports it)";
  if (c.when == phase::rewriting) fs::create_hard_link(out(), other());
  paused_run p = start_paused(encode(), path("err"), {{pause_of(c.when)}});
  ASSERT_TRUE(wait_stopped(p)) << finish_paused(p).err;
  if (c.when == phase::rewriting) {
    // Stopped part way: the first block is new, the rest old.
    const std::vector<uint8_t> now = read_file(out());
    ASSERT_EQ(now.size(), old_out.size());
    ASSERT_TRUE(std::equal(new_out.begin(), new_out.end(), now.begin()));
  }
  kill(p.pid, c.sig);
  const ended_run r = finish_paused(p);
  const std::string name = signal_label(c.sig);
  const bool published = k == kind::ignored || c.when != phase::before_publication;
  EXPECT_EQ(read_file(out()), published ? new_out : old_out) << r.err;
  EXPECT_EQ(read_file(index()), published ? new_index : old_index) << r.err;
  if (c.when == phase::rewriting) {
    EXPECT_EQ(read_file(other()), read_file(out()));
    EXPECT_EQ(fs::hard_link_count(out()), 2u);
  }
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  if (k == kind::ignored) {
    EXPECT_EQ(r.status, 0) << r.err;
  } else if (c.when == phase::before_publication) {
    EXPECT_EQ(r.signal, c.sig) << r.err;
    EXPECT_TRUE(contains(r.err, "the unfinished output was removed")) << r.err;
    if (k == kind::crash) {
      EXPECT_TRUE(contains(r.err, "internal failure (" + name + ")")) << r.err;
    }
  } else if (k == kind::waits) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "kxpcm: note: " + name +
                                    " arrived while the complete output was being published; the publication was "
                                    "finished"))
        << r.err;
  } else {
    EXPECT_EQ(r.signal, c.sig) << r.err;
    EXPECT_TRUE(contains(r.err, "kxpcm: " + name +
                                    " arrived while the complete output was being published; the publication was "
                                    "finished first"))
        << r.err;
  }
}

std::vector<signal_case> signal_cases() {
  std::vector<signal_case> cases;
  for (const phase p : {phase::before_publication, phase::renaming, phase::rewriting})
    for (const int sig : fatal_signals()) cases.push_back({sig, p});
  return cases;
}

std::string case_label(const signal_case &c) {
  std::string s = signal_label(c.sig) + "_" + phase_name(c.when);
  for (char &ch : s)
    if (ch == '+') ch = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalTable, ::testing::ValuesIn(signal_cases()),
                         [](const auto &info) { return case_label(info.param); });

// A second signal while the first waits for the publication stops the run
// at once (a publication that hangs can still be stopped): what is not in
// place yet is kept, named, with what to do with it, or, where nothing is
// in place yet, removed.
TEST_F(Published, SecondSignalStopsThePublicationAtOnce) {
  struct row {
    phase when;
    bool kept; // else nothing is published
  };
  for (const row &w : {row{phase::renaming, false}, row{phase::rewriting, true}}) {
    SCOPED_TRACE(phase_name(w.when));
    write_file(out(), old_out);
    write_file(index(), old_index);
    fs::remove(other());
    if (w.when == phase::rewriting) fs::create_hard_link(out(), other());
    paused_run p = start_paused(encode(), path("err"), {{pause_of(w.when)}});
    ASSERT_TRUE(wait_stopped(p)) << finish_paused(p).err;
    kill(p.pid, SIGUSR1); // waits for the publication
    kill(p.pid, SIGTERM); // insists
    const ended_run r = finish_paused(p);
    EXPECT_TRUE(r.signal == SIGTERM || r.signal == SIGUSR1) << r.err;
    const std::vector<std::string> left = leftovers(dir);
    if (!w.kept) {
      EXPECT_EQ(read_file(out()), old_out);
      EXPECT_EQ(read_file(index()), old_index);
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_TRUE(contains(r.err, "the unfinished output was removed")) << r.err;
      continue;
    }
    // The index was in place already; the stream's rewrite stopped part
    // way, and its complete copy is named.
    EXPECT_EQ(read_file(index()), new_index);
    ASSERT_EQ(left.size(), 1u) << r.err;
    EXPECT_EQ(read_file(left[0]), new_out);
    EXPECT_TRUE(contains(r.err, out() + ": " + signal_label(r.signal) +
                                    " stopped its rewrite in place part way; the complete output is kept in " +
                                    left[0] + " (copy it over " + out() + ")"))
        << r.err;
    ASSERT_TRUE(run_command("cp '" + left[0] + "' '" + out() + "'"));
    EXPECT_EQ(read_file(other()), new_out);
    fs::remove(left[0]);
  }
}

// ---------------------------------------------------------------- split

// A stream whose parameters change at every take (2 channels at 48 kHz,
// then 8 at 96 kHz, and so on), as decode --split writes it.
class Split : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    fs::create_directory(path("ref"));
    fs::create_directory(path("dir"));
    for (const auto &[file, opt] :
         {std::pair{"a.hdmv", std::vector<std::string>{"--channels", "2"}},
          std::pair{"b.hdmv", std::vector<std::string>{"--channels", "8", "--rate", "96000"}}}) {
      std::vector<std::string> args = {"encode", "--tone", "0.04", "-o", path(file), "-q"};
      args.insert(args.end(), opt.begin(), opt.end());
      const ended_run r = run_to_end(args, path("err"));
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

public:
  // The input of `takes` takes, and each take as decode --split writes it
  // without interruption.
  void make_input(int takes) {
    const std::vector<uint8_t> a = read_file(path("a.hdmv")), b = read_file(path("b.hdmv"));
    std::vector<uint8_t> all;
    for (int k = 0; k < takes; ++k)
      all.insert(all.end(), k % 2 == 0 ? a.begin() : b.begin(), k % 2 == 0 ? a.end() : b.end());
    write_file(path("in.hdmv"), all);
    const ended_run r =
        run_to_end({"decode", path("in.hdmv"), "-o", path("ref/take.wav"), "--split", "-q"}, path("err"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(path("ref/take." + std::to_string(takes) + ".wav")));
  }
  std::vector<std::string> takes_in(const std::string &folder) const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(path(folder)))
      if (e.path().extension() == ".wav") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct split_case {
  const char *name;
  int takes;
  const char *pause;
  std::vector<int> signals; // sent in this order while it is stopped
  int ends_by;              // 0: the run succeeds
  bool published;           // all takes, else none
  const char *err_part;
};

void PrintTo(const split_case &c, std::ostream *os) { *os << c.name; }

class SplitTakes : public Split, public ::testing::WithParamInterface<split_case> {};

// A split publishes all its takes or none, whatever signal comes when.
TEST_P(SplitTakes, AllOrNone) {
  const split_case &c = GetParam();
  make_input(c.takes);
  paused_run p = start_paused({"decode", path("in.hdmv"), "-o", path("dir/take.wav"), "--split", "-q"}, path("err"),
                              {{std::string("KXPCM_TEST_PAUSE=") + c.pause}});
  ASSERT_TRUE(wait_stopped(p)) << finish_paused(p).err;
  for (const int sig : c.signals) kill(p.pid, sig);
  const ended_run r = finish_paused(p);
  EXPECT_EQ(r.stops, 1) << "the takes are published together";
  if (c.ends_by == 0)
    EXPECT_EQ(r.status, 0) << r.err;
  else
    EXPECT_EQ(r.signal, c.ends_by) << r.err;
  EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  if (!c.published) {
    EXPECT_EQ(takes_in("dir"), std::vector<std::string>{});
    return;
  }
  const std::vector<std::string> made = takes_in("ref");
  ASSERT_EQ(takes_in("dir"), made);
  for (const std::string &t : made) EXPECT_EQ(read_file(path("dir/" + t)), read_file(path("ref/" + t))) << t;
}

const split_case split_cases[] = {
    {"interrupted_before_publication",
     6,
     "written",
     {SIGTERM},
     SIGTERM,
     false,
     "interrupted; the unfinished output was removed"},
    {"crash_before_publication",
     6,
     "written",
     {SIGABRT},
     SIGABRT,
     false,
     "internal failure (SIGABRT); the unfinished output was removed"},
    {"more_takes_than_a_chunk_of_entries",
     70,
     "written",
     {SIGUSR1},
     SIGUSR1,
     false,
     "ended by SIGUSR1; the unfinished output was removed"},
    {"signal_during_publication",
     6,
     "publishing",
     {SIGTERM},
     0,
     true,
     "SIGTERM arrived while the complete output was being published; the publication was finished"},
    {"crash_during_publication",
     6,
     "publishing",
     {SIGABRT},
     SIGABRT,
     true,
     "SIGABRT arrived while the complete output was being published; the publication was finished first"},
    {"second_signal_during_publication",
     6,
     "publishing",
     {SIGUSR1, SIGTERM},
     SIGTERM,
     false,
     "the unfinished output was removed"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SplitTakes, ::testing::ValuesIn(split_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kxpcm_test
