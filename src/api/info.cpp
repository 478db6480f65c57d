#include "kx_enc_pcm.h"

extern "C" {
KX_ENC_PCM_API pcm_api_info_fn pcmOutAudioGetAPIExt(int32_t) { return nullptr; }
KX_ENC_PCM_API const char *pcmOutAudioGetLastErrString(void) { return ""; }
}
