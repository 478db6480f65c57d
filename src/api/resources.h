// The host's resource functions, with their fallbacks.
#pragma once

#include "kx_enc_pcm.h"

namespace kxenc {

// Message function that drops its arguments.
int silent_message(const char *format, ...);

// The host's function for a message name, or silent_message.
message_fn lookup_message(resource_lookup lookup, const char *name);

struct allocator_pair {
  pcm_malloc_fn malloc;
  pcm_free_fn free;
};

// The host's "malloc" and "free" (asked in this order), or the C library's
// pair when either is missing: a host allocator is never paired with the
// library's deallocator.
allocator_pair lookup_allocator(resource_lookup lookup);

} // namespace kxenc
