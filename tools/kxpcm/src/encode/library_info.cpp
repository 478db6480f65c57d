#include "encode/library_info.h"

#include <cstring>

#include <sndfile.h>

#include "container/container.h"
#include "kx_enc_pcm.h"
#include "media/convert.h"

namespace kxpcm_tool {

library_versions ask_versions() {
  library_versions v;
  v.sndfile = sf_version_string();
  v.soxr = resampler_version();
  v.libavformat = libavformat_version();
  pcm_api_info_fn info = pcmOutAudioGetAPIExt(PCM_API_INFO_FN);
  if (info == nullptr) return v;
  // The answers carry no terminating zero (12 and 14 bytes); the buffers
  // are larger and start zeroed.
  char version[64] = {};
  char platform[64] = {};
  if (info(PCM_API_INFO_VERSION, version) == 0) v.library.assign(version, strnlen(version, 12));
  if (info(PCM_API_INFO_PLATFORM, platform) == 0) v.platform.assign(platform, strnlen(platform, 14));
  return v;
}

} // namespace kxpcm_tool
