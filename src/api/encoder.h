// The encoder object behind the opaque pcm_encoder_tt handle: the stream it
// was made for (config, fixed at New), its frame plan (made at Init), the
// framer's running state and buffers, what the host lent it, and the
// entry points' own flags.
#pragma once

#include <cstdint>

#include "kx_enc_pcm.h"
#include "pack/framer.h"
#include "pack/kernel.h"

struct pcm_encoder : kxenc::encoder_core {
  uint8_t busy;         // inside one of the exports, callbacks included
  uint8_t free_pending; // Free was called from a callback: done when the call returns
  uint8_t initialized;  // from a successful Init until Done
};

// The object's size is what the host's allocator is asked for at New, and
// what the message of a failed allocation states: a host sees it, so it
// stays as it is.
static_assert(sizeof(void *) != 8 || sizeof(pcm_encoder) == 4480, "the encoder object changed size");

namespace kxenc {

// Forces the level of an encoder's kernels from its next Init on (a level
// above what the CPU runs is lowered to it). For the kernel tests, the
// fuzzers, the benchmark and the tool's field-support option; reachable
// through the internal headers only, on an encoder of this very build.
inline void force_kernel_level(pcm_encoder *enc, kernel_level level) { enc->config.level = level; }

} // namespace kxenc
