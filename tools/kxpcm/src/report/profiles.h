// kxpcm profiles: every preset code and every code with a rule but no
// preset, as a table or a JSON document, and the family names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxpcm_tool {

// What the library says about one profile code.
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

void print_profiles(const std::vector<profile_info> &presets, const std::vector<profile_info> &rules_only, bool json);

} // namespace kxpcm_tool
