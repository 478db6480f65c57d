// Runs of the tool stopped at a moment of its own: with KXPCM_TEST_PAUSE
// (see safe_file.h) the tool stops itself (SIGSTOP) at the named point; the
// test waits for the stop, acts (sends a signal, starts a second run) and
// resumes it with SIGCONT. Also: a run as the unprivileged user, and a
// watchdog alarm for a run that could block for ever.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tool_runner.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_PAUSED_RUN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KX_PAUSED_RUN_SANITIZED 1
#endif
#endif
#ifndef KX_PAUSED_RUN_SANITIZED
#define KX_PAUSED_RUN_SANITIZED 0
#endif

namespace kxpcm_test {

// The sanitizers' builds handle SIGSEGV, SIGBUS and SIGFPE themselves (and
// report them as their own findings): the tool leaves those to them.
inline constexpr bool sanitizer_build = KX_PAUSED_RUN_SANITIZED != 0;

inline std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> bytes_of(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

struct paused_options {
  std::vector<std::string> env; // NAME=VALUE
  bool unprivileged = false;    // as the unprivileged user (see tool_runner.h)
  unsigned watchdog_s = 0;      // alarm() before exec, where a run could block for ever
  rlim_t open_files = 0;        // RLIMIT_NOFILE (ulimit -n) when not 0
  rlim_t address_space = 0;     // RLIMIT_AS in bytes when not 0 (not applied in the sanitizers' builds)
};

// A run; one that a failed assertion leaves behind is killed and reaped.
struct paused_run {
  pid_t pid = -1;
  fs::path err;
  bool ended = false;
  int wstatus = 0;
  int stops = 0; // pause points it stopped at

  paused_run() = default;
  paused_run(paused_run &&o) noexcept
      : pid(o.pid), err(std::move(o.err)), ended(o.ended), wstatus(o.wstatus), stops(o.stops) {
    o.pid = -1;
  }
  paused_run(const paused_run &) = delete;
  paused_run &operator=(const paused_run &) = delete;
  paused_run &operator=(paused_run &&) = delete;
  ~paused_run() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

struct ended_run {
  int status = -1; // exit status, or -1 when ended by a signal
  int signal = 0;
  int stops = 0;
  std::string err;
};

inline paused_run start_paused(const std::vector<std::string> &args, const fs::path &err,
                               const paused_options &o = {}) {
  paused_run p;
  p.err = err;
  p.pid = fork();
  if (p.pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || e < 0) _exit(127);
    dup2(null, 0);
    dup2(null, 1);
    dup2(e, 2);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const std::string &kv : o.env) putenv(strdup(kv.c_str()));
    if (o.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid()) != 0 || setuid(unprivileged_uid()) != 0))
      _exit(126);
    if (o.watchdog_s != 0) alarm(o.watchdog_s);
    // (The sanitizers reserve terabytes of address space for their shadow.)
    const rlimit files{o.open_files, o.open_files}, space{o.address_space, o.address_space};
    if ((o.open_files != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) ||
        (o.address_space != 0 && !sanitizer_build && setrlimit(RLIMIT_AS, &space) != 0))
      _exit(125);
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

// Waits until the run stops itself at its pause point; false when it ended
// instead.
inline bool wait_stopped(paused_run &p) {
  int st = 0;
  while (waitpid(p.pid, &st, WUNTRACED) < 0)
    if (errno != EINTR) return false;
  if (WIFSTOPPED(st)) {
    ++p.stops;
    return true;
  }
  p.ended = true;
  p.wstatus = st;
  return false;
}

// Resumes the run and waits for its end; a run that stops again (at a
// later pause point: a build that publishes one file at a time) is resumed
// each time.
inline ended_run finish_paused(paused_run &p) {
  if (!p.ended) kill(p.pid, SIGCONT);
  while (!p.ended) {
    int st = 0;
    if (waitpid(p.pid, &st, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFSTOPPED(st)) {
      ++p.stops;
      kill(p.pid, SIGCONT);
      continue;
    }
    p.ended = true;
    p.wstatus = st;
  }
  ended_run r;
  if (WIFEXITED(p.wstatus)) r.status = WEXITSTATUS(p.wstatus);
  if (WIFSIGNALED(p.wstatus)) r.signal = WTERMSIG(p.wstatus);
  r.stops = p.stops;
  r.err = slurp(p.err);
  return r;
}

inline ended_run run_to_end(const std::vector<std::string> &args, const fs::path &err, const paused_options &o = {}) {
  paused_run p = start_paused(args, err, o);
  return finish_paused(p);
}

// Names under `dir` (recursively) of the tool's temporary and lock files.
inline std::vector<std::string> leftovers(const fs::path &dir) {
  std::vector<std::string> left;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    if (contains(e.path().filename().string(), ".kxpcm-")) left.push_back(e.path().string());
  return left;
}

// "SIGTERM", "SIGRTMIN+1".
inline std::string signal_label(int sig) {
  static const std::pair<int, const char *> names[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
      {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},     {SIGPIPE, "SIGPIPE"},
      {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},     {SIGSTKFLT, "SIGSTKFLT"}, {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},     {SIGIO, "SIGIO"},
      {SIGPWR, "SIGPWR"},   {SIGSYS, "SIGSYS"},
  };
  for (const auto &[s, n] : names)
    if (s == sig) return n;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "signal " + std::to_string(sig);
}

} // namespace kxpcm_test
