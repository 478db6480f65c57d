// The one place where a kernel is chosen: at set-up, from the format, the
// sample width and byte order, the channel count and the instruction set
// level (the CPU's best, unless forced).
#pragma once

#include "pack/kernel.h"

struct pcm_encoder;

namespace kxpcm {

// Fills the kernel parameters from the settings and binds the kernel.
void select_kernel(pcm_encoder *enc);

// The best level this CPU runs.
kernel_level cpu_kernel_level();

// Forces the level of an encoder's kernels from its next set-up on (a level
// above what the CPU runs is lowered to it). For the kernel tests, the
// fuzzers and the benchmark; reachable through the internal library only.
void force_kernel_level(pcm_encoder *enc, kernel_level level);

} // namespace kxpcm
