// One encoding run: a source, the settings judged against a profile, the
// encoder fed in blocks, the output (and an optional frame index) written
// through safe_file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "container/container.h"
#include "encode/aes3_author.h"
#include "media/channels.h"
#include "media/inputs.h"
#include "media/lineup.h"
#include "media/source.h"
#include "media/start_time.h"
#include "report/encode_result.h"

namespace kxpcm_tool {

struct encode_request {
  // Sound files or raw PCM (input "-" for standard input, at most once),
  // or a tone, or a line-up. `input` is the first of `inputs`.
  std::string input;
  std::vector<std::string> inputs;
  std::optional<raw_spec> raw;
  std::optional<double> tone_seconds; // --tone SECONDS: a sine of its own frequency on each channel
  // --tone SIGNAL[:CHANNELS]: the line-up; alone (for --duration), as a
  // lead-in of `lineup_seconds` before the inputs, or else in their silent
  // slots.
  std::vector<lineup::request> tones;
  std::optional<double> lineup_seconds;
  // --align-data: each SMPTE 337M data stream delayed so that its bursts
  // start this many sample periods after each video frame's start.
  std::optional<uint64_t> align_offset;
  uint32_t tone_rate = 48000;
  // A file or raw PCM at another rate is converted (libsoxr) to `rate`, or
  // with `resample` to 48000 Hz; without either it is refused.
  std::optional<uint32_t> rate;
  bool resample = false;
  bool dither = false;    // TPDF dither where samples lose bits
  bool force_pcm = false; // SMPTE 337M data in the input may be changed as if it were audio

  std::string output;
  // The container (libavformat) the frames are wrapped in; none or unset:
  // the elementary stream.
  std::optional<container_kind> container;
  int32_t profile = 0;
  std::optional<int32_t> pcm_type;                  // else the profile's preset
  std::optional<int32_t> bits_code;                 // else from the input's width, else the profile's preset
  std::optional<unsigned> channels;                 // else the input's (a tone: the profile's preset)
  std::string format_from = "the profile's preset"; // where pcm_type came from, for the notes
  std::optional<int32_t> fps_code;                  // else 25 fps, with a note for the AES3 formats
  bool big_endian = false;
  std::optional<start_time> start;             // --time-offset
  std::optional<double> duration;              // --duration: seconds of the input at most
  std::optional<double> mux_delay;             // a container's lead, seconds; else default_mux_delay
  std::optional<int64_t> mux_rate;             // a container's rate, bits per second
  std::string index_path;                      // .csv or .json; empty for none
  bool overwrite = false;                      // existing outputs may be replaced
  bool no_wait = false;                        // refuse an output locked by another writer
  bool pad_channels = false;                   // a stream wider than the input gets silent channels
  bool dvd_fours = false;                      // --dvd-grouping fours: DVD samples regrouped four to a group
  bool dvd_grouping_given = false;             // --dvd-grouping periods or fours
  std::optional<std::vector<int>> channel_map; // --channel-map: stream channel k is input channel map[k]
  // --channel-map with inputs named, ranges, channel names or silent slots
  // (then channel_map is unset and the inputs are combined).
  std::optional<channel_map_spec> map_spec;
  channel_order order = channel_order::format;
  bool progress = true; // a progress bar when stderr is a terminal
  aes3_options aes3;    // SMPTE 302M and 331M: the V bits and the channel status
  ts_service service;   // MPEG-TS and M2TS: the service the audio is carried in
};

// Largest --time-offset, in seconds.
inline constexpr double max_time_offset_seconds = 1e8;
// Seconds to 27 MHz ticks, rounded; throws a usage error outside
// 0 .. max_time_offset_seconds or for NaN.
int64_t time_offset_ticks(double seconds);

// Throws tool_error; prints the progress bar and notes to stderr, the
// summary is the caller's.
encode_result run_encode(const encode_request &request);

} // namespace kxpcm_tool
