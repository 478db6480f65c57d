/*
 * Judges a set of audio settings without encoding anything: the profile's defaults are loaded
 * first, the request's own values replace them, and the library's check runs on the result. The
 * return code, a verdict in words and the captured error messages come back together.
 */
#include "encode/check.h"

#include "encode/host.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {

check_result judge_settings(const check_request &a) {
  const int32_t profile = parse_profile(a.profile);
  pcm_a_settings s;
  const char *preset = pcmOutAudioDefaults(&s, profile);
  if (!a.format.empty()) s.pcm_type = parse_format(a.format);
  if (a.bits) s.bits_code = bits_code_of(*a.bits);
  // Tested before the cast to 16 bits, which would turn 65536 into 0.
  if (a.channels && *a.channels > 65535)
    fail_argument("bad --channels " + std::to_string(*a.channels) + ": give 0 to 65535");
  if (a.channels) s.num_channels = static_cast<uint16_t>(*a.channels);
  if (a.emphasis) s.emphasis = *a.emphasis;
  if (a.mute) s.mute_flag = *a.mute;

  const std::string described = describe_settings(s.pcm_type, a.rate, s.num_channels, s.bits_code, 0);
  // Must exist before the check runs, to collect the errors it reports.
  message_capture capture;
  const int32_t rc = pcmOutAudioChkSettings(host_lookup(), &s, profile, a.rate, PCM_CHECK_OPT_ALL_ERRORS);
  const char *verdict = rc == PCM_CHECK_OK             ? "acceptable"
                        : rc < PCM_CHECK_PROFILE_LIMIT ? "refused by the profile rules"
                                                       : "refused by the audio rules";
  check_result r;
  r.profile = profile;
  r.preset = preset;
  r.settings = s;
  r.rate = a.rate;
  r.described = described;
  r.failed = capture.errors();
  r.code = rc;
  r.verdict = verdict;
  return r;
}

} // namespace kxpcm_tool
