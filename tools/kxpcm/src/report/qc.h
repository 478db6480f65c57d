// The delivery QC of verify and inspect: the SMPTE 337M data channels,
// the programmes' loudness, each channel's figures and the target's
// verdict, as text lines and as JSON members.
#pragma once

#include <nlohmann/json.hpp>

#include "qc/loudness.h"

namespace kxpcm_tool {

// The QC section of verify's text report and JSON; the data channels
// alone when nothing was measured.
void print_qc(const qc_result &r);

void qc_json(nlohmann::json &j, const qc_result &r);

// A delivery target's figures and source as JSON (null for what it does
// not set).
nlohmann::json target_json(const qc::target &t);

} // namespace kxpcm_tool
