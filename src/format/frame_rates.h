// The video frame rates of the frameRateCode: each code's exact rate as a
// fraction and the names it goes by. The AES3 formats cut one frame per
// video frame, and their cadences (frame_tables.h) follow this table row
// for row; the reader reports a stream's rate by it; the tool names and
// parses rates by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace kxenc {

struct frame_rate_row {
  int32_t code = 0;               // frameRateCode
  uint32_t num = 0, den = 1;      // frames per second, exactly: num / den
  const char *name = nullptr;     // the decimal people write: "29.97"
  const char *fraction = nullptr; // "30000/1001", "25/1"
  const char *rounded = nullptr;  // another decimal spelling ("23.98"), or null
};

// By code, 1 first.
inline constexpr frame_rate_row kFrameRates[] = {
    // clang-format off
    {1, 24000, 1001, "23.976", "24000/1001", "23.98"},
    {2, 24,    1,    "24",     "24/1"},
    {3, 25,    1,    "25",     "25/1"},
    {4, 30000, 1001, "29.97",  "30000/1001"},
    {5, 30,    1,    "30",     "30/1"},
    {6, 50,    1,    "50",     "50/1"},
    {7, 60000, 1001, "59.94",  "60000/1001"},
    {8, 60,    1,    "60",     "60/1"},
    {9, 48,    1,    "48",     "48/1"},
    // clang-format on
};
inline constexpr std::size_t kFrameRateCount = std::size(kFrameRates);

constexpr bool is_frame_rate_code(int32_t code) { return code >= 1 && code <= static_cast<int32_t>(kFrameRateCount); }

// The row of a code the table has (is_frame_rate_code).
constexpr const frame_rate_row &frame_rate_of_code(int32_t code) {
  return kFrameRates[static_cast<std::size_t>(code - 1)];
}

// Whether a frame of the rate holds a whole number of sample periods at
// `hz`; where it does not (30000/1001 and 60000/1001 at 48 and 96 kHz),
// the frames' sample periods follow a five-frame cadence.
constexpr bool whole_periods_per_frame(const frame_rate_row &r, uint32_t hz) {
  return uint64_t{hz} * r.den % r.num == 0;
}

// The codes from the slowest rate to the fastest (23.976, 24, 25, 29.97,
// 30, 48, 50, 59.94, 60), for listing them.
inline constexpr std::array<int32_t, kFrameRateCount> kFrameRatesByValue = [] {
  std::array<int32_t, kFrameRateCount> t{};
  for (std::size_t i = 0; i < kFrameRateCount; ++i) t[i] = kFrameRates[i].code;
  for (std::size_t i = 1; i < kFrameRateCount; ++i)
    for (std::size_t j = i; j > 0; --j) {
      const frame_rate_row &a = frame_rate_of_code(t[j - 1]), &b = frame_rate_of_code(t[j]);
      if (uint64_t{a.num} * b.den <= uint64_t{b.num} * a.den) break;
      const int32_t x = t[j];
      t[j] = t[j - 1];
      t[j - 1] = x;
    }
  return t;
}();

namespace detail {

constexpr bool same_text(const char *a, const char *b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// A decimal number's text read as a fraction (digits, then an optional
// point and digits): num / den.
struct text_value {
  uint64_t num = 0, den = 1;
  bool ok = true;
};
constexpr text_value decimal_of(const char *s) {
  text_value v;
  bool point = false, digits = false;
  for (; *s != '\0'; ++s) {
    if (*s == '.' && !point) {
      point = true;
      continue;
    }
    if (*s < '0' || *s > '9') return {0, 1, false};
    v.num = v.num * 10 + static_cast<uint64_t>(*s - '0');
    if (point) v.den *= 10;
    digits = true;
  }
  v.ok = digits;
  return v;
}

// The fraction's text is "NUM/DEN"; the names are the rate to within half
// their last digit.
constexpr bool names_hold(const frame_rate_row &r) {
  const char *f = r.fraction;
  uint64_t num = 0, den = 0;
  for (; *f >= '0' && *f <= '9'; ++f) num = num * 10 + static_cast<uint64_t>(*f - '0');
  if (*f++ != '/') return false;
  for (; *f >= '0' && *f <= '9'; ++f) den = den * 10 + static_cast<uint64_t>(*f - '0');
  if (*f != '\0' || num != r.num || den != r.den) return false;
  for (const char *name : {r.name, r.rounded}) {
    if (name == nullptr) continue;
    const text_value v = decimal_of(name);
    // |v - num/den| <= 1 / (2 v.den), in whole numbers.
    const uint64_t a = v.num * r.den * 2, b = uint64_t{r.num} * v.den * 2;
    if (!v.ok || (a > b ? a - b : b - a) > r.den) return false;
  }
  return true;
}

constexpr bool frame_rates_well_formed() {
  for (std::size_t i = 0; i < kFrameRateCount; ++i) {
    const frame_rate_row &r = kFrameRates[i];
    if (r.code != static_cast<int32_t>(i + 1) || r.num == 0 || r.den == 0 || r.name == nullptr || !names_hold(r))
      return false;
    for (std::size_t j = 0; j < i; ++j) {
      const frame_rate_row &q = kFrameRates[j];
      if (uint64_t{q.num} * r.den == uint64_t{r.num} * q.den || same_text(q.name, r.name)) return false;
    }
  }
  return true;
}
static_assert(frame_rates_well_formed(), "a frame rate row is malformed or repeated");

} // namespace detail

} // namespace kxenc
