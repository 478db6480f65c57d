// --align-data: each SMPTE 337M data stream of the source (a channel pair in
// frame mode, or a channel) delayed as a whole, by less than a video frame,
// so that every burst starts `offset` sample periods after the start of its
// video frame; the other channels pass untouched. The source is read ahead
// until its data is found (at most a few seconds past `lead`, the sample
// periods that come before it in the stream), and lasts as long as the
// largest delay more, so that no burst is cut.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/source.h"

namespace kxpcm_tool {

struct data_shift {
  std::string channels; // "channels 3 and 4"
  std::string type;     // "Dolby E"
  uint64_t from = 0;    // where its bursts started in their frames
  uint64_t delay = 0;   // sample periods
};

// `frame_rate_code` and `rate`: the stream's video frames; `lead`: sample
// periods of the stream before the source's first. Throws a usage error
// for a floating-point source.
std::unique_ptr<audio_source> align_data(std::unique_ptr<audio_source> src, uint64_t offset, int32_t frame_rate_code,
                                         uint32_t rate, uint64_t lead, std::vector<data_shift> &shifts);

} // namespace kxpcm_tool
