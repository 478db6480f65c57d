// The transport timing of an MPEG-TS, M2TS or program stream file, read
// from its packets directly: whether every audio PES has fully arrived by
// its presentation time at the arrival times its system clock gives (the
// PCR between two PCRs, the SCR and the pack header's mux rate in a
// program stream), whether that clock leads the presentation time by more
// than the system target decoder's 1 s, whether a program stream's SCR
// runs faster than its mux rate, and whether M2TS arrival time stamps rise.
// verify reports what it finds as container notes (violations under
// --strict), each at its packet: the index of the 188- or 192-byte packet,
// or of the pack, from 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container/container.h"

namespace kxpcm_tool {

struct timing_note {
  uint64_t packet = 0; // TS/M2TS packet or pack index, from 0
  std::string check;   // "late", "lead", "scr_rate", "arrival_stamps", "no_clock"
  std::string reason;
};

struct timing_report {
  uint64_t packets = 0;            // packets or packs read
  uint64_t pes = 0;                // audio PES with a presentation time
  uint64_t notes = 0;              // every finding
  std::vector<timing_note> listed; // the first ones
  // The least and the most by which a PES's arrival came before its
  // presentation time, and the largest lead of the clock at a PES's start,
  // in 27 MHz ticks; 0 without a PES.
  int64_t least_margin = 0, most_lead = 0;
};

// Reads `path` as container `k` (ts, m2ts or ps); keeps the first `keep`
// notes and counts the rest. Throws tool_error when it cannot be read.
timing_report check_transport_timing(const std::string &path, container_kind k, size_t keep = 20);

// 27 MHz ticks as "0.700000 s" and "12.345 ms", as the findings give them.
std::string timing_seconds(int64_t ticks);
std::string timing_millis(int64_t ticks);

} // namespace kxpcm_tool
