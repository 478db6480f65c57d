// The delivery QC options of verify and inspect (--loudness, --silence,
// --layout, --target, --report) and the help's paragraph on them.
#pragma once

#include <string>

#include "qc/loudness.h"

namespace CLI {
class App;
}

namespace kxpcm_tool {

// The options of verify (all) and inspect (--report and what it plots).
void add_qc_options(CLI::App *cmd, qc_options &o);
// The footer's paragraph on them.
std::string qc_footer();

} // namespace kxpcm_tool
