/*
 * Asks the format's back-end for the stream's kernel, capped at the CPU's level.
 */
#include "pack/select.h"

#include "pack/backends.h"

namespace kxenc {

kernel_fn select_kernel(const stream_config &c, const frame_plan &p) {
  const kernel_level cpu = cpu_kernel_level();
  // A forced level can lower the CPU's, never raise it.
  const kernel_level level = c.level < cpu ? c.level : cpu;
  return backend_of(c.format).kernel(p.kernel, level);
}

} // namespace kxenc
