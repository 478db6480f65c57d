// The parts that the TS and program stream scanners share: the clock
// arithmetic of 33-bit timestamps, the recorder of findings (bounded, in
// ranges), the judge of each audio PES's arrival against its presentation
// time, and the scanners' common interface.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "container/transport_checks.h"

namespace kxpcm_tool::transport {

inline constexpr int64_t kTicks = 27000000; // 27 MHz, a second
// 33 bits of 90 kHz as 27 MHz ticks: where PCR, SCR and PTS wrap.
inline constexpr int64_t kClockWrap = (int64_t{1} << 33) * 300;

// `v` modulo the wrap, into [-wrap/2, wrap/2): the difference of two
// wrapping clocks. Defined for every int64_t.
inline int64_t wrapped(int64_t v) {
  int64_t r = v % kClockWrap;
  if (r < 0) r += kClockWrap;
  return r >= kClockWrap / 2 ? r - kClockWrap : r;
}
// The step from clock value `a` to `b` (each in [0, wrap)).
inline int64_t clock_step(int64_t a, int64_t b) { return wrapped(b - a); }
// A clock value into [0, wrap).
inline int64_t clock_value(int64_t v) {
  const int64_t r = v % kClockWrap;
  return r < 0 ? r + kClockWrap : r;
}
// Elapsed times and arrival estimates stay within this, so that their sums
// and differences never leave int64_t.
inline constexpr int64_t kTickBound = int64_t{1} << 61;
inline int64_t bounded_add(int64_t a, int64_t b) {
  return std::clamp(a + std::clamp(b, -kTickBound, kTickBound), -kTickBound, kTickBound);
}
// A double of ticks as int64_t, within the bound.
inline int64_t ticks_of(double t) {
  if (!(t > -static_cast<double>(kTickBound))) return -kTickBound;
  if (!(t < static_cast<double>(kTickBound))) return kTickBound;
  return static_cast<int64_t>(std::llround(t));
}
inline int64_t ms_ticks(double ms) { return static_cast<int64_t>(ms * (kTicks / 1000)); }

// The 5 bytes of a PES header's PTS (or a DTS), as 27 MHz ticks.
inline int64_t pes_time(const uint8_t *p) {
  const uint64_t v = (uint64_t{p[0]} >> 1 & 7u) << 30 | uint64_t{p[1]} << 22 | (uint64_t{p[2]} >> 1) << 15 |
                     uint64_t{p[3]} << 7 | uint64_t{p[4]} >> 1;
  return static_cast<int64_t>(v) * 300;
}

std::string seconds_text(int64_t ticks);          // "1.234567 s"
std::string millis_text(int64_t ticks);           // "40.107 ms"
std::string hex_text(unsigned v, int digits = 4); // "0x0100"

// Where an occurrence is.
struct place {
  uint64_t packet = 0, offset = 0;
  std::optional<int64_t> time;
  int pid = -1;
};

// Findings, grouped into ranges per check and bounded in number.
class recorder {
public:
  explicit recorder(const options &o);

  // One occurrence of `c` at `at`; `detail()` (a string) is asked for only
  // when the occurrence opens a range.
  template <class Detail> void add(check c, const place &at, Detail &&detail) {
    if (!join(c, at)) open(c, at, detail());
  }
  uint64_t count(check c) const { return occurrences_[static_cast<size_t>(c)]; }
  void finish(result &r);

private:
  bool join(check c, const place &at);
  void open(check c, const place &at, std::string detail);

  options opt_;
  std::vector<finding> ranges_;
  std::array<size_t, check_count> kept_{};
  std::array<size_t, check_count> last_{}; // index in ranges_ + 1; 0: none
  std::array<uint64_t, check_count> occurrences_{};
};

// One audio PES: where it starts and ends in the data, its packets and its
// presentation time (27 MHz).
struct pes_span {
  uint64_t first_packet = 0, last_packet = 0;
  uint64_t first_offset = 0, last_offset = 0; // of those packets (or the pack)
  uint64_t start = 0, end = 0;                // byte positions of its first and last bytes
  int64_t pts = 0;
};

// Judges each audio PES at the arrival times of its first and last bytes:
// late when the last arrives after the presentation time, a lead over the
// system target decoder's 1 s at the first.
class timing_judge {
public:
  timing_judge(recorder &rec, const char *unit) : rec_(rec), unit_(unit) {}
  void judge(const pes_span &p, int64_t start_arrival, int64_t end_arrival);
  void finish(result &r) const;
  uint64_t judged() const { return pes_; }

private:
  recorder &rec_;
  const char *unit_; // "packet", "pack"
  uint64_t pes_ = 0;
  int64_t least_margin_ = 0, most_lead_ = 0;
};

// A growing maximum.
template <class T> void raise_to(std::optional<T> &m, T v) {
  if (!m || v > *m) m = v;
}

// What analyser drives: the TS/M2TS or the program stream scanner.
struct analyser::scanner {
  virtual ~scanner() = default;
  virtual void feed(const uint8_t *data, size_t size) = 0;
  virtual void finish(result &r) = 0;
};

std::unique_ptr<analyser::scanner> make_ts_scanner(bool m2ts, const options &o);
std::unique_ptr<analyser::scanner> make_ps_scanner(const options &o);

} // namespace kxpcm_tool::transport
