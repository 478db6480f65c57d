/**
 * @file kx_enc_pcm.h
 * @brief kx_enc_pcm: PCM audio elementary-stream encoder.
 *
 * Packs interleaved PCM into DVD LPCM, HDMV (Blu-ray) LPCM, Standard LPCM,
 * SMPTE 302M, SMPTE 331M or SMPTE 382M, frame by frame, into an output
 * stream supplied by the host, reports every frame with its byte count and
 * a 27 MHz timestamp, judges settings against target video profiles and
 * fills settings presets for them.
 *
 * @par Calling order
 * pcmOutAudioDefaults() (optional) and a check such as
 * pcmOutAudioChkSettings() (optional), then pcmOutAudioNew(),
 * pcmOutAudioInit(), any number of pcmOutAudioPutBytes() and
 * pcmOutAudioPutBytesEx() in any mix, pcmOutAudioDone(), pcmOutAudioFree().
 * pcmOutAudioDone() and pcmOutAudioFree() may come at any point after
 * pcmOutAudioNew(); pcmOutAudioInit() after pcmOutAudioDone() continues the
 * same stream.
 *
 * @code
 * pcm_a_settings settings;
 * pcmOutAudioDefaults(&settings, 0);           // SMPTE 302M, 2 channels, 16 bits
 * settings.pcm_type = PCM_TYPE_HDMV;
 * if (pcmOutAudioChkSettings(lookup, &settings, 0, 48000, 0) >= PCM_CHECK_PROFILE_LIMIT) return 1;
 *
 * pcm_encoder_tt *enc = pcmOutAudioNew(lookup, &settings, 0, 3, 48000);  // 25 fps (AES3 formats only)
 * if (enc == NULL) return 1;                   // the reason went to err_printf
 * int failed = pcmOutAudioInit(enc, &stream);  // the host's bufstream_tt
 * uint8_t buffer[4800];
 * uint32_t n;
 * while (!failed && (n = read_samples(buffer, sizeof buffer)) > 0)
 *   failed = pcmOutAudioPutBytes(enc, buffer, n);  // any cut; whole frames go out at once
 * failed |= pcmOutAudioDone(enc, failed);      // the last frame, END_OF_STREAM_INFO
 * pcmOutAudioFree(enc);
 * return failed;
 * @endcode
 *
 * @par Threads
 * The library starts no threads, holds no locks and keeps no mutable global
 * state. One encoder object must be used by one thread at a time; separate
 * encoder objects are independent and may be used on separate threads at
 * once. The settings checks, the presets and the information queries may be
 * called from any thread at any time, also while encoders are in use.
 *
 * @par Callbacks
 * The host's callbacks (the functions its resource_lookup returns, and the
 * write_bytes and side_info slots of its bufstream_tt) are called on the
 * calling thread, before the library function that calls them returns. A
 * callback must not call into the encoder it serves: a pcmOutAudioInit(),
 * pcmOutAudioPutBytes(), pcmOutAudioPutBytesEx() or pcmOutAudioDone() from
 * inside one is refused with "Encoder called from inside one of its own
 * callbacks; the call is refused", returns 1 and changes nothing; a
 * pcmOutAudioFree() from inside one is carried out when the outermost call
 * returns (the handle must not be used after that call). Other encoders
 * may be used from a callback.
 *
 * @par Memory
 * Every allocation goes through the "malloc"/"free" pair that the host's
 * resource_lookup returns, or the C library's pair when it returns none.
 * Blocks must be aligned as malloc's are: a block for the encoder object
 * that is not aligned for its 64-bit fields is given back and
 * pcmOutAudioNew() fails. Memory is taken in pcmOutAudioNew() (the encoder
 * object) and pcmOutAudioInit() (at most two frame buffers) and nowhere
 * else; the frame buffers go back in pcmOutAudioDone(), the object in
 * pcmOutAudioFree().
 *
 * @par Messages
 * Every refused call and failed operation sends one message to the host's
 * "err_printf" before it returns: a printf format with %d conversions only
 * (int arguments) and no line end. The one warning is a refused stream
 * format record. "inf_printf" is looked up and never called.
 *
 * Plain C99; also compiles as C++.
 */
#ifndef KX_ENC_PCM_H
#define KX_ENC_PCM_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KX_ENC_PCM_BUILD)
#define KX_ENC_PCM_API __declspec(dllexport)
#else
#define KX_ENC_PCM_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KX_ENC_PCM_API __attribute__((visibility("default")))
#else
#define KX_ENC_PCM_API
#endif

/**
 * Marks the calls whose result says whether the stream goes on
 * (pcmOutAudioNew(), pcmOutAudioInit() and the puts) and whether it ended
 * whole (pcmOutAudioDone()): a compiler that knows the attribute
 * ([[nodiscard]] in C++17, warn_unused_result in GCC and clang) warns where
 * a caller drops the result; elsewhere it stands for nothing.
 */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define KX_ENC_PCM_MUST_CHECK [[nodiscard]]
#elif defined(__GNUC__) || defined(__clang__)
#define KX_ENC_PCM_MUST_CHECK __attribute__((warn_unused_result))
#else
#define KX_ENC_PCM_MUST_CHECK
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name Output formats (pcm_a_settings::pcm_type)
 *  Any other value is refused by the settings check and by pcmOutAudioNew().
 *  @{ */
#define PCM_TYPE_DVD 4        /**< DVD LPCM: "LPCM" stream header, 1/600 s frames */
#define PCM_TYPE_AES3_302M 10 /**< AES3 in SMPTE 302M framing: a frame per video frame */
#define PCM_TYPE_AES3_331M 11 /**< AES3 in SMPTE 331M framing: eight channel words per sample period */
#define PCM_TYPE_AES3_382M 12 /**< AES3 in SMPTE 382M framing: one block per channel */
#define PCM_TYPE_HDMV 13      /**< HDMV (Blu-ray) LPCM: "HDMV" stream header, 5 ms frames */
#define PCM_TYPE_STD_LPCM 21  /**< Standard LPCM: "LPCM" stream header, 1/600 s frames */
/** @} */

/** @name Sample widths (pcm_a_settings::bits_code)
 *  16-bit samples take 2 bytes of input, 20- and 24-bit samples 3 bytes (a
 *  20-bit sample is the upper 20 bits of its 3-byte container).
 *  @{ */
#define PCM_BITS_16 0 /**< 16 bits */
#define PCM_BITS_20 1 /**< 20 bits, in 3 bytes */
#define PCM_BITS_24 2 /**< 24 bits */
/** @} */

/** @name Options of pcmOutAudioNew()
 *  No other bit has a meaning.
 *  @{ */
#define PCM_OPT_BIG_ENDIAN 0x1u /**< input samples come most significant byte first (same output) */
/** @} */

/** @name Stream type codes (stream_format_tt::kx_stream_type), by output format
 *  @{ */
#define STREAM_TYPE_STD_LPCM 201  /**< PCM_TYPE_STD_LPCM */
#define STREAM_TYPE_DVD_LPCM 202  /**< PCM_TYPE_DVD */
#define STREAM_TYPE_HDMV_LPCM 203 /**< PCM_TYPE_HDMV */
#define STREAM_TYPE_AES3_302M 210 /**< PCM_TYPE_AES3_302M */
#define STREAM_TYPE_AES3_382M 212 /**< PCM_TYPE_AES3_382M */
#define STREAM_TYPE_AES3_331M 213 /**< PCM_TYPE_AES3_331M */
/** @} */

/** @name Options of the settings checks
 *  Every other bit is ignored.
 *  @{ */
#define PCM_CHECK_OPT_NO_PROFILE 0x1u /**< leave the profile rules out */
#define PCM_CHECK_OPT_ALL_ERRORS 0x2u /**< go on after a failure: one message per failing rule */
/** @} */

/** @name Results of the settings checks
 *  The result is the code of the first failing rule. The audio rules run
 *  first, and their codes are PCM_CHECK_PROFILE_LIMIT or more; a result
 *  below that limit for a present record means every audio rule passed.
 *  pcmOutAudioNew() refuses settings whose check result reaches the limit.
 *  @{ */
#define PCM_CHECK_OK 0x0                 /**< acceptable */
#define PCM_CHECK_NO_SETTINGS 0x2        /**< null settings address */
#define PCM_CHECK_VCD_AUDIO 0x200        /**< VCD profile: no output format of this library suits it */
#define PCM_CHECK_SVCD_AUDIO 0x1000      /**< SVCD profile: no output format of this library suits it */
#define PCM_CHECK_DVD_AUDIO 0x8000       /**< DVD or DVD-VR profile: the format is not DVD LPCM */
#define PCM_CHECK_DVDVR_CHANNELS 0x8007  /**< DVD-VR: 1 or 2 channels only */
#define PCM_CHECK_DVDVR_BITS 0x8008      /**< DVD-VR: 16 bits only */
#define PCM_CHECK_DVDVR_FREQUENCY 0x8009 /**< DVD-VR: 48 kHz only */
#define PCM_CHECK_PROFILE_AUDIO 0x14100  /**< the profile asks for another output format */
#define PCM_CHECK_PROFILE_LIMIT 0x20000  /**< results from here on refuse the audio itself */
#define PCM_CHECK_AUDIO_TYPE 0x40001     /**< pcm_type is no output format */
#define PCM_CHECK_SAMPLE_RATE 0x100000   /**< sample rate not allowed (48000 or 96000; DVD LPCM further limits) */
#define PCM_CHECK_CHANNELS 0x100001      /**< channel count not allowed for the format */
#define PCM_CHECK_MUTE_FLAG 0x100002     /**< DVD LPCM mute flag outside 0..1 */
#define PCM_CHECK_BITS 0x100003          /**< sample width not allowed for the format */
#define PCM_CHECK_EMPHASIS 0x100004      /**< DVD LPCM emphasis outside 0..1, or on at 96 kHz */
/** @} */

/**
 * The settings record: 4096 bytes, native byte order.
 *
 * Filled by pcmOutAudioDefaults() or by the host, judged by the checks and
 * copied whole by pcmOutAudioNew(); the library never writes the host's
 * record except in pcmOutAudioDefaults().
 *
 * The channel count the library works with (the effective count) is the
 * larger of num_channels and channel_mode + 1, a num_channels of 0
 * standing for channel_mode + 1, cut to 16 bits.
 */
typedef struct pcm_a_settings {
  int32_t channel_mode;   /**<  0: lower bound for the channel count, minus one */
  int32_t pcm_type;       /**<  4: output format, PCM_TYPE_* */
  int32_t emphasis;       /**<  8: pre-emphasis flag, 0 or 1 (DVD and Standard LPCM headers) */
  int32_t mute_flag;      /**< 12: mute flag, 0 or 1 (DVD and Standard LPCM headers) */
  int32_t bits_code;      /**< 16: sample width, PCM_BITS_* */
  int32_t drc_code;       /**< 20: dynamic range control; low 8 bits in the LPCM stream headers */
  int64_t time_offset;    /**< 24: start offset in units of time_scale; added to every frame timestamp when > 0 */
  int32_t time_scale;     /**< 32: units per second of time_offset; <= 0 means 27000000 */
  uint16_t num_channels;  /**< 36: channels of the interleaved input and of the output */
  uint8_t reserved[4058]; /**< 38: zero; copied, never read */
} pcm_a_settings;

/** @name Host resources
 *  @{ */

/** Any function, as resource_lookup hands it out; cast to the type below
 *  that its name asks for. */
typedef void (*pcm_resource_fn)(void);

/**
 * The host's lookup: returns its function for "malloc", "free",
 * "err_printf", "wrn_printf" or "inf_printf", or null when it has none.
 *
 * pcmOutAudioNew() asks for "err_printf" (through its settings check), then
 * "malloc", "free" and "err_printf", then, once the object exists,
 * "wrn_printf" and "inf_printf". pcmOutAudioChkSettings() and
 * pcmOutAudioCheckFirst() ask for "err_printf" only. A missing message
 * function drops its messages; if either "malloc" or "free" is missing,
 * both fall back to the C library's pair (a host allocator is never paired
 * with the library's deallocator). The functions are kept for the
 * encoder's whole life; the lookup itself is not kept.
 */
typedef pcm_resource_fn (*resource_lookup)(const char *name);

/** "malloc": returns a block of `size` bytes aligned as malloc's blocks
 *  are, or null (the operation that asked then fails with a message naming
 *  the byte count). */
typedef void *(*pcm_malloc_fn)(uint32_t size);
/** "free": takes back a block of the matching "malloc". */
typedef void (*pcm_free_fn)(void *block);

/** "err_printf", "wrn_printf", "inf_printf": printf-like; the library
 *  passes a format with %d conversions only, up to three int arguments,
 *  and no line end. The result is ignored. */
typedef int (*message_fn)(const char *format, ...);
/** @} */

/** @name Side information ids (bufstream_tt::side_info)
 *  @{ */
#define STREAM_FORMAT_INFO 0xf0000000u /**< record: stream_format_tt, 64 bytes; before the first data */
#define FRAME_INFO 0x000f0002u         /**< record: frame_info_tt, 16 bytes; after every frame and stream header */
#define END_OF_STREAM_INFO 0x000f0080u /**< no record (null, size 0); last, from pcmOutAudioDone() */
/** @} */

/** The host's output stream. */
typedef struct bufstream bufstream_tt;

/**
 * The output stream: a row of function slots that a host embeds at the
 * start of its own stream object. The library calls write_bytes and
 * side_info only, always with the stream itself as first argument, and
 * never creates, owns or releases the stream; pcmOutAudioInit() refuses a
 * stream whose write_bytes or side_info slot is null.
 *
 * Order of calls: STREAM_FORMAT_INFO before the first write_bytes; each
 * FRAME_INFO right after the writes it reports; END_OF_STREAM_INFO last.
 */
struct bufstream {
  uint32_t (*free_space)(bufstream_tt *bs);              /**< not called */
  uint8_t *(*reserve)(bufstream_tt *bs, uint32_t count); /**< not called */
  uint32_t (*commit)(bufstream_tt *bs, uint32_t count);  /**< not called */
  /** Takes `count` bytes and returns the number taken; anything but
   *  `count` is a failed write, reported with a message and a result of 1,
   *  and never retried. The bytes are valid only during the call. */
  uint32_t (*write_bytes)(bufstream_tt *bs, const uint8_t *bytes, uint32_t count);
  uint32_t (*split)(bufstream_tt *bs); /**< not called */
  /** Side information: `offset` is always 0, `info_id` one of the ids
   *  above. Returns 0 when accepted; only the answer for
   *  STREAM_FORMAT_INFO is looked at (non-zero: a warning, the data goes on).
   *  A FRAME_INFO record is valid only during the call; the stream format
   *  record lives as long as the encoder object (until the next
   *  pcmOutAudioInit() refills it). */
  uint32_t (*side_info)(bufstream_tt *bs, uint32_t offset, uint32_t info_id, void *info, uint32_t info_size);
  uint32_t (*done)(bufstream_tt *bs, int32_t abort_flag); /**< not called */
  void (*destroy)(bufstream_tt *bs);                      /**< not called */
  void *host_data;                                        /**< the host's own; never touched by the library */
};

/**
 * FRAME_INFO record: one after every frame, and one after the 8-byte stream
 * header of DVD, HDMV and Standard LPCM.
 *
 * The stream header is the record with 8 bytes and timestamp -1. A frame's
 * timestamp may be -1 or negative too (a host timestamp earlier than the
 * audio already staged), so the byte count tells them apart. Timestamps are
 * counted in double precision: above 2^53 ticks (about ten years) they lose
 * whole ticks; beyond the signed 64-bit range they saturate.
 */
typedef struct frame_info_tt {
  uint32_t bytes;    /**< bytes just written for the frame, its frame header included */
  uint32_t reserved; /**< not written by the library */
  int64_t timestamp; /**< 27 MHz ticks, plus the settings' start offset; -1 for a stream header */
} frame_info_tt;

/** The audio format record that stream_format_tt points to (52 bytes). */
typedef struct audio_format_tt {
  uint16_t reserved0;        /**< zero */
  uint16_t channels;         /**< effective channel count */
  uint32_t sample_rate;      /**< Hz */
  uint32_t bytes_per_second; /**< output bytes per sample period times the rate, saturating; for DVD LPCM at
                                  20 bits the input width (3 bytes a sample), for SMPTE 331M 32 bytes a period */
  uint32_t bits_per_sample;  /**< 16, 20 or 24 */
  uint8_t emphasis;          /**< low 8 bits of the settings' emphasis */
  uint8_t mute_flag;         /**< low 8 bits of the settings' mute_flag */
  uint16_t drc_code;         /**< low 16 bits of the settings' drc_code */
  uint8_t reserved[32];      /**< zero */
} audio_format_tt;

/** STREAM_FORMAT_INFO record (64 bytes on 64-bit platforms). */
typedef struct stream_format_tt {
  uint32_t reserved0;            /**< zero */
  int32_t kx_stream_type;        /**< STREAM_TYPE_* of the output format */
  audio_format_tt *audio_format; /**< inside the encoder object */
  uint8_t reserved[48];          /**< zero */
} stream_format_tt;

/** @name Encoder
 *  @{ */

/** An encoder object: opaque; one output stream from pcmOutAudioNew() to
 *  pcmOutAudioFree(). */
typedef struct pcm_encoder pcm_encoder_tt;

/**
 * Creates an encoder.
 *
 * Runs the audio settings check (profile rules left out) and refuses
 * settings whose result reaches PCM_CHECK_PROFILE_LIMIT, then obtains the
 * host's resources, allocates the object, copies the settings (the copy
 * holds the effective channel count and a positive time_scale) and stores
 * the arguments. Nothing is written to the output yet.
 *
 * @param get_rc        the host's lookup, or null for the C library's
 *                      allocator and no messages
 * @param settings      the host's record, 4096 bytes, read only
 * @param options       PCM_OPT_BIG_ENDIAN or 0
 * @param frameRateCode video frame rate of the AES3 formats, 1..9: 23.976,
 *                      24, 25, 29.97, 30, 50, 59.94, 60, 48 fps; any value
 *                      for DVD, HDMV and Standard LPCM
 * @param sampleRate    48000 or 96000
 * @return the encoder, or null after a message: the check's message
 *         ("Invalid pcm_a_settings parameter" for a null record), "Invalid
 *         frameRateCode (%d) for AES3 audio", "Unable to allocate %d bytes
 *         for a PCM encoder object", or "Allocated block for a PCM encoder
 *         object is not aligned to %d bytes" (the block is given back).
 *         Nothing stays allocated after a failure.
 */
KX_ENC_PCM_MUST_CHECK KX_ENC_PCM_API pcm_encoder_tt *pcmOutAudioNew(resource_lookup get_rc,
                                                                    const pcm_a_settings *settings, uint32_t options,
                                                                    int32_t frameRateCode, uint32_t sampleRate);

/**
 * Binds the output stream and sets up the format's frame plan and buffers.
 *
 * After pcmOutAudioDone() it sets the encoder up again and continues the
 * same stream: no second stream format announcement or stream header, the
 * timestamps and the AES3 cadence running on.
 *
 * @param encoder the encoder, or null (result 1, no message)
 * @param bs      the host's stream; kept until pcmOutAudioDone(), never owned
 * @return 0, or 1 after a message: "Invalid bufstream_tt parameter" (null
 *         stream), "Invalid bufstream_tt parameter: its write_bytes slot is
 *         null" (or side_info), "Encoder is already initialized" (nothing
 *         changes), an allocation failure of the frame buffers ("Could not
 *         allocate %d bytes for an output ... buffer", or an input one;
 *         nothing stays allocated), "SMPTE 302M payload of %d bytes does not fit the
 *         16-bit size field of the frame header" (96 kHz, 6 or 8 channels),
 *         or the re-entry refusal. After a failure the encoder is not
 *         initialised and a later call may succeed.
 */
KX_ENC_PCM_MUST_CHECK KX_ENC_PCM_API int32_t pcmOutAudioInit(pcm_encoder_tt *encoder, bufstream_tt *bs);

/**
 * Feeds interleaved samples: a sample period holds one sample of every
 * channel in the host's order (HDMV LPCM keeps that order too), 2 bytes a
 * sample at 16 bits and 3 at 20 and 24 bits, least significant byte first
 * unless PCM_OPT_BIG_ENDIAN. The bytes may be cut anywhere, even inside a
 * sample; whole frames are written at once, the rest is staged.
 *
 * The first put announces the stream format (STREAM_FORMAT_INFO) and, for
 * DVD, HDMV and Standard LPCM, writes the 8-byte stream header.
 *
 * @param encoder       the encoder, or null (result 1, no message)
 * @param audioBuffer   the samples, read only during the call
 * @param numAudioBytes their byte count, not 0
 * @return 0, or 1 after a message: "Invalid audioBuffer parameter",
 *         "Invalid numAudioBytes parameter", "Encoder has not been
 *         initialized" (checked in this order; nothing changes), the re-entry
 *         refusal, or a failed write ("Could not write ... PCM buffer to
 *         audio bufstream"). After a failed frame write the rest of this
 *         call's input is dropped, neither written nor staged, and the call
 *         does not say how much of it went out; the failed frame counts for
 *         nothing (timestamps and cadence do not advance), and bytes staged
 *         before the call stay staged. After a failed HDMV payload its frame
 *         header has already gone out. After a failed stream header write
 *         nothing is staged and the next put announces the stream format and
 *         writes the header again.
 */
KX_ENC_PCM_MUST_CHECK KX_ENC_PCM_API int32_t pcmOutAudioPutBytes(pcm_encoder_tt *encoder, const uint8_t *audioBuffer,
                                                                 uint32_t numAudioBytes);

/**
 * As pcmOutAudioPutBytes(), with the time of the first byte.
 *
 * The timestamp is converted to 27 MHz ticks (timestamp / timebase x
 * 27000000, in double, truncated; saturating) and re-bases the next frame:
 * its timestamp is the given one minus the whole sample periods already
 * staged. Without a timestamp the frames' timestamps run on from their
 * durations.
 *
 * @param encoder,audioBuffer,numAudioBytes as for pcmOutAudioPutBytes()
 * @param timestamp time of the first new byte, in units of timebase
 * @param timebase  units per second; <= 0 or 27000000 means 27 MHz ticks
 * @return as pcmOutAudioPutBytes()
 */
KX_ENC_PCM_MUST_CHECK KX_ENC_PCM_API int32_t pcmOutAudioPutBytesEx(pcm_encoder_tt *encoder, const uint8_t *audioBuffer,
                                                                   uint32_t numAudioBytes, uint64_t timestamp,
                                                                   int32_t timebase);

/**
 * Finishes the stream and gives the frame buffers back.
 *
 * With abortFlag 0 on an initialised encoder the staged partial frame goes
 * out as the last frame (padded with silence to a whole frame; Standard
 * LPCM writes it unpadded), then END_OF_STREAM_INFO, whatever the flush
 * returned. Any other abortFlag abandons the stream: nothing more is
 * written. Either way the encoder is no longer initialised.
 *
 * @param encoder   the encoder, or null (result 1)
 * @param abortFlag 0 finishes the stream, any other value abandons it
 * @return the flush's result: 0, or 1 after a failed write's message
 *         (END_OF_STREAM_INFO follows all the same); 0 when nothing was
 *         flushed; 1 after the re-entry refusal
 */
KX_ENC_PCM_MUST_CHECK KX_ENC_PCM_API int32_t pcmOutAudioDone(pcm_encoder_tt *encoder, int32_t abortFlag);

/**
 * Releases the encoder; an encoder still initialised finishes its stream
 * first, as pcmOutAudioDone() with abortFlag 0 does. From inside one of the
 * encoder's own callbacks the release happens when the outermost call
 * returns.
 *
 * @param encoder the encoder, or null (nothing happens)
 */
KX_ENC_PCM_API void pcmOutAudioFree(pcm_encoder_tt *encoder);
/** @} */

/** @name Settings
 *  @{ */

/**
 * Fills the whole record with the settings for a profile code.
 *
 * All 4096 bytes become the base defaults first (zero, then pcm_type
 * PCM_TYPE_AES3_302M, drc_code 128, num_channels 2, 16 bits), whatever the
 * code; a code with a preset then sets pcm_type, bits_code and
 * num_channels. Every preset passes its own profile's check at 48000 Hz.
 *
 * @param settings the record to fill, or null (nothing written)
 * @param profile  a profile code
 * @return the name of the chosen output format ("DVD LPCM Audio", "HDMV
 *         LPCM Audio", "Standard LPCM Audio", "AES3-302M PCM Audio",
 *         "AES3-331 PCM Audio", "AES3-382M PCM Audio"), constant for the
 *         library's life; null for a null record or a code without a preset
 */
KX_ENC_PCM_API const char *pcmOutAudioDefaults(pcm_a_settings *settings, int32_t profile);

/**
 * Judges a settings record at a sample rate: the audio rules of its output
 * format, then, unless PCM_CHECK_OPT_NO_PROFILE, the rules of the profile.
 *
 * Each failing rule sends its message to the "err_printf" of get_rc
 * (asked for once, before the record is looked at). Without
 * PCM_CHECK_OPT_ALL_ERRORS the check stops at the first failure (one
 * message); with it every failing rule's message is sent and the first
 * failure's code is returned. The record is only read.
 *
 * @param get_rc     the host's lookup, or null (messages dropped)
 * @param settings   the record, or null (result PCM_CHECK_NO_SETTINGS after
 *                   "Invalid pcm_a_settings parameter")
 * @param profile    a profile code; a code without a rule adds none
 * @param sampleRate in Hz; the record holds no rate
 * @param options    PCM_CHECK_OPT_*; other bits are ignored
 * @return PCM_CHECK_OK or the first failure's PCM_CHECK_* code
 */
KX_ENC_PCM_API int32_t pcmOutAudioChkSettings(resource_lookup get_rc, const pcm_a_settings *settings, int32_t profile,
                                              uint32_t sampleRate, uint32_t options);

/** As pcmOutAudioChkSettings() with options 0 and every message dropped. */
KX_ENC_PCM_API int32_t pcmOutAudioCheckSettings(const pcm_a_settings *settings, int32_t profile, uint32_t sampleRate);

/** As pcmOutAudioChkSettings() with options 0. */
KX_ENC_PCM_API int32_t pcmOutAudioCheckFirst(resource_lookup get_rc, const pcm_a_settings *settings, int32_t profile,
                                             uint32_t sampleRate);

/** Returns PCM_CHECK_OK at once: a check reports all its failures in one
 *  call (PCM_CHECK_OPT_ALL_ERRORS), so there is never a next one. */
KX_ENC_PCM_API int32_t pcmOutAudioCheckNext(void);
/** @} */

/** @name Library information
 *  @{ */

#define PCM_API_INFO_FN 1       /**< pcmOutAudioGetAPIExt() id: the information function */
#define PCM_API_INFO_ONE 3      /**< answer: int32_t 1 (4 bytes) */
#define PCM_API_INFO_VERSION 4  /**< answer: the version text, 12 bytes, no terminating zero */
#define PCM_API_INFO_PLATFORM 5 /**< answer: the platform text, 14 bytes, no terminating zero */

/**
 * The information function: writes the answer for `id` into the caller's
 * buffer, which must have room for it (4, 12 or 14 bytes); nothing beyond
 * the answer is written.
 *
 * @return 0, or 1 for a null buffer or an unknown id (nothing written)
 */
typedef int32_t (*pcm_api_info_fn)(int32_t id, void *answer);

/** Returns the information function for PCM_API_INFO_FN, null for any
 *  other id. Constant data only: any thread, any time. */
KX_ENC_PCM_API pcm_api_info_fn pcmOutAudioGetAPIExt(int32_t id);

/** Returns the library's last-error text: always the same empty text, as
 *  errors go to the host's message functions and no text is kept. */
KX_ENC_PCM_API const char *pcmOutAudioGetLastErrString(void);
/** @} */

/* ------------------------------------------------------------------ */
/* Layout checks                                                       */
/* ------------------------------------------------------------------ */

#if defined(__cplusplus)
#define KX_PCM_LAYOUT(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KX_PCM_LAYOUT(name, cond) _Static_assert(cond, #name)
#else
#define KX_PCM_LAYOUT(name, cond) typedef char kx_pcm_layout_##name[(cond) ? 1 : -1]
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
