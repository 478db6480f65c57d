// verify's report of a container's transport timing: a "transport_timing"
// JSON member, or text lines ("container note: ..."; "violation: ..."
// under --strict).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "container/timing.h"

namespace kxpcm_tool {

// "packet 12: late: ..."
std::string timing_note_text(const timing_note &n);

// verify's report of it: a "transport_timing" JSON member, or text lines
// ("container note: ..."; "violation: ..." under --strict).
nlohmann::json timing_json(const timing_report &r, bool strict);
void print_timing(const timing_report &r, bool strict);

} // namespace kxpcm_tool
