// Encoder life cycle: New, Init, PutBytes(Ex), Done, Free.
#include "api/encoder.h"

#include <cstring>
#include <new>

#include "api/resources.h"
#include "check/check.h"
#include "format/formats.h"
#include "format/frame_rates.h"
#include "pack/framer.h"
#include "pack/plan.h"
#include "pack/ticks.h"

namespace kxenc {
namespace {

void fill_format_records(pcm_encoder *enc) {
  const stream_config &c = enc->config;
  std::memset(&enc->format_info, 0, sizeof enc->format_info);
  enc->format_info.kx_stream_type = c.format->stream_type;
  enc->format_info.audio_format = &enc->audio_format;

  audio_format_tt &af = enc->audio_format;
  std::memset(&af, 0, sizeof af);
  af.channels = c.settings.num_channels;
  af.sample_rate = c.sample_rate;
  // A wrapped byte rate would be plainly wrong (SMPTE 382M with thousands
  // of channels): it saturates instead.
  const uint64_t rate = uint64_t{enc->plan.out_unit_bytes} * c.sample_rate;
  af.bytes_per_second = rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
  af.bits_per_sample = c.bits;
  af.emphasis = static_cast<uint8_t>(c.settings.emphasis);
  af.mute_flag = static_cast<uint8_t>(c.settings.mute_flag);
  af.drc_code = static_cast<uint16_t>(c.settings.drc_code);
}

// Flush (unless abandoned), END_OF_STREAM_INFO, buffers given back.
int32_t finish(pcm_encoder *enc, int32_t abort_flag) {
  int32_t result = 0;
  if (abort_flag == 0 && enc->initialized) {
    result = framer_flush(*enc);
    enc->host.bs->side_info(enc->host.bs, 0, END_OF_STREAM_INFO, nullptr, 0);
  }
  framer_close(*enc);
  enc->initialized = 0;
  return result;
}

// A host callback (write_bytes, side_info, a message function, the
// allocator) that calls back into the encoder it serves would find its
// buffers and records half-way through a frame. Every entry point marks the
// encoder busy for its duration: a re-entrant Put, PutEx, Init or Done is
// refused, a re-entrant Free is carried out when the outermost call returns.
constexpr char kReentrant[] = "Encoder called from inside one of its own callbacks; the call is refused";

bool enter(pcm_encoder *enc) {
  if (enc->busy) {
    enc->host.err_printf(kReentrant);
    return false;
  }
  enc->busy = 1;
  return true;
}

void release(pcm_encoder *enc) {
  finish(enc, 0);
  enc->host.free(enc);
}

// Leaves the call with its result; a Free asked for meanwhile happens now.
int32_t leave(pcm_encoder *enc, int32_t result) {
  enc->busy = 0;
  if (enc->free_pending) {
    enc->busy = 1; // callbacks of the finishing flush find it busy too
    release(enc);
  }
  return result;
}

// Argument checks shared by both puts; the first that fails decides.
bool put_refused(pcm_encoder *enc, const uint8_t *bytes, uint32_t count) {
  if (bytes == nullptr) {
    enc->host.err_printf("Invalid audioBuffer parameter");
    return true;
  }
  if (count == 0) {
    enc->host.err_printf("Invalid numAudioBytes parameter");
    return true;
  }
  if (!enc->initialized) {
    enc->host.err_printf("Encoder has not been initialized");
    return true;
  }
  return false;
}

int32_t init(pcm_encoder *enc, bufstream_tt *bs) {
  if (bs == nullptr) {
    enc->host.err_printf("Invalid bufstream_tt parameter");
    return 1;
  }
  // The library calls these two slots of the row and no other.
  if (bs->write_bytes == nullptr) {
    enc->host.err_printf("Invalid bufstream_tt parameter: its write_bytes slot is null");
    return 1;
  }
  if (bs->side_info == nullptr) {
    enc->host.err_printf("Invalid bufstream_tt parameter: its side_info slot is null");
    return 1;
  }
  // A second set-up would take fresh buffers in place of the first and drop
  // the staged bytes: refused, the stream goes on as it was.
  if (enc->initialized) {
    enc->host.err_printf("Encoder is already initialized");
    return 1;
  }
  enc->host.bs = bs;
  if (const int32_t r = framer_open(*enc); r != 0) return r;
  fill_format_records(enc);
  enc->initialized = 1;
  return 0;
}

// pcmOutAudioPutBytesEx's timestamp in 27 MHz ticks: divided by its
// timebase first, then multiplied, in double, truncated and saturated.
uint64_t host_ticks(uint64_t timestamp, int32_t timebase) {
  if (timebase <= 0 || timebase == kTicksPerSecondInt) return timestamp;
  return ticks_to_u64(static_cast<double>(timestamp) / timebase * kTicksPerSecond);
}

} // namespace
} // namespace kxenc

using namespace kxenc;

extern "C" {

KX_ENC_PCM_API pcm_encoder_tt *pcmOutAudioNew(resource_lookup get_rc, const pcm_a_settings *settings, uint32_t options,
                                              int32_t frameRateCode, uint32_t sampleRate) {
  if (pcmOutAudioChkSettings(get_rc, settings, 0, sampleRate, PCM_CHECK_OPT_NO_PROFILE) >= PCM_CHECK_PROFILE_LIMIT)
    return nullptr;
  if (settings == nullptr) return nullptr; // reported by the check

  const allocator_pair mem = lookup_allocator(get_rc);
  const message_fn err = lookup_message(get_rc, "err_printf");

  // The check has admitted the output format.
  const format_desc *format = find_format(settings->pcm_type);
  if (format == nullptr) return nullptr;
  if (format->video_frames && !is_frame_rate_code(frameRateCode)) {
    err("Invalid frameRateCode (%d) for AES3 audio", frameRateCode);
    return nullptr;
  }

  void *block = mem.malloc(sizeof(pcm_encoder));
  if (block == nullptr) {
    err("Unable to allocate %d bytes for a PCM encoder object", static_cast<int>(sizeof(pcm_encoder)));
    return nullptr;
  }
  // The object holds 64-bit fields and pointers: a block aligned less than
  // that (malloc's blocks always are) cannot hold it.
  if (reinterpret_cast<uintptr_t>(block) % alignof(pcm_encoder) != 0) {
    mem.free(block);
    err("Allocated block for a PCM encoder object is not aligned to %d bytes", static_cast<int>(alignof(pcm_encoder)));
    return nullptr;
  }
  auto *enc = ::new (block) pcm_encoder(); // all zero, nothing allocated
  enc->host.malloc = mem.malloc;
  enc->host.free = mem.free;
  enc->host.err_printf = err;
  enc->host.wrn_printf = lookup_message(get_rc, "wrn_printf");
  enc->host.inf_printf = lookup_message(get_rc, "inf_printf");
  enc->config = make_config(format, *settings, effective_channels(*settings), options, frameRateCode, sampleRate);
  return enc;
}

KX_ENC_PCM_API int32_t pcmOutAudioInit(pcm_encoder_tt *enc, bufstream_tt *bs) {
  if (enc == nullptr) return 1;
  if (!enter(enc)) return 1;
  return leave(enc, init(enc, bs));
}
KX_ENC_PCM_API int32_t pcmOutAudioPutBytes(pcm_encoder_tt *enc, const uint8_t *audioBuffer, uint32_t numAudioBytes) {
  if (enc == nullptr) return 1;
  if (!enter(enc)) return 1;
  if (put_refused(enc, audioBuffer, numAudioBytes)) return leave(enc, 1);
  return leave(enc, framer_put(*enc, audioBuffer, numAudioBytes, 0, false));
}

KX_ENC_PCM_API int32_t pcmOutAudioPutBytesEx(pcm_encoder_tt *enc, const uint8_t *audioBuffer, uint32_t numAudioBytes,
                                             uint64_t timestamp, int32_t timebase) {
  if (enc == nullptr) return 1;
  if (!enter(enc)) return 1;
  if (put_refused(enc, audioBuffer, numAudioBytes)) return leave(enc, 1);
  return leave(enc, framer_put(*enc, audioBuffer, numAudioBytes, host_ticks(timestamp, timebase), true));
}

KX_ENC_PCM_API int32_t pcmOutAudioDone(pcm_encoder_tt *enc, int32_t abortFlag) {
  if (enc == nullptr) return 1;
  if (!enter(enc)) return 1;
  return leave(enc, finish(enc, abortFlag));
}

KX_ENC_PCM_API void pcmOutAudioFree(pcm_encoder_tt *enc) {
  if (enc == nullptr) return;
  if (enc->busy) {
    enc->free_pending = 1;
    return;
  }
  enc->busy = 1;
  release(enc);
}

} // extern "C"
