/*
 * encode_file: a complete host in a page. It takes the settings preset of
 * an XDCAM HD profile (SMPTE 382M, 4 channels, 16 bits), checks them,
 * encodes one second of a 1 kHz tone at 48000 Hz and 25 fps through its
 * own bufstream_tt into a file, and prints every FRAME_INFO record.
 *
 *   cc encode_file.c $(pkg-config --cflags --libs kx_enc_pcm) -o encode_file
 *   ./encode_file tone.382m
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kx_enc_pcm.h"

#define PROFILE 0x20 /* XDCAM HD */
#define RATE 48000
#define FPS_25 3 /* frameRateCode of 25 fps */
#define CHANNELS 4
#define PERIODS 480 /* sample periods per call: 10 ms */

/* The host's stream: the library's slots first, then the host's own. */
typedef struct {
  bufstream_tt bs;
  FILE *file;
  unsigned frames;
  unsigned long bytes;
} file_stream;

static uint32_t write_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count) {
  file_stream *out = (file_stream *)bs;
  return (uint32_t)fwrite(bytes, 1, count, out->file);
}

static uint32_t side_info(bufstream_tt *bs, uint32_t offset, uint32_t info_id, void *info, uint32_t info_size) {
  file_stream *out = (file_stream *)bs;
  (void)offset;
  (void)info_size;
  if (info_id == FRAME_INFO) {
    const frame_info_tt *frame = info;
    out->frames += 1;
    out->bytes += frame->bytes;
    printf("frame %u: %u bytes at %lld ticks\n", out->frames, (unsigned)frame->bytes, (long long)frame->timestamp);
  }
  return 0;
}

/* Messages are printf formats without a line end. */
static int err_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs("kx_enc_pcm: ", stderr);
  vfprintf(stderr, format, ap);
  va_end(ap);
  return fputc('\n', stderr);
}

/* Only the error messages; the C library's allocator. */
static pcm_resource_fn lookup(const char *name) {
  return strcmp(name, "err_printf") == 0 ? (pcm_resource_fn)err_printf : NULL;
}

int main(int argc, char **argv) {
  pcm_a_settings settings;
  pcm_encoder_tt *encoder;
  file_stream out = {{0}, NULL, 0, 0};
  static uint8_t pcm[PERIODS * CHANNELS * 2];
  int call, failed = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  if (pcmOutAudioDefaults(&settings, PROFILE) == NULL ||
      pcmOutAudioChkSettings(lookup, &settings, PROFILE, RATE, PCM_CHECK_OPT_ALL_ERRORS) != PCM_CHECK_OK)
    return 2; /* every failing rule has been reported */

  out.bs.write_bytes = write_bytes;
  out.bs.side_info = side_info;
  out.file = fopen(argv[1], "wb");
  if (out.file == NULL) {
    perror(argv[1]);
    return 1;
  }
  encoder = pcmOutAudioNew(lookup, &settings, 0, FPS_25, RATE);
  if (encoder == NULL || pcmOutAudioInit(encoder, &out.bs) != 0) {
    pcmOutAudioFree(encoder);
    fclose(out.file);
    return 1;
  }

  /* 100 calls of 10 ms: a 1 kHz triangle at a quarter of full scale in
   * every channel, 16-bit samples least significant byte first. */
  for (call = 0; call < 100 && !failed; ++call) {
    int period, channel;
    for (period = 0; period < PERIODS; ++period) {
      const int phase = period % 48;
      const int value = (phase < 24 ? phase : 48 - phase) * 682 - 8184;
      for (channel = 0; channel < CHANNELS; ++channel) {
        uint8_t *sample = pcm + 2 * (period * CHANNELS + channel);
        sample[0] = (uint8_t)((unsigned)value & 0xffu);
        sample[1] = (uint8_t)(((unsigned)value >> 8) & 0xffu);
      }
    }
    failed = pcmOutAudioPutBytes(encoder, pcm, sizeof pcm) != 0;
  }
  if (pcmOutAudioDone(encoder, failed) != 0) failed = 1;
  pcmOutAudioFree(encoder);
  if (fclose(out.file) != 0) failed = 1;

  printf("%u frames, %lu bytes in %s\n", out.frames, out.bytes, argv[1]);
  return failed;
}
