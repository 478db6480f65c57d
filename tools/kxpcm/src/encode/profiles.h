// What the library knows about profile codes, asked at run time: the
// presets (pcmOutAudioDefaults) and the profile rules (the settings check).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/profiles.h"

namespace kxpcm_tool {

// Codes are looked for in 0 .. scan_last, among those of the profile table
// (format/profiles.h) that the library is built from.
inline constexpr int32_t scan_last = 0x1FFFF;

// Everything the library says about one code.
profile_info describe_profile(int32_t code);

// Every code in 0 .. scan_last with a preset, in order.
std::vector<profile_info> preset_profiles();
// Every code in 0 .. scan_last with a rule but no preset, in order.
std::vector<profile_info> rule_only_profiles();

} // namespace kxpcm_tool
