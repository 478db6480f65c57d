// kxpcm info and --version: the versions, as text.
#pragma once

#include <string>

namespace kxpcm_tool {

struct library_versions {
  std::string library, platform; // empty where the library does not answer
  std::string sndfile, soxr, libavformat;
};

// --version: "kxpcm 10.5.17\nkx_enc_pcm ...\n...".
std::string version_text(const library_versions &v);
// kxpcm info, on standard output.
void print_info(const library_versions &v);

} // namespace kxpcm_tool
