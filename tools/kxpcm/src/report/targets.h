// kxpcm targets: the named delivery targets with their figures and the
// document each comes from, as a table or a JSON document.
#pragma once

namespace kxpcm_tool {

void print_targets(bool json);

} // namespace kxpcm_tool
