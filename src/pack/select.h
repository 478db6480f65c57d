// The one place where a kernel is chosen: at set-up, from the format, the
// sample width and byte order, the channel count and the instruction set
// level (the CPU's best, unless forced).
#pragma once

#include "pack/kernel.h"
#include "pack/plan.h"

namespace kxenc {

// cpu_kernel_level(): common/cpu_level.h, which the reader's kernels share.

// The kernel of a planned stream: the back-end's best at or below the
// config's level and the CPU's.
kernel_fn select_kernel(const stream_config &c, const frame_plan &p);

} // namespace kxenc
