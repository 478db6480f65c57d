// Audio settings check: the limits each output format sets on sample rate,
// channel count, sample width and the DVD LPCM flags, then the profile
// rules. The exported check functions (api/settings_check.cpp) run it.
#include "check/check.h"
#include "check/rules.h"
#include "format/formats.h"
#include "format/geometry.h"

namespace kxenc {

namespace {

void send(message_fn msg, const char *text, const rule_args &a) {
  switch (a.count) {
  case 0: msg(text); break;
  case 1: msg(text, a.value[0]); break;
  case 2: msg(text, a.value[0], a.value[1]); break;
  default: msg(text, a.value[0], a.value[1], a.value[2]); break;
  }
}

// Message arguments.
constexpr rule_args rate_arg(const rule_input &i) { return {1, {static_cast<int>(i.sample_rate), 0, 0}}; }
constexpr rule_args zero_arg(const rule_input &) { return {1, {0, 0, 0}}; }

constexpr bool any_channel_count(const rule_input &i) { return i.format != nullptr && i.format->any_channel_count; }

// The rules every record meets, in the order they are judged; the output
// format's own rules follow them. Which rules apply is decided on pcm_type
// as the record holds it, also when the first rule has refused it: a code
// that is no output format is judged by the rate, channel and width rules
// for at most 8 channels, and by no format's own rules.
constexpr rule_row audio_rules[] = {
    {nullptr, [](const rule_input &i) { return i.format == nullptr; }, "Invalid PCM audio type", nullptr,
     PCM_CHECK_AUDIO_TYPE},
    {nullptr, [](const rule_input &i) { return !is_sample_rate(i.sample_rate); },
     "Invalid PCM audio sample rate (%d), should be 48000 or 96000", rate_arg, PCM_CHECK_SAMPLE_RATE},
    {any_channel_count, [](const rule_input &i) { return i.channels == 0; },
     "Invalid number of AES-3 382 PCM audio channels (%d), must be non zero", zero_arg, PCM_CHECK_CHANNELS},
    {[](const rule_input &i) { return !any_channel_count(i); },
     [](const rule_input &i) { return i.channels == 0 || i.channels > 8; },
     "Invalid number of PCM audio channels (%d), range is 1 .. 8", channels_arg, PCM_CHECK_CHANNELS},
    {nullptr, [](const rule_input &i) { return i.bits_code < PCM_BITS_16 || i.bits_code > PCM_BITS_24; },
     "Invalid number of PCM audio bits per sample, must be 16, 20 or 24", nullptr, PCM_CHECK_BITS},
};

// What the rules look at in a record judged at a sample rate.
rule_input make_rule_input(const pcm_a_settings &s, uint32_t sample_rate) {
  return {
      s.pcm_type, s.bits_code, s.emphasis, s.mute_flag, effective_channels(s), sample_rate, find_format(s.pcm_type)};
}

} // namespace

int32_t run_rules(std::span<const rule_row> rules, message_fn msg, const rule_input &in, uint32_t options,
                  int32_t result) {
  const bool go_on = (options & PCM_CHECK_OPT_ALL_ERRORS) != 0;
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

int32_t check_settings(message_fn msg, const pcm_a_settings &s, int32_t profile, uint32_t sample_rate,
                       uint32_t options) {
  const rule_input in = make_rule_input(s, sample_rate);
  int32_t result = run_rules(audio_rules, msg, in, options);
  if (in.format != nullptr && (result == PCM_CHECK_OK || (options & PCM_CHECK_OPT_ALL_ERRORS) != 0))
    result = run_rules(in.format->audio_rules, msg, in, options, result);
  if (result != PCM_CHECK_OK && (options & PCM_CHECK_OPT_ALL_ERRORS) == 0) return result;
  if ((options & PCM_CHECK_OPT_NO_PROFILE) != 0) return result;
  // The profile rules send their messages even after a failed audio rule;
  // the audio rule's code stays the result.
  const int32_t profile_result = check_profile(msg, in, profile, options);
  return result != PCM_CHECK_OK ? result : profile_result;
}

} // namespace kxenc
