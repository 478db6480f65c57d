// Channel layouts: every channel assignment code of the HDMV LPCM frame
// header (its channels in payload order, their labels and speakers, the
// WAVE channel mask, the silent channel that pads an odd count), the usual
// layout of a channel count, and the layout each output format takes by
// default. The HDMV table has a row for every value of the 4-bit field and
// the default table a row per format, row for row the format table (a
// static_assert holds each, so that a new code or format does not build
// until its row is here).
//
// The encoder writes the assignment of 2, 4, 6 and 8 channels (stereo, 2/2,
// 3/2+LFE, 3/4+LFE); the other assignments are those of streams that other
// encoders write (mono, 3/0, 2/1, 3/1, 3/2, 3/4), whose odd channel counts
// go out padded with one silent channel, the last, as FFmpeg's pcm_bluray
// encoder writes them and its decoder reads them. The reader reads every
// one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "format/formats.h"
#include "format/headers.h"
#include "kx_enc_pcm.h"

namespace kxenc {

// ---------------------------------------------------------------------------
// Speakers
// ---------------------------------------------------------------------------

// Speakers by their bit in a WAVE channel mask (WAVE_FORMAT_EXTENSIBLE's
// dwChannelMask), bit 0 first.
enum class speaker : uint8_t {
  FL,  // front left
  FR,  // front right
  FC,  // front centre
  LFE, // low frequency effects
  BL,  // back left
  BR,  // back right
  FLC, // front left of centre
  FRC, // front right of centre
  BC,  // back centre
  SL,  // side left
  SR,  // side right
  TC,  // top centre
  TFL, // top front left
  TFC, // top front centre
  TFR, // top front right
  TBL, // top back left
  TBC, // top back centre
  TBR, // top back right
  none = 0xFF,
};

inline constexpr const char *kSpeakerNames[] = {"FL", "FR", "FC", "LFE", "BL",  "BR",  "FLC", "FRC", "BC",
                                                "SL", "SR", "TC", "TFL", "TFC", "TFR", "TBL", "TBC", "TBR"};
static_assert(std::size(kSpeakerNames) == static_cast<std::size_t>(speaker::TBR) + 1);

// "FL" .. "TBR", or "?" for none.
constexpr const char *speaker_name(speaker s) {
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(kSpeakerNames) ? kSpeakerNames[i] : "?";
}

// The speaker's bit of a WAVE channel mask (0 for none).
constexpr uint32_t wave_channel_bit(speaker s) {
  return s == speaker::none ? 0u : uint32_t{1} << static_cast<unsigned>(s);
}

// ---------------------------------------------------------------------------
// HDMV LPCM channel assignments
// ---------------------------------------------------------------------------

inline constexpr std::size_t kMaxLayoutChannels = 8;

// A channel of a layout: its label, and the speaker it feeds. A surround
// pair of 2/2 and 3/2 is the side pair or the back pair: `or_speaker`
// names the other one it may feed (none where there is no choice).
struct layout_channel {
  const char *label = nullptr;
  speaker feeds = speaker::none;
  speaker or_feeds = speaker::none;
};

struct hdmv_layout {
  uint8_t code = 0;           // channel assignment of the frame header
  const char *name = nullptr; // "3/2+LFE"; null for a reserved code
  uint8_t channels = 0;       // of the layout; 0 for a reserved code
  // Channels the payload carries a sample period: the layout's, an odd
  // count padded with one silent channel after them.
  uint8_t stream_channels = 0;
  std::array<layout_channel, kMaxLayoutChannels> order{}; // payload order, `channels` of them
  // The encoder writes this assignment for its channel count, and the
  // reader takes it.
  bool written = false;
};

namespace layout_detail {
using enum speaker;
inline constexpr layout_channel kL{"L", FL}, kR{"R", FR}, kC{"C", FC}, kLfe{"LFE", LFE}, kM{"M", FC}, kCs{"Cs", BC};
// The surround pair of 2/2 and 3/2: the side pair, or the back pair.
inline constexpr layout_channel kLs{"Ls", SL, BL}, kRs{"Rs", SR, BR};
// The four surround channels of 3/4: side and back.
inline constexpr layout_channel kLss{"Ls", SL}, kRls{"Rls", BL}, kRrs{"Rrs", BR}, kRss{"Rs", SR};
} // namespace layout_detail

// By code: every value of the 4-bit field.
inline constexpr std::array<hdmv_layout, std::size_t{1} << kHdmvChannelAssignmentBits> kHdmvLayouts = [] {
  using namespace layout_detail;
  return std::array<hdmv_layout, std::size_t{1} << kHdmvChannelAssignmentBits>{{
      {0},
      {1, "mono", 1, 2, {kM}},
      {2},
      {3, "stereo", 2, 2, {kL, kR}, true},
      {4, "3/0", 3, 4, {kL, kR, kC}},
      {5, "2/1", 3, 4, {kL, kR, kCs}},
      {6, "3/1", 4, 4, {kL, kR, kC, kCs}},
      {7, "2/2", 4, 4, {kL, kR, kLs, kRs}, true},
      {8, "3/2", 5, 6, {kL, kR, kC, kLs, kRs}},
      {9, "3/2+LFE", 6, 6, {kL, kR, kC, kLs, kRs, kLfe}, true},
      {10, "3/4", 7, 8, {kL, kR, kC, kLss, kRls, kRrs, kRss}},
      {11, "3/4+LFE", 8, 8, {kL, kR, kC, kLss, kRls, kRrs, kRss, kLfe}, true},
      {12},
      {13},
      {14},
      {15},
  }};
}();

// The WAVE channel mask of a layout's speakers (`feeds`).
constexpr uint32_t wave_channel_mask(const hdmv_layout &l) {
  uint32_t m = 0;
  for (std::size_t k = 0; k < l.channels; ++k) m |= wave_channel_bit(l.order[k].feeds);
  return m;
}

// The assignment the encoder writes for a channel count, by count (0 for a
// count it writes none for), and its lookup.
inline constexpr std::array<uint8_t, kMaxLayoutChannels + 1> kHdmvWrittenAssignments = [] {
  std::array<uint8_t, kMaxLayoutChannels + 1> t{};
  for (const hdmv_layout &l : kHdmvLayouts)
    if (l.written) t[l.channels] = l.code;
  return t;
}();
constexpr uint8_t hdmv_assignment_of_channels(uint32_t channels) {
  return channels < kHdmvWrittenAssignments.size() ? kHdmvWrittenAssignments[channels] : 0;
}

// The channel count of an assignment the encoder writes, 0 for another.
constexpr uint32_t hdmv_channels_of_assignment(uint32_t code) {
  return code < std::size(kHdmvLayouts) && kHdmvLayouts[code].written ? kHdmvLayouts[code].channels : 0u;
}

// The layout of an assignment code, or null for a reserved code (or one
// past the field).
constexpr const hdmv_layout *hdmv_layout_of(uint32_t code) {
  return code < std::size(kHdmvLayouts) && kHdmvLayouts[code].name != nullptr ? &kHdmvLayouts[code] : nullptr;
}

// The order of a layout's channels in a WAVE file of its channel mask,
// whose channels go in the order of their mask bits: entry k is the
// layout's (payload order) channel that goes k-th.
constexpr std::array<uint8_t, kMaxLayoutChannels> wave_order(const hdmv_layout &l) {
  std::array<uint8_t, kMaxLayoutChannels> order{};
  std::size_t k = 0;
  for (uint32_t bit = 0; bit < 32; ++bit)
    for (std::size_t c = 0; c < l.channels; ++c)
      if (wave_channel_bit(l.order[c].feeds) == uint32_t{1} << bit) order[k++] = static_cast<uint8_t>(c);
  return order;
}

// ---------------------------------------------------------------------------
// The usual layouts, and each format's default
// ---------------------------------------------------------------------------

// The usual layout of 1 to 8 channels: that of WAVE files without a channel
// mask, in their order.
struct usual_layout {
  const char *name = nullptr;
  uint8_t channels = 0;
  std::array<speaker, kMaxLayoutChannels> speakers{};
};

inline constexpr std::array<usual_layout, kMaxLayoutChannels> kUsualLayouts = [] {
  using enum speaker;
  return std::array<usual_layout, kMaxLayoutChannels>{{
      {"mono", 1, {FC}},
      {"stereo", 2, {FL, FR}},
      {"3.0", 3, {FL, FR, FC}},
      {"quad", 4, {FL, FR, BL, BR}},
      {"5.0", 5, {FL, FR, FC, BL, BR}},
      {"5.1", 6, {FL, FR, FC, LFE, BL, BR}},
      {"6.1", 7, {FL, FR, FC, LFE, BC, SL, SR}},
      {"7.1", 8, {FL, FR, FC, LFE, BL, BR, SL, SR}},
  }};
}();

// The usual layout of a channel count, or null beyond 8.
constexpr const usual_layout *usual_layout_of(uint32_t channels) {
  return channels >= 1 && channels <= std::size(kUsualLayouts) ? &kUsualLayouts[channels - 1] : nullptr;
}

// How a format's channels are laid out when nothing else says: by the
// channel assignment of its frame header (HDMV), by the usual layout of
// the count (DVD and Standard LPCM), or as channel pairs, each a stereo
// pair of its own (the AES3 formats).
enum class default_layout : uint8_t { channel_assignment, usual, channel_pairs };

struct format_layout_row {
  int32_t pcm_type = 0;
  default_layout layout = default_layout::channel_pairs;
};

inline constexpr format_layout_row kFormatLayouts[] = {
    {PCM_TYPE_DVD, default_layout::usual},
    {PCM_TYPE_HDMV, default_layout::channel_assignment},
    {PCM_TYPE_STD_LPCM, default_layout::usual},
    {PCM_TYPE_AES3_302M, default_layout::channel_pairs},
    {PCM_TYPE_AES3_331M, default_layout::channel_pairs},
    {PCM_TYPE_AES3_382M, default_layout::channel_pairs},
};

constexpr default_layout default_layout_of(const format_desc *f) { return kFormatLayouts[format_index(f)].layout; }

namespace detail {

constexpr bool layouts_well_formed() {
  for (std::size_t c = 0; c < std::size(kHdmvLayouts); ++c) {
    const hdmv_layout &l = kHdmvLayouts[c];
    if (l.code != c || (l.name == nullptr) != (l.channels == 0) || l.channels > kMaxLayoutChannels) return false;
    if (l.stream_channels != l.channels + l.channels % 2) return false;
    uint32_t mask = 0;
    for (std::size_t k = 0; k < kMaxLayoutChannels; ++k) {
      const layout_channel &ch = l.order[k];
      if ((k < l.channels) != (ch.label != nullptr)) return false;
      if (k >= l.channels) continue;
      // Each speaker once.
      if (ch.feeds == speaker::none || (mask & wave_channel_bit(ch.feeds)) != 0) return false;
      mask |= wave_channel_bit(ch.feeds);
    }
    // Only even counts are written, one assignment for each.
    if (l.written && (l.channels % 2 != 0 || hdmv_assignment_of_channels(l.channels) != l.code)) return false;
  }
  for (std::size_t n = 0; n < std::size(kUsualLayouts); ++n)
    if (kUsualLayouts[n].channels != n + 1) return false;
  return true;
}
static_assert(layouts_well_formed(), "a channel layout row is malformed");
// The masks of FFmpeg's layouts for the assignments (mono, stereo, 3.0,
// 3.0(back), 4.0, quad(side), 5.0(side), 5.1(side), 7.0, 7.1).
static_assert(wave_channel_mask(kHdmvLayouts[1]) == 0x4 && wave_channel_mask(kHdmvLayouts[3]) == 0x3 &&
              wave_channel_mask(kHdmvLayouts[4]) == 0x7 && wave_channel_mask(kHdmvLayouts[5]) == 0x103 &&
              wave_channel_mask(kHdmvLayouts[6]) == 0x107 && wave_channel_mask(kHdmvLayouts[7]) == 0x603 &&
              wave_channel_mask(kHdmvLayouts[8]) == 0x607 && wave_channel_mask(kHdmvLayouts[9]) == 0x60F &&
              wave_channel_mask(kHdmvLayouts[10]) == 0x637 && wave_channel_mask(kHdmvLayouts[11]) == 0x63F);
// 3/2+LFE goes into a WAVE file as L R C LFE Ls Rs.
static_assert(wave_order(kHdmvLayouts[9]) == std::array<uint8_t, kMaxLayoutChannels>{0, 1, 2, 5, 3, 4, 0, 0});

constexpr bool format_layouts_follow_formats() {
  if (std::size(kFormatLayouts) != kFormatCount) return false;
  for (std::size_t i = 0; i < kFormatCount; ++i) {
    if (kFormatLayouts[i].pcm_type != kFormats[i].pcm_type) return false;
    // Only a format with a frame header can carry an assignment.
    if (kFormatLayouts[i].layout == default_layout::channel_assignment && kFormats[i].frame_header_bytes == 0)
      return false;
  }
  return true;
}
static_assert(format_layouts_follow_formats(), "the default layouts do not follow the format table");

} // namespace detail

} // namespace kxenc
