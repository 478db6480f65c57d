#include "media/bext.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kxpcm_tool {

namespace {

constexpr int64_t kTicks = 27000000;

// `text` into a fixed field, cut to its size; the rest stays zero.
template <size_t N> void put(char (&field)[N], const std::string &text) {
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

} // namespace

uint64_t time_reference_of(int64_t ticks, uint32_t rate) {
  if (ticks <= 0) return 0;
  // Whole seconds and the rest apart: no product passes 64 bits.
  const auto t = static_cast<uint64_t>(ticks);
  const uint64_t whole = t / kTicks, rest = t % kTicks;
  return whole * rate + (rest * rate + kTicks / 2) / kTicks;
}

int16_t bext_loudness_field(double v) {
  if (!std::isfinite(v)) return 0x7FFF;
  const double h = std::round(v * 100.0);
  if (h < -32768.0 || h > 32766.0) return 0x7FFF;
  return static_cast<int16_t>(h);
}

SF_BROADCAST_INFO bext_chunk(const bext_facts &f) {
  SF_BROADCAST_INFO b;
  std::memset(&b, 0, sizeof b);
  put(b.description, f.description);
  put(b.originator, std::string("kxpcm"));
  put(b.originator_reference, std::string("kxpcm ") + KXPCM_VERSION);
  b.time_reference_low = static_cast<uint32_t>(f.time_reference & 0xFFFFFFFFu);
  b.time_reference_high = static_cast<uint32_t>(f.time_reference >> 32);
  // Version 2 (libsndfile writes no other): loudness fields not known
  // unless measured.
  b.version = 2;
  b.loudness_value = b.loudness_range = b.max_true_peak_level = b.max_momentary_loudness = b.max_shortterm_loudness =
      0x7FFF;
  if (f.loudness) {
    b.loudness_value = bext_loudness_field(f.loudness->integrated);
    b.loudness_range = bext_loudness_field(f.loudness->range);
    b.max_true_peak_level = bext_loudness_field(f.loudness->max_true_peak);
    b.max_momentary_loudness = bext_loudness_field(f.loudness->max_momentary);
    b.max_shortterm_loudness = bext_loudness_field(f.loudness->max_short_term);
  }
  // The coding history's lines end with CR LF.
  std::string history = f.coding_history.empty() ? "" : f.coding_history + "\r\n";
  history.resize(std::min(history.size(), sizeof b.coding_history));
  std::memcpy(b.coding_history, history.data(), history.size());
  b.coding_history_size = static_cast<uint32_t>(history.size());
  return b;
}

} // namespace kxpcm_tool
