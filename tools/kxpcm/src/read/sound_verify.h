// verify of a sound file that the encoder reads (WAV, BWF, RF64, AIFF,
// CAF, FLAC, ...): its samples measured as a stream's are, so that a
// master is checked before it is packed.
#pragma once

#include <string>

#include "read/commands.h"

namespace kxpcm_tool {

// The sound file type that a file's first bytes name ("WAVE", "AIFF",
// ...), or empty for anything else (a stream, a container).
std::string sound_file_type(const std::string &path);

// verify of such a file; the exit status (0 clean, 1 a violation).
int run_verify_sound_file(const read_args &a, const std::string &type);

} // namespace kxpcm_tool
