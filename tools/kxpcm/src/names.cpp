/*
 * Turns the words of the command line into the PCM library's numeric codes and back, through
 * static tables searched from the top. Formats and profiles are matched by name in any letter case
 * and then read as a number; frame rates have to match their text exactly. Parsing ends in a usage
 * error when nothing fits, while the lookups from code to name return the number as text, and
 * bits_of returns 0, so that an unknown code can still be shown.
 */
#include "names.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "error.h"
#include "kx_enc_pcm.h"

namespace kxpcm_tool {
namespace {

std::string lower(std::string s) {
  // The step through unsigned char is needed because std::tolower is undefined for a negative
  // char, which a byte above 0x7F is where char is signed.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whole-text integer in [min, max], decimal or 0x-hex (with an optional
// minus sign for decimal).
std::optional<int64_t> parse_integer(const std::string &text, int64_t min, int64_t max) {
  const char *first = text.data();
  const char *last = text.data() + text.size();
  int base = 10;
  // A prefix needs at least one character after it: "0x" alone stays decimal, where reading stops
  // at the x and the text is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    first += 2;
    base = 16;
  }
  if (first == last) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, base);
  // The end test refuses trailing text, so "12a" is no number, and ec catches both text without
  // digits and a value too large for 64 bits.
  if (ec != std::errc() || end != last || value < min || value > max) return std::nullopt;
  return value;
}

} // namespace

const std::vector<format_entry> &format_entries() {
  static const std::vector<format_entry> table = {
      {"dvd", PCM_TYPE_DVD, "DVD LPCM"},
      {"hdmv", PCM_TYPE_HDMV, "HDMV LPCM"},
      {"lpcm", PCM_TYPE_STD_LPCM, "Standard LPCM"},
      {"302m", PCM_TYPE_AES3_302M, "AES3 in SMPTE 302M"},
      {"331m", PCM_TYPE_AES3_331M, "AES3 in SMPTE 331M"},
      {"382m", PCM_TYPE_AES3_382M, "AES3 in SMPTE 382M"},
  };
  return table;
}

int32_t parse_format(const std::string &text) {
  const std::string t = lower(text);
  for (const format_entry &f : format_entries())
    if (t == f.name) return f.pcm_type;
  // The names come first, but only whole ones: "302m" is the format, while "302" is taken as the
  // pcm_type number 302.
  if (auto v = parse_integer(text, INT32_MIN, INT32_MAX)) return static_cast<int32_t>(*v);
  fail(exit_usage, "unknown format '" + text + "' (dvd, hdmv, lpcm, 302m, 331m or 382m)");
}

std::string format_name(int32_t pcm_type) {
  for (const format_entry &f : format_entries())
    if (f.pcm_type == pcm_type) return f.name;
  return std::to_string(pcm_type);
}

const std::vector<fps_entry> &fps_entries() {
  // The rows follow the frame rate, not the code, so 48 with code 9 stands before 50 with code 6;
  // look codes up, do not index by them.
  static const std::vector<fps_entry> table = {
      {"23.976", 1}, {"24", 2}, {"25", 3}, {"29.97", 4}, {"30", 5},
      {"48", 9},     {"50", 6}, {"59.94", 7}, {"60", 8},
  };
  return table;
}

int32_t parse_fps(const std::string &text) {
  // No number is tried here, so "25.0" is refused and a code cannot be given in place of a rate.
  for (const fps_entry &f : fps_entries())
    if (text == f.name) return f.code;
  fail(exit_usage, "unknown frame rate '" + text + "' (23.976, 24, 25, 29.97, 30, 48, 50, 59.94 or 60)");
}

std::string fps_name(int32_t code) {
  for (const fps_entry &f : fps_entries())
    if (f.code == code) return f.name;
  return std::to_string(code);
}

int32_t bits_code_of(int bits) {
  switch (bits) {
  case 16: return PCM_BITS_16;
  case 20: return PCM_BITS_20;
  case 24: return PCM_BITS_24;
  default: fail(exit_usage, "unsupported sample width " + std::to_string(bits) + " (16, 20 or 24)");
  }
}

int bits_of(int32_t bits_code) {
  switch (bits_code) {
  case PCM_BITS_16: return 16;
  case PCM_BITS_20: return 20;
  case PCM_BITS_24: return 24;
  default: return 0;
  }
}

const std::vector<family_entry> &family_entries() {
  // One representative code per family; `kxpcm profiles` lists every code.
  static const std::vector<family_entry> table = {
      {"none", 0, "no profile rules (SMPTE 302M preset)"},
      {"vcd", 1, "VCD (no preset; every PCM setting is refused)"},
      {"svcd", 3, "SVCD (no preset; every PCM setting is refused)"},
      {"dvd", 4, "DVD-Video"},
      {"dvd-vr", 14, "DVD-VR"},
      {"bluray", 26, "Blu-ray"},
      {"avchd", 0x3000, "AVCHD"},
      {"xdcam-imx", 28, "XDCAM IMX"},
      {"xdcam-hd", 32, "XDCAM HD, 4 channels 16 bits"},
      {"xdcam-hd-8ch", 39, "XDCAM HD, 8 channels 24 bits"},
      {"xdcam-ex", 41, "XDCAM EX"},
      {"xdcam-dv", 0x10050, "XDCAM DV"},
      {"p2", 0x2802, "P2, 2 channels"},
      {"p2-4ch", 0x2900, "P2, 4 channels"},
      {"p2-ext", 0x2804, "P2 extended"},
      {"xavc", 0x2807, "XAVC"},
      {"xavc-s", 0x280A, "XAVC-S"},
      {"aes3-382m", 0x7100, "other SMPTE 382M profiles"},
  };
  return table;
}

int32_t parse_profile(const std::string &text) {
  const std::string t = lower(text);
  for (const family_entry &f : family_entries())
    if (t == f.name) return f.code;
  // A number need not be in the table: "0x1A" gives 26, the same code as "bluray", and any other
  // 32-bit value passes too.
  if (auto v = parse_integer(text, INT32_MIN, INT32_MAX)) return static_cast<int32_t>(*v);
  fail(exit_usage, "unknown profile '" + text +
                       "': give a decimal or 0x-hex code, or a family name (see kxpcm profiles)");
}

std::string hex_code(int64_t code) {
  char buf[32];
  // The magnitude is taken in unsigned arithmetic, as negating the lowest int64_t would overflow;
  // -26 becomes "-0x1A".
  if (code < 0)
    std::snprintf(buf, sizeof buf, "-0x%llX", 0ull - static_cast<unsigned long long>(code));
  else
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(code));
  return buf;
}

} // namespace kxpcm_tool
