// The settings checks and the presets from fuzzer bytes: a whole settings
// record (every byte, the reserved ones included), a profile code, a sample
// rate and option bits, through all four check functions and
// pcmOutAudioDefaults. Checks what they answer against what they say:
//   - without PCM_CHECK_OPT_ALL_ERRORS a check sends exactly one message when
//     it fails and none when it passes; with it, at least one when it fails
//     and none when it passes, the first being the one the stopping check
//     sends, and the result the same;
//   - bits beyond the two options change nothing;
//   - pcmOutAudioCheckSettings and pcmOutAudioCheckFirst answer as
//     pcmOutAudioChkSettings with options 0, CheckFirst with its messages;
//     pcmOutAudioCheckNext answers 0;
//   - the record is only read;
//   - a preset passes its own profile's check at 48000 Hz, names its
//     pcm_type, and leaves channel_mode, time_offset, time_scale and the
//     reserved bytes at zero; a code without a preset leaves the base
//     defaults whatever the record held.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/formats.h"
#include "fuzz_input.h"
#include "kx_enc_pcm.h"

namespace {

struct heard {
  std::vector<std::string> messages;
};
heard *g_heard = nullptr;

int record(const char *format, ...) {
  if (g_heard != nullptr) g_heard->messages.emplace_back(format);
  return 0;
}

pcm_resource_fn lookup(const char *name) {
  return std::strcmp(name, "err_printf") == 0 ? reinterpret_cast<pcm_resource_fn>(record) : nullptr;
}

struct answer {
  int32_t result;
  std::vector<std::string> messages;
};

answer check(const pcm_a_settings *s, int32_t profile, uint32_t rate, uint32_t options) {
  heard h;
  g_heard = &h;
  const int32_t r = pcmOutAudioChkSettings(lookup, s, profile, rate, options);
  g_heard = nullptr;
  return {r, h.messages};
}

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr uint32_t kRates[] = {48000, 96000, 44100, 0, 32000, 192000};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first bytes drive the profile, rate and options; the rest is the
  // record, which keeps a plausible pcm_type and channel count often.
  kxfuzz::reader r{data, size};
  int32_t profile = r.take<int32_t>();
  const uint8_t rate_pick = r.take<uint8_t>();
  uint32_t options = r.take<uint32_t>();
  pcm_a_settings s = r.take<pcm_a_settings>();
  const uint32_t rate = rate_pick < 192 ? kRates[rate_pick % 6] : rate_pick * 1000u;
  if ((profile & 0x40000000) == 0) profile &= 0x1FFFF; // mostly codes near the known ones

  pcm_a_settings before;
  std::memcpy(&before, &s, sizeof s);

  for (uint32_t base : {0u, 1u}) { // with and without the profile rules
    const answer stop = check(&s, profile, rate, base);
    const answer all = check(&s, profile, rate, base | PCM_CHECK_OPT_ALL_ERRORS);
    require((stop.result == PCM_CHECK_OK) == stop.messages.empty());
    require(stop.messages.size() <= 1);
    require(all.result == stop.result);
    require((all.result == PCM_CHECK_OK) == all.messages.empty());
    if (!stop.messages.empty()) require(all.messages.front() == stop.messages.front());
    // Bits beyond the two options are ignored.
    const answer noisy = check(&s, profile, rate, base | (options & ~3u));
    require(noisy.result == stop.result && noisy.messages == stop.messages);
  }

  const answer zero = check(&s, profile, rate, 0);
  require(pcmOutAudioCheckSettings(&s, profile, rate) == zero.result);
  {
    heard h;
    g_heard = &h;
    require(pcmOutAudioCheckFirst(lookup, &s, profile, rate) == zero.result);
    g_heard = nullptr;
    require(h.messages == zero.messages);
  }
  require(pcmOutAudioCheckNext() == PCM_CHECK_OK);
  require(std::memcmp(&before, &s, sizeof s) == 0);

  // The preset of the profile code, written over what the record held.
  const char *name = pcmOutAudioDefaults(&s, profile);
  pcm_a_settings base_defaults;
  std::memset(&base_defaults, 0, sizeof base_defaults);
  base_defaults.pcm_type = PCM_TYPE_AES3_302M;
  base_defaults.drc_code = 128;
  base_defaults.num_channels = 2;
  if (name == nullptr) {
    require(std::memcmp(&s, &base_defaults, sizeof s) == 0);
  } else {
    require(check(&s, profile, 48000, 0).result == PCM_CHECK_OK);
    require(s.channel_mode == 0 && s.time_offset == 0 && s.time_scale == 0 && s.drc_code == 128);
    for (uint8_t b : s.reserved) require(b == 0);
    // Every code whose preset has this pcm_type answers the format's name.
    const kxenc::format_desc *f = kxenc::find_format(s.pcm_type);
    require(f != nullptr && std::strcmp(f->name, name) == 0);
  }
  require(pcmOutAudioDefaults(nullptr, profile) == nullptr);
  require(pcmOutAudioChkSettings(lookup, nullptr, profile, rate, options) == PCM_CHECK_NO_SETTINGS);
  return 0;
}
