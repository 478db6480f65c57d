/*
 * Loudness targets for the `--target` option: parses the option's text into a `target`, puts a
 * target into words, and judges measured programmes against it. `parse_target` takes either a
 * name, looked up in a fixed table, or colon-separated figures, which a `parser` reads field by
 * field while keeping the first fault. Faults come back as text in the `target_parse`, not as
 * exceptions. `evaluate` takes figures that a meter has already measured, makes one check per
 * limit the target sets, and sorts the checks into passes and misses. The table is built once and
 * is also what error messages list as the valid names.
 */
#include "qc/targets.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>

namespace kxpcm_tool::qc {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Slack on the limits for the sums of decimal figures in binary (-23.1 +
// 0.3): a value on a limit meets it, as the documents have it.
constexpr double kSlack = 1e-9;

// `below` and `above` are distances from `lufs`, not levels, and neither is negative: -16.0 with
// 4.0 and 0.0 accepts -20 to -16 LUFS. Limits that have no parameter here stay as `target`
// initialises them.
target row(const char *name, const char *source, const char *scope, double lufs, double below, double above,
           double true_peak) {
  target t;
  t.name = name;
  t.source = source;
  t.scope = scope;
  t.integrated_lufs = lufs;
  t.below_lu = below;
  t.above_lu = above;
  t.max_true_peak_dbtp = true_peak;
  return t;
}

// The table. Each figure is the one its document publishes; a document
// whose figures could not be checked is not here: ARIB TR-B32, Free TV
// OP-59 and AGCOM 219/09/CSP (their tolerances and revisions), EBU Tech
// 3344's distribution figures, and the streaming services' playback
// levels (web pages with neither a version nor a delivery tolerance).
// Targets on dialogue loudness (a dialogue gate, or A/85's anchor element)
// need another meter and are left out for that.
std::vector<target> make_table() {
  // The order of the rows is the order in which `target_names` lists them to the user.
  std::vector<target> v;
  // EBU R 128: -23.0 LUFS, a deviation of at most +-0.5 LU, a maximum
  // true peak of -1 dBTP in production. The loudness range is to be
  // measured; R 128 sets no limit on it.
  v.push_back(row("ebu-r128", "EBU R 128 (2020)", "programmes", -23.0, 0.5, 0.5, -1.0));
  // R 128's wider deviation, +-1.0 LU, for programmes whose exact
  // normalisation is not practicable, such as live programmes.
  v.push_back(row("ebu-r128-live", "EBU R 128 (2020)", "live programmes", -23.0, 1.0, 1.0, -1.0));
  // R 128 s1: short-form content normalised as R 128 has it, and its
  // maximum short-term loudness at most -18 LUFS (+5 LU).
  v.push_back(row("ebu-r128-s1", "EBU R 128 s1 (2016)", "short-form content: advertisements, promotions and the like",
                  -23.0, 0.5, 0.5, -1.0));
  // Applies to the row pushed just before, so it must stay directly after that `push_back`.
  v.back().max_short_term_lufs = -18.0;
  // ATSC A/85: -24 LKFS, +-2 dB, true peak at most -2 dBTP; the whole
  // content measured with BS.1770-3's gating (its anchor-element method
  // measures dialogue and is not this row).
  v.push_back(row("atsc-a85", "ATSC A/85:2013", "programmes and commercials", -24.0, 2.0, 2.0, -2.0));
  // AES TD1004: streams and files not louder than -16 LUFS and not
  // quieter than -20 LUFS, peaks at most -1 dBTP.
  v.push_back(
      row("aes-td1004", "AES TD1004.1.15-10", "audio streaming and network file playback", -16.0, 4.0, 0.0, -1.0));
  return v;
}

// Text joined by appending: g++ 12 warns falsely (-Wrestrict) of
// "literal" + std::string.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// ASCII letters only, so that matching names and limit keys does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A figure with up to two decimals, at least one: "-23.0", "0.25"; no "-0.0".
std::string fixed(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Anything that would print as zero is made a plain zero first; otherwise -0.001 would come out
  // as "-0.00".
  if (std::abs(v) < 0.005) v = 0;
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);
  std::string s = b;
  // Cuts at most one zero, so a decimal always remains: "-23.00" becomes "-23.0", "0.25" stays.
  if (s.size() > 1 && s.back() == '0') s.pop_back();
  return s;
}

// A symmetric tolerance reads "+-2.0 LU". An uneven one also spells out the accepted levels: -16
// with 4 below and 0 above gives "-4.0/+0.0 LU (-20.0 to -16.0 LUFS)".
std::string tolerance_text(const target &t) {
  if (t.below_lu == t.above_lu) return cat({"+-", fixed(t.below_lu), " LU"});
  return cat({"-", fixed(t.below_lu), "/+", fixed(t.above_lu), " LU (", fixed(t.integrated_lufs - t.below_lu), " to ",
              fixed(t.integrated_lufs + t.above_lu), " LUFS)"});
}

// An unset limit gives an empty string, which `describe` takes as the sign to leave that limit
// out.
std::string at_most(const std::optional<double> &v, const char *unit) {
  return v ? cat({"at most ", fixed(*v), " ", unit}) : "";
}

// With neither end set this falls through to `at_most`, which returns an empty string for no
// limit.
std::string range_text(const target &t) {
  if (t.min_range_lu && t.max_range_lu) return fixed(*t.min_range_lu) + " to " + fixed(*t.max_range_lu) + " LU";
  if (t.min_range_lu) return cat({"at least ", fixed(*t.min_range_lu), " LU"});
  return at_most(t.max_range_lu, "LU");
}

const char *gating_text(gating g) {
  // There is no default label, so a compiler that warns of unhandled enumerators points here when
  // a gating is added.
  switch (g) {
  case gating::programme: return "ITU-R BS.1770 programme loudness, gated";
  }
  return "";
}

} // namespace

// The table is made on the first call and never changed after it, so references and pointers into
// it, such as those `find_target` returns, stay valid between calls.
const std::vector<target> &named_targets() {
  static const std::vector<target> table = make_table();
  return table;
}

// Case is ignored, so "EBU-R128" finds "ebu-r128". Null when no name matches in full; a prefix is
// not enough.
const target *find_target(std::string_view name) {
  for (const target &t : named_targets())
    if (same_word(t.name, name)) return &t;
  return nullptr;
}

std::string target_names() {
  std::string s;
  for (const target &t : named_targets()) s += (s.empty() ? "" : ", ") + t.name;
  return s;
}

target_text text_of(const target &t) {
  target_text x;
  x.name = t.name;
  x.integrated = fixed(t.integrated_lufs) + " LUFS " + tolerance_text(t);
  x.true_peak = at_most(t.max_true_peak_dbtp, "dBTP");
  x.max_short_term = at_most(t.max_short_term_lufs, "LUFS");
  x.max_momentary = at_most(t.max_momentary_lufs, "LUFS");
  x.loudness_range = range_text(t);
  x.gating = gating_text(t.measured);
  x.source = t.source;
  return x;
}

std::string describe(const target &t) {
  const target_text x = text_of(t);
  std::string s = x.integrated;
  if (!x.true_peak.empty()) s += cat({", true peak ", x.true_peak});
  if (!x.max_short_term.empty()) s += cat({", short-term loudness ", x.max_short_term});
  if (!x.max_momentary.empty()) s += cat({", momentary loudness ", x.max_momentary});
  if (!x.loudness_range.empty()) s += cat({", loudness range ", x.loudness_range});
  return s;
}

namespace {

// Up to ten significant digits without trailing zeros, so -23.0 gives "-23" and 0.5 gives "0.5",
// as a user would type them. The test for zero turns -0 into 0.
std::string shortest(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.10g", v == 0 ? 0.0 : v);
  return b;
}

} // namespace

// Writes a target in the syntax `parse_target` reads, for example "-23:0.5:-1:MAXST=-18" for
// ebu-r128-s1 and "-16:-4/+0:-1" for aes-td1004. A change to the syntax has to be made in both
// places.
std::string figures_form(const target &t) {
  std::string s = shortest(t.integrated_lufs);
  // The tolerance is written only along with a true peak, because of two figures the parser takes
  // the second as the true peak.
  if (t.max_true_peak_dbtp) {
    s += ":";
    if (t.below_lu == t.above_lu)
      s += shortest(t.below_lu);
    else
      s += cat({"-", shortest(t.below_lu), "/+", shortest(t.above_lu)});
    s += cat({":", shortest(*t.max_true_peak_dbtp)});
  }
  // A maximum alone is written bare, "LRA=15"; a minimum brings the dots with it, "LRA=5.." or
  // "LRA=5..15".
  if (t.min_range_lu || t.max_range_lu)
    s += cat({":LRA=", t.min_range_lu ? shortest(*t.min_range_lu) : "", t.min_range_lu ? ".." : "",
              t.max_range_lu ? shortest(*t.max_range_lu) : ""});
  if (t.max_short_term_lufs) s += cat({":MAXST=", shortest(*t.max_short_term_lufs)});
  if (t.max_momentary_lufs) s += cat({":MAXM=", shortest(*t.max_momentary_lufs)});
  return s;
}

// ------------------------------------------------------------ the parser

namespace {

std::string forms() {
  return cat({"give a name (", target_names(),
              ") or the figures LUFS:TOL:DBTP such as -23:1:-1, then any of :LRA=MAX, :LRA=MIN..MAX, :LRA=MIN.., "
              ":MAXST=LUFS, :MAXM=LUFS (LUFS and LUFS:DBTP still take +-0.5 LU)"});
}

// Empty fields are kept: "-23:" gives "-23" and "", and an empty text gives one empty field. The
// parser can thus complain of a figure left blank. The pieces are views into `s` and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// A decimal number, all of `s`, with an optional sign; finite. No locale,
// no hexadecimal, no "inf" or "nan".
std::optional<double> number(std::string_view s) {
  // `std::from_chars` takes a minus but no plus, so the plus is removed here. A second sign is
  // refused at once, or "+-5" would be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The end must be reached, which refuses "1dB" and also "0x10", where reading stops at the x.
  // `from_chars` does accept "inf" and "nan"; `isfinite` turns those away.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v == 0 ? 0.0 : v; // no -0
}

// Collects the first fault; the parse fails if there is one.
struct parser {
  // A view of the caller's text, quoted in the messages; it has to stay alive as long as the
  // parser does.
  std::string_view text;
  std::string error;

  // Later faults are dropped, so the order in which fields are checked decides which one the user
  // sees.
  void fail(const std::string &what) {
    if (error.empty()) error = cat({"bad --target '", text, "': ", what, "; ", forms()});
  }
  // Reads a number that must lie in `lo` to `hi`, both ends included. On a fault it records the
  // message and returns nothing, so callers may store the result as it is and leave the final test
  // of `error` to `parse_target`.
  std::optional<double> value_of(std::string_view s, const char *what, double lo, double hi, const char *unit) {
    const std::optional<double> v = number(s);
    if (!v) {
      fail(cat({what, " '", s, "' is not a number"}));
      return std::nullopt;
    }
    if (*v < lo || *v > hi) {
      fail(cat({what, " ", s, " is out of ", fixed(lo), " to ", fixed(hi), " ", unit}));
      return std::nullopt;
    }
    return v;
  }
  void tolerance(std::string_view s, target &t, std::string_view next);
  void lra(std::string_view s, target &t);
  std::array<bool, 3> seen{}; // LRA=, MAXST=, MAXM=
  void limit(std::string_view field, target &t);
};

// N, or -A/+B (either order).
void parser::tolerance(std::string_view s, target &t, std::string_view next) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    const std::optional<double> v = number(s);
    // A negative single tolerance usually means that tolerance and true peak were swapped. For
    // "-23:-1:1", `s` is "-1" and `next` is "1", so the hint proposes "-23:1:-1". The hint needs a
    // `next` of 0 or more, since only then would it be a valid tolerance.
    if (v && *v < 0) {
      std::string hint = cat({"the tolerance (the second of LUFS:TOL:DBTP) is ", s,
                              " LU, and a tolerance is 0 or more, or -A/+B for A below and B above"});
      const std::optional<double> tp = number(next);
      if (tp && *tp >= 0)
        hint += cat({" (did you mean ", text.substr(0, text.find(':')), ":", next, ":", s, ", a tolerance of ", next,
                     " LU and a true peak of ", s, " dBTP?)"});
      fail(hint);
      return;
    }
    const std::optional<double> tol = value_of(s, "the tolerance", 0, 10, "LU");
    if (tol) t.below_lu = t.above_lu = *tol;
    return;
  }
  std::string_view a = s.substr(0, slash), b = s.substr(slash + 1);
  // Puts the minus part first: "+0.5/-1" becomes a = "-1" and b = "+0.5". The test below then also
  // requires something after each sign.
  if (!a.empty() && a[0] == '+') std::swap(a, b);
  if (a.size() < 2 || b.size() < 2 || a[0] != '-' || b[0] != '+') {
    fail(cat({"the tolerance '", s, "' is not -A/+B, such as -1/+0.5"}));
    return;
  }
  const std::optional<double> below = value_of(a.substr(1), "the tolerance below", 0, 10, "LU");
  const std::optional<double> above = value_of(b.substr(1), "the tolerance above", 0, 10, "LU");
  // Both sides are set together or not at all, so a fault in one leaves the tolerance as it was.
  if (below && above) {
    t.below_lu = *below;
    t.above_lu = *above;
  }
}

// MAX, MIN..MAX, MIN.. or ..MAX.
void parser::lra(std::string_view s, target &t) {
  // The dots are looked for before any number is read, so "5..15" splits into "5" and "15". A
  // single number is the maximum, not the minimum.
  const size_t dots = s.find("..");
  if (dots == std::string_view::npos) {
    t.max_range_lu = value_of(s, "the loudness range", 0, 50, "LU");
    return;
  }
  const std::string_view lo = s.substr(0, dots), hi = s.substr(dots + 2);
  if (lo.empty() && hi.empty()) {
    fail("LRA=.. names no limit: give LRA=MAX, LRA=MIN..MAX or LRA=MIN..");
    return;
  }
  if (!lo.empty()) t.min_range_lu = value_of(lo, "the least loudness range", 0, 50, "LU");
  if (!hi.empty()) t.max_range_lu = value_of(hi, "the greatest loudness range", 0, 50, "LU");
  if (t.min_range_lu && t.max_range_lu && *t.min_range_lu > *t.max_range_lu)
    fail(cat({"LRA=", s, " has its least above its greatest"}));
}

void parser::limit(std::string_view field, target &t) {
  const size_t eq = field.find('=');
  const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
  // The index also selects the entry of `seen`, so the two orders must agree.
  const int k = same_word(key, "LRA") ? 0 : same_word(key, "MAXST") ? 1 : same_word(key, "MAXM") ? 2 : -1;
  if (k < 0) {
    fail(cat({"'", field, "' is not a limit: they are LRA=, MAXST= and MAXM="}));
    return;
  }
  if (seen[k]) {
    fail(std::string(key) + "= is given twice");
    return;
  }
  // Besides catching repeats, this tells `parse_target` that the limits have begun and no further
  // figure may follow.
  seen[k] = true;
  if (k == 0)
    lra(value, t);
  else if (k == 1)
    t.max_short_term_lufs = value_of(value, "the maximum short-term loudness", -70, 10, "LUFS");
  else
    t.max_momentary_lufs = value_of(value, "the maximum momentary loudness", -70, 10, "LUFS");
}

bool starts_with_letter(std::string_view s) {
  return !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// For a name followed by more text, the message offers the equivalent in figures with that text
// appended: "ebu-r128:LRA=15" suggests "-23:0.5:-1:LRA=15". A lone trailing colon is refused too,
// but is not repeated in the suggestion.
target_parse named(std::string_view text) {
  const size_t colon = text.find(':');
  const std::string_view word = text.substr(0, colon);
  const target *t = find_target(word);
  parser p{text, {}};
  if (t == nullptr)
    p.fail(cat({"there is no target named '", word, "'"}));
  else if (colon != std::string_view::npos)
    p.fail(cat({"a named target takes nothing after it: give '", t->name, "' alone, or its figures with the limits: ",
                figures_form(*t), colon + 1 < text.size() ? text.substr(colon) : ""}));
  if (!p.error.empty()) return {std::nullopt, p.error};
  return {*t, {}};
}

} // namespace

target_parse parse_target(std::string_view text) {
  if (text.empty()) return {std::nullopt, cat({"an empty --target; ", forms()})};
  // A first field with "=" in it is a limit, not a name, so "LRA=15" goes on to the figures and is
  // told that the integrated loudness is lacking.
  if (starts_with_letter(text) && text.substr(0, text.find(':')).find('=') == std::string_view::npos)
    return named(text);
  parser p{text, {}};
  target t;
  t.name = std::string(text);
  std::vector<std::string_view> fields = split(text, ':'), figures;
  for (std::string_view f : fields) {
    if (f.find('=') != std::string_view::npos)
      p.limit(f, t);
    else if (p.seen[0] || p.seen[1] || p.seen[2])
      p.fail(cat({"'", f, "' comes after a limit: the figures come first, the limits after them"}));
    else
      figures.push_back(f);
  }
  if (figures.size() > 3)
    p.fail(std::to_string(figures.size()) + " figures before the limits: give LUFS, LUFS:DBTP or LUFS:TOL:DBTP");
  if (figures.empty()) p.fail("no integrated loudness: the figures come first, the limits after them");
  // Must come before the figures are read: past this point there are one to three of them, so
  // `figures[0]` and `figures.back()` exist.
  if (!p.error.empty()) return {std::nullopt, p.error};
  if (const auto v = p.value_of(figures[0], "the integrated loudness", -70, 0, "LUFS")) t.integrated_lufs = *v;
  // Two figures are LUFS:DBTP, three LUFS:TOL:DBTP, so the last of several is the true peak either
  // way. With fewer than three the tolerance keeps its initial value, which the usage text gives
  // as +-0.5 LU.
  if (figures.size() == 3) p.tolerance(figures[1], t, figures[2]);
  if (figures.size() >= 2) t.max_true_peak_dbtp = p.value_of(figures.back(), "the true peak", -70, 10, "dBTP");
  if (!p.error.empty()) return {std::nullopt, p.error};
  return {t, {}};
}

// ------------------------------------------------------------ judging

const char *figure_name(figure f) {
  switch (f) {
  case figure::integrated: return "integrated loudness";
  case figure::true_peak: return "true peak";
  case figure::max_short_term: return "maximum short-term loudness";
  case figure::max_momentary: return "maximum momentary loudness";
  case figure::loudness_range: return "loudness range";
  }
  return "";
}

const char *figure_unit(figure f) {
  switch (f) {
  case figure::true_peak: return "dBTP";
  case figure::loudness_range: return "LU";
  default: return "LUFS";
  }
}

meter_clock clock_of(const meter_result &r) { return {r.rate, r.block_periods, r.periods}; }

namespace {

// dB of a linear peak: -inf for 0, NaN for NaN or a negative value.
double peak_db(double linear) {
  if (linear > 0) return 20.0 * std::log10(linear);
  return linear == 0 ? -kInf : std::numeric_limits<double>::quiet_NaN();
}

// Converts sample periods to seconds, held to the length of the measurement when that is known
// (not 0). Callers make sure that the rate is not 0.
double seconds_of(double periods, const meter_clock &c) {
  if (c.periods > 0) periods = std::min(periods, static_cast<double>(c.periods));
  return periods / c.rate;
}

// The window of `blocks` 100 ms blocks that ends with block `block`.
void window_time(check &c, int64_t block, unsigned blocks, const meter_clock &clock) {
  // A negative block means there is no position to report; the times then stay as `check`
  // initialises them.
  if (block < 0 || clock.rate == 0 || clock.block_periods == 0) return;
  // Blocks count from 0, so block 49 ends after 50 blocks. At 48000 Hz with 4800 periods a block,
  // that is 5.0 s, and a window of 30 blocks starts at 2.0 s. A start before the first sample is
  // moved to 0.
  const double end = (static_cast<double>(block) + 1) * clock.block_periods;
  c.end_seconds = seconds_of(end, clock);
  c.seconds = seconds_of(std::max(0.0, end - static_cast<double>(blocks) * clock.block_periods), clock);
}

check upper(figure what, double measured, double limit) {
  check c;
  c.what = what;
  c.how = bound::at_most;
  c.measured = measured;
  c.limit = limit;
  c.unmeasured = !std::isfinite(measured);
  // Silence, at -inf, keeps any upper limit, so a check can be both `unmeasured` and `met`.
  c.met = measured == -kInf || measured <= limit + kSlack; // false for NaN and +inf
  return c;
}

check lower(figure what, double measured, double limit) {
  check c;
  c.what = what;
  c.how = bound::at_least;
  c.measured = measured;
  c.limit = limit;
  c.unmeasured = !std::isfinite(measured);
  // Unlike in `upper`, -inf fails here: a minimum needs a finite figure to meet it.
  c.met = std::isfinite(measured) && measured >= limit - kSlack;
  return c;
}

check integrated(const programme_result &p, const target &t) {
  check c;
  c.what = figure::integrated;
  c.how = bound::within;
  c.measured = p.integrated_lufs;
  c.limit = t.integrated_lufs;
  c.below_lu = t.below_lu;
  c.above_lu = t.above_lu;
  c.unmeasured = !std::isfinite(c.measured);
  // For -23 with 0.5 on both sides, -22.5 is met and -22.4 is not. A programme without a finite
  // loudness misses its target.
  c.met = std::isfinite(c.measured) && c.measured >= c.limit - c.below_lu - kSlack &&
          c.measured <= c.limit + c.above_lu + kSlack;
  return c;
}

} // namespace

evaluation evaluate(const programme_result &p, const meter_clock &clock, const target &t) {
  std::vector<check> all;
  all.push_back(integrated(p, t));
  if (t.max_true_peak_dbtp) {
    check c = upper(figure::true_peak, peak_db(p.true_peak), *t.max_true_peak_dbtp);
    // A peak is one instant, so start and end are the same. A negative period means that its place
    // is not known.
    if (p.true_peak_period >= 0 && clock.rate > 0)
      c.seconds = c.end_seconds = seconds_of(static_cast<double>(p.true_peak_period), clock);
    c.channel = p.true_peak_channel;
    all.push_back(c);
  }
  if (t.max_short_term_lufs) {
    check c = upper(figure::max_short_term, p.max_short_term_lufs, *t.max_short_term_lufs);
    // 30 blocks of 100 ms are the 3 s short-term window; the 4 used for momentary loudness below
    // are its 400 ms.
    window_time(c, p.max_short_term_block, 30, clock);
    all.push_back(c);
  }
  if (t.max_momentary_lufs) {
    check c = upper(figure::max_momentary, p.max_momentary_lufs, *t.max_momentary_lufs);
    window_time(c, p.max_momentary_block, 4, clock);
    all.push_back(c);
  }
  // A range with both ends set gives two checks of the same figure, so one can pass while the
  // other misses.
  if (t.min_range_lu) all.push_back(lower(figure::loudness_range, p.range_lu, *t.min_range_lu));
  if (t.max_range_lu) all.push_back(upper(figure::loudness_range, p.range_lu, *t.max_range_lu));
  evaluation e;
  e.programme = p.name;
  // Each check goes to exactly one list, and both lists keep the order in which the checks were
  // made.
  for (check &c : all) (c.met ? e.passes : e.misses).push_back(c);
  return e;
}

// One evaluation per programme, in the order of the result, all timed by the same clock; no
// programmes give an empty list.
std::vector<evaluation> evaluate(const meter_result &r, const target &t) {
  std::vector<evaluation> out;
  for (const programme_result &p : r.programmes) out.push_back(evaluate(p, clock_of(r), t));
  return out;
}

} // namespace kxpcm_tool::qc
