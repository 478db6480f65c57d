/*
 * Judges programmes against delivery targets and words each miss as a violation. judge_target
 * takes a programme's own target, found by its label, or else the common one, has qc::evaluate
 * sort the figures into misses and passes, and adds clipped channels whatever the target. It needs
 * a result whose rate, block size, periods, programmes and channels are already filled in. The
 * functions that read --target work before that, on the option texts alone, and end in a usage
 * error for a text they cannot use.
 */
#include "qc/delivery.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {

namespace {

// A programme's figures as the target's judge takes them.
qc::programme_result judged_figures(const programme_figures &f) {
  qc::programme_result p;
  p.name = f.plan.name;
  p.channels = f.plan.channels;
  p.integrated_lufs = f.integrated_lufs;
  p.range_lu = f.range_lu;
  p.max_momentary_lufs = f.max_momentary_lufs;
  p.max_short_term_lufs = f.max_short_term_lufs;
  p.max_momentary_block = f.max_momentary_block;
  p.max_short_term_block = f.max_short_term_block;
  // The judge takes a linear peak, so decibels are turned back: -20 dBTP becomes 0.1, and minus
  // infinity, the level of silence, becomes 0.
  p.true_peak = std::isfinite(f.true_peak_dbtp) ? std::pow(10.0, f.true_peak_dbtp / 20.0) : 0.0;
  p.true_peak_channel = f.true_peak_channel;
  return p;
}

std::string seconds_text(double s) { return fixed_text(s, 3) + " s"; }

// Where a figure is: the whole programme, a window, or a sample (or the
// 100 ms block that holds it).
std::string where_text(const qc::check &c, double programme_seconds) {
  if (c.what == qc::figure::integrated || c.what == qc::figure::loudness_range)
    return "over the whole programme (0.000 to " + seconds_text(programme_seconds) + ")";
  // A negative time means that the place is not known; miss_text then leaves the place out.
  if (c.seconds < 0) return "";
  std::string s;
  // A peak with equal start and end was located to one sample; a later end is the block that holds
  // it.
  if (c.what == qc::figure::true_peak)
    s = c.end_seconds > c.seconds ? "between " + fixed_text(c.seconds, 3) + " and " + seconds_text(c.end_seconds)
                                  : "at " + seconds_text(c.seconds);
  else
    s = "in the window " + fixed_text(c.seconds, 3) + " to " + seconds_text(c.end_seconds);
  if (c.channel >= 0) s += " on channel " + std::to_string(c.channel + 1);
  return s;
}

std::string value_text(const qc::check &c) {
  // Both tests are needed: minus infinity alone does not say that the figure was unmeasured.
  if (c.unmeasured && c.measured == -std::numeric_limits<double>::infinity())
    return "-inf " + std::string(qc::figure_unit(c.what)) + " (silence, or shorter than its window)";
  return fixed_text(c.measured) + " " + qc::figure_unit(c.what);
}

// "integrated loudness -23.0 LUFS misses the target -16.0 LUFS +-0.5 LU
// (-16) over the whole programme (0.000 to 6.000 s)".
std::string miss_text(const qc::check &c, const qc::target &t, double programme_seconds) {
  const std::string unit = qc::figure_unit(c.what), limit = fixed_text(c.limit) + " " + unit;
  std::string s = std::string(qc::figure_name(c.what)) + " " + value_text(c);
  switch (c.how) {
  // The target's own text is used here because it carries the tolerance, which the bare limit does
  // not.
  case qc::bound::within: s += " misses the target " + qc::text_of(t).integrated; break;
  case qc::bound::at_most:
    s += c.what == qc::figure::true_peak ? " is above the target's maximum " + limit : " is above the limit " + limit;
    break;
  case qc::bound::at_least: s += " is below the least " + limit; break;
  }
  s += " (" + t.name + ")";
  const std::string where = where_text(c, programme_seconds);
  return where.empty() ? s : s + " " + where;
}

void judge_clipping(qc_result &r) {
  for (unsigned c = 0; c < r.channel.size(); ++c) {
    const channel_figures &k = r.channel[c];
    // Channels that carry data are passed over, as their words at full scale are not clipped
    // audio. Each remaining channel with clips gives one violation, placed at its first clip.
    if (k.clipped > 0 && !k.data)
      r.violations.push_back({"clipped_samples",
                              "channel " + std::to_string(c + 1) + ": " + std::to_string(k.clipped) + " sample" +
                                  (k.clipped == 1 ? "" : "s") + " clipped at full scale, the first at " +
                                  fixed_text(k.first_clip_seconds, 3) + " s (no clipping under any target)",
                              k.first_clip_seconds});
  }
}

} // namespace

qc::target target_option(const std::string &text) {
  qc::target_parse p = qc::parse_target(text);
  if (!p.value) fail_argument(p.error);
  return std::move(*p.value);
}

const char *figure_key(qc::figure f) {
  switch (f) {
  case qc::figure::integrated: return "integrated_lufs";
  case qc::figure::true_peak: return "true_peak_dbtp";
  case qc::figure::max_short_term: return "max_short_term_lufs";
  case qc::figure::max_momentary: return "max_momentary_lufs";
  case qc::figure::loudness_range: return "range_lu";
  }
  return "";
}

bool is_programme_target(const std::string &text) {
  const size_t eq = text.find('=');
  // An '=' at the start leaves no programme name. "main=-16" names a programme, while in
  // "-16:tp=-1" the text before '=' holds a ':' and begins with no letter, so it is a plain
  // target.
  if (eq == std::string::npos || eq == 0) return false;
  const std::string word = text.substr(0, eq);
  return word.find(':') == std::string::npos &&
         ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z'));
}

std::vector<std::pair<std::string, qc::target>> programme_targets_of(const qc_options &o) {
  std::vector<std::pair<std::string, qc::target>> out;
  std::vector<std::string> labels;
  for (const std::string &p : o.programmes) {
    // The label is what follows the second colon: "1-6:5.1:main" gives "main", and "7,8:2.0" has
    // none to be named by.
    const size_t c1 = p.find(':'), c2 = c1 == std::string::npos ? c1 : p.find(':', c1 + 1);
    if (c2 != std::string::npos) labels.push_back(p.substr(c2 + 1));
  }
  for (const std::string &text : o.programme_targets) {
    // The texts are expected to have passed is_programme_target, so that an '=' is there to split
    // at.
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    if (std::find(labels.begin(), labels.end(), name) == labels.end())
      fail_argument("--target " + text + ": no --programme is named " + name +
                    (labels.empty() ? std::string(" (give --programme CHANNELS:LAYOUT:" + name + ")")
                                    : " (the programmes named are " +
                                          [&] {
                                            std::string s;
                                            for (const std::string &l : labels) s += (s.empty() ? "" : ", ") + l;
                                            return s;
                                          }() +
                                          ")"));
    // A name given twice is refused, which leaves judge_target at most one match for a label.
    for (const auto &[given, t] : out)
      if (given == name) fail_argument("--target " + name + "= is given twice");
    out.emplace_back(name, target_option(text.substr(eq + 1)));
  }
  return out;
}

void judge_target(qc_result &r) {
  const qc::meter_clock clock{r.rate, r.block_periods, r.periods};
  for (const programme_figures &f : r.programmes) {
    // The pointer refers to targets inside r, which stay untouched while the loop runs. An
    // unlabelled programme can only get the common target.
    const qc::target *own = r.target ? &*r.target : nullptr;
    for (const auto &[name, t] : r.programme_targets)
      if (!f.plan.label.empty() && name == f.plan.label) own = &t;
    // One entry goes into judged_by and one into evaluations for every programme, with or without
    // a target, so an index into r.programmes fits both.
    r.judged_by.push_back(own ? std::optional<qc::target>(*own) : std::nullopt);
    if (own == nullptr) {
      r.evaluations.push_back({f.plan.name, {}, {}});
      continue;
    }
    const qc::target &t = *own;
    qc::evaluation e = qc::evaluate(judged_figures(f), clock, t);
    // The true peak's time as the meter found it: its sample, or the
    // 100 ms block that holds it.
    for (std::vector<qc::check> *list : {&e.misses, &e.passes})
      for (qc::check &c : *list)
        if (c.what == qc::figure::true_peak) {
          c.seconds = f.true_peak_seconds;
          c.end_seconds = f.true_peak_until;
        }
    // The programme is named only where there are several to tell apart.
    const std::string who = r.programmes.size() > 1 ? f.plan.name + ": " : "";
    for (const qc::check &c : e.misses)
      r.violations.push_back({figure_key(c.what), who + miss_text(c, t, r.seconds), c.seconds});
    // The move has to come after the misses have been read for the violations.
    r.evaluations.push_back(std::move(e));
  }
  judge_clipping(r);
}

} // namespace kxpcm_tool
