// A stream's programmes judged against the delivery target of --target:
// each figure the target sets, met or missed, and the violations that name
// the figure, the measured value, the limit, its tolerance and where in the
// stream it is; clipped samples are a violation under any target.
#pragma once

#include <string>

#include "qc/loudness.h"
#include "qc/targets.h"

namespace kxpcm_tool {

// --target's text as a target; a usage error naming the forms it takes.
qc::target target_option(const std::string &text);

// Fills r.evaluations (one per programme, in order) and r.violations.
void judge_target(qc_result &r, const qc::target &t);

// "integrated_lufs", "true_peak_dbtp", "max_short_term_lufs",
// "max_momentary_lufs", "range_lu": a figure's name in JSON.
const char *figure_key(qc::figure f);

} // namespace kxpcm_tool
