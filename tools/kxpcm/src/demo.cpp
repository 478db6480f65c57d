/*
 * Encodes a generated 10-second tone once per entry of a fixed table of settings, reads each
 * stream back through the verifier and prints a row for it. Each entry becomes an encode request,
 * and the result of that encode supplies both the figures printed and the values the read-back is
 * compared with. All streams go into one temporary folder, which a guard object removes on every
 * way out, exceptions included. A stream that fails verification does not stop the run; it only
 * turns the exit status to failure.
 */
#include "demo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "encode/encode.h"
#include "read/commands.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

// `format` serves three times: parsed for the encoder, passed to the verifier and used as the
// file's extension. `bits` is the plain sample size, turned into the library's code by
// bits_code_of().
struct demo_case {
  const char *format;
  unsigned channels;
  int bits;
};

} // namespace

int run_demo() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the X's in place, so the string must be writable and holds the real folder
  // name afterwards.
  std::string tmpl = (base / "kxpcm-demo-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    fail(exit_failure, tmpl + ": cannot create the demo folder: " + std::strerror(errno));
  // Created only once the folder exists, so nothing else can be removed. The error_code overload
  // keeps the destructor from throwing.
  struct folder_guard {
    fs::path dir;
    ~folder_guard() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } guard{tmpl};

  const demo_case cases[] = {
      {"dvd", 2, 16}, {"hdmv", 6, 24}, {"lpcm", 2, 24}, {"302m", 2, 24}, {"331m", 8, 24}, {"382m", 4, 16},
  };
  std::printf("10-second tone at 48000 Hz into each format, in %s\n\n", tmpl.c_str());
  std::printf("%-6s %-46s %7s %10s %12s %12s %9s  %s\n", "format", "settings", "frames", "bytes", "first ts", "last ts",
              "speed", "verify");
  bool all_clean = true;
  for (const demo_case &c : cases) {
    encode_request rq;
    rq.tone_seconds = 10.0;
    rq.tone_rate = 48000;
    rq.pcm_type = parse_format(c.format);
    rq.channels = c.channels;
    rq.bits_code = bits_code_of(c.bits);
    rq.fps_code = parse_fps(default_fps);
    rq.format_from = "the demo";
    rq.output = (fs::path(tmpl) / (std::string("tone.") + c.format)).string();
    set_quiet(true); // the table says what each encode did
    const encode_result r = run_encode(rq);
    set_quiet(false);
    // Guards against a wall time of zero; 10 s of audio encoded in 0.05 s gives 200x.
    const double speed = r.wall_seconds > 0 ? r.audio_seconds / r.wall_seconds : 0.0;
    // What was written, read back: the stream's own fields, and for 382M,
    // which carries none, the settings.
    read_args va;
    va.strict = true; // our own streams: the conventions too
    va.input = rq.output;
    va.format = c.format;
    if (r.pcm_type == PCM_TYPE_AES3_382M) {
      va.channels = r.channels;
      va.bits = c.bits;
      va.rate = r.rate;
      va.fps = default_fps;
    }
    const verify_result v = verify_stream(va, false);
    // A stream can obey every rule and still be incomplete, so the frame count must match the
    // encoder's and the sample periods must reach 10 * 48000 = 480000. More periods than that are
    // accepted.
    const bool same = v.summary.clean() && v.summary.frames == r.frames &&
                      v.summary.sample_periods >= static_cast<uint64_t>(10 * r.rate);
    // Once false it stays false, whatever later formats give.
    all_clean = all_clean && same;
    const std::string verdict = v.summary.clean() ? (same ? "clean" : "clean, but not what was written")
                                                  : std::to_string(v.summary.violations) + " violation" +
                                                        (v.summary.violations == 1 ? "" : "s");
    std::printf("%-6s %-46s %7llu %10llu %12lld %12lld %8.0fx  %s\n", c.format,
                describe_settings(r.pcm_type, r.rate, r.channels, r.bits_code, r.fps_code).c_str(),
                static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.bytes),
                static_cast<long long>(r.first_timestamp), static_cast<long long>(r.last_timestamp), speed,
                verdict.c_str());
    for (const kxenc::read::violation &x : v.listed) std::printf("         %s\n", violation_text(x).c_str());
  }
  std::printf("\nTimestamps in 27 MHz ticks; speed as a multiple of real time; verify: each stream read back\n"
              "and checked (kxpcm verify). The folder is removed.\n");
  return all_clean ? exit_ok : exit_failure;
}

} // namespace kxpcm_tool
