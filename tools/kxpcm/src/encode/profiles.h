// What the library knows about profile codes, asked at run time: the
// presets (pcmOutAudioDefaults) and the profile rules (the settings check).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxpcm_tool {

// Codes are looked for in 0 .. scan_last.
inline constexpr int32_t scan_last = 0x1FFFF;

struct profile_info {
  int32_t code = 0;
  bool has_preset = false;
  std::string preset_text; // pcmOutAudioDefaults's answer
  int32_t pcm_type = 0;    // the preset (base defaults without one)
  int32_t bits_code = 0;
  unsigned channels = 0;
  bool has_rule = false;
  std::string family;                // proper name from the library's profile table; "no rule" without one
  std::vector<int32_t> accepted;     // output formats the rule admits (none for VCD and SVCD)
  std::vector<std::string> messages; // what the rule says to a format it refuses
};

// Everything the library says about one code.
profile_info describe_profile(int32_t code);

// Every code in 0 .. scan_last with a preset, in order.
std::vector<profile_info> preset_profiles();
// Every code in 0 .. scan_last with a rule but no preset, in order.
std::vector<profile_info> rule_only_profiles();

} // namespace kxpcm_tool
