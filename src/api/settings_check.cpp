// The exported check functions: the host's error function (or none), then
// the audio rules and the profile rules of check/.
#include "api/resources.h"
#include "check/check.h"
#include "kx_enc_pcm.h"

using namespace kxenc;

extern "C" {

KX_ENC_PCM_API int32_t pcmOutAudioChkSettings(resource_lookup get_rc, const pcm_a_settings *settings, int32_t profile,
                                              uint32_t sampleRate, uint32_t options) {
  // The error function is asked for before the record is looked at.
  const message_fn msg = lookup_message(get_rc, "err_printf");
  if (settings == nullptr) {
    msg("Invalid pcm_a_settings parameter");
    return PCM_CHECK_NO_SETTINGS;
  }
  return check_settings(msg, *settings, profile, sampleRate, options);
}

KX_ENC_PCM_API int32_t pcmOutAudioCheckSettings(const pcm_a_settings *settings, int32_t profile, uint32_t sampleRate) {
  if (settings == nullptr) {
    silent_message("Invalid pcm_a_settings parameter");
    return PCM_CHECK_NO_SETTINGS;
  }
  return check_settings(silent_message, *settings, profile, sampleRate, 0);
}

KX_ENC_PCM_API int32_t pcmOutAudioCheckFirst(resource_lookup get_rc, const pcm_a_settings *settings, int32_t profile,
                                             uint32_t sampleRate) {
  return pcmOutAudioChkSettings(get_rc, settings, profile, sampleRate, 0);
}

KX_ENC_PCM_API int32_t pcmOutAudioCheckNext(void) { return PCM_CHECK_OK; }

} // extern "C"
