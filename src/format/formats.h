// The output formats, one row each: their facts, data only. The encoder
// (stream type, frame rate), the back-ends' plans (staging, header sizes),
// the settings check (the format's limits), the presets (its name), the
// reader and the tool (its short name) all read this table; a code that is
// not in it is no output format. How a format is written (its plan, kernels
// and header writers) is the back-end table's (pack/backends.h), row for
// row the same formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "format/format_rules.h"
#include "format/headers.h"
#include "kx_enc_pcm.h"

namespace kxenc {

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
  // it is staged in in_buf. The last frame is padded with silence to a
  // whole frame, or written as it stands.
  bool stage_in_place = false;
  bool pad_last_frame = true;

  // Limits the settings check reads: whether the channel count has no
  // upper bound, and the format's own audio rules.
  bool any_channel_count = false;
  std::span<const rule_row> audio_rules = {};

  const char *write_failure = nullptr; // sent when a write to the output stream fails
  // Sent with the size when out_buf or in_buf cannot be had (in_buf: null
  // where the format stages in place and takes none).
  const char *out_alloc_failure = nullptr;
  const char *in_alloc_failure = nullptr;

  uint32_t stream_header_bytes = 0; // written once, ahead of every frame
  uint32_t frame_header_bytes = 0;  // ahead of every frame's payload
};

inline constexpr format_desc kFormats[] = {
    {
        .pcm_type = PCM_TYPE_DVD,
        .stream_type = STREAM_TYPE_DVD_LPCM,
        .name = "DVD LPCM Audio",
        .key = "dvd",
        .title = "DVD LPCM",
        .audio_rules = format_rules::kDvdLpcm,
        .write_failure = "Could not write DVD PCM buffer to audio bufstream",
        .out_alloc_failure = "Could not allocate %d bytes for an output DVD PCM audio sample buffer",
        .in_alloc_failure = "Could not allocate %d bytes for an input DVD PCM audio sample buffer",
        .stream_header_bytes = kLpcmStreamHeaderBytes,
    },
    {
        .pcm_type = PCM_TYPE_HDMV,
        .stream_type = STREAM_TYPE_HDMV_LPCM,
        .name = "HDMV LPCM Audio",
        .key = "hdmv",
        .title = "HDMV",
        .stage_in_place = true,
        .audio_rules = format_rules::kChannelPairs,
        .write_failure = "Could not write HDMV PCM buffer to audio bufstream",
        .out_alloc_failure = "Could not allocate %d bytes for an output HDMV PCM audio sample buffer",
        .stream_header_bytes = kHdmvStreamHeaderBytes,
        .frame_header_bytes = kHdmvFrameHeaderBytes,
    },
    {
        .pcm_type = PCM_TYPE_STD_LPCM,
        .stream_type = STREAM_TYPE_STD_LPCM,
        .name = "Standard LPCM Audio",
        .key = "lpcm",
        .title = "Standard LPCM",
        .stage_in_place = true,
        .pad_last_frame = false,
        .write_failure = "Could not write STD PCM buffer to audio bufstream",
        .out_alloc_failure = "Could not allocate %d bytes for an output STD PCM audio sample buffer",
        .stream_header_bytes = kLpcmStreamHeaderBytes,
    },
    {
        .pcm_type = PCM_TYPE_AES3_302M,
        .stream_type = STREAM_TYPE_AES3_302M,
        .name = "AES3-302M PCM Audio",
        .key = "302m",
        .title = "SMPTE 302M",
        .video_frames = true,
        .audio_rules = format_rules::kChannelPairs,
        .write_failure = "Could not write AES3 PCM buffer to audio bufstream",
        .out_alloc_failure = "Could not allocate %d bytes for an output AES3 PCM audio sample buffer",
        .in_alloc_failure = "Could not allocate %d bytes for an input AES3 PCM audio sample buffer",
        .frame_header_bytes = kSmpte302mFrameHeaderBytes,
    },
    {
        .pcm_type = PCM_TYPE_AES3_331M,
        .stream_type = STREAM_TYPE_AES3_331M,
        .name = "AES3-331 PCM Audio",
        .key = "331m",
        .title = "SMPTE 331M",
        .video_frames = true,
        .write_failure = "Could not write AES3 PCM buffer to audio bufstream",
        .out_alloc_failure = "Could not allocate %d bytes for an output AES3 PCM audio sample buffer",
        .in_alloc_failure = "Could not allocate %d bytes for an input AES3 PCM audio sample buffer",
        .frame_header_bytes = kSmpte331mElementHeaderBytes,
    },
    {
        .pcm_type = PCM_TYPE_AES3_382M,
        .stream_type = STREAM_TYPE_AES3_382M,
        .name = "AES3-382M PCM Audio",
        .key = "382m",
        .title = "SMPTE 382M",
        .video_frames = true,
        .any_channel_count = true,
        .write_failure = "Could not write AES3 PCM buffer to audio bufstream",
        .out_alloc_failure = "Could not allocate %d bytes for an output AES3 PCM audio sample buffer",
        .in_alloc_failure = "Could not allocate %d bytes for an input AES3 PCM audio sample buffer",
    },
};

// The row of an output format code, or null for a code that is none.
constexpr const format_desc *find_format(int32_t pcm_type) {
  for (const format_desc &f : kFormats)
    if (f.pcm_type == pcm_type) return &f;
  return nullptr;
}

inline constexpr std::size_t kFormatCount = std::size(kFormats);

// The place of a row in the table (the back-end and reader tables follow it
// row for row).
constexpr std::size_t format_index(const format_desc *f) { return static_cast<std::size_t>(f - kFormats); }

namespace detail {
constexpr bool formats_well_formed() {
  for (const format_desc &a : kFormats) {
    for (const format_desc &b : kFormats)
      if (&a != &b && (a.pcm_type == b.pcm_type || a.stream_type == b.stream_type)) return false;
    if (a.stream_header_bytes > kMaxHeaderBytes || a.frame_header_bytes > kMaxHeaderBytes) return false;
    // Every format takes out_buf; in_buf exactly where it stages apart.
    if (a.out_alloc_failure == nullptr || (a.in_alloc_failure == nullptr) != a.stage_in_place) return false;
  }
  return true;
}
static_assert(formats_well_formed());
} // namespace detail

} // namespace kxenc
