// verify's report: each stream read, as text or as a JSON document, its
// container's transport timing after them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container/container.h"
#include "container/timing.h"
#include "qc/loudness.h"
#include "read/reader.h"
#include "report/reading.h"

namespace kxpcm_tool {

// A container read from a pipe has no transport timing report: the timing
// is read from the file again.
inline constexpr const char *kTimingUnchecked = "the container is read once, from a pipe";

// What verify found of one stream, and of its container.
struct verified_stream {
  std::string file;
  container_kind container = container_kind::none;
  stream_place where;
  int32_t pcm_type = 0;
  std::string format_note;
  const kxenc::read::summary *sum = nullptr;
  const std::vector<kxenc::read::violation> *listed = nullptr, *notes = nullptr;
  bool dvd_box = false; // the container states what the bare frames do not
  const qc_result *qc = nullptr;
  // The container's transport timing: read (`timing` set), or not
  // checked (`timing_unchecked`), or neither (no container, an error).
  const timing_report *timing = nullptr;
  bool timing_unchecked = false, strict = false;
  std::string error;
};

// The stream's document.
nlohmann::json verify_document(const verified_stream &s);
// The stream's text lines (a blank line before all but the first).
void print_verified(const verified_stream &s, bool first);
// --json: the one stream's document, or an array of them.
void print_verify_documents(const nlohmann::json &all);
// After the streams: the container's transport timing.
void print_verified_timing(const verified_stream &s);

} // namespace kxpcm_tool
