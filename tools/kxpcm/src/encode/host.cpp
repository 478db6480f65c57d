/*
 * Answers the library's lookups with the tool's functions and routes what the library prints. Each
 * print function formats its arguments and passes the text to deliver(), which appends it to the
 * innermost message_capture or prints it. Captures form a stack through g_capture and outer_, so
 * they must be destroyed in the reverse order of their creation. Refused allocations add to one
 * process-wide count that is never reset.
 */
#include "encode/host.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kxpcm_tool {
namespace {

message_capture *g_capture = nullptr;

// The library passes printf formats with %d conversions and int arguments.
std::string format_message(const char *format, va_list ap) {
  if (format == nullptr) return {};
  va_list again;
  // The first vsnprintf uses up ap, so the copy for a second pass has to be made before it.
  va_copy(again, ap);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, ap);
  std::string out;
  if (n < 0) {
    out = format;
  } else if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // n leaves out the terminating zero: a 300-character message was cut off in small, so it is
    // formatted again into 301 bytes.
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    out.assign(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

int err_fn(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = format_message(format, ap);
  va_end(ap);
  deliver("error", std::move(text));
  return 0;
}

int wrn_fn(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = format_message(format, ap);
  va_end(ap);
  deliver("warning", std::move(text));
  return 0;
}

int inf_fn(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = format_message(format, ap);
  va_end(ap);
  deliver("info", std::move(text));
  return 0;
}

// The library's memory: the C library's, with each refusal counted so that
// a set-up that fails for want of memory is told from one that refuses
// the settings. (KXPCM_TEST_NO_MEMORY=library refuses every block, as an
// exhausted heap would.)
std::atomic<uint64_t> g_refused_blocks{0};

bool library_memory_refused_by_test() {
  // The variable is read once, at the first allocation; changing it later has no effect.
  static const bool refused = [] {
    const char *hook = std::getenv("KXPCM_TEST_NO_MEMORY");
    return hook != nullptr && std::strcmp(hook, "library") == 0;
  }();
  return refused;
}

void *malloc_fn(uint32_t size) {
  void *block = library_memory_refused_by_test() ? nullptr : std::malloc(size);
  if (block == nullptr) g_refused_blocks.fetch_add(1);
  return block;
}

void free_fn(void *block) { std::free(block); }

// The casts only carry the address: a caller must cast it back to the function's own type before
// calling. A null name is answered like an unknown one, with null.
pcm_resource_fn lookup(const char *name) {
  const std::string n = name ? name : "";
  if (n == "malloc") return reinterpret_cast<pcm_resource_fn>(malloc_fn);
  if (n == "free") return reinterpret_cast<pcm_resource_fn>(free_fn);
  if (n == "err_printf") return reinterpret_cast<pcm_resource_fn>(err_fn);
  if (n == "wrn_printf") return reinterpret_cast<pcm_resource_fn>(wrn_fn);
  if (n == "inf_printf") return reinterpret_cast<pcm_resource_fn>(inf_fn);
  return nullptr;
}

} // namespace

void deliver(const char *level, std::string text) {
  if (g_capture != nullptr) {
    g_capture->messages_.push_back({level, std::move(text)});
    return;
  }
  std::fprintf(stderr, "kxpcm: library %s: %s\n", level, text.c_str());
}

resource_lookup host_lookup() { return lookup; }

uint64_t library_blocks_refused() { return g_refused_blocks.load(); }

message_capture::message_capture() : outer_(g_capture) { g_capture = this; }

message_capture::~message_capture() { g_capture = outer_; }

std::vector<std::string> message_capture::errors() const {
  std::vector<std::string> out;
  for (const host_message &m : messages_)
    if (m.level == "error") out.push_back(m.text);
  return out;
}

std::string message_capture::joined() const {
  // Levels are dropped: an error "a" and a warning "b" give "a; b", and no messages give an empty
  // text.
  std::string out;
  for (const host_message &m : messages_) {
    if (!out.empty()) out += "; ";
    out += m.text;
  }
  return out;
}

} // namespace kxpcm_tool
