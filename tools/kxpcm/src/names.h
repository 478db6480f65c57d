// Names the tool accepts on the command line: output formats, frame rates,
// sample widths and profile codes (by number or by family name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kxpcm_tool {

struct format_entry {
  const char *name; // command-line name
  int32_t pcm_type;
  const char *title;
};
const std::vector<format_entry> &format_entries(); // dvd, hdmv, lpcm, 302m, 331m, 382m

// "dvd" .. "382m", or a pcm_type number (for judging codes that are no
// format). Throws a usage error.
int32_t parse_format(const std::string &text);
// The command-line name of a pcm_type, or its number.
std::string format_name(int32_t pcm_type);

struct fps_entry {
  const char *name;
  int32_t code; // frameRateCode
};
const std::vector<fps_entry> &fps_entries();
inline constexpr const char *default_fps = "25";
int32_t parse_fps(const std::string &text);
std::string fps_name(int32_t code);

// 16, 20, 24 to PCM_BITS_*; throws a usage error.
int32_t bits_code_of(int bits);
int bits_of(int32_t bits_code); // 16, 20, 24, or 0 for an unknown code

// A family name and the one profile code it stands for.
struct family_entry {
  const char *name;
  int32_t code;
  const char *what;
};
const std::vector<family_entry> &family_entries();

// A decimal code, a 0x-hex code or a family name; throws a usage error.
int32_t parse_profile(const std::string &text);
std::string hex_code(int64_t code); // "0x1A" style, upper-case digits

} // namespace kxpcm_tool
