// A stream's programmes judged against the delivery target of --target:
// each figure the target sets, met or missed, and the violations that name
// the figure, the measured value, the limit, its tolerance and where in the
// stream it is; clipped samples are a violation under any target.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qc/loudness.h"
#include "qc/targets.h"

namespace kxpcm_tool {

// --target's text as a target; a usage error naming the forms it takes.
qc::target target_option(const std::string &text);

// Whether a --target text is PROGRAMME=TARGET: a word before the first
// '=' with no ':' in it.
bool is_programme_target(const std::string &text);
// The --target PROGRAMME=TARGET of the options, each named programme one
// that --programme names; a usage error otherwise.
std::vector<std::pair<std::string, qc::target>> programme_targets_of(const qc_options &o);

// Each programme against its own target, else r.target: fills
// r.evaluations and r.judged_by (one per programme, in order) and
// r.violations.
void judge_target(qc_result &r);

// "integrated_lufs", "true_peak_dbtp", "max_short_term_lufs",
// "max_momentary_lufs", "range_lu": a figure's name in JSON.
const char *figure_key(qc::figure f);

} // namespace kxpcm_tool
