// How large a stream gets and how many sample periods it holds, from the
// format facts (src/format: the format table, the frame tables and the
// geometry), before or after the library writes it.
#pragma once

#include <cstdint>

namespace kxpcm_tool {

// About how many bytes a stream of `periods` sample periods takes: the
// stream header, every frame's header (the last frame whole), the payload
// at its average bytes per period over the cadence. Exact at whole
// cadences; 0 for settings that name no format, no cadence or no channels.
double estimate_stream_bytes(int32_t pcm_type, int32_t bits_code, unsigned channels, double periods, uint32_t rate,
                             int32_t fps_code);

// Sample periods the stream holds after `frames` frames: a padded last
// frame is whole. `fed` periods went in.
uint64_t stream_periods(int32_t pcm_type, uint32_t rate, int32_t fps_code, uint64_t frames, uint64_t fed);

} // namespace kxpcm_tool
