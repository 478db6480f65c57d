// What container.cpp (writing) and container_input.cpp (reading) share of
// their use of libavformat.
#pragma once

#include <cstdint>
#include <string>

#include "container/container.h"

namespace kxpcm_tool::av {

// libavformat's messages kept for the tool's own, not printed.
void quiet_logs();
// An AVERROR code as text, with libavformat's last message.
std::string cause(int err);
// libavformat's demuxer of a container.
const char *demuxer_of(container_kind k);
// The format of an AVCodecID, 0 for a codec of none.
int32_t pcm_type_of_codec(int codec_id);
// "; the file is MPEG-TS: give --container ts" when libavformat, left to
// probe a file itself, finds another container than the one asked for;
// empty where it finds the one asked for or none. Opens the file again:
// for regular files only.
std::string container_found(const std::string &path, container_kind asked);

} // namespace kxpcm_tool::av
