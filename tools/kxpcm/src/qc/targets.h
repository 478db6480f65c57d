// Delivery targets as data: the loudness documents' integrated target and
// tolerance, true-peak ceiling and, where a document sets them, limits of
// the maximum short-term and momentary loudness and of the loudness range;
// the `--target` text that names one or gives the figures; and a
// programme's figures from the meter judged against one, as plain structs
// (no printing, no exit: the tool and the report decide those).
//
// Every row is a figure on ITU-R BS.1770 programme loudness: all of the
// programme's sound, with the -70 LUFS absolute and -10 LU relative gates.
// Targets that measure dialogue alone (a dialogue gate or an anchor
// element) need another meter and are not in the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qc/meter.h"

namespace kxpcm_tool::qc {

// What a target's loudness figures are measured on.
enum class gating : uint8_t {
  programme, // ITU-R BS.1770 gated programme loudness, all channels
};

struct target {
  std::string name;   // the --target word ("ebu-r128"), or the text given
  std::string source; // the document and version ("EBU R 128 (2020)"); empty for figures given
  std::string scope;  // what the row is for ("programmes", "short-form content"); may be empty
  gating measured = gating::programme;
  double integrated_lufs = -23.0;
  // The integrated loudness passes from integrated - below to integrated
  // + above, both ends included.
  double below_lu = 0.5, above_lu = 0.5;
  std::optional<double> max_true_peak_dbtp;
  std::optional<double> max_short_term_lufs, max_momentary_lufs;
  std::optional<double> min_range_lu, max_range_lu;
};

// The named targets, in the order they are listed.
const std::vector<target> &named_targets();
// The row of a --target word (ASCII case ignored), or null.
const target *find_target(std::string_view name);
// "ebu-r128, ebu-r128-live, ..." for messages.
std::string target_names();

// A row's figures as text for a listing; empty where the row has none.
struct target_text {
  std::string name, integrated, true_peak, max_short_term, max_momentary, loudness_range, gating, source;
};
target_text text_of(const target &t);
// One line: "-23.0 LUFS +-0.5 LU, true peak at most -1.0 dBTP, ...".
std::string describe(const target &t);

// The --target figures of a target: "-23:0.5:-1:MAXST=-18". Without a
// true-peak ceiling only LUFS (and the limits) is written: exact for
// what the parser gives, which has +-0.5 LU then.
std::string figures_form(const target &t);

// --target NAME, or the figures LUFS[:DBTP] (+-0.5 LU, as the tool has
// always read them) or LUFS:TOL:DBTP, either followed by :LRA=MAX,
// :LRA=MIN..MAX or :LRA=MIN.., :MAXST=LUFS and :MAXM=LUFS. TOL is N for
// +-N LU, or -A/+B for A below and B above. `error` says what is wrong
// and how to write it (a usage error).
struct target_parse {
  std::optional<target> value;
  std::string error; // empty when value is set
};
target_parse parse_target(std::string_view text);

// ------------------------------------------------------------ judging

enum class figure : uint8_t { integrated, true_peak, max_short_term, max_momentary, loudness_range };
// "integrated loudness", "true peak", ...; and the unit of its values.
const char *figure_name(figure f);
const char *figure_unit(figure f);

enum class bound : uint8_t {
  within,   // limit - below to limit + above (integrated loudness)
  at_most,  // at most the limit
  at_least, // at least the limit (loudness range)
};

// One of the target's figures against the programme's.
struct check {
  figure what = figure::integrated;
  bound how = bound::within;
  bool met = false;
  // The programme's value (-inf for silence; a non-finite value never
  // meets a target or a lower limit, and -inf meets an upper one).
  double measured = 0;
  double limit = 0;                  // the target, or the limit
  double below_lu = 0, above_lu = 0; // the tolerance (within only)
  bool unmeasured = false;           // no finite value: silence, shorter than the window, a fault
  // Where, in seconds from the stream's start: the true peak's sample
  // (both the same), a maximum's window (its start and end); -1 for a
  // figure of the whole programme, or without a clock.
  double seconds = -1, end_seconds = -1;
  int channel = -1; // the true peak's channel (the stream's, from 0)
};

struct evaluation {
  std::string programme;
  std::vector<check> misses, passes; // in the order of `figure`
  bool met() const { return misses.empty(); }
};

// The stream's clock for the times of the maxima.
struct meter_clock {
  uint32_t rate = 0;          // Hz; 0 gives no times
  uint32_t block_periods = 0; // periods in a 100 ms block
  uint64_t periods = 0;       // in the stream
};
meter_clock clock_of(const meter_result &r);

evaluation evaluate(const programme_result &p, const meter_clock &clock, const target &t);
// Every programme against the one target.
std::vector<evaluation> evaluate(const meter_result &r, const target &t);

} // namespace kxpcm_tool::qc
