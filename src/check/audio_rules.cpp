// Audio settings check: the limits each output format sets on sample rate,
// channel count, sample width and the DVD LPCM flags, then the profile
// rules; and the exported check functions.
#include <iterator>

#include "api/resources.h"
#include "check/check.h"
#include "check/profiles.h"

namespace kxpcm {

namespace {

void send(message_fn msg, const char *text, const rule_args &a) {
  switch (a.count) {
  case 0: msg(text); break;
  case 1: msg(text, a.value[0]); break;
  case 2: msg(text, a.value[0], a.value[1]); break;
  default: msg(text, a.value[0], a.value[1], a.value[2]); break;
  }
}

constexpr bool is_output_format(int32_t t) {
  return t == PCM_TYPE_DVD || t == PCM_TYPE_AES3_302M || t == PCM_TYPE_AES3_331M ||
         t == PCM_TYPE_AES3_382M || t == PCM_TYPE_HDMV || t == PCM_TYPE_STD_LPCM;
}

using in_t = const rule_input &;

// Applies-when predicates.
constexpr bool is_382m(in_t i) { return i.pcm_type == PCM_TYPE_AES3_382M; }
constexpr bool not_382m(in_t i) { return i.pcm_type != PCM_TYPE_AES3_382M; }
constexpr bool is_302m_or_hdmv(in_t i) {
  return i.pcm_type == PCM_TYPE_AES3_302M || i.pcm_type == PCM_TYPE_HDMV;
}
constexpr bool is_dvd(in_t i) { return i.pcm_type == PCM_TYPE_DVD; }
constexpr bool is_dvd_96k(in_t i) { return i.pcm_type == PCM_TYPE_DVD && i.sample_rate == 96000; }

// Message arguments.
constexpr rule_args rate_arg(in_t i) { return {1, {static_cast<int>(i.sample_rate), 0, 0}}; }
constexpr rule_args zero_arg(in_t) { return {1, {0, 0, 0}}; }
constexpr rule_args channels_arg(in_t i) { return {1, {i.channels, 0, 0}}; }
constexpr rule_args mute_range_args(in_t i) { return {3, {i.mute_flag, 0, 1}}; }
constexpr rule_args emphasis_range_args(in_t i) { return {3, {i.emphasis, 0, 1}}; }

// The audio rules, in the order they are judged. Which rules apply is decided
// on pcm_type as the record holds it, also when rule 1 has refused it.
constexpr rule_row audio_rules[] = {
    {nullptr, [](in_t i) { return !is_output_format(i.pcm_type); },
     "Invalid PCM audio type", nullptr, PCM_CHECK_AUDIO_TYPE},
    {nullptr, [](in_t i) { return i.sample_rate != 48000 && i.sample_rate != 96000; },
     "Invalid PCM audio sample rate (%d), should be 48000 or 96000", rate_arg,
     PCM_CHECK_SAMPLE_RATE},
    {is_382m, [](in_t i) { return i.channels == 0; },
     "Invalid number of AES-3 382 PCM audio channels (%d), must be non zero", zero_arg,
     PCM_CHECK_CHANNELS},
    {not_382m, [](in_t i) { return i.channels == 0 || i.channels > 8; },
     "Invalid number of PCM audio channels (%d), range is 1 .. 8", channels_arg,
     PCM_CHECK_CHANNELS},
    {nullptr, [](in_t i) { return i.bits_code < PCM_BITS_16 || i.bits_code > PCM_BITS_24; },
     "Invalid number of PCM audio bits per sample, must be 16, 20 or 24", nullptr,
     PCM_CHECK_BITS},
    {is_302m_or_hdmv, [](in_t i) { return i.channels < 2 || i.channels > 8; },
     "Invalid number of PCM audio channels (%d), range is 2 .. 8", channels_arg,
     PCM_CHECK_CHANNELS},
    {is_302m_or_hdmv, [](in_t i) { return (i.channels & 1u) != 0; },
     "Invalid number of PCM audio channels (%d) for AES3-302M or HDMV formats, must be even",
     channels_arg, PCM_CHECK_CHANNELS},
    {is_dvd, [](in_t i) { return i.channels == 0 || i.channels > 8; },
     "Invalid DVD PCM audio channels (%d), range is 1 .. 8", channels_arg, PCM_CHECK_CHANNELS},
    {is_dvd, [](in_t i) { return i.mute_flag < 0 || i.mute_flag > 1; },
     "Invalid DVD PCM audio mute flag (%d), range is %d .. %d", mute_range_args,
     PCM_CHECK_MUTE_FLAG},
    {is_dvd, [](in_t i) { return i.emphasis < 0 || i.emphasis > 1; },
     "Invalid DVD PCM audio emphasis (%d), range is %d .. %d", emphasis_range_args,
     PCM_CHECK_EMPHASIS},
    {is_dvd, [](in_t i) { return i.emphasis == 1 && i.sample_rate != 48000; },
     "Invalid DVD PCM audio emphasis for 96kHz audio, must be off", nullptr, PCM_CHECK_EMPHASIS},
    {is_dvd, [](in_t i) { return i.channels >= 6 && i.bits_code > PCM_BITS_20; },
     "Invalid DVD PCM audio bits per sample for 6 or more channels, must be 16 or 20 bits",
     nullptr, PCM_CHECK_BITS},
    {is_dvd, [](in_t i) { return i.channels >= 7 && i.bits_code != PCM_BITS_16; },
     "Invalid DVD PCM audio bits per sample for 7 or more channels, must be 16 bits", nullptr,
     PCM_CHECK_BITS},
    {is_dvd_96k, [](in_t i) { return i.channels >= 5; },
     "Invalid DVD PCM audio sample rate for 5 or more channels, must be 48kHz", nullptr,
     PCM_CHECK_SAMPLE_RATE},
    {is_dvd_96k, [](in_t i) { return i.channels >= 4 && i.bits_code != PCM_BITS_16; },
     "Invalid DVD PCM audio bits per sample for 4 or more channels at 96kHz, must be 16 bits",
     nullptr, PCM_CHECK_BITS},
    {is_dvd_96k, [](in_t i) { return i.channels >= 3 && i.bits_code == PCM_BITS_24; },
     "Invalid DVD PCM audio bits per sample for 3 or more channels at 96kHz, must be 20 or 16 "
     "bits",
     nullptr, PCM_CHECK_BITS},
};

static_assert(std::size(audio_rules) == 16);

} // namespace

int32_t run_rules(std::span<const rule_row> rules, message_fn msg, const rule_input &in,
                  uint32_t options) {
  const bool go_on = (options & PCM_CHECK_OPT_ALL_ERRORS) != 0;
  int32_t result = PCM_CHECK_OK;
  for (const rule_row &r : rules) {
    if ((r.applies != nullptr && !r.applies(in)) || !r.fails(in)) continue;
    send(msg, r.message, r.args != nullptr ? r.args(in) : rule_args{0, {0, 0, 0}});
    if (result == PCM_CHECK_OK) {
      result = r.code;
      if (!go_on) return result;
    }
  }
  return result;
}

int32_t check_settings(message_fn msg, const pcm_a_settings &s, int32_t profile,
                       uint32_t sample_rate, uint32_t options) {
  int32_t result = run_rules(audio_rules, msg, make_rule_input(s, sample_rate), options);
  if (result != PCM_CHECK_OK && (options & PCM_CHECK_OPT_ALL_ERRORS) == 0) return result;
  if ((options & PCM_CHECK_OPT_NO_PROFILE) != 0) return result;
  // The profile rules send their messages even after a failed audio rule;
  // the audio rule's code stays the result.
  const int32_t profile_result = check_profile(msg, s, profile, sample_rate, options);
  return result != PCM_CHECK_OK ? result : profile_result;
}

} // namespace kxpcm

using namespace kxpcm;

extern "C" {

KX_ENC_PCM_API int32_t pcmOutAudioChkSettings(resource_lookup get_rc, const pcm_a_settings *settings,
                                              int32_t profile, uint32_t sampleRate,
                                              uint32_t options) {
  // The error function is asked for before the record is looked at.
  const message_fn msg = lookup_message(get_rc, "err_printf");
  if (settings == nullptr) {
    msg("Invalid pcm_a_settings parameter");
    return PCM_CHECK_NO_SETTINGS;
  }
  return check_settings(msg, *settings, profile, sampleRate, options);
}

KX_ENC_PCM_API int32_t pcmOutAudioCheckSettings(const pcm_a_settings *settings, int32_t profile,
                                                uint32_t sampleRate) {
  if (settings == nullptr) {
    silent_message("Invalid pcm_a_settings parameter");
    return PCM_CHECK_NO_SETTINGS;
  }
  return check_settings(silent_message, *settings, profile, sampleRate, 0);
}

KX_ENC_PCM_API int32_t pcmOutAudioCheckFirst(resource_lookup get_rc, const pcm_a_settings *settings,
                                             int32_t profile, uint32_t sampleRate) {
  return pcmOutAudioChkSettings(get_rc, settings, profile, sampleRate, 0);
}

KX_ENC_PCM_API int32_t pcmOutAudioCheckNext(void) { return PCM_CHECK_OK; }

} // extern "C"
