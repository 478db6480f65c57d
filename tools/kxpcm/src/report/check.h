// kxpcm check's judgement: text on standard output, or a JSON document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kx_enc_pcm.h"

namespace kxpcm_tool {

// Settings as judged: the profile, the settings, each failing rule and
// the result.
struct check_result {
  int32_t profile = 0;
  const char *preset = nullptr; // the preset's text, or null for none
  pcm_a_settings settings{};
  uint32_t rate = 48000;
  std::string described;           // "302m, 48000 Hz, 2 channels, 16 bits"
  std::vector<std::string> failed; // each failing rule's message
  int32_t code = PCM_CHECK_OK;
  const char *verdict = "";
  bool acceptable() const { return code == PCM_CHECK_OK; }
};

void print_check(const check_result &r, bool json);

} // namespace kxpcm_tool
