/*
 * Learns what the library's settings check demands of a profile code by trying records against it.
 * A plain record of each output format is judged, the results show which formats the code admits,
 * and the family name is picked out of the refusal messages, so it depends on their wording. Two
 * scans over the codes from 0 to scan_last use this: one describes the codes that have a preset,
 * the other those without one that still refuse a record.
 */
#include "profiles.h"


#include "host.h"
#include "kx_enc_pcm.h"
#include "names.h"

namespace kxpcm_tool {
namespace {

// A record every output format accepts: 2 channels, 16 bits.
pcm_a_settings plain_record(int32_t pcm_type, int32_t bits_code = PCM_BITS_16) {
  pcm_a_settings s;
  // Fields not set below keep what the library's defaults for code 0 put there.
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
  // The capture has to exist before the check runs, since the messages are read from it
  // afterwards.
  message_capture capture;
  const int32_t rc = pcmOutAudioChkSettings(host_lookup(), &s, code, rate, PCM_CHECK_OPT_ALL_ERRORS);
  return {rc, capture.errors()};
}

// Results at or above PCM_CHECK_PROFILE_LIMIT are failures of another kind; they count neither as
// acceptance nor as a sign of a profile rule.
bool profile_failure(int32_t rc) { return rc != PCM_CHECK_OK && rc < PCM_CHECK_PROFILE_LIMIT; }

bool starts_with(const std::string &s, const std::string &head) { return s.compare(0, head.size(), head) == 0; }

// The family a rule's message names: "Invalid audio type for X, should be
// ...", "Invalid X audio type, should be ..." or "Invalid [number of] X PCM
// ...". Empty for the generic "this profile" and for other texts.
std::string named_family(const std::string &message) {
  std::string name;
  const std::string for_head = "Invalid audio type for ";
  const std::string invalid = "Invalid ";
  const std::string type_tail = " audio type, should be ";
  // The most specific form is tested first, as all three begin with "Invalid " and the last branch
  // would take the others' texts too.
  if (starts_with(message, for_head)) {
    const size_t end = message.find(", should be ", for_head.size());
    if (end != std::string::npos) name = message.substr(for_head.size(), end - for_head.size());
  } else if (starts_with(message, invalid) && message.find(type_tail) != std::string::npos) {
    const size_t end = message.find(type_tail);
    name = message.substr(invalid.size(), end - invalid.size());
  } else if (starts_with(message, invalid)) {
    size_t begin = invalid.size();
    // Skips the 10 characters of "number of ". The first space after that has to begin " PCM ", so
    // only a name of one word is found here.
    if (starts_with(message.substr(begin), "number of ")) begin += 10;
    const size_t space = message.find(' ', begin);
    if (space != std::string::npos && message.compare(space, 5, " PCM ") == 0)
      name = message.substr(begin, space - begin);
  }
  if (name == "this profile") return {};
  const std::string tail = " profile";
  // "XAVC profile" becomes "XAVC"; the size test keeps a name that is nothing but the tail from
  // being cut to nothing.
  if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
    name.resize(name.size() - tail.size());
  return name;
}

std::string required_format(const std::string &message) {
  const std::string should = ", should be ";
  const size_t at = message.rfind(should);
  return at == std::string::npos ? std::string() : message.substr(at + should.size());
}

} // namespace

profile_info describe_profile(int32_t code) {
  profile_info p;
  p.code = code;
  pcm_a_settings s;
  // A null return means the code has no preset; the record is read below in either case.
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
      // Formats are added in the order of format_entries, so accepted.front() below is the first
      // of them that passes.
      p.accepted.push_back(f.pcm_type);
    } else if (profile_failure(j.result)) {
      p.has_rule = true;
      // Only the first refusing format's messages are kept, and the family name is drawn from
      // them.
      if (refusal.empty()) refusal = j.messages;
    }
  }
  // Without a refusal the accepted formats say nothing about the code, so the list is emptied
  // rather than showing them all as admitted.
  if (!p.has_rule) {
    p.accepted.clear();
    p.family = "no rule";
    return p;
  }
  p.messages = refusal;

  // Further rules on the admitted format (rate, channels, width) name their
  // family more narrowly.
  std::string narrower;
  if (!p.accepted.empty()) {
    // 96000 Hz with 20 bits differs from the record that has just passed in rate and width alone,
    // so a profile failure now comes from a rule on one of these.
    const judged j = judge(plain_record(p.accepted.front(), PCM_BITS_20), code, 96000);
    if (profile_failure(j.result))
      for (const std::string &m : j.messages)
        if (narrower.empty()) narrower = named_family(m);
  }
  std::string named;
  bool generic_first = false;
  for (size_t i = 0; i < refusal.size(); ++i) {
    const std::string n = named_family(refusal[i]);
    // When the first message speaks of no family but a later one names it, for instance P2, the
    // family is given as "P2 extended".
    if (i == 0 && n.empty()) generic_first = true;
    if (named.empty()) named = n;
  }
  if (!narrower.empty())
    p.family = narrower;
  else if (!named.empty())
    p.family = generic_first ? named + " extended" : named;
  else
    p.family = "other " + (refusal.empty() ? std::string("profile") : required_format(refusal.front()));
  return p;
}

std::vector<profile_info> preset_profiles() {
  std::vector<profile_info> out;
  pcm_a_settings s;
  for (int32_t code = 0; code <= scan_last; ++code)
    if (pcmOutAudioDefaults(&s, code) != nullptr) out.push_back(describe_profile(code));
  return out;
}

std::vector<profile_info> rule_only_profiles() {
  std::vector<profile_info> out;
  pcm_a_settings s;
  // Two records of different formats: every rule refuses at least one.
  const pcm_a_settings a = plain_record(PCM_TYPE_AES3_302M);
  const pcm_a_settings b = plain_record(PCM_TYPE_DVD);
  for (int32_t code = 0; code <= scan_last; ++code) {
    // Codes with a preset belong to preset_profiles, so the two lists share none.
    if (pcmOutAudioDefaults(&s, code) != nullptr) continue;
    if (profile_failure(pcmOutAudioCheckSettings(&a, code, 48000)) ||
        profile_failure(pcmOutAudioCheckSettings(&b, code, 48000)))
      out.push_back(describe_profile(code));
  }
  return out;
}

} // namespace kxpcm_tool
