// The reader's row of each output format: how its streams are parsed and
// what they carry, row for row in the format table's order (a static_assert
// holds the two together). The reader picks its parser and judges its
// options from here; the tool reads the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "format/formats.h"
#include "kx_enc_pcm.h"

namespace kxenc::read {

namespace detail {
class engine;
class parser;
std::unique_ptr<parser> make_lpcm_parser(engine &e); // DVD and Standard LPCM
std::unique_ptr<parser> make_hdmv_parser(engine &e);
std::unique_ptr<parser> make_302m_parser(engine &e);
std::unique_ptr<parser> make_331m_parser(engine &e);
std::unique_ptr<parser> make_382m_parser(engine &e);
} // namespace detail

// The parameters a stream may state itself, as bits.
enum carried : uint8_t {
  carries_channels = 1,
  carries_bits = 2,
  carries_rate = 4,
  carries_frame_rate = 8,
  carries_layout = carries_channels | carries_bits | carries_rate,
};

struct format_row {
  int32_t pcm_type = 0;
  std::unique_ptr<detail::parser> (*make_parser)(detail::engine &e) = nullptr;
  // A stream may begin with its first frame, without its stream header
  // (options::headerless), and a container holds its frames so.
  bool may_lack_header = false;
  bool bare_in_container = false;
  // What the stream states, with its stream header and without it; the
  // options give the rest.
  uint8_t carries = 0;
  uint8_t carries_bare = 0;
  // The most channels the stream can hold, where an option of more is
  // refused at once: always, or where it comes without its stream header
  // (0: no such limit).
  uint32_t channel_limit = 0;
  uint32_t bare_channel_limit = 0;
  // The stream header states mute, emphasis and dynamic range control.
  bool header_fields = false;
  // Frames report where the AES3 blocks of 192 start.
  bool block_starts = false;
};

inline constexpr format_row kFormatRows[] = {
    {.pcm_type = PCM_TYPE_DVD,
     .make_parser = detail::make_lpcm_parser,
     .may_lack_header = true,
     .bare_in_container = true,
     .carries = carries_layout,
     .bare_channel_limit = 8,
     .header_fields = true},
    {.pcm_type = PCM_TYPE_HDMV,
     .make_parser = detail::make_hdmv_parser,
     .may_lack_header = true,
     .bare_in_container = true,
     .carries = carries_layout,
     .carries_bare = carries_layout},
    {.pcm_type = PCM_TYPE_STD_LPCM,
     .make_parser = detail::make_lpcm_parser,
     .may_lack_header = true,
     .carries = carries_layout,
     .bare_channel_limit = 8,
     .header_fields = true},
    {.pcm_type = PCM_TYPE_AES3_302M,
     .make_parser = detail::make_302m_parser,
     .carries = carries_channels | carries_bits | carries_frame_rate,
     .block_starts = true},
    {.pcm_type = PCM_TYPE_AES3_331M,
     .make_parser = detail::make_331m_parser,
     .carries = carries_channels | carries_frame_rate,
     .channel_limit = 8,
     .block_starts = true},
    {.pcm_type = PCM_TYPE_AES3_382M, .make_parser = detail::make_382m_parser},
};

namespace detail {
// Row for row the formats of the format table.
constexpr bool rows_cover_formats() {
  if (std::size(kFormatRows) != kFormatCount) return false;
  for (std::size_t i = 0; i < kFormatCount; ++i) {
    const format_row &r = kFormatRows[i];
    if (r.pcm_type != kFormats[i].pcm_type) return false;
    // Only a format with a stream header can come without it.
    if (r.may_lack_header && kFormats[i].stream_header_bytes == 0) return false;
    if (!r.may_lack_header && r.carries_bare != 0) return false;
  }
  return true;
}
static_assert(rows_cover_formats(), "the reader's rows do not follow the format table");
} // namespace detail

// The row of an output format code, or null for a code that is none.
inline const format_row *find_row(int32_t pcm_type) {
  const format_desc *f = find_format(pcm_type);
  return f != nullptr ? &kFormatRows[format_index(f)] : nullptr;
}

// What a stream of the row states, with or without its stream header.
constexpr uint8_t carried_by(const format_row &r, bool headerless) { return headerless ? r.carries_bare : r.carries; }

} // namespace kxenc::read
