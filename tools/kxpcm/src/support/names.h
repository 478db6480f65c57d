// Names the tool accepts on the command line: output formats, frame rates,
// sample widths and profile codes (by number or by family name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kxpcm_tool {

// The text in lower case (ASCII letters; names and extensions are matched
// with case ignored).
std::string lower(std::string s);

// The output formats: the one table of their names on the command line and
// the output file extensions that choose them.
struct format_entry {
  const char *name; // command-line name
  int32_t pcm_type;
  const char *title;
  std::string extension; // an output name ending in it chooses the format (case ignored)
};
const std::vector<format_entry> &format_entries(); // dvd, hdmv, lpcm, 302m, 331m, 382m

// "dvd, hdmv, lpcm, 302m, 331m or 382m" and ".dvd .hdmv .lpcm .302m .331m
// .382m", from the table.
std::string format_names_text();
std::string format_extensions_text();

// The format that the extension of an output name stands for, if any.
std::optional<int32_t> format_of_extension(const std::string &path);
// The extension of an output name ("" if none), as written.
std::string extension_of(const std::string &path);

// "dvd" .. "382m", or a pcm_type number (for judging codes that are no
// format). Throws a usage error.
int32_t parse_format(const std::string &text);
// The command-line name of a pcm_type, or its number.
std::string format_name(int32_t pcm_type);
// The short title of a pcm_type ("HDMV", "SMPTE 302M"), or its number.
std::string format_title(int32_t pcm_type);
// Whether the format is framed by the video frame (the AES3 formats, whose
// frames follow --fps).
bool video_frames_of(int32_t pcm_type);

struct fps_entry {
  const char *name;
  int32_t code; // frameRateCode
};
// The rates by their names, from the slowest to the fastest.
const std::vector<fps_entry> &fps_entries();
inline constexpr const char *default_fps = "25";
// A rate's name ("29.97"), its fraction ("30000/1001") or a rounded
// spelling ("23.98"); parse_fps throws a usage error for others.
std::optional<int32_t> fps_code_of(const std::string &text);
int32_t parse_fps(const std::string &text);
// The exact rate of a frameRateCode: 30000/1001 for 29.97; {0, 1} for none.
struct fps_ratio {
  int64_t num = 0, den = 1;
};
fps_ratio fps_fraction(int32_t code);
// "23.976, 24, 25, 29.97, 30, 48, 50, 59.94 or 60", from the table.
std::string fps_names_text();
std::string fps_name(int32_t code);

// 16, 20, 24 to PCM_BITS_*; throws a usage error.
int32_t bits_code_of(int bits);
int bits_of(int32_t bits_code); // 16, 20, 24, or 0 for an unknown code

// A family name on the command line and the one profile code it stands for.
struct family_entry {
  const char *name;
  int32_t code;
  const char *note; // what sets this code apart within its family, or ""
};
const std::vector<family_entry> &family_entries();
// "XDCAM HD, 4 channels 16 bits": the proper name of the code's family and
// the entry's note.
std::string family_entry_text(const family_entry &f);

// The proper name of the family of a profile code the library knows
// ("Blu-ray and AVCHD"), "no rule" for a code with a preset only, and ""
// for a code the library does not know.
std::string family_name(int32_t code);
// Whether the library knows the code (it has a preset or a rule).
bool known_profile(int32_t code);

// A decimal code, a 0x-hex code or a family name, of a profile the library
// knows; throws a usage error otherwise.
int32_t parse_profile(const std::string &text);
std::string hex_code(int64_t code); // "0x1A" style, upper-case digits

// "18.9 GB", "512 bytes": decimal units, one decimal.
std::string size_text(double bytes);

// "302m, 48000 Hz, 2 channels, 24 bits, 25 fps"
std::string describe_settings(int32_t pcm_type, uint32_t rate, unsigned channels, int32_t bits_code, int32_t fps_code);

// "Profile family names (...):" and a line for each family entry, for the
// help and the profiles listing.
std::string family_help();

// A figure with `decimals` decimals ("-23.0"), never "-0.0"; "inf" and
// "-inf" for the infinities (silence in decibels).
std::string fixed_text(double v, int decimals = 1);

// "1 channel", "3 channels"
std::string plural(uint64_t n, const std::string &word);

} // namespace kxpcm_tool
