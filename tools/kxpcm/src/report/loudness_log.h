// --loudness-log: the momentary and short-term loudness of every
// programme in 100 ms steps and each channel's sample peak per second, as
// CSV (a row per 100 ms) or JSON, by the name's extension.
#pragma once

#include <optional>
#include <string>

#include "files/safe_file.h"
#include "qc/loudness.h"

namespace kxpcm_tool {

// The log's output, planned before the input is read: a name ending in
// .csv or .json, never the input; an existing log is replaced.
std::optional<output_plan> plan_loudness_log(const qc_options &o, const file_identity &input,
                                             const std::string &input_name);

void write_loudness_log(const output_plan &plan, const qc_result &r, const std::string &input_name);

} // namespace kxpcm_tool
