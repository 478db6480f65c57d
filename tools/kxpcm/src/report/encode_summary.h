// encode's summary: one line on standard error, or, with --json, a
// document with the tool's name and version, the settings and where each
// came from, the summary, and the notes and warnings of the run.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "report/encode_result.h"

namespace kxpcm_tool {

// "kxpcm: out.302m: 302m, 48000 Hz, ...: 500 frames, ..." and the
// container's timing, on standard error.
void print_encode_summary(const std::string &output, const encode_result &r);

nlohmann::json encode_document(const std::string &output, const encode_result &r);

} // namespace kxpcm_tool
