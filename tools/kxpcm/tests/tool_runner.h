// Helpers of the kxpcm tests: running the built tool as a child process,
// a temporary folder per test, sound files written with libsndfile, and the
// library's own output for the same samples (through the fake host).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_host.h"
#include "kx_enc_pcm.h"

namespace kxpcm_test {

namespace fs = std::filesystem;

struct run_result {
  int status = -1;     // exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // standard output
  std::string err;     // standard error
  long max_rss_kb = 0; // the tool's peak resident memory
  std::vector<std::string> err_lines() const;
};

struct run_options {
  std::string stdin_data;       // fed to standard input, then closed
  std::string stdin_file;       // or standard input from this file
  std::string stdin_command;    // or from a pipe that this shell command writes (its stderr discarded)
  bool stdout_pipe = false;     // standard output a pipe (else a file), read into run_result::out
  uint64_t file_size_limit = 0; // RLIMIT_FSIZE in bytes when not 0
  uint64_t address_space = 0;   // RLIMIT_AS in bytes when not 0 (as prlimit --as sets it)
  uint64_t process_limit = 0;   // RLIMIT_NPROC when not 0 (as prlimit --nproc; holds only users other than root)
  std::vector<std::string> env; // extra NAME=VALUE entries
  bool unprivileged = false;    // as the unprivileged user (see below) when the tests run as root
};

// Runs the tool with `args` (without the program name) and waits for it.
run_result run_tool(const std::vector<std::string> &args, const run_options &options = {});

// Cases where permissions matter run the tool as a user who is not root:
// `nobody` when the tests run as root, else the user running them. Empty
// when that is possible, else the reason it is not (for GTEST_SKIP).
std::string unprivileged_unavailable();
uid_t unprivileged_uid();
gid_t unprivileged_gid();
// Hands a file or folder to the unprivileged user (a no-op when not root).
void give_to_unprivileged(const fs::path &p);

// Runs a shell command (sox, ffmpeg) with its output discarded; true when
// it succeeded.
bool run_command(const std::string &command);
// Whether `program` is on the PATH.
bool have_program(const std::string &program);
// A shell command's standard output (with its standard error where
// `with_errors`, else that is discarded); nothing when the command fails.
std::optional<std::string> capture(const std::string &command, bool with_errors = false);
// The same, whether or not the command succeeded.
std::string capture_text(const std::string &command, bool with_errors = false);

// Whether `part` is in `text`.
inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A tool started with a pipe on standard input, for interrupting it.
struct child {
  pid_t pid = -1;
  int stdin_fd = -1;
  fs::path err_file;
};
child start_tool(const std::vector<std::string> &args, const fs::path &scratch);
run_result wait_tool(child &c);

// A temporary folder for each test, removed afterwards.
class tool_test : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

public:
  fs::path dir;
  std::string path(const std::string &name) const { return (dir / name).string(); }
  // Names in the folder, sorted.
  std::vector<std::string> entries() const;
};

std::vector<uint8_t> read_file(const fs::path &p);
void write_file(const fs::path &p, const std::vector<uint8_t> &bytes);

// Deterministic samples of `bits` (16 or 24) bits, interleaved.
std::vector<int32_t> make_samples(size_t frames, unsigned channels, int bits, uint32_t seed);

// Sound file through libsndfile. `sf_format` is e.g. SF_FORMAT_WAV |
// SF_FORMAT_PCM_24; samples are values of `bits` bits.
void write_sound_file(const fs::path &p, int sf_format, uint32_t rate, unsigned channels, int bits,
                      const std::vector<int32_t> &samples);
// A sound file read back through libsndfile: samples full scale at the
// top bit (libsndfile's integer reads); no samples when it cannot be read.
struct sound {
  uint32_t rate = 0;
  unsigned channels = 0;
  int format = 0; // SF_FORMAT_*
  std::vector<int32_t> samples;
};
sound read_sound_file(const fs::path &p);
// Samples of `bits` bits as libsndfile's integer reads give them.
std::vector<int32_t> full_scale(const std::vector<int32_t> &samples, int bits);

// Raw signed PCM of `bits` (16 or 24) bits.
std::vector<uint8_t> raw_bytes(const std::vector<int32_t> &samples, int bits, bool big_endian);

// A value with `drop` low bits too many, to the nearest value of `bits`
// bits (ties to even), clipped at the top.
int64_t rounded(int64_t v, int drop, int bits);

// The library's input for the samples: `in_channels` source values of
// `src_bits` bits per period into `out_channels` containers for bits_code
// (each sample rounded to the width; missing channels silent).
std::vector<uint8_t> library_input(const std::vector<int32_t> &samples, unsigned in_channels, int src_bits,
                                   unsigned out_channels, int32_t bits_code, bool big_endian);

// What the library writes for that input, settings from the profile's
// preset with the given overrides.
kxtest::encoded library_output(int32_t profile, int32_t pcm_type, int32_t bits_code, unsigned channels,
                               int32_t fps_code, uint32_t rate, bool big_endian, const std::vector<uint8_t> &input,
                               int64_t time_offset_ticks = 0);

// kxpcm verify --json's document, as one stream's record: streams[k] with
// the input's members beside it ("file", "container", "transport",
// "verdict"; the stream's own where both have one). An empty object for
// output that is not such a document.
nlohmann::json verify_stream_json(const std::string &out, size_t k = 0);

} // namespace kxpcm_test
