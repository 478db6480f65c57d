// Library information queries: the information function handed out by
// pcmOutAudioGetAPIExt, and the (always empty) last-error text.
#include <cstdint>
#include <cstring>

#include "kx_enc_pcm.h"
#include "kx_version.h" // generated: the version the build defines

namespace {

constexpr char version_text[] = KX_ENC_PCM_VERSION_TEXT;
constexpr char platform_text[] = "KXPLATFORM_X64";
constexpr char empty_text[] = "";
constexpr int32_t answer_one = 1;

static_assert(sizeof version_text - 1 == 12);
static_assert(sizeof platform_text - 1 == 14);

struct info_answer {
  int32_t id;
  const void *bytes;
  size_t size; // texts go out without their terminating zero
};

constexpr info_answer info_answers[] = {
    {PCM_API_INFO_ONE, &answer_one, sizeof answer_one},
    {PCM_API_INFO_VERSION, version_text, sizeof version_text - 1},
    {PCM_API_INFO_PLATFORM, platform_text, sizeof platform_text - 1},
};

} // namespace

extern "C" {

// Reached only through pcmOutAudioGetAPIExt. The caller gives room for the
// answer it asks for; nothing beyond it is written.
static int32_t api_info_fn(int32_t id, void *answer) {
  if (answer == nullptr) return 1;
  for (const info_answer &a : info_answers)
    if (a.id == id) {
      std::memcpy(answer, a.bytes, a.size);
      return 0;
    }
  return 1;
}

KX_ENC_PCM_API pcm_api_info_fn pcmOutAudioGetAPIExt(int32_t id) {
  return id == PCM_API_INFO_FN ? api_info_fn : nullptr;
}

// Errors go to the host's message functions; no error text is kept.
KX_ENC_PCM_API const char *pcmOutAudioGetLastErrString(void) { return empty_text; }

} // extern "C"
