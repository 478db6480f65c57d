#include "encode/profiles.h"

#include <algorithm>

#include "encode/host.h"
#include "format/profiles.h"
#include "kx_enc_pcm.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

// A record every output format accepts: 2 channels, 16 bits.
pcm_a_settings plain_record(int32_t pcm_type, int32_t bits_code = PCM_BITS_16) {
  pcm_a_settings s;
  pcmOutAudioDefaults(&s, 0);
  s.pcm_type = pcm_type;
  s.bits_code = bits_code;
  s.num_channels = 2;
  return s;
}

struct judged {
  int32_t result;
  std::vector<std::string> messages;
};

judged judge(const pcm_a_settings &s, int32_t code, uint32_t rate) {
  message_capture capture;
  const int32_t rc = pcmOutAudioChkSettings(host_lookup(), &s, code, rate, PCM_CHECK_OPT_ALL_ERRORS);
  return {rc, capture.errors()};
}

bool profile_failure(int32_t rc) { return rc != PCM_CHECK_OK && rc < PCM_CHECK_PROFILE_LIMIT; }

// The codes of 0 .. scan_last that the profile table names, in order:
// every other code has neither a preset nor a rule, so the library is
// asked about these alone (asking about all 131072 took 30 ms).
std::vector<int32_t> known_codes() {
  std::vector<int32_t> codes;
  for (const kxenc::profile_range &r : kxenc::profile_table)
    for (int64_t c = std::max<int64_t>(r.first, 0); c <= std::min<int64_t>(r.last, scan_last); ++c)
      codes.push_back(static_cast<int32_t>(c));
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

} // namespace

profile_info describe_profile(int32_t code) {
  profile_info p;
  p.code = code;
  pcm_a_settings s;
  const char *text = pcmOutAudioDefaults(&s, code);
  p.has_preset = text != nullptr;
  if (text) p.preset_text = text;
  p.pcm_type = s.pcm_type;
  p.bits_code = s.bits_code;
  p.channels = s.num_channels;

  // A rule exists when some valid record fails it.
  std::vector<std::string> refusal;
  for (const format_entry &f : format_entries()) {
    const judged j = judge(plain_record(f.pcm_type), code, 48000);
    if (j.result == PCM_CHECK_OK) {
      p.accepted.push_back(f.pcm_type);
    } else if (profile_failure(j.result)) {
      p.has_rule = true;
      if (refusal.empty()) refusal = j.messages;
    }
  }
  if (!p.has_rule) p.accepted.clear();
  p.messages = refusal;
  // The family is the library table's, never read from a message text.
  p.family = family_name(code);
  if (p.family.empty()) p.family = p.has_rule ? "unlisted" : "no rule";
  return p;
}

std::vector<profile_info> preset_profiles() {
  std::vector<profile_info> out;
  pcm_a_settings s;
  for (const int32_t code : known_codes())
    if (pcmOutAudioDefaults(&s, code) != nullptr) out.push_back(describe_profile(code));
  return out;
}

std::vector<profile_info> rule_only_profiles() {
  std::vector<profile_info> out;
  pcm_a_settings s;
  // Two records of different formats: every rule refuses at least one.
  const pcm_a_settings a = plain_record(PCM_TYPE_AES3_302M);
  const pcm_a_settings b = plain_record(PCM_TYPE_DVD);
  for (const int32_t code : known_codes()) {
    if (pcmOutAudioDefaults(&s, code) != nullptr) continue;
    if (profile_failure(pcmOutAudioCheckSettings(&a, code, 48000)) ||
        profile_failure(pcmOutAudioCheckSettings(&b, code, 48000)))
      out.push_back(describe_profile(code));
  }
  return out;
}

} // namespace kxpcm_tool
