// The meter kernels' vectorised versions (meter_kernels_x86.cpp), built
// with per-function target attributes so that the tool stays generic
// x86-64. Off x86 (or with KX_NO_X86_KERNELS) the references run at every
// level.
#pragma once

#include "qc/meter_kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(KX_NO_X86_KERNELS)
#define KXPCM_METER_X86 1
#endif

namespace kxpcm_tool::qc {

// Sets k's kernels to the best ones at or below `run` (the CPU's level
// already taken into account) and k.level to the level they are.
#ifdef KXPCM_METER_X86
void x86_meter_kernels(kxenc::kernel_level run, meter_kernels &k);
#else
inline void x86_meter_kernels(kxenc::kernel_level, meter_kernels &) {}
#endif

} // namespace kxpcm_tool::qc
