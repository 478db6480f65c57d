#include "check/check.h"

#include "api/resources.h"

namespace kxpcm {

int32_t check_settings(message_fn msg, const pcm_a_settings &s, int32_t profile,
                       uint32_t sample_rate, uint32_t options) {
  (void)msg; (void)profile; (void)options;
  if (sample_rate != 48000 && sample_rate != 96000) return PCM_CHECK_SAMPLE_RATE;
  if (effective_channels(s) == 0 || (s.pcm_type != 12 && effective_channels(s) > 8)) return PCM_CHECK_CHANNELS;
  return 0;
}

} // namespace kxpcm

using namespace kxpcm;

extern "C" {

KX_ENC_PCM_API int32_t pcmOutAudioChkSettings(resource_lookup get_rc, const pcm_a_settings *settings,
                                              int32_t profile, uint32_t sampleRate, uint32_t options) {
  const message_fn msg = lookup_message(get_rc, "err_printf");
  if (settings == nullptr) {
    msg("Invalid pcm_a_settings parameter");
    return PCM_CHECK_NO_SETTINGS;
  }
  return check_settings(msg, *settings, profile, sampleRate, options);
}

} // extern "C"
extern "C" {
KX_ENC_PCM_API int32_t pcmOutAudioCheckSettings(const pcm_a_settings *s, int32_t p, uint32_t r) {
  return pcmOutAudioChkSettings(nullptr, s, p, r, 0);
}
KX_ENC_PCM_API int32_t pcmOutAudioCheckFirst(resource_lookup l, const pcm_a_settings *s, int32_t p, uint32_t r) {
  return pcmOutAudioChkSettings(l, s, p, r, 0);
}
KX_ENC_PCM_API int32_t pcmOutAudioCheckNext(void) { return 0; }
}
