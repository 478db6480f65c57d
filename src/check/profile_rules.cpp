// Profile rules: whether the record's output format suits the target video
// format named by a profile code, and for DVD-VR also its sample rate,
// channel count and sample width.
#include <iterator>

#include "check/check.h"
#include "check/rules.h"
#include "format/profiles.h"

namespace kxenc {

namespace {

template <int32_t Type> constexpr bool type_is_not(const rule_input &i) { return i.pcm_type != Type; }
constexpr bool every_record(const rule_input &) { return true; }

// A family whose one rule asks for a single output format.
template <int32_t Type> constexpr rule_row requires_type(const char *message) {
  return {nullptr, type_is_not<Type>, message, nullptr, PCM_CHECK_PROFILE_AUDIO};
}

constexpr const char dvd_type_message[] = "Invalid DVD audio type, should be DVD LPCM";
constexpr const char p2_type_message[] = "Invalid audio type for P2 profile, should be AES3-382M";
constexpr const char this_profile_message[] = "Invalid audio type for this profile, should be AES3-382M";

// No output format of this library is MPEG audio.
constexpr rule_row vcd_rules[] = {
    {nullptr, every_record, "Invalid VCD audio type, should be MPEG audio", nullptr, PCM_CHECK_VCD_AUDIO}};
constexpr rule_row svcd_rules[] = {
    {nullptr, every_record, "Invalid SVCD audio type, should be MPEG audio", nullptr, PCM_CHECK_SVCD_AUDIO}};
constexpr rule_row dvd_rules[] = {{nullptr, type_is_not<PCM_TYPE_DVD>, dvd_type_message, nullptr, PCM_CHECK_DVD_AUDIO}};
// DVD-VR carries 48 kHz 16-bit LPCM in one or two channels only.
constexpr rule_row dvd_vr_rules[] = {
    dvd_rules[0],
    {nullptr, [](const rule_input &i) { return i.sample_rate != 48000; },
     "Invalid DVD-VR PCM frequency, should be 48 kHz", nullptr, PCM_CHECK_DVDVR_FREQUENCY},
    {nullptr, [](const rule_input &i) { return i.channels == 0 || i.channels > 2; },
     "Invalid number of DVD-VR PCM audio channels (%d), range is 1 .. 2", channels_arg, PCM_CHECK_DVDVR_CHANNELS},
    {nullptr, [](const rule_input &i) { return i.bits_code != PCM_BITS_16; },
     "Invalid number of DVD-VR PCM audio bits per sample, must be 16 bits", nullptr, PCM_CHECK_DVDVR_BITS},
};
constexpr rule_row bluray_avchd_rules[] = {
    requires_type<PCM_TYPE_HDMV>("Invalid BluRay or AVVHD audio type, should be HDMV")};
constexpr rule_row xdcam_imx_rules[] = {
    requires_type<PCM_TYPE_AES3_331M>("Invalid XDCAM IMX audio type, should be AES3-331M")};
constexpr rule_row xdcam_hd_rules[] = {
    requires_type<PCM_TYPE_AES3_382M>("Invalid audio type for XDCAM HD, should be AES3-382M")};
constexpr rule_row xdcam_ex_rules[] = {
    requires_type<PCM_TYPE_STD_LPCM>("Invalid XDCAM EX audio type, should be STD LPCM")};
constexpr rule_row xdcam_dv_rules[] = {
    requires_type<PCM_TYPE_AES3_382M>("Invalid audio type for XDCAM DV, should be AES3-382M")};
constexpr rule_row p2_rules[] = {requires_type<PCM_TYPE_AES3_382M>(p2_type_message)};
// The extended P2 profiles judge the output format twice: their own rule,
// then the P2 rule (heard only when the check goes on after a failure).
constexpr rule_row p2_extended_rules[] = {requires_type<PCM_TYPE_AES3_382M>(this_profile_message), p2_rules[0]};
constexpr rule_row xavc_rules[] = {
    requires_type<PCM_TYPE_AES3_382M>("Invalid audio type for XAVC, should be AES3-382M")};
constexpr rule_row xavc_s_rules[] = {requires_type<PCM_TYPE_STD_LPCM>("Invalid XAVC-S audio type, should be STD LPCM")};
constexpr rule_row other_aes3_382m_rules[] = {requires_type<PCM_TYPE_AES3_382M>(this_profile_message)};

// The rules of each family, indexed by profile_family; `none` has none.
constexpr std::span<const rule_row> family_rules[] = {
    {},
    vcd_rules,
    svcd_rules,
    dvd_rules,
    dvd_vr_rules,
    bluray_avchd_rules,
    xdcam_imx_rules,
    xdcam_hd_rules,
    xdcam_ex_rules,
    xdcam_dv_rules,
    p2_rules,
    p2_extended_rules,
    xavc_rules,
    xavc_s_rules,
    other_aes3_382m_rules,
};

static_assert(std::size(family_rules) == profile_family_count);
static_assert(profile_rule_codes() == 88, "the profile rules know 88 codes");
static_assert(profile_rule_families() == 14, "the profile rules know 14 families");

constexpr bool every_family_has_rules() {
  for (size_t f = 1; f < profile_family_count; ++f)
    if (family_rules[f].empty()) return false;
  return family_rules[0].empty();
}
static_assert(every_family_has_rules());

} // namespace

int32_t check_profile(message_fn msg, const rule_input &in, int32_t profile, uint32_t options) {
  const profile_range *range = find_profile(profile);
  if (range == nullptr) return PCM_CHECK_OK;
  return run_rules(family_rules[static_cast<size_t>(range->family)], msg, in, options);
}

} // namespace kxenc
