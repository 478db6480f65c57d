// The versions kxpcm runs with: the library's own answer to its
// information query (version and platform) and its helpers'.
#pragma once

#include "report/info.h"

namespace kxpcm_tool {

library_versions ask_versions();

} // namespace kxpcm_tool
