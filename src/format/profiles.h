// Profile codes: which target video format family each code belongs to and
// which preset it has, in ONE table read by both the profile rules
// (src/check) and pcmOutAudioDefaults (src/api), so a code cannot have a
// rule and lack its preset (or the reverse) by accident; and by the tool,
// for the families' names and which codes are known (presets it asks of
// pcmOutAudioDefaults, as any host does).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_enc_pcm.h"

namespace kxenc {

// ---------------------------------------------------------------------------
// Families and code ranges
// ---------------------------------------------------------------------------

// Target video format families that have profile rules; `none` marks codes
// that only have a preset.
enum class profile_family : uint8_t {
  none,
  vcd,
  svcd,
  dvd,
  dvd_vr,
  bluray_avchd,
  xdcam_imx,
  xdcam_hd,
  xdcam_ex,
  xdcam_dv,
  p2,
  p2_extended,
  xavc,
  xavc_s,
  other_aes3_382m,
};

inline constexpr size_t profile_family_count = 15; // `none` included

// Proper names of the families, by profile_family, for hosts and tools that
// show them. The rule messages keep their own wording.
inline constexpr const char *profile_family_names[profile_family_count] = {
    "none",              // none
    "VCD",               // vcd
    "SVCD",              // svcd
    "DVD-Video",         // dvd
    "DVD-VR",            // dvd_vr
    "Blu-ray and AVCHD", // bluray_avchd
    "XDCAM IMX",         // xdcam_imx
    "XDCAM HD",          // xdcam_hd
    "XDCAM EX",          // xdcam_ex
    "XDCAM DV",          // xdcam_dv
    "P2",                // p2
    "P2 extended",       // p2_extended
    "XAVC",              // xavc
    "XAVC-S",            // xavc_s
    "other SMPTE 382M",  // other_aes3_382m
};
constexpr bool profile_family_names_complete() {
  for (const char *n : profile_family_names)
    if (n == nullptr || n[0] == '\0') return false;
  return true;
}
static_assert(profile_family_names_complete(), "a profile family has no name");

// What pcmOutAudioDefaults writes over the base defaults; a pcm_type of 0
// means the code has no preset.
struct profile_preset {
  int32_t pcm_type;
  int32_t bits_code;
  uint16_t num_channels;
};

struct profile_range {
  int32_t first; // both ends included
  int32_t last;
  profile_family family;
  profile_preset preset;
};

namespace preset {
inline constexpr profile_preset none{0, 0, 0};
inline constexpr profile_preset dvd_2ch_16{PCM_TYPE_DVD, PCM_BITS_16, 2};
inline constexpr profile_preset smpte302m_2ch_16{PCM_TYPE_AES3_302M, PCM_BITS_16, 2};
inline constexpr profile_preset smpte331m_8ch_16{PCM_TYPE_AES3_331M, PCM_BITS_16, 8};
inline constexpr profile_preset smpte382m_2ch_16{PCM_TYPE_AES3_382M, PCM_BITS_16, 2};
inline constexpr profile_preset smpte382m_4ch_16{PCM_TYPE_AES3_382M, PCM_BITS_16, 4};
inline constexpr profile_preset smpte382m_8ch_24{PCM_TYPE_AES3_382M, PCM_BITS_24, 8};
inline constexpr profile_preset hdmv_2ch_16{PCM_TYPE_HDMV, PCM_BITS_16, 2};
inline constexpr profile_preset std_lpcm_2ch_16{PCM_TYPE_STD_LPCM, PCM_BITS_16, 2};
} // namespace preset

// Every profile code the library knows, by family. XDCAM HD is split by the
// width of its preset (16-bit 4-channel or 24-bit 8-channel); P2 by the
// channel count of its preset.
inline constexpr profile_range profile_table[] = {
    // clang-format off
    {0,       0,       profile_family::none,            preset::smpte302m_2ch_16},
    {1,       1,       profile_family::vcd,             preset::none},
    {0x1000,  0x1000,  profile_family::vcd,             preset::none},
    {3,       3,       profile_family::svcd,            preset::none},
    {0x1001,  0x1001,  profile_family::svcd,            preset::none},
    {4,       4,       profile_family::dvd,             preset::dvd_2ch_16},
    {13,      13,      profile_family::dvd,             preset::dvd_2ch_16},
    {0x1010,  0x1011,  profile_family::dvd,             preset::dvd_2ch_16},
    {14,      15,      profile_family::dvd_vr,          preset::dvd_2ch_16},
    {0x1012,  0x1013,  profile_family::dvd_vr,          preset::dvd_2ch_16},
    {16,      17,      profile_family::none,            preset::dvd_2ch_16},
    {0x1014,  0x1015,  profile_family::none,            preset::dvd_2ch_16},
    {26,      27,      profile_family::bluray_avchd,    preset::hdmv_2ch_16},
    {44,      44,      profile_family::bluray_avchd,    preset::hdmv_2ch_16},
    {0x2800,  0x2800,  profile_family::bluray_avchd,    preset::hdmv_2ch_16},
    {0x3000,  0x3001,  profile_family::bluray_avchd,    preset::hdmv_2ch_16},
    {28,      31,      profile_family::xdcam_imx,       preset::smpte331m_8ch_16},
    {0x10000, 0x10003, profile_family::xdcam_imx,       preset::smpte331m_8ch_16},
    {0x10330, 0x10330, profile_family::xdcam_imx,       preset::smpte331m_8ch_16},
    {32,      38,      profile_family::xdcam_hd,        preset::smpte382m_4ch_16},
    {39,      40,      profile_family::xdcam_hd,        preset::smpte382m_8ch_24},
    {46,      46,      profile_family::xdcam_hd,        preset::smpte382m_8ch_24},
    {0x10100, 0x10105, profile_family::xdcam_hd,        preset::smpte382m_4ch_16},
    {0x10113, 0x10114, profile_family::xdcam_hd,        preset::smpte382m_4ch_16},
    {0x10115, 0x10116, profile_family::xdcam_hd,        preset::smpte382m_8ch_24},
    {0x10117, 0x10117, profile_family::xdcam_hd,        preset::smpte382m_4ch_16},
    {0x10118, 0x10118, profile_family::xdcam_hd,        preset::smpte382m_8ch_24},
    {0x10300, 0x10300, profile_family::xdcam_hd,        preset::smpte382m_4ch_16},
    {41,      43,      profile_family::xdcam_ex,        preset::std_lpcm_2ch_16},
    {0x10110, 0x10112, profile_family::xdcam_ex,        preset::std_lpcm_2ch_16},
    {0x10050, 0x10050, profile_family::xdcam_dv,        preset::smpte382m_4ch_16},
    {0x10360, 0x10360, profile_family::xdcam_dv,        preset::smpte382m_4ch_16},
    {0x2802,  0x2803,  profile_family::p2,              preset::smpte382m_2ch_16},
    {0x2810,  0x2810,  profile_family::p2,              preset::smpte382m_2ch_16},
    {0x2900,  0x2903,  profile_family::p2,              preset::smpte382m_4ch_16},
    {0x11000, 0x11003, profile_family::p2,              preset::smpte382m_4ch_16},
    {0x2804,  0x2806,  profile_family::p2_extended,     preset::smpte382m_2ch_16},
    {0x2807,  0x2807,  profile_family::xavc,            preset::smpte382m_8ch_24},
    {0x2809,  0x2809,  profile_family::xavc,            preset::smpte382m_8ch_24},
    {0x280B,  0x280D,  profile_family::xavc,            preset::smpte382m_8ch_24},
    {0x2820,  0x2822,  profile_family::xavc,            preset::smpte382m_8ch_24},
    {0x2830,  0x2832,  profile_family::xavc,            preset::smpte382m_8ch_24},
    {0x10390, 0x10390, profile_family::xavc,            preset::smpte382m_8ch_24},
    {0x280F,  0x280F,  profile_family::none,            preset::smpte382m_8ch_24},
    {0x280A,  0x280A,  profile_family::xavc_s,          preset::std_lpcm_2ch_16},
    {0x280E,  0x280E,  profile_family::xavc_s,          preset::std_lpcm_2ch_16},
    {0x2811,  0x2813,  profile_family::none,            preset::smpte382m_4ch_16},
    {0x7100,  0x7101,  profile_family::other_aes3_382m, preset::smpte382m_2ch_16},
    {0x7000,  0x7001,  profile_family::none,            preset::smpte382m_2ch_16},
    {0x15000, 0x15003, profile_family::none,            preset::smpte382m_2ch_16},
    {0x15010, 0x15015, profile_family::none,            preset::smpte382m_2ch_16},
    {0x15020, 0x15024, profile_family::none,            preset::smpte382m_2ch_16},
    {0x15030, 0x15032, profile_family::none,            preset::smpte382m_2ch_16},
    {0x15040, 0x15042, profile_family::none,            preset::smpte382m_2ch_16},
    {0x15050, 0x15054, profile_family::none,            preset::smpte382m_2ch_16},
    // clang-format on
};

// The range holding a profile code, or null for a code the library does not
// know (no rule, no preset).
constexpr const profile_range *find_profile(int32_t code) {
  for (const profile_range &r : profile_table)
    if (code >= r.first && code <= r.last) return &r;
  return nullptr;
}

// Codes of one range; int64 so that no range width can overflow.
constexpr int64_t range_codes(const profile_range &r) {
  return static_cast<int64_t>(r.last) - static_cast<int64_t>(r.first) + 1;
}

// Codes that have a profile rule (every family but `none`).
constexpr int64_t profile_rule_codes() {
  int64_t n = 0;
  for (const profile_range &r : profile_table)
    if (r.family != profile_family::none) n += range_codes(r);
  return n;
}

// Families that at least one code belongs to, `none` not counted.
constexpr size_t profile_rule_families() {
  bool seen[profile_family_count] = {};
  size_t n = 0;
  for (const profile_range &r : profile_table) {
    const auto f = static_cast<size_t>(r.family);
    if (r.family != profile_family::none && !seen[f]) {
      seen[f] = true;
      ++n;
    }
  }
  return n;
}

// Codes that have a preset.
constexpr int64_t profile_preset_codes() {
  int64_t n = 0;
  for (const profile_range &r : profile_table)
    if (r.preset.pcm_type != 0) n += range_codes(r);
  return n;
}

// Every range is well formed and no code sits in two ranges, so each code
// has exactly one family and one preset.
constexpr bool profile_ranges_disjoint() {
  for (const profile_range &a : profile_table) {
    if (a.first > a.last) return false;
    for (const profile_range &b : profile_table)
      if (&a != &b && a.first <= b.last && b.first <= a.last) return false;
  }
  return true;
}

static_assert(profile_ranges_disjoint(), "a profile code sits in two ranges");
static_assert(static_cast<size_t>(profile_family::other_aes3_382m) + 1 == profile_family_count);

} // namespace kxenc
