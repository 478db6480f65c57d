#include "support/names.h"

#include "format/formats.h"
#include "format/frame_rates.h"
#include "format/headers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "format/profiles.h"
#include "kx_enc_pcm.h"
#include "support/error.h"

namespace kxpcm_tool {
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

namespace {

enum class integer_text { ok, not_a_number, out_of_range };

// Whole-text integer in [min, max], decimal or 0x-hex (with an optional
// minus sign for decimal).
integer_text parse_integer(const std::string &text, int64_t min, int64_t max, int64_t &value) {
  const char *first = text.data();
  const char *last = text.data() + text.size();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    first += 2;
    base = 16;
  }
  if (first == last || *first == '+' || (base == 16 && *first == '-')) return integer_text::not_a_number;
  const auto [end, ec] = std::from_chars(first, last, value, base);
  if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) return integer_text::not_a_number;
  if (ec == std::errc::result_out_of_range || value < min || value > max) return integer_text::out_of_range;
  return integer_text::ok;
}

std::optional<int64_t> parse_integer(const std::string &text, int64_t min, int64_t max) {
  int64_t v = 0;
  if (parse_integer(text, min, max, v) != integer_text::ok) return std::nullopt;
  return v;
}

// "a, b or c": the names of a table's entries.
template <typename Entry> std::string names_text(const std::vector<Entry> &t) {
  std::string s;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i > 0) s += i + 1 == t.size() ? " or " : ", ";
    s += t[i].name;
  }
  return s;
}

} // namespace

// From the library's format table: its short key is the command-line name
// and, after a dot, the extension.
const std::vector<format_entry> &format_entries() {
  static const std::vector<format_entry> table = [] {
    std::vector<format_entry> t;
    for (const kxenc::format_desc &f : kxenc::kFormats)
      t.push_back({f.key, f.pcm_type, f.title, std::string(".") + f.key});
    return t;
  }();
  return table;
}

std::string format_names_text() { return names_text(format_entries()); }

std::string format_extensions_text() {
  std::string s;
  for (const format_entry &f : format_entries()) {
    if (!s.empty()) s += ' ';
    s += f.extension;
  }
  return s;
}

std::string extension_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size() ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return {};
  return path.substr(dot);
}

std::optional<int32_t> format_of_extension(const std::string &path) {
  const std::string ext = lower(extension_of(path));
  if (ext.empty()) return std::nullopt;
  for (const format_entry &f : format_entries())
    if (ext == f.extension) return f.pcm_type;
  return std::nullopt;
}

int32_t parse_format(const std::string &text) {
  const std::string t = lower(text);
  for (const format_entry &f : format_entries())
    if (t == f.name) return f.pcm_type;
  if (auto v = parse_integer(text, INT32_MIN, INT32_MAX)) return static_cast<int32_t>(*v);
  fail_argument("unknown format '" + text + "' (" + format_names_text() + ")");
}

std::string format_name(int32_t pcm_type) {
  for (const format_entry &f : format_entries())
    if (f.pcm_type == pcm_type) return f.name;
  return std::to_string(pcm_type);
}

std::string format_title(int32_t pcm_type) {
  for (const format_entry &f : format_entries())
    if (f.pcm_type == pcm_type) return f.title;
  return std::to_string(pcm_type);
}

bool video_frames_of(int32_t pcm_type) {
  const kxenc::format_desc *f = kxenc::find_format(pcm_type);
  return f != nullptr && f->video_frames;
}

// The rates from the slowest to the fastest, by their names, from the
// frame rate table.
const std::vector<fps_entry> &fps_entries() {
  static const std::vector<fps_entry> table = [] {
    std::vector<fps_entry> t;
    for (const int32_t code : kxenc::kFrameRatesByValue) t.push_back({kxenc::frame_rate_of_code(code).name, code});
    return t;
  }();
  return table;
}

// Other spellings of the rates: the exact fractions and the rounded
// decimals people write ("25/1", "30000/1001", "23.98"), by code.
const std::vector<fps_entry> &fps_spellings() {
  static const std::vector<fps_entry> table = [] {
    std::vector<fps_entry> t;
    for (const kxenc::frame_rate_row &r : kxenc::kFrameRates) {
      t.push_back({r.fraction, r.code});
      if (r.rounded != nullptr) t.push_back({r.rounded, r.code});
    }
    return t;
  }();
  return table;
}

std::optional<int32_t> fps_code_of(const std::string &text) {
  for (const fps_entry &f : fps_entries())
    if (text == f.name) return f.code;
  for (const fps_entry &f : fps_spellings())
    if (text == f.name) return f.code;
  return std::nullopt;
}

int32_t parse_fps(const std::string &text) {
  if (const std::optional<int32_t> code = fps_code_of(text)) return *code;
  fail_argument("unknown frame rate '" + text + "' (" + fps_names_text() +
                "; also 24000/1001, 23.98, 30000/1001 and "
                "60000/1001)");
}

fps_ratio fps_fraction(int32_t code) {
  if (!kxenc::is_frame_rate_code(code)) return {0, 1};
  const kxenc::frame_rate_row &r = kxenc::frame_rate_of_code(code);
  return {r.num, r.den};
}

std::string fps_names_text() { return names_text(fps_entries()); }

std::string fps_name(int32_t code) {
  for (const fps_entry &f : fps_entries())
    if (f.code == code) return f.name;
  return std::to_string(code);
}

// The width codes of the settings, by the widths they stand for.
int32_t bits_code_of(int bits) {
  for (const int32_t code : {PCM_BITS_16, PCM_BITS_20, PCM_BITS_24})
    if (static_cast<uint32_t>(bits) == kxenc::bits_of_width_code(static_cast<uint32_t>(code))) return code;
  fail_argument("bad --bits " + std::to_string(bits) + ": give 16, 20 or 24");
}

int bits_of(int32_t bits_code) {
  for (const int32_t code : {PCM_BITS_16, PCM_BITS_20, PCM_BITS_24})
    if (code == bits_code) return static_cast<int>(kxenc::bits_of_width_code(static_cast<uint32_t>(code)));
  return 0;
}

const std::vector<family_entry> &family_entries() {
  // One representative code per family; `kxpcm profiles` lists every code.
  static const std::vector<family_entry> table = {
      {"none", 0, "no profile rules (SMPTE 302M preset)"},
      {"vcd", 1, "no preset; every PCM setting is refused"},
      {"svcd", 3, "no preset; every PCM setting is refused"},
      {"dvd", 4, ""},
      {"dvd-vr", 14, ""},
      {"bluray", 26, "a Blu-ray code"},
      {"avchd", 0x3000, "an AVCHD code"},
      {"xdcam-imx", 28, ""},
      {"xdcam-hd", 32, "4 channels 16 bits"},
      {"xdcam-hd-8ch", 39, "8 channels 24 bits"},
      {"xdcam-ex", 41, ""},
      {"xdcam-dv", 0x10050, ""},
      {"p2", 0x2802, "2 channels"},
      {"p2-4ch", 0x2900, "4 channels"},
      {"p2-ext", 0x2804, ""},
      {"xavc", 0x2807, ""},
      {"xavc-s", 0x280A, ""},
      {"aes3-382m", 0x7100, ""},
  };
  return table;
}

bool known_profile(int32_t code) { return kxenc::find_profile(code) != nullptr; }

std::string family_name(int32_t code) {
  const kxenc::profile_range *r = kxenc::find_profile(code);
  if (r == nullptr) return {};
  if (r->family == kxenc::profile_family::none) return "no rule";
  return kxenc::profile_family_names[static_cast<size_t>(r->family)];
}

std::string family_entry_text(const family_entry &f) {
  if (f.code == 0) return f.note;
  const std::string name = family_name(f.code);
  return f.note[0] == '\0' ? name : name + ", " + f.note;
}

int32_t parse_profile(const std::string &text) {
  const std::string t = lower(text);
  for (const family_entry &f : family_entries())
    if (t == f.name) return f.code;
  int64_t v = 0;
  switch (parse_integer(text, INT32_MIN, INT32_MAX, v)) {
  case integer_text::ok: break;
  case integer_text::out_of_range: fail_argument("bad --profile '" + text + "': out of range (see kxpcm profiles)");
  case integer_text::not_a_number:
    fail_argument("unknown profile '" + text +
                  "': give a decimal or 0x-hex code, or a family name (see kxpcm profiles)");
  }
  const auto code = static_cast<int32_t>(v);
  if (!known_profile(code))
    fail_argument("unknown profile code '" + text + "': the library has no preset or rule for it (see kxpcm profiles)");
  return code;
}

std::string hex_code(int64_t code) {
  char buf[32];
  if (code < 0)
    std::snprintf(buf, sizeof buf, "-0x%llX", 0ull - static_cast<unsigned long long>(code));
  else
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(code));
  return buf;
}

std::string size_text(double bytes) {
  char buf[64];
  const char *units[] = {"kB", "MB", "GB", "TB", "PB"};
  if (bytes < 1000) {
    std::snprintf(buf, sizeof buf, "%.0f byte%s", bytes, bytes == 1 ? "" : "s");
    return buf;
  }
  int u = -1;
  while (bytes >= 1000 && u < 4) {
    bytes /= 1000;
    ++u;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  return buf;
}

std::string describe_settings(int32_t pcm_type, uint32_t rate, unsigned channels, int32_t bits_code, int32_t fps_code) {
  std::string s = format_name(pcm_type) + ", " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                  (channels == 1 ? " channel, " : " channels, ") + std::to_string(bits_of(bits_code)) + " bits";
  if (fps_code != 0 && video_frames_of(pcm_type)) s += ", " + fps_name(fps_code) + " fps";
  return s;
}

std::string family_help() {
  std::string s = "Profile family names (each stands for one code; kxpcm profiles lists them all):\n";
  for (const family_entry &f : family_entries()) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-13s %-8s %s\n", f.name, hex_code(f.code).c_str(),
                  family_entry_text(f).c_str());
    s += line;
  }
  return s;
}

std::string fixed_text(double v, int decimals) {
  if (std::isfinite(v) && std::abs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0; // no "-0.0"
  if (!std::isfinite(v)) return v < 0 ? "-inf" : "inf";
  char b[48];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string plural(uint64_t n, const std::string &word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

} // namespace kxpcm_tool
