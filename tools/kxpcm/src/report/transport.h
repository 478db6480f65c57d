// verify's report of a container's transport, as the analyser found it in
// the one pass over its bytes: a "transport" JSON member, or text lines
// ("violation: ..." for the findings that fail the verdict, "container
// note: ..." for the timing findings that do not without --strict), and
// the margins measured.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "container/transport_checks.h"

namespace kxpcm_tool {

// "packets 12..14 (byte 2256, PCR 1.234567 s): TS_sync_loss (1.1): ... (3 times)"
std::string transport_finding_text(const transport::finding &f, transport::container k);

// The margins measured, in words: "worst PCR interval 20.000 ms, ...".
std::string transport_margins_text(const transport::result &r);

nlohmann::json transport_json(const transport::result &r);
void print_transport(const transport::result &r);

} // namespace kxpcm_tool
