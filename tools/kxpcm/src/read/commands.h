// kxpcm verify, inspect and decode: a stream of any of the six formats,
// bare or in a container, read by the project's stream reader (src/read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qc/loudness.h"
#include "read/reader.h"
#include "report/reading.h"

namespace kxpcm_tool {

struct read_args {
  std::string input;     // a file, or "-" for standard input (bare streams only)
  std::string format;    // --format; else the container's codec or the input's extension
  std::string container; // --container ts|m2ts|ps|none; else the input's extension
  std::string fps;       // --fps; else found from the stream
  std::optional<unsigned> channels;
  std::optional<int> bits;
  std::optional<uint32_t> rate;
  bool headerless = false; // --headerless: DVD, Standard or HDMV LPCM frames without the stream header
  bool json = false;
  bool strict = false;          // --strict: this library's conventions, and a container's transport
                                // timing notes, are violations too
  std::optional<int> stream;    // --stream N: the container's audio stream of index N
  std::string layout;           // decode --layout: the decoded channels' layout (the file's channel mask)
  bool layout_override = false; // decode --layout-override: --layout over an HDMV stream's own assignment
  bool split = false;           // --split: a file for each run of constant parameters (take.1.wav, ...)
  bool stems = false;           // --stems: a mono file for each channel (take.L.wav, take.R.wav, ...)
  std::string dvd_grouping;     // --dvd-grouping periods|fours: DVD LPCM's sample grouping; empty: found
  std::string kernels;          // --kernels (field support): the reader's kernels' level by name; empty: the CPU's best
  // decode
  std::string output;
  std::string type;          // --type: the sound file type, else the output's extension (WAV for standard output)
  std::string channel_order; // format (default) or keep
  bool overwrite = false, no_overwrite = false;
  bool no_wait = false; // --no-wait: refuse an output another writer holds locked
  bool no_bext = false; // --no-bext: a WAVE file without the BWF bext chunk
  qc_options qc;        // verify and inspect: --loudness, --target, --report, ...
};

// What verify found, for the demo's table and the command's own report.
struct verify_result {
  kxenc::read::summary summary;
  std::vector<kxenc::read::violation> listed; // the first listed_violations
  std::string container;                      // "none", "ts", "m2ts", "ps"
};

// Reads and checks the whole stream; throws tool_error when it cannot be
// opened or the options are refused.
verify_result verify_stream(const read_args &args, bool progress);

// The commands; each returns the exit status (verify: 0 clean, 1 a
// violation) and throws tool_error.
int run_verify(const read_args &args);
int run_inspect(const read_args &args);
int run_decode(const read_args &args);

} // namespace kxpcm_tool
