// 27 MHz timestamp arithmetic without out-of-range conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "format/frame_tables.h" // kTicksPerSecond

namespace kxenc {

// Truncates toward zero; values beyond the range (and NaN, as 0) saturate.
inline int64_t ticks_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

inline uint64_t ticks_to_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

inline int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

} // namespace kxenc
