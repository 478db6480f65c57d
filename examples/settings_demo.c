/*
 * settings_demo: a small host of the settings functions. For a few profile
 * codes it fills the preset with pcmOutAudioDefaults, judges it with
 * pcmOutAudioChkSettings at 48 kHz and prints one row per code: code,
 * format text, pcm_type, bits, channels and the check result in hex. The
 * check's messages reach this host's own err_printf through its
 * resource_lookup and are printed under their row.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kx_enc_pcm.h"

/* Messages of the current check, one per line. */
static char messages[2048];

static int demo_err_printf(const char *format, ...) {
  const size_t used = strlen(messages);
  const size_t room = sizeof messages - used;
  va_list ap;
  int n;
  va_start(ap, format);
  n = vsnprintf(messages + used, room, format, ap);
  va_end(ap);
  if (n >= 0 && (size_t)n + 1 < room) strcat(messages, "\n");
  return n;
}

/* Only the error function: the library drops the other messages. */
static pcm_resource_fn demo_lookup(const char *name) {
  if (strcmp(name, "err_printf") == 0) return (pcm_resource_fn)demo_err_printf;
  return NULL;
}

static int bits_of(int32_t bits_code) {
  switch (bits_code) {
  case PCM_BITS_16: return 16;
  case PCM_BITS_20: return 20;
  case PCM_BITS_24: return 24;
  default: return 0;
  }
}

static void print_messages(void) {
  const char *line = messages;
  while (*line != '\0') {
    const char *end = strchr(line, '\n');
    const int len = end != NULL ? (int)(end - line) : (int)strlen(line);
    printf("          %.*s\n", len, line);
    line += len + (end != NULL ? 1 : 0);
  }
}

int main(void) {
  static const int32_t profiles[] = {0, 4, 14, 26, 0x10330, 39, 41, 0x2807, 0x280A, 0x7100, 1};
  const uint32_t sample_rate = 48000;
  size_t i;

  printf("%-8s  %-20s  %8s  %4s  %8s  %s\n", "profile", "format", "pcm_type", "bits", "channels", "check");
  for (i = 0; i < sizeof profiles / sizeof profiles[0]; ++i) {
    pcm_a_settings settings;
    const char *format = pcmOutAudioDefaults(&settings, profiles[i]);
    int32_t result;
    messages[0] = '\0';
    result = pcmOutAudioChkSettings(demo_lookup, &settings, profiles[i], sample_rate, 0);
    printf("0x%06lx  %-20s  %8ld  %4d  %8u  0x%lx\n", (unsigned long)profiles[i],
           format != NULL ? format : "(no preset)", (long)settings.pcm_type, bits_of(settings.bits_code),
           (unsigned)settings.num_channels, (unsigned long)result);
    print_messages();
  }
  return 0;
}
