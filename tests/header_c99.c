/* The public header compiles as plain C99, and a C host can use it. */
#include "kx_enc_pcm.h"

int kx_c99_host_check(void);

int kx_c99_host_check(void) {
  pcm_a_settings s;
  const char *name = pcmOutAudioDefaults(&s, 0);
  int32_t r = pcmOutAudioCheckSettings(&s, 0, 48000);
  return (name != 0 && r == PCM_CHECK_OK && sizeof(pcm_a_settings) == 4096) ? 1 : 0;
}
