// One encoding run: a source, the settings judged against a profile, the
// encoder fed in blocks, the output (and an optional frame index) written
// through safe_file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "container/container.h"
#include "media/channels.h"
#include "media/source.h"
#include "media/start_time.h"

namespace kxpcm_tool {

struct encode_request {
  // Exactly one of: a sound file, raw PCM (input "-" for standard input),
  // or a tone.
  std::string input;
  std::optional<raw_spec> raw;
  std::optional<double> tone_seconds;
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
  std::optional<std::vector<int>> channel_map; // --channel-map: stream channel k is input channel map[k]
  channel_order order = channel_order::format;
  bool quiet = false;
  bool progress = true; // a progress bar when stderr is a terminal
};

struct encode_result {
  int32_t pcm_type = 0;
  int32_t bits_code = 0;
  unsigned channels = 0;
  uint32_t rate = 0;
  uint64_t frames = 0;  // audio frames (FRAME_INFO records with a timestamp)
  uint64_t records = 0; // every FRAME_INFO record
  uint64_t bytes = 0;
  int64_t first_timestamp = -1; // 27 MHz ticks of the first and the last frame
  int64_t last_timestamp = -1;
  int32_t fps_code = 0;     // of the AES3 formats, else 0
  uint64_t periods = 0;     // sample periods of the stream
  uint64_t padding = 0;     // of them, silence that completes the last frame
  double audio_seconds = 0; // the stream's own duration
  double wall_seconds = 0;
  std::string channels_text;   // where each stream channel came from
  uint32_t resampled_from = 0; // the input's rate when it was resampled
  container_kind container = container_kind::none;
  std::string container_timing; // the lead and the rate, for the summary; empty without a container
  // Where each setting came from ("--bits", "the input's 24 bits", ...);
  // fps empty for the formats without frame rate.
  struct sources {
    std::string format, channels, bits, rate, fps, start;
  } from;
  int64_t start_ticks = 0;       // the first frame's timestamp, 27 MHz
  std::string input_name;        // "standard input", "tone", or the file
  uint64_t input_periods = 0;    // sample periods read from the input
  int64_t declared_periods = -1; // what its header declares, -1 for none
};

// Largest --time-offset, in seconds.
inline constexpr double max_time_offset_seconds = 1e8;
// Seconds to 27 MHz ticks, rounded; throws a usage error outside
// 0 .. max_time_offset_seconds or for NaN.
int64_t time_offset_ticks(double seconds);

// Throws tool_error; prints the progress bar and notes to stderr, the
// summary is the caller's.
encode_result run_encode(const encode_request &request);

// "18.9 GB", "512 bytes": decimal units, one decimal.
std::string size_text(double bytes);

// "302m, 48000 Hz, 2 channels, 24 bits, 25 fps"
std::string describe_settings(int32_t pcm_type, uint32_t rate, unsigned channels, int32_t bits_code, int32_t fps_code);

} // namespace kxpcm_tool
