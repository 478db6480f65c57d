/*
 * kx_enc_pcm: PCM audio elementary-stream encoder.
 *
 * Packs interleaved PCM into DVD LPCM, HDMV (Blu-ray) LPCM, Standard LPCM,
 * SMPTE 302M, SMPTE 331M or SMPTE 382M, frame by frame, into an output
 * stream supplied by the host, and judges settings against target video
 * profiles.
 *
 * Threads: the library keeps no mutable global state. One encoder object
 * must be used by one thread at a time; separate encoder objects are
 * independent. The settings checks, the presets and the information
 * queries may be called from any thread at any time.
 *
 * Memory: every allocation goes through the "malloc"/"free" pair that the
 * host's resource_lookup returns (or the C library's pair when it returns
 * none); nothing is allocated after pcmOutAudioInit.
 *
 * Plain C99; also compiles as C++.
 */
#ifndef KX_ENC_PCM_H
#define KX_ENC_PCM_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KX_ENC_PCM_BUILD)
#    define KX_ENC_PCM_API __declspec(dllexport)
#  else
#    define KX_ENC_PCM_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define KX_ENC_PCM_API __attribute__((visibility("default")))
#else
#  define KX_ENC_PCM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Output formats, sample widths, options                              */
/* ------------------------------------------------------------------ */

/* pcm_type: output format */
#define PCM_TYPE_DVD        4  /* DVD LPCM */
#define PCM_TYPE_AES3_302M 10  /* AES3 in SMPTE 302M framing */
#define PCM_TYPE_AES3_331M 11  /* AES3 in SMPTE 331M framing */
#define PCM_TYPE_AES3_382M 12  /* AES3 in SMPTE 382M framing */
#define PCM_TYPE_HDMV      13  /* HDMV (Blu-ray) LPCM */
#define PCM_TYPE_STD_LPCM  21  /* Standard LPCM */

/* bits_code: sample width; 20-bit samples arrive in 3-byte containers */
#define PCM_BITS_16 0
#define PCM_BITS_20 1
#define PCM_BITS_24 2

/* options of pcmOutAudioNew */
#define PCM_OPT_BIG_ENDIAN 0x1u /* input samples most significant byte first */

/* stream format record: kx_stream_type by output format */
#define STREAM_TYPE_STD_LPCM  201
#define STREAM_TYPE_DVD_LPCM  202
#define STREAM_TYPE_HDMV_LPCM 203
#define STREAM_TYPE_AES3_302M 210
#define STREAM_TYPE_AES3_382M 212
#define STREAM_TYPE_AES3_331M 213

/* ------------------------------------------------------------------ */
/* Settings check: options and result codes                            */
/* ------------------------------------------------------------------ */

#define PCM_CHECK_OPT_NO_PROFILE 0x1u /* leave the profile rules out */
#define PCM_CHECK_OPT_ALL_ERRORS 0x2u /* go on after a failure, one message per failing rule */

#define PCM_CHECK_OK                   0x0      /* acceptable */
#define PCM_CHECK_NO_SETTINGS          0x2      /* null settings address */
/* profile rule failures: all below PCM_CHECK_PROFILE_LIMIT */
#define PCM_CHECK_VCD_AUDIO            0x200
#define PCM_CHECK_SVCD_AUDIO           0x1000
#define PCM_CHECK_DVD_AUDIO            0x8000
#define PCM_CHECK_DVDVR_CHANNELS       0x8007
#define PCM_CHECK_DVDVR_BITS           0x8008
#define PCM_CHECK_DVDVR_FREQUENCY      0x8009
#define PCM_CHECK_PROFILE_AUDIO        0x14100
#define PCM_CHECK_PROFILE_LIMIT        0x20000  /* results from here on refuse the audio itself */
/* audio rule failures */
#define PCM_CHECK_AUDIO_TYPE           0x40001
#define PCM_CHECK_SAMPLE_RATE          0x100000
#define PCM_CHECK_CHANNELS             0x100001
#define PCM_CHECK_MUTE_FLAG            0x100002
#define PCM_CHECK_BITS                 0x100003
#define PCM_CHECK_EMPHASIS             0x100004

/* ------------------------------------------------------------------ */
/* Settings record: 4096 bytes, native byte order                      */
/* ------------------------------------------------------------------ */

typedef struct pcm_a_settings {
  int32_t  channel_mode;   /*  0: lower bound for the channel count, minus one */
  int32_t  pcm_type;       /*  4: PCM_TYPE_* */
  int32_t  emphasis;       /*  8: pre-emphasis flag, 0 or 1 */
  int32_t  mute_flag;      /* 12: mute flag, 0 or 1 */
  int32_t  bits_code;      /* 16: PCM_BITS_* */
  int32_t  drc_code;       /* 20: dynamic range control value */
  int64_t  time_offset;    /* 24: start offset in units of time_scale, added when > 0 */
  int32_t  time_scale;     /* 32: units per second of time_offset; <= 0 means 27 MHz */
  uint16_t num_channels;   /* 36: channels of the interleaved input */
  uint8_t  reserved[4058]; /* 38: zero, never read */
} pcm_a_settings;

/* ------------------------------------------------------------------ */
/* Host resources                                                      */
/* ------------------------------------------------------------------ */

/* Any function, as handed out by resource_lookup; cast to the type below
 * that the name asks for. */
typedef void (*pcm_resource_fn)(void);

/* Returns the host's function for "malloc", "free", "err_printf",
 * "wrn_printf" or "inf_printf", or null when it has none. */
typedef pcm_resource_fn (*resource_lookup)(const char *name);

typedef void *(*pcm_malloc_fn)(uint32_t size);       /* "malloc" */
typedef void  (*pcm_free_fn)(void *block);           /* "free" */

/* "err_printf", "wrn_printf", "inf_printf": printf-like; the library passes
 * %d conversions only, with int arguments, and no line end. The result is
 * ignored. */
typedef int (*message_fn)(const char *format, ...);

/* ------------------------------------------------------------------ */
/* Output stream                                                       */
/* ------------------------------------------------------------------ */

/* Side information ids */
#define STREAM_FORMAT_INFO 0xf0000000u /* record: stream_format_tt, 64 bytes */
#define FRAME_INFO         0x000f0002u /* record: frame_info_tt, 16 bytes */
#define END_OF_STREAM_INFO 0x000f0080u /* no record, size 0 */

typedef struct bufstream bufstream_tt;

/* The output stream is a row of function slots; a host embeds it at the
 * start of its own stream object. The library calls write_bytes and
 * side_info only, always with the stream itself as first argument. */
struct bufstream {
  uint32_t (*free_space)(bufstream_tt *bs);
  uint8_t *(*reserve)(bufstream_tt *bs, uint32_t count);
  uint32_t (*commit)(bufstream_tt *bs, uint32_t count);
  /* Takes count bytes; returns the number taken. Anything but count is a
   * failed write. The bytes are valid only during the call. */
  uint32_t (*write_bytes)(bufstream_tt *bs, const uint8_t *bytes, uint32_t count);
  uint32_t (*split)(bufstream_tt *bs);
  /* Side information; offset is always 0. Returns 0 when accepted. The
   * record is valid only during the call, except the stream format record,
   * which lives as long as the encoder object. */
  uint32_t (*side_info)(bufstream_tt *bs, uint32_t offset, uint32_t info_id,
                        void *info, uint32_t info_size);
  uint32_t (*done)(bufstream_tt *bs, int32_t abort_flag);
  void (*destroy)(bufstream_tt *bs);
  void *host_data; /* the host's own; never touched by the library */
};

/* FRAME_INFO record: one per frame, and one for an LPCM stream header */
typedef struct frame_info_tt {
  uint32_t bytes;     /* bytes just written for the frame (per-frame header included) */
  uint32_t reserved;  /* not written by the library */
  int64_t  timestamp; /* 27 MHz ticks; -1 for a stream header */
} frame_info_tt;

typedef struct audio_format_tt {
  uint16_t reserved0;
  uint16_t channels;          /* effective channel count */
  uint32_t sample_rate;       /* Hz */
  uint32_t bytes_per_second;  /* output bytes per sample period times the rate */
  uint32_t bits_per_sample;   /* 16, 20 or 24 */
  uint8_t  emphasis;
  uint8_t  mute_flag;
  uint16_t drc_code;
  uint8_t  reserved[32];
} audio_format_tt;

/* STREAM_FORMAT_INFO record */
typedef struct stream_format_tt {
  uint32_t reserved0;
  int32_t  kx_stream_type;         /* STREAM_TYPE_* */
  audio_format_tt *audio_format;   /* inside the encoder object */
  uint8_t  reserved[48];
} stream_format_tt;

/* ------------------------------------------------------------------ */
/* Encoder                                                             */
/* ------------------------------------------------------------------ */

typedef struct pcm_encoder pcm_encoder_tt; /* opaque */

/* Creates an encoder after checking the settings (profile rules left out).
 * get_rc may be null. frameRateCode 1..9 selects the video frame rate of
 * the AES3 formats (23.976, 24, 25, 29.97, 30, 50, 59.94, 60, 48 fps).
 * Returns null after an error message. */
KX_ENC_PCM_API pcm_encoder_tt *pcmOutAudioNew(resource_lookup get_rc,
                                              const pcm_a_settings *settings,
                                              uint32_t options,
                                              int32_t frameRateCode,
                                              uint32_t sampleRate);

/* Binds the output stream and sets up the format's frame buffers.
 * Returns 0, or 1 after an error message. Calling it on an encoder that is
 * already initialised is refused ("Encoder is already initialized", 1) and
 * changes nothing; after pcmOutAudioDone it continues the same stream
 * (no second stream header, timestamps and cadence running on). */
KX_ENC_PCM_API int32_t pcmOutAudioInit(pcm_encoder_tt *encoder, bufstream_tt *bs);

/* Feeds interleaved samples, cut anywhere. Returns 0, or 1 on error. */
KX_ENC_PCM_API int32_t pcmOutAudioPutBytes(pcm_encoder_tt *encoder,
                                           const uint8_t *audioBuffer,
                                           uint32_t numAudioBytes);

/* As pcmOutAudioPutBytes, with the time of the first byte in units of
 * timebase per second (timebase <= 0 or 27000000: 27 MHz ticks). */
KX_ENC_PCM_API int32_t pcmOutAudioPutBytesEx(pcm_encoder_tt *encoder,
                                             const uint8_t *audioBuffer,
                                             uint32_t numAudioBytes,
                                             uint64_t timestamp,
                                             int32_t timebase);

/* abortFlag 0 writes the last frame and END_OF_STREAM_INFO; any other value
 * abandons the stream. Frees the frame buffers. */
KX_ENC_PCM_API int32_t pcmOutAudioDone(pcm_encoder_tt *encoder, int32_t abortFlag);

/* Releases the encoder, finishing its stream first if still initialised. */
KX_ENC_PCM_API void pcmOutAudioFree(pcm_encoder_tt *encoder);

/* ------------------------------------------------------------------ */
/* Settings                                                            */
/* ------------------------------------------------------------------ */

/* Fills all 4096 bytes with the defaults for a profile code. Returns the
 * name of the chosen output format, or null for a code without a preset
 * (the record then holds the base defaults). */
KX_ENC_PCM_API const char *pcmOutAudioDefaults(pcm_a_settings *settings, int32_t profile);

/* Judges the settings; returns PCM_CHECK_OK or the first failure's code.
 * Messages go to the "err_printf" of get_rc. */
KX_ENC_PCM_API int32_t pcmOutAudioChkSettings(resource_lookup get_rc,
                                              const pcm_a_settings *settings,
                                              int32_t profile,
                                              uint32_t sampleRate,
                                              uint32_t options);
KX_ENC_PCM_API int32_t pcmOutAudioCheckSettings(const pcm_a_settings *settings,
                                                int32_t profile,
                                                uint32_t sampleRate);
KX_ENC_PCM_API int32_t pcmOutAudioCheckFirst(resource_lookup get_rc,
                                             const pcm_a_settings *settings,
                                             int32_t profile,
                                             uint32_t sampleRate);
KX_ENC_PCM_API int32_t pcmOutAudioCheckNext(void);

/* ------------------------------------------------------------------ */
/* Library information                                                 */
/* ------------------------------------------------------------------ */

#define PCM_API_INFO_FN       1 /* pcmOutAudioGetAPIExt id: the information function */
#define PCM_API_INFO_ONE      3 /* answer: int32_t 1 (4 bytes) */
#define PCM_API_INFO_VERSION  4 /* answer: version text, 12 bytes, no terminating zero */
#define PCM_API_INFO_PLATFORM 5 /* answer: platform text, 14 bytes, no terminating zero */

/* Writes the answer for id into answer; returns 0, or 1 for an unknown id
 * or a null buffer (nothing written). */
typedef int32_t (*pcm_api_info_fn)(int32_t id, void *answer);

KX_ENC_PCM_API pcm_api_info_fn pcmOutAudioGetAPIExt(int32_t id);
KX_ENC_PCM_API const char *pcmOutAudioGetLastErrString(void);

/* ------------------------------------------------------------------ */
/* Layout checks                                                       */
/* ------------------------------------------------------------------ */

#if defined(__cplusplus)
#  define KX_PCM_LAYOUT(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define KX_PCM_LAYOUT(name, cond) _Static_assert(cond, #name)
#else
#  define KX_PCM_LAYOUT(name, cond) typedef char kx_pcm_layout_##name[(cond) ? 1 : -1]
#endif

KX_PCM_LAYOUT(settings_size, sizeof(pcm_a_settings) == 4096);
KX_PCM_LAYOUT(settings_channel_mode, offsetof(pcm_a_settings, channel_mode) == 0);
KX_PCM_LAYOUT(settings_pcm_type, offsetof(pcm_a_settings, pcm_type) == 4);
KX_PCM_LAYOUT(settings_emphasis, offsetof(pcm_a_settings, emphasis) == 8);
KX_PCM_LAYOUT(settings_mute_flag, offsetof(pcm_a_settings, mute_flag) == 12);
KX_PCM_LAYOUT(settings_bits_code, offsetof(pcm_a_settings, bits_code) == 16);
KX_PCM_LAYOUT(settings_drc_code, offsetof(pcm_a_settings, drc_code) == 20);
KX_PCM_LAYOUT(settings_time_offset, offsetof(pcm_a_settings, time_offset) == 24);
KX_PCM_LAYOUT(settings_time_scale, offsetof(pcm_a_settings, time_scale) == 32);
KX_PCM_LAYOUT(settings_num_channels, offsetof(pcm_a_settings, num_channels) == 36);
KX_PCM_LAYOUT(settings_reserved, offsetof(pcm_a_settings, reserved) == 38);
KX_PCM_LAYOUT(frame_info_size, sizeof(frame_info_tt) == 16);
KX_PCM_LAYOUT(frame_info_timestamp, offsetof(frame_info_tt, timestamp) == 8);
KX_PCM_LAYOUT(audio_format_size, sizeof(audio_format_tt) == 52);
KX_PCM_LAYOUT(audio_format_channels, offsetof(audio_format_tt, channels) == 2);
KX_PCM_LAYOUT(audio_format_bits, offsetof(audio_format_tt, bits_per_sample) == 12);
KX_PCM_LAYOUT(audio_format_emphasis, offsetof(audio_format_tt, emphasis) == 16);
KX_PCM_LAYOUT(audio_format_drc, offsetof(audio_format_tt, drc_code) == 18);
KX_PCM_LAYOUT(stream_format_type, offsetof(stream_format_tt, kx_stream_type) == 4);
KX_PCM_LAYOUT(stream_format_audio, offsetof(stream_format_tt, audio_format) == 8);
KX_PCM_LAYOUT(stream_format_size, sizeof(void *) != 8 || sizeof(stream_format_tt) == 64);
KX_PCM_LAYOUT(bufstream_write_bytes, offsetof(bufstream_tt, write_bytes) == 3 * sizeof(void *));
KX_PCM_LAYOUT(bufstream_side_info, offsetof(bufstream_tt, side_info) == 5 * sizeof(void *));

#undef KX_PCM_LAYOUT

#ifdef __cplusplus
}
#endif

#endif /* KX_ENC_PCM_H */
