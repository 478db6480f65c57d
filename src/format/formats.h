// The output formats, one row each. The encoder (set-up, stream type,
// frame rate), the framer (staging, headers), the settings check (the
// format's limits), the presets (its name) and the tool (its short name)
// all read this table; a code that is not in it is no output format.
#pragma once

#include <cstdint>
#include <span>

#include "check/format_rules.h"
#include "format/headers.h"
#include "kx_enc_pcm.h"
#include "pack/backends.h"

struct pcm_encoder;

namespace kxpcm {

// The largest stream or frame header of any format.
inline constexpr uint32_t kMaxHeaderBytes = 8;

struct format_desc {
  int32_t pcm_type = 0;
  int32_t stream_type = 0;     // kx_stream_type of the stream format record
  const char *name = nullptr;  // what pcmOutAudioDefaults returns for it
  const char *key = nullptr;   // short name: the tool's --format and file extension
  const char *title = nullptr; // how people name the format
  // One frame per video frame: frameRateCode 1..9 chooses the frame plan,
  // and the frames walk the five cadence slots. Otherwise frames are fixed
  // and use slot 0.
  bool video_frames = false;

  // Staging policy. In place: the input is staged in out_buf and converted
  // there (a frame header then goes out in a write of its own); otherwise
  // it is staged in in_buf (DVD LPCM stages in place at 16 bits, where its
  // payload is the byte swap). The last frame is padded with silence to a
  // whole frame, or written as it stands.
  bool stage_in_place = false;
  bool pad_last_frame = true;

  // Limits the settings check reads: whether the channel count has no
  // upper bound, and the format's own audio rules.
  bool any_channel_count = false;
  std::span<const rule_row> audio_rules = {};

  const char *write_failure = nullptr; // sent when a write to the output stream fails

  int32_t (*setup)(pcm_encoder *enc) = nullptr;   // frame plan and buffers
  kernel_lookup kernel = nullptr;                 // the payload's kernels
  void (*first_call)(pcm_encoder *enc) = nullptr; // before the first frame
  uint32_t stream_header_bytes = 0;               // written once, ahead of every frame
  void (*stream_header)(const pcm_encoder *enc, uint8_t *out) = nullptr;
  uint32_t frame_header_bytes = 0; // ahead of every frame's payload
  void (*frame_header)(const pcm_encoder *enc, uint8_t *out) = nullptr;
};

inline constexpr format_desc kFormats[] = {
    {.pcm_type = PCM_TYPE_DVD,
     .stream_type = STREAM_TYPE_DVD_LPCM,
     .name = "DVD LPCM Audio",
     .key = "dvd",
     .title = "DVD LPCM",
     .audio_rules = format_rules::kDvdLpcm,
     .write_failure = "Could not write DVD PCM buffer to audio bufstream",
     .setup = dvd_setup,
     .kernel = dvd_kernel,
     .stream_header_bytes = kLpcmStreamHeaderBytes,
     .stream_header = dvd_fill_stream_header},
    {.pcm_type = PCM_TYPE_HDMV,
     .stream_type = STREAM_TYPE_HDMV_LPCM,
     .name = "HDMV LPCM Audio",
     .key = "hdmv",
     .title = "HDMV",
     .stage_in_place = true,
     .audio_rules = format_rules::kChannelPairs,
     .write_failure = "Could not write HDMV PCM buffer to audio bufstream",
     .setup = hdmv_setup,
     .kernel = swap_sample_bytes_kernel,
     .stream_header_bytes = kHdmvStreamHeaderBytes,
     .stream_header = hdmv_fill_stream_header,
     .frame_header_bytes = kHdmvFrameHeaderBytes,
     .frame_header = hdmv_fill_frame_header},
    {.pcm_type = PCM_TYPE_STD_LPCM,
     .stream_type = STREAM_TYPE_STD_LPCM,
     .name = "Standard LPCM Audio",
     .key = "lpcm",
     .title = "Standard LPCM",
     .stage_in_place = true,
     .pad_last_frame = false,
     .write_failure = "Could not write STD PCM buffer to audio bufstream",
     .setup = std_setup,
     .kernel = swap_sample_bytes_kernel,
     .stream_header_bytes = kLpcmStreamHeaderBytes,
     .stream_header = std_fill_stream_header},
    {.pcm_type = PCM_TYPE_AES3_302M,
     .stream_type = STREAM_TYPE_AES3_302M,
     .name = "AES3-302M PCM Audio",
     .key = "302m",
     .title = "SMPTE 302M",
     .video_frames = true,
     .audio_rules = format_rules::kChannelPairs,
     .write_failure = "Could not write AES3 PCM buffer to audio bufstream",
     .setup = aes3_302m_setup,
     .kernel = aes3_302m_kernel,
     .frame_header_bytes = kSmpte302mFrameHeaderBytes,
     .frame_header = aes3_302m_fill_frame_header},
    {.pcm_type = PCM_TYPE_AES3_331M,
     .stream_type = STREAM_TYPE_AES3_331M,
     .name = "AES3-331 PCM Audio",
     .key = "331m",
     .title = "SMPTE 331M",
     .video_frames = true,
     .write_failure = "Could not write AES3 PCM buffer to audio bufstream",
     .setup = aes3_331m_setup,
     .kernel = aes3_331m_kernel,
     .first_call = aes3_channel_status_init,
     .frame_header_bytes = kSmpte331mElementHeaderBytes,
     .frame_header = aes3_331m_fill_element_header},
    {.pcm_type = PCM_TYPE_AES3_382M,
     .stream_type = STREAM_TYPE_AES3_382M,
     .name = "AES3-382M PCM Audio",
     .key = "382m",
     .title = "SMPTE 382M",
     .video_frames = true,
     .any_channel_count = true,
     .write_failure = "Could not write AES3 PCM buffer to audio bufstream",
     .setup = aes3_382m_setup,
     .kernel = aes3_382m_kernel},
};

// The row of an output format code, or null for a code that is none.
constexpr const format_desc *find_format(int32_t pcm_type) {
  for (const format_desc &f : kFormats)
    if (f.pcm_type == pcm_type) return &f;
  return nullptr;
}

namespace detail {
constexpr bool formats_well_formed() {
  for (const format_desc &a : kFormats) {
    for (const format_desc &b : kFormats)
      if (&a != &b && (a.pcm_type == b.pcm_type || a.stream_type == b.stream_type)) return false;
    if (a.stream_header_bytes > kMaxHeaderBytes || a.frame_header_bytes > kMaxHeaderBytes) return false;
  }
  return true;
}
static_assert(formats_well_formed());
} // namespace detail

} // namespace kxpcm
