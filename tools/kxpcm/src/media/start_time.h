// The start time of a stream (--time-offset): seconds, a time code at the
// video frame rate, or the input's BWF time reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kxpcm_tool {

struct start_time {
  enum class form { seconds, timecode, input };
  form kind = form::seconds;
  std::string text;   // as given
  double seconds = 0; // form::seconds
  // form::timecode: HH:MM:SS:FF, or with drop_frame HH:MM:SS;FF or HH:MM:SS.FF
  unsigned hours = 0, minutes = 0, secs = 0, frames = 0;
  bool drop_frame = false;
};

// Largest start time in seconds.
inline constexpr double max_start_seconds = 1e8;

// "3600", "3600.5", "01:00:00:00", "01:00:00;00", "01:00:00.00" or
// "input"; throws a usage error.
start_time parse_start_time(const std::string &text);

// The frame a time code names, counted from 00:00:00:00 at the frame rate
// (frameRateCode); drop-frame numbering leaves out frames 0 and 1 (0 to 3
// at 59.94) of every minute but the tenth. Throws a usage error for a
// time code the rate has no frame for.
uint64_t timecode_frame(const start_time &t, int32_t fps_code);
// The time code's start in 27 MHz ticks: its frame times the frame period.
int64_t timecode_ticks(const start_time &t, int32_t fps_code);
// Seconds to 27 MHz ticks, rounded; throws a usage error outside
// 0 .. max_start_seconds or for NaN.
int64_t seconds_ticks(double seconds);
// A BWF time reference (sample periods since midnight at `rate`) in
// 27 MHz ticks, rounded; throws a usage error past max_start_seconds.
int64_t time_reference_ticks(uint64_t samples, uint32_t rate, const std::string &input);

} // namespace kxpcm_tool
