// Sample kernels: pure functions of bytes that turn sample periods of the
// host's interleaved input into a format's payload. The framer calls one
// per frame; which one is chosen once, at set-up (select.h).
#pragma once

#include <cstdint>

#include "common/cpu_level.h"
#include "format/headers.h"

namespace kxenc {

// What a kernel needs besides its bytes. Width and byte order are also
// built into the fast kernels chosen for them; the reference kernels read
// them here.
struct kernel_params {
  uint32_t channels = 1;   // samples per sample period of the input
  uint32_t bits = 16;      // 16, 20 or 24; 20 and 24 arrive in 3 bytes
  bool big_endian = false; // input samples most significant byte first
  // SMPTE 302M: the first group's place in its run of 192 groups (F is set
  // in the first subframe of a group at place 0). SMPTE 331M: the first
  // sample period's place in its channel status block of 192 (the C bit is
  // the block's bit at that place, and slot 0 carries the block-start flag
  // at place 0). A frame starts both at 0.
  uint32_t phase = 0;
  const uint8_t *channel_status = nullptr; // SMPTE 331M: the 24-byte block
};

// Converts `periods` sample periods at src into the payload at dst. dst
// and src do not overlap, except for the byte-order kernels of HDMV and
// Standard LPCM, which also run in place (dst == src).
using kernel_fn = void (*)(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p);

// A back-end's kernels: its best one for the layout in p at or below the
// level (never null; reference only when asked for).
using kernel_lookup = kernel_fn (*)(const kernel_params &p, kernel_level level);

} // namespace kxenc
