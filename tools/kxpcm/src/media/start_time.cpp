/*
 * Turns the text of a start time into a count of 27 MHz ticks. parse_start_time sorts the text
 * into one of three forms and checks what it can without a frame rate; the frame field of a time
 * code waits for timecode_frame, which is given the rate. From there each form has its own path to
 * ticks: seconds_ticks for plain seconds, timecode_ticks for a time code by way of its frame
 * number, time_reference_ticks for a position in samples. Input refused along the way ends in a
 * usage error.
 */
#include "media/start_time.h"

#include <charconv>
#include <cmath>

#include "format/frame_tables.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {
namespace {

constexpr int64_t ticks_per_second = kxenc::kTicksPerSecondInt;

const char *const forms = "give seconds (3600.5), a time code HH:MM:SS:FF, HH:MM:SS;FF or HH:MM:SS.FF "
                          "(drop-frame), or input";

[[noreturn]] void bad(const std::string &text, const std::string &why) {
  fail_argument("bad --time-offset '" + text + "': " + why);
}

// Digits only, one or two of them.
std::optional<unsigned> field(const std::string &s) {
  if (s.empty() || s.size() > 2) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Frames per second a time code counts: 30 at 29.97, 24 at 23.976.
unsigned nominal_fps(int32_t fps_code) {
  const fps_ratio r = fps_fraction(fps_code);
  // Rounds to the nearest whole rate: 30000/1001 gives (30000 + 500) / 1001 = 30, where plain
  // integer division would give 29.
  return r.num == 0 ? 0 : static_cast<unsigned>((r.num + r.den / 2) / r.den);
}

} // namespace

start_time parse_start_time(const std::string &text) {
  start_time t;
  t.text = text;
  if (text == "input") {
    t.kind = start_time::form::input;
    return t;
  }
  if (text.find(':') != std::string::npos) {
    // HH:MM:SS then ':' (non-drop), ';' or '.' (drop-frame) and FF.
    const size_t c1 = text.find(':');
    const size_t c2 = text.find(':', c1 + 1);
    // A further separator stays in the last field, where field() refuses it, so 1:2:3:4:5 fails;
    // 1:30 fails for having too few.
    const size_t c3 = c2 == std::string::npos ? c2 : text.find_first_of(":;.", c2 + 1);
    if (c2 == std::string::npos || c3 == std::string::npos) bad(text, forms);
    const auto h = field(text.substr(0, c1));
    const auto m = field(text.substr(c1 + 1, c2 - c1 - 1));
    const auto s = field(text.substr(c2 + 1, c3 - c2 - 1));
    const auto f = field(text.substr(c3 + 1));
    if (!h || !m || !s || !f) bad(text, forms);
    if (*h > 23 || *m > 59 || *s > 59) bad(text, "hours 00 to 23, minutes and seconds 00 to 59");
    t.kind = start_time::form::timecode;
    t.hours = *h;
    t.minutes = *m;
    t.secs = *s;
    t.frames = *f;
    t.drop_frame = text[c3] != ':';
    return t;
  }
  double v = 0;
  const char *first = text.data();
  const char *last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (text.empty() || ec != std::errc() || end != last) bad(text, forms);
  // Called only for its range check, which also catches the inf and nan that from_chars accepts.
  seconds_ticks(v); // the range
  t.seconds = v;
  return t;
}

uint64_t timecode_frame(const start_time &t, int32_t fps_code) {
  const unsigned fps = nominal_fps(fps_code);
  if (t.frames >= fps) bad(t.text, "frames 00 to " + std::to_string(fps - 1) + " at " + fps_name(fps_code) + " fps");
  const uint64_t minutes = uint64_t{t.hours} * 60 + t.minutes;
  const uint64_t whole = (minutes * 60 + t.secs) * fps + t.frames;
  if (!t.drop_frame) return whole;
  // Drop-frame counts the NTSC rates of 30 and 60 nominal frames, 30000
  // and 60000 per 1001 s.
  const fps_ratio r = fps_fraction(fps_code);
  // 24000/1001 has the denominator 1001 too, but its 24 nominal frames fail the second test.
  if (r.den != 1001 || fps % 30 != 0)
    bad(t.text, "drop-frame time code (';' or '.') is counted at 29.97 and 59.94 fps only, not " + fps_name(fps_code) +
                    "; write HH:MM:SS:FF");
  // Two frame numbers (four at 59.94) dropped each minute, but not in
  // minutes 0, 10, 20, ...
  const unsigned dropped = fps / 15;
  // Let through, 00:01:00;00 would come out as 1800 - 2 = 1798, the frame that 00:00:59;28 already
  // names.
  if (t.secs == 0 && t.frames < dropped && t.minutes % 10 != 0)
    bad(t.text, "drop-frame time code has no frames 00 to 0" + std::to_string(dropped - 1) +
                    " at the start of a minute not divisible by 10");
  // At 29.97, 00:01:00;02 is 1802 - 2 = 1800, right after 00:00:59;29 at 1799, and 01:00:00;00 is
  // 108000 - 2 * (60 - 6) = 107892.
  return whole - dropped * (minutes - minutes / 10);
}

int64_t timecode_ticks(const start_time &t, int32_t fps_code) {
  const fps_ratio r = fps_fraction(fps_code);
  // Every rate's frame is a whole number of ticks (900900 at 29.97); at
  // most 24 h of frames, far inside int64.
  const int64_t per_frame = ticks_per_second * r.den / r.num;
  return static_cast<int64_t>(timecode_frame(t, fps_code)) * per_frame;
}

int64_t seconds_ticks(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > max_start_seconds)
    fail_argument("bad --time-offset: give seconds from 0 to 100000000");
  // At most 2.7e15, well inside int64.
  return static_cast<int64_t>(std::llround(seconds * kxenc::kTicksPerSecond));
}

int64_t time_reference_ticks(uint64_t samples, uint32_t rate, const std::string &input) {
  const uint64_t whole = rate == 0 ? 0 : samples / rate;
  // A zero rate has to leave here, before the remainder below divides by it.
  if (rate == 0 || whole > static_cast<uint64_t>(max_start_seconds))
    fail_argument(input + ": its BWF time reference (" + std::to_string(samples) +
                  " sample periods) is past 100000000 s; give --time-offset SECONDS");
  // Whole seconds, then the rest of a second, rounded: no overflow.
  const uint64_t rest = samples % rate;
  // rest is below 2^32, so its product with the ticks stays under 1.2e17. At 48000 Hz, 48001
  // samples give 27000000 + (27000000 + 24000) / 48000 = 27000563.
  return static_cast<int64_t>(whole) * ticks_per_second +
         static_cast<int64_t>((rest * ticks_per_second + rate / 2) / rate);
}

} // namespace kxpcm_tool
