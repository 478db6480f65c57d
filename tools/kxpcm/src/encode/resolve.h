// encode's settings, resolved: from the request (the options) and the facts
// of the source (what the input says before a sample is read), every
// setting of the stream with where it came from, the channel plan, the
// container's timing and what is said about them, or a refusal. Pure: it
// asks the library's public settings check and presets, touches no file
// and prints nothing, so that which setting wins, and why, is tested in
// process (test_resolve.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/container.h"
#include "encode/encode.h"
#include "kx_enc_pcm.h"
#include "media/channels.h"
#include "media/source.h"
#include "report/encode_result.h"
#include "support/error.h"

namespace kxpcm_tool {

// What the source says of itself before it is read.
struct source_facts {
  std::string name; // "tone", "standard input", or the file
  uint32_t rate = 48000;
  unsigned channels = 2;
  int bits = 0; // its samples' width; 0 when not known or floating
  bool floating = false;
  bool generated = false; // a tone
  int64_t frames = -1;    // sample periods; -1 when not known (a pipe)
  channel_layout layout;
  std::optional<uint64_t> time_reference; // the BWF bext chunk's
};
source_facts facts_of(const audio_source &src, bool generated);

// A note (dropped under -q) or a warning, in the order they are said.
struct diagnostic {
  bool warning = false;
  std::string text;
  bool operator==(const diagnostic &) const = default;
};

struct encode_plan {
  pcm_a_settings settings{}; // as pcmOutAudioNew takes them
  uint32_t rate = 0;         // of the stream
  bool resampling = false;   // the input's rate is not the stream's
  int32_t fps_code = 0;      // the frame rate handed to the encoder
  bool video = false;        // the format's frames follow the video frame
  unsigned used = 0;         // input channels the stream takes
  channel_plan channels;
  container_kind box = container_kind::none;
  container_timing timing;
  int64_t in_limit = -1; // input periods --duration takes; -1 for all
  double periods = -1;   // of the stream, where the input's length is known
  bool reduced = false;  // samples lose bits (rounded or resampled)
  bool dither = false;   // TPDF dither where they do
  std::string change;    // what changes the samples, for the SMPTE 337M guard
  // DVD LPCM at 20 and 24 bits with 3 or more channels: each frame's
  // samples regrouped four to a group (--dvd-grouping fours), as FFmpeg
  // and VLC read them.
  bool dvd_fours = false;
  encode_result::sources from;
  int64_t start_ticks = 0;
  std::vector<diagnostic> said;        // once the settings stand, before the encoder is set up
  std::vector<std::string> late_notes; // once the stream is written
};

// A refusal of the settings by the library's check: its failing rules,
// which go out ("kxpcm: check: ...") ahead of the error itself.
class settings_refused : public tool_error {
public:
  settings_refused(const std::string &message, std::vector<std::string> check)
      : tool_error(exit_usage, message), check_(std::move(check)) {}
  const std::vector<std::string> &check() const { return check_; }

private:
  std::vector<std::string> check_;
};

// `output_name`: the output as messages name it ("standard output" for
// "-"). Throws tool_error (settings_refused for a refusal with the
// check's rules).
encode_plan resolve_encode(const encode_request &request, const source_facts &source, const std::string &output_name);

} // namespace kxpcm_tool
