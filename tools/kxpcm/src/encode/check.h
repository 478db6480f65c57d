// kxpcm check: settings, from a profile's preset and the options, judged by
// the library's settings check with every rule reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx_enc_pcm.h"
#include "report/check.h"

namespace kxpcm_tool {

struct check_request {
  std::string profile = "0", format;
  uint32_t rate = 48000;
  std::optional<unsigned> channels;
  std::optional<int> bits;
  std::optional<int32_t> emphasis, mute;
};

// Throws a usage error for an option that names nothing.
check_result judge_settings(const check_request &request);

} // namespace kxpcm_tool
