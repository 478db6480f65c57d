#include <cstring>

#include "kx_enc_pcm.h"

extern "C" {
KX_ENC_PCM_API const char *pcmOutAudioDefaults(pcm_a_settings *s, int32_t) {
  if (!s) return nullptr;
  std::memset(s, 0, sizeof *s);
  s->pcm_type = 10; s->drc_code = 128; s->num_channels = 2;
  return "AES3-302M PCM Audio";
}
}
