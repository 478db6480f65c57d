// What container.cpp (writing) and container_input.cpp (reading) share of
// their use of libavformat.
#pragma once

#include <cstdint>
#include <string>

#include "container.h"

namespace kxpcm_tool::av {

// libavformat's messages kept for the tool's own, not printed.
void quiet_logs();
// An AVERROR code as text, with libavformat's last message.
std::string cause(int err);
// libavformat's demuxer of a container.
const char *demuxer_of(container_kind k);
// The format of an AVCodecID, 0 for a codec of none.
int32_t pcm_type_of_codec(int codec_id);

} // namespace kxpcm_tool::av
