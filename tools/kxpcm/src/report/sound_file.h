// verify of a sound file (a master before it is packed): the file's
// facts, its delivery QC and the verdict, as text or as a JSON document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qc/loudness.h"

#include "report/verify.h"

namespace kxpcm_tool {

struct verified_sound {
  std::string file;
  std::string type; // "WAVE", "RF64", "AIFF", "CAF", "FLAC", ...
  uint32_t rate = 0;
  unsigned channels = 0;
  int bits = 0;                // of the file's samples; 0 for floating point
  unsigned measured_bits = 24; // the width the samples are measured at
  uint64_t periods = 0;
  double seconds = 0;
  std::optional<uint64_t> time_reference; // BWF bext: sample periods since midnight
  std::string note;                       // something the user should know about how it was read, or empty
  const qc_result *qc = nullptr;
};

// Its verdict: the target's misses are all a sound file can fail.
verdict verdict_of(const verified_sound &s);
void print_verified_sound(const verified_sound &s);
nlohmann::json verify_sound_document(const verified_sound &s);

} // namespace kxpcm_tool
