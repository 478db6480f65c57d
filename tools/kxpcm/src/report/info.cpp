/*
 * Renders a library_versions as text, either as one returned string or line by line on standard
 * output.
 */
#include "report/info.h"

#include <cstdio>
#include <cstring>

namespace kxpcm_tool {

std::string version_text(const library_versions &v) {
  return std::string("kxpcm ") + KXPCM_VERSION + "\nkx_enc_pcm " + (v.library.empty() ? "(no answer)" : v.library) +
         "\n" + v.sndfile + "\n" + v.soxr + "\n" + v.libavformat;
}

void print_info(const library_versions &v) {
  std::printf("kx_enc_pcm version: %s\n", v.library.c_str());
  std::printf("kx_enc_pcm platform: %s\n", v.platform.c_str());
  std::printf("libsndfile: %s\n", v.sndfile.c_str());
  std::printf("libsoxr: %s\n", v.soxr.c_str());
  // The string must start with "libavformat ": those 12 characters are skipped because the label
  // already prints the name.
  std::printf("libavformat: %s\n", v.libavformat.c_str() + std::strlen("libavformat "));
}

} // namespace kxpcm_tool
