// kxpcm demo: a 10-second tone into each format, each stream read back and
// checked as verify does, in a table.
#pragma once

namespace kxpcm_tool {

// The exit status: 1 when a stream is not clean.
int run_demo();

} // namespace kxpcm_tool
