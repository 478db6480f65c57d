// What an encoding run wrote and where each of its settings came from:
// encode's part of the result model, which report/ renders as the summary
// line or the JSON document and the demo as its table row.
#pragma once

#include <cstdint>
#include <string>

#include "container/container.h"

namespace kxpcm_tool {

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
  std::string channels_text; // where each stream channel came from
  // HDMV: the channel assignment the tool set in every frame header
  // ("3/0"), and the one the library writes for the count ("2/2"); empty
  // where the library's stands.
  std::string assignment, library_assignment;
  uint32_t resampled_from = 0; // the input's rate when it was resampled
  container_kind container = container_kind::none;
  std::string container_timing; // the lead and the rate, for the summary; empty without a container
  std::string aes3_status;      // SMPTE 302M and 331M: the V bits and the channel status written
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

} // namespace kxpcm_tool
