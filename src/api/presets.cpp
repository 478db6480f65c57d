// Profile presets: the base defaults of the settings record, then the
// output format, sample width and channel count that suit a profile code.
#include <cstring>

#include "format/formats.h"
#include "format/profiles.h"
#include "kx_enc_pcm.h"

namespace kxenc {
namespace {

// The name of an output format; constant for the life of the library.
// (A loop of its own rather than find_format: GCC's sanitizer builds cannot
// compare a pointer into the table with null in a constant expression.)
constexpr const char *format_text(int32_t pcm_type) {
  for (const format_desc &f : kFormats)
    if (f.pcm_type == pcm_type) return f.name;
  return nullptr;
}

constexpr bool every_preset_named() {
  for (const profile_range &r : profile_table)
    if (r.preset.pcm_type != 0 && format_text(r.preset.pcm_type) == nullptr) return false;
  return true;
}

static_assert(profile_preset_codes() == 121, "the presets know 121 codes");
static_assert(every_preset_named(), "a preset names an output format without a text");

void set_base_defaults(pcm_a_settings &s) {
  std::memset(&s, 0, sizeof s);
  s.pcm_type = PCM_TYPE_AES3_302M;
  s.drc_code = 128;
  s.num_channels = 2;
  s.emphasis = 0;
  s.mute_flag = 0;
  s.bits_code = PCM_BITS_16;
}

} // namespace
} // namespace kxenc

using namespace kxenc;

extern "C" {

KX_ENC_PCM_API const char *pcmOutAudioDefaults(pcm_a_settings *settings, int32_t profile) {
  if (settings == nullptr) return nullptr;
  // The base defaults replace whatever the host left, also for a code
  // without a preset.
  set_base_defaults(*settings);
  const profile_range *range = find_profile(profile);
  if (range == nullptr || range->preset.pcm_type == 0) return nullptr;
  settings->pcm_type = range->preset.pcm_type;
  settings->bits_code = range->preset.bits_code;
  settings->num_channels = range->preset.num_channels;
  return format_text(range->preset.pcm_type);
}

} // extern "C"
