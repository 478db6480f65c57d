/*
 * Resolves the host's named callbacks into message and allocator pointers, falling back to
 * built-in ones so that callers never receive null.
 */
#include "api/resources.h"

#include <cstdlib>

namespace kxenc {

int silent_message(const char *, ...) { return 0; }

message_fn lookup_message(resource_lookup lookup, const char *name) {
  if (lookup == nullptr) return silent_message;
  const pcm_resource_fn fn = lookup(name);
  return fn != nullptr ? reinterpret_cast<message_fn>(fn) : silent_message;
}

namespace {
void *std_malloc(uint32_t size) { return std::malloc(size); }
void std_free(void *block) { std::free(block); }
} // namespace

allocator_pair lookup_allocator(resource_lookup lookup) {
  if (lookup != nullptr) {
    const pcm_resource_fn m = lookup("malloc");
    const pcm_resource_fn f = lookup("free");
    // Taken only as a pair: mixing one host function with a std one would free blocks through an
    // allocator that never issued them.
    if (m != nullptr && f != nullptr) return {reinterpret_cast<pcm_malloc_fn>(m), reinterpret_cast<pcm_free_fn>(f)};
  }
  return {std_malloc, std_free};
}

} // namespace kxenc
