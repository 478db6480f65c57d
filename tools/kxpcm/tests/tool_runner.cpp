/*
 * Runs the tool as a child process and makes the audio data its tests compare. A run goes through
 * plan_exec, which prepares everything before the fork, then exec_child, which sets descriptors,
 * limits and user before execve; what comes back is gathered into a run_result. run_tool does all
 * of this in one call, while start_tool leaves the child running with its input open, so wait_tool
 * must follow to close that input and reap the process. The sample helpers work on 32-bit integers
 * that hold values of a stated bit width, and turn them into sound files, raw bytes or input for
 * the library.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <sndfile.h>

namespace kxpcm_test {
namespace {

std::string slurp(const fs::path &p) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pointers refer to the strings in `args`, which must outlive the result and stay unchanged;
// the closing null is what execve takes as the end of the list.
std::vector<char *> argv_of(std::vector<std::string> &args) {
  std::vector<char *> v;
  for (std::string &a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// What a child needs to become the tool, made before the fork: after it,
// in a test process that runs threads (a FIFO's writer, a drain), the
// child makes only system calls, since another thread may have held the
// allocator's lock at the fork.
struct exec_plan {
  std::vector<std::string> args; // the tool first
  // Points into args, as envp does into env_strings, so neither list of strings may change once
  // these are built.
  std::vector<char *> argv;
  std::vector<std::string> env_strings; // the environment with options.env set
  std::vector<char *> envp;
  std::string out, err;
  uid_t uid = 0; // the unprivileged user's, where the child drops to it
  gid_t gid = 0;
};

exec_plan plan_exec(const std::vector<std::string> &args, const fs::path &out, const fs::path &err,
                    const run_options &options) {
  exec_plan p;
  p.args = args;
  p.args.insert(p.args.begin(), KXPCM_PATH);
  p.argv = argv_of(p.args);
  // "HOME=/a" gives "HOME"; an entry without '=' gives the whole string, since find then returns
  // npos.
  const auto key_of = [](const std::string &kv) { return kv.substr(0, kv.find('=')); };
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // An inherited entry is left out when the options name the same variable, so HOME=/b in the
    // options replaces HOME=/a instead of standing beside it.
    const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const std::string &o) { return key_of(o) == key_of(kv); });
    if (!replaced) p.env_strings.push_back(kv);
  }
  for (const std::string &kv : options.env) p.env_strings.push_back(kv);
  p.envp = argv_of(p.env_strings);
  p.out = out.string();
  p.err = err.string();
  // The user is looked up here because getpwnam is not a plain system call and so has no place
  // after the fork.
  if (options.unprivileged && geteuid() == 0) {
    p.uid = unprivileged_uid();
    p.gid = unprivileged_gid();
  }
  // Returning the plan keeps argv and envp valid: even a move hands over the vectors' buffers, so
  // the strings stay where they are. A copy would still point into the plan it was copied from.
  return p;
}

// In the child: standard input from `in_fd`, the outputs to files, limits,
// the user; then the tool.
[[noreturn]] void exec_child(exec_plan &p, int in_fd, const run_options &options, int out_fd = -1) {
  // A file takes the place of the pipe, whose read end is closed first so that the tool does not
  // inherit it.
  if (!options.stdin_file.empty()) {
    if (in_fd >= 0) close(in_fd);
    in_fd = open(options.stdin_file.c_str(), O_RDONLY);
    if (in_fd < 0) _exit(127);
  }
  if (in_fd >= 0) {
    dup2(in_fd, 0);
    close(in_fd);
  }
  // With `out_fd` given, the file p.out is never created and run_tool collects the output from its
  // pipe.
  const int o = out_fd >= 0 ? out_fd : open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (o < 0 || e < 0) _exit(127);
  dup2(o, 1);
  dup2(e, 2);
  close(o);
  close(e);
  // This limit also counts for standard output and standard error where they are files, as the
  // tool itself writes them.
  if (options.file_size_limit != 0) {
    rlimit lim{options.file_size_limit, options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Exit status 126 means a limit or the change of user failed; 127 means a file could not be
  // opened or the tool could not be started.
  if (options.address_space != 0) {
    rlimit lim{options.address_space, options.address_space};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
  }
  if (options.process_limit != 0) {
    const rlimit lim{options.process_limit, options.process_limit};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(126);
  }
  // The same test as in plan_exec, so p.uid and p.gid have been filled in whenever this branch
  // runs.
  if (options.unprivileged && geteuid() == 0) {
    // Groups first: after setuid nothing more may be dropped.
    if (setgroups(0, nullptr) != 0 || setgid(p.gid) != 0 || setuid(p.uid) != 0) _exit(126);
  }
  // Returns only on failure. The limits, the user and descriptors 0 to 2 carry over into the tool.
  execve(KXPCM_PATH, p.argv.data(), p.envp.data());
  _exit(127);
}

// Only the field that applies is set: a child killed by signal 9 keeps status -1 and gets signal
// 9, and one that exits with 2 keeps signal 0.
void fill_result(run_result &r, int wstatus) {
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
}

// Where the children's outputs go; one folder per test process, removed
// when it ends (children exec or _exit, so they never remove it).
class scratch_folder {
public:
  scratch_folder() {
    std::string t = (fs::temp_directory_path() / "kxpcm-run-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `t` holds the real name afterwards.
    if (mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
    owner_ = getpid();
  }
  ~scratch_folder() {
    std::error_code ec;
    // A forked copy of the test process has another pid, so it leaves the folder to the process
    // that made it.
    if (getpid() == owner_) fs::remove_all(path_, ec);
  }
  scratch_folder(const scratch_folder &) = delete;
  scratch_folder &operator=(const scratch_folder &) = delete;
  const fs::path &path() const { return path_; }

private:
  fs::path path_;
  pid_t owner_;
};

fs::path scratch_dir() {
  // Made at the first call and removed when the process exits normally.
  static const scratch_folder folder;
  return folder.path();
}

} // namespace

uid_t unprivileged_uid() {
  if (geteuid() != 0) return geteuid();
  const passwd *pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

gid_t unprivileged_gid() {
  if (geteuid() != 0) return getegid();
  const passwd *pw = getpwnam("nobody");
  return pw ? pw->pw_gid : 65534;
}

std::string unprivileged_unavailable() {
  // Worked out once per process. The trial run goes through the same change of user as the real
  // cases, so it also finds a tool that `nobody` cannot reach or execute.
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string();
    if (getpwnam("nobody") == nullptr) return std::string("the tests run as root and there is no user 'nobody'");
    run_options o;
    o.unprivileged = true;
    const run_result r = run_tool({"profiles", "--json"}, o);
    if (r.status != 0)
      return "the tests run as root and the tool cannot run as 'nobody' (status " + std::to_string(r.status) +
             "; is the build folder readable by all?)";
    return std::string();
  }();
  return reason;
}

void give_to_unprivileged(const fs::path &p) {
  // lchown changes a symbolic link itself, not the file it points to.
  if (geteuid() == 0 && lchown(p.c_str(), unprivileged_uid(), unprivileged_gid()) != 0) ADD_FAILURE() << "chown " << p;
}

bool run_command(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// `command -v` is built into the shell, which run_command goes through.
bool have_program(const std::string &program) { return run_command("command -v " + program); }

namespace {

// The command's standard output, and whether it succeeded.
std::pair<std::string, bool> run_for_output(const std::string &command, bool with_errors) {
  std::string out;
  FILE *p = popen((command + (with_errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (p == nullptr) return {out, false};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose gives the shell's wait status, which is 0 only for a normal exit with status 0. The
  // output read so far is returned either way, which capture_text relies on.
  return {out, pclose(p) == 0};
}

} // namespace

std::optional<std::string> capture(const std::string &command, bool with_errors) {
  auto [out, ok] = run_for_output(command, with_errors);
  return ok ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

std::string capture_text(const std::string &command, bool with_errors) {
  return run_for_output(command, with_errors).first;
}

std::vector<std::string> run_result::err_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  // "a\n\nb" gives three lines, the middle one empty; a final newline adds no further line, and
  // empty text gives none.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

namespace {

// `sh -c command` with its standard output into `out_fd`; its pid.
pid_t start_writer(const std::string &command, int out_fd, int other_fd) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Without this the writer would itself hold a read end of the pipe, and its writes could block
    // for good after the tool stopped reading.
    close(other_fd);
    dup2(out_fd, 1);
    close(out_fd);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

} // namespace

run_result run_tool(const std::vector<std::string> &args, const run_options &options) {
  static int counter = 0;
  // The pid and a running number keep the output files of successive runs apart. The counter has
  // no lock, so runs must not start from several threads at once.
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
  const fs::path out = scratch_dir() / ("out-" + tag);
  const fs::path err = scratch_dir() / ("err-" + tag);
  int pipefd[2];
  if (pipe(pipefd) != 0) ADD_FAILURE() << "pipe";
  const pid_t writer = options.stdin_command.empty() ? -1 : start_writer(options.stdin_command, pipefd[1], pipefd[0]);
  int outfd[2] = {-1, -1};
  if (options.stdout_pipe && pipe(outfd) != 0) ADD_FAILURE() << "pipe";
  exec_plan plan = plan_exec(args, out, err, options);
  const pid_t pid = fork();
  if (pid == 0) {
    // The tool would otherwise hold a write end of its own standard input and never see its end.
    close(pipefd[1]);
    if (outfd[0] >= 0) close(outfd[0]);
    exec_child(plan, pipefd[0], options, outfd[1]);
  }
  // With the parent's read end gone, a write to a tool that has closed its input or ended fails
  // instead of blocking on a full pipe.
  close(pipefd[0]);
  std::string piped_out;
  std::thread drain;
  if (options.stdout_pipe) {
    // The drain sees the end of the output only when no write end is left open, this one included.
    close(outfd[1]);
    // Reads while the parent still feeds standard input. Without the thread, the tool could block
    // on a full output pipe while the parent blocks on a full input pipe.
    drain = std::thread([&piped_out, fd = outfd[0]] {
      char buf[65536];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) piped_out.append(buf, static_cast<size_t>(n));
      close(fd);
    });
  }
  // Feed standard input; a tool that stops reading makes write fail, which
  // is fine here.
  std::signal(SIGPIPE, SIG_IGN);
  const char *p = options.stdin_data.data();
  size_t left = options.stdin_data.size();
  // Skipped when a shell command feeds the pipe. A write may take only part: 65536 of 100000 bytes
  // leaves 34464 for the next round.
  while (left > 0 && writer < 0) {
    const ssize_t n = write(pipefd[1], p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Must come before the wait, since a tool that reads to the end of its input would otherwise
  // never finish. With a writer, the end comes once that has closed its own copy too.
  close(pipefd[1]);
  int wstatus = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage for children would give the largest
  // of all those waited for.
  wait4(pid, &wstatus, 0, &usage);
  if (writer > 0) waitpid(writer, nullptr, 0);
  run_result r;
  fill_result(r, wstatus);
  r.max_rss_kb = usage.ru_maxrss;
  // piped_out belongs to the thread until this join, so it is read only afterwards.
  if (drain.joinable()) drain.join();
  r.out = options.stdout_pipe ? piped_out : slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

child start_tool(const std::vector<std::string> &args, const fs::path &scratch) {
  child c;
  // The file names are fixed, so a second start in the same folder truncates the first one's
  // files.
  c.err_file = scratch / "child-stderr";
  int pipefd[2];
  if (pipe(pipefd) != 0) ADD_FAILURE() << "pipe";
  const run_options none;
  exec_plan plan = plan_exec(args, scratch / "child-stdout", c.err_file, none);
  c.pid = fork();
  if (c.pid == 0) {
    close(pipefd[1]);
    exec_child(plan, pipefd[0], none);
  }
  close(pipefd[0]);
  // The write end stays open in the caller's hands, so a tool reading its input waits there, and a
  // test can signal c.pid meanwhile.
  c.stdin_fd = pipefd[1];
  return c;
}

run_result wait_tool(child &c) {
  // Closing the input first lets a tool that is waiting for more reach the end and exit. The
  // result has the status or signal and standard error; `out` and max_rss_kb keep their defaults.
  if (c.stdin_fd >= 0) close(c.stdin_fd);
  c.stdin_fd = -1;
  int wstatus = 0;
  waitpid(c.pid, &wstatus, 0);
  run_result r;
  fill_result(r, wstatus);
  r.err = slurp(c.err_file);
  return r;
}

void tool_test::SetUp() {
  std::string t = (fs::temp_directory_path() / "kxpcm-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  dir = t;
}

void tool_test::TearDown() {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::vector<std::string> tool_test::entries() const {
  std::vector<std::string> names;
  // The order of a directory_iterator is unspecified, hence the sort below.
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> read_file(const fs::path &p) {
  const std::string s = slurp(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_file(const fs::path &p, const std::vector<uint8_t> &bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<int32_t> make_samples(size_t frames, unsigned channels, int bits, uint32_t seed) {
  const std::vector<uint8_t> r = kxtest::random_bytes(frames * channels * 4, seed);
  std::vector<int32_t> out(frames * channels);
  // For 16 bits the span is 65536 and the samples run from -32768 to 32767: u = 70000 leaves 4464,
  // which becomes -28304.
  const int64_t span = int64_t{1} << bits;
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, &r[i * 4], 4);
    out[i] = static_cast<int32_t>(static_cast<int64_t>(u % static_cast<uint64_t>(span)) - span / 2);
  }
  // Full scale at both ends, to catch sign and clipping faults.
  if (!out.empty()) out[0] = static_cast<int32_t>(span / 2 - 1);
  // For 16 bits these are 32767 and -32768. In interleaved stereo they are the two channels of the
  // first frame, in mono the first two frames.
  if (out.size() > 1) out[1] = static_cast<int32_t>(-span / 2);
  return out;
}

void write_sound_file(const fs::path &p, int sf_format, uint32_t rate, unsigned channels, int bits,
                      const std::vector<int32_t> &samples) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = sf_format;
  SNDFILE *sf = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  // libsndfile takes integers at full scale, so each value moves to the top bits: -1 in 16 bits
  // becomes -65536. Multiplying in 64 bits avoids overflow on the way.
  std::vector<int> left(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    left[i] = static_cast<int>(static_cast<int64_t>(samples[i]) * (int64_t{1} << (32 - bits)));
  // Counts frames, not samples: 200 stereo samples are 100 frames.
  EXPECT_EQ(sf_writef_int(sf, left.data(), static_cast<sf_count_t>(samples.size() / channels)),
            static_cast<sf_count_t>(samples.size() / channels));
  sf_close(sf);
}

sound read_sound_file(const fs::path &p) {
  sound out;
  SF_INFO info{};
  SNDFILE *sf = sf_open(p.c_str(), SFM_READ, &info);
  // The caller gets rate 0, zero channels and no samples.
  if (sf == nullptr) return out;
  out.rate = static_cast<uint32_t>(info.samplerate);
  out.channels = static_cast<unsigned>(info.channels);
  out.format = info.format;
  out.samples.resize(static_cast<size_t>(info.frames) * out.channels);
  const sf_count_t got = sf_readf_int(sf, out.samples.data(), info.frames);
  // Cut to the frames really read, which may be fewer than the header promised.
  out.samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * out.channels);
  sf_close(sf);
  return out;
}

std::vector<int32_t> full_scale(const std::vector<int32_t> &samples, int bits) {
  // The same scaling as in write_sound_file, so what was written there can be compared with what
  // read_sound_file returns.
  std::vector<int32_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(samples[i]) << (32 - bits));
  return out;
}

std::vector<uint8_t> raw_bytes(const std::vector<int32_t> &samples, int bits, bool big_endian) {
  const size_t w = static_cast<size_t>(bits / 8);
  std::vector<uint8_t> out;
  out.reserve(samples.size() * w);
  for (int32_t s : samples) {
    const auto u = static_cast<uint32_t>(s);
    for (size_t k = 0; k < w; ++k) {
      // The 24-bit value -2 is FE FF FF in little endian (shifts 0, 8, 16) and FF FF FE in big
      // endian (shifts 16, 8, 0).
      const size_t shift = 8 * (big_endian ? w - 1 - k : k);
      out.push_back(static_cast<uint8_t>(u >> shift));
    }
  }
  return out;
}

int64_t rounded(int64_t v, int drop, int bits) {
  const int64_t unit = int64_t{1} << drop;
  // Division truncates towards zero, so negative values are rounded down by hand to keep `rest`
  // from 0 to unit - 1. With drop 8, v = -384 gives q = -2 and rest 128, a tie that stays at the
  // even -2; v = 384 gives q = 1 and the same tie, which goes up to 2.
  int64_t q = v >= 0 ? v / unit : -((-v + unit - 1) / unit); // floor
  const int64_t rest = v - q * unit;
  if (rest * 2 > unit || (rest * 2 == unit && q % 2 != 0)) ++q; // to nearest, ties to even
  // Only the top can overflow: the 24-bit 8388607 rounds to 32768 in 16 bits and is clipped to
  // 32767, while -8388608 gives exactly -32768.
  return std::min(q, (int64_t{1} << (bits - 1)) - 1);
}

std::vector<uint8_t> library_input(const std::vector<int32_t> &samples, unsigned in_channels, int src_bits,
                                   unsigned out_channels, int32_t bits_code, bool big_endian) {
  std::vector<uint8_t> out;
  // Samples after the last whole period are dropped, as are source channels beyond `out_channels`.
  const size_t frames = samples.size() / in_channels;
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < out_channels; ++c) {
      // As a 24-bit value: a 16-bit sample times 256.
      const int64_t v24 = c < in_channels ? int64_t{samples[f * in_channels + c]} * (int64_t{1} << (24 - src_bits)) : 0;
      // Two bytes per sample for this code, three for the others.
      if (bits_code == PCM_BITS_16) {
        const auto u = static_cast<uint16_t>(rounded(v24, 8, 16));
        out.push_back(static_cast<uint8_t>(big_endian ? u >> 8 : u));
        out.push_back(static_cast<uint8_t>(big_endian ? u : u >> 8));
      } else {
        uint32_t u = static_cast<uint32_t>(v24) & 0xFFFFFFu;
        // The 20-bit value sits in the upper bits of three bytes with the low four zero: 0x123458
        // is a tie, rounds to the even 0x12346 and is stored as 0x123460.
        if (bits_code == PCM_BITS_20) u = static_cast<uint32_t>(rounded(v24, 4, 20) * 16) & 0xFFFFF0u; // at the top
        const uint8_t b[3] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16)};
        if (big_endian)
          out.insert(out.end(), {b[2], b[1], b[0]});
        else
          out.insert(out.end(), {b[0], b[1], b[2]});
      }
    }
  return out;
}

kxtest::encoded library_output(int32_t profile, int32_t pcm_type, int32_t bits_code, unsigned channels,
                               int32_t fps_code, uint32_t rate, bool big_endian, const std::vector<uint8_t> &input,
                               int64_t time_offset_ticks) {
  kxtest::fake_host host;
  pcm_a_settings s;
  // Fills in the preset, so the overrides must come after it.
  pcmOutAudioDefaults(&s, profile);
  s.pcm_type = pcm_type;
  s.bits_code = bits_code;
  s.num_channels = static_cast<uint16_t>(channels);
  // An offset of zero or less leaves both the preset's offset and its scale alone.
  if (time_offset_ticks > 0) {
    s.time_offset = time_offset_ticks;
    s.time_scale = 27000000;
  }
  return kxtest::encode(s, big_endian ? PCM_OPT_BIG_ENDIAN : 0u, fps_code, rate, input, 4096);
}

nlohmann::json verify_stream_json(const std::string &out, size_t k) {
  // With exceptions off, text that is not JSON gives a discarded value, which fails the is_object
  // test below.
  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  if (!doc.is_object() || !doc.contains("streams") || doc["streams"].size() <= k) return nlohmann::json::object();
  nlohmann::json j = doc["streams"][k];
  // The stream's own member wins; the document's is copied only where the stream has none.
  for (const char *key : {"file", "file_bytes", "container", "transport", "verdict", "error", "tool", "version"})
    if (doc.contains(key) && !j.contains(key)) j[key] = doc[key];
  return j;
}

} // namespace kxpcm_test
