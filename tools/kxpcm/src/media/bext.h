// The BWF broadcast extension (bext) chunk of a WAVE or RF64 file that
// libsndfile writes: the time reference (sample periods since midnight),
// the originator, a description and coding history, and, where the audio
// was measured, the loudness fields of BWF version 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sndfile.h>

namespace kxpcm_tool {

struct bext_loudness {
  // LUFS, LU, dBTP; a value that is not finite is written as not known.
  double integrated = 0, range = 0, max_true_peak = 0, max_momentary = 0, max_short_term = 0;
};

struct bext_facts {
  uint64_t time_reference = 0; // sample periods since midnight
  std::string description;     // cut to the chunk's 256 bytes
  std::string coding_history;  // one line, "A=PCM,F=48000,W=24,M=stereo,T=..."
  std::optional<bext_loudness> loudness;
};

// Start time in 27 MHz ticks (0 or more) as sample periods at `rate`,
// rounded to the nearest.
uint64_t time_reference_of(int64_t ticks, uint32_t rate);

// The chunk as libsndfile takes it: BWF version 2, its loudness fields
// not known (0x7FFF) unless measured.
SF_BROADCAST_INFO bext_chunk(const bext_facts &f);

// A loudness field: hundredths, rounded; 0x7FFF (not known) for a value
// that is not finite or does not fit.
int16_t bext_loudness_field(double v);

} // namespace kxpcm_tool
