/*
 * Turns a finished qc_result into the delivery QC report, print_qc as text and qc_json as members
 * of the caller's JSON object. Both give the data streams first and stop there if nothing was
 * measured; then come the programmes, the channels and the verdict against the target. Negative
 * block, channel and time values stand for "none" and become an empty text or null. Small helpers
 * turn block numbers and sample periods into seconds for both forms, so the two agree on where a
 * maximum lies.
 */
#include "report/qc.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "qc/delivery.h"
#include "support/names.h"

namespace kxpcm_tool {

using json = nlohmann::json;

namespace {

// A figure for JSON: a number, or null for minus infinity (silence).
json number(double v) { return std::isfinite(v) ? json(std::round(v * 1000.0) / 1000.0) : json(nullptr); }

// Where a data stream is, in seconds: from its first burst to the end of
// its last (the spacing after it, at most the stream's end).
std::optional<std::pair<double, double>> data_span(const qc_result &r, const data_stream &d) {
  if (r.rate == 0) return std::nullopt;
  // The last burst is taken to fill the widest spacing seen: last_period 96000 and max_spacing
  // 1920 would end at 97920, but a stream of 97000 periods cuts that to 97000, 2.021 s at 48000
  // Hz. With a length of 0, HUGE_VAL sets no limit.
  const double end = std::min(static_cast<double>(d.last_period + d.max_spacing),
                              r.periods > 0 ? static_cast<double>(r.periods) : HUGE_VAL);
  return std::pair{static_cast<double>(d.first_period) / r.rate, std::max(end, 0.0) / r.rate};
}

// The window of `blocks` 100 ms blocks that ends with block `block`:
// its start and end in seconds, or none.
std::optional<std::pair<double, double>> window_of(const qc_result &r, int64_t block, unsigned blocks) {
  // A negative block means there is no window to give; a zero rate would be a division by zero
  // below.
  if (block < 0 || r.rate == 0 || r.block_periods == 0) return std::nullopt;
  // For block 9 of 4800 periods at 48000 Hz and a window of 4 blocks, the end is 48000 and the
  // start 48000 - 19200 = 28800: 0.6 to 1.0 s.
  const double end = std::min(static_cast<double>(block + 1) * r.block_periods, static_cast<double>(r.periods));
  // The start is counted back from the capped end, so a window that ends in a short last block
  // keeps its full length; one near the beginning is cut at 0.
  const double start = std::max(0.0, end - static_cast<double>(blocks) * r.block_periods);
  return std::pair{start / r.rate, end / r.rate};
}

// The leading space belongs to the text, so the caller can append it to a figure directly and
// nothing is left over when there is no window.
std::string window_text(const std::optional<std::pair<double, double>> &w) {
  if (!w) return "";
  return " (" + fixed_text(w->first, 3) + " to " + fixed_text(w->second, 3) + " s)";
}

json window_json(const std::optional<std::pair<double, double>> &w) {
  if (!w) return nullptr;
  return json::array({number(w->first), number(w->second)});
}

// " (channel 1, 1.200 to 1.300 s)": where the true peak is.
std::string true_peak_where(const programme_figures &f) {
  if (f.true_peak_channel < 0 || f.true_peak_seconds < 0) return "";
  // A range is shown only if the end lies after the start; with both at 1.2 the text is " (channel
  // 1, 1.200 s)".
  return " (channel " + std::to_string(f.true_peak_channel + 1) + ", " +
         (f.true_peak_until > f.true_peak_seconds ? fixed_text(f.true_peak_seconds, 3) + " to " : std::string()) +
         fixed_text(f.true_peak_until, 3) + " s)";
}

json optional_number(const std::optional<double> &v) { return v ? json(*v) : json(nullptr); }

json check_json(const qc::check &c) {
  return {{"figure", figure_key(c.what)},
          {"met", c.met},
          {"measured", number(c.measured)},
          {"limit", c.limit},
          {"seconds", c.seconds < 0 ? json(nullptr) : number(c.seconds)},
          {"end_seconds", c.end_seconds < 0 ? json(nullptr) : number(c.end_seconds)},
          {"channel", c.channel < 0 ? json(nullptr) : json(c.channel + 1)}};
}

// A programme's figures against the target: each check, met or missed.
json evaluation_json(const qc::evaluation &e) {
  json checks = json::array();
  for (const auto *list : {&e.misses, &e.passes})
    for (const qc::check &c : *list) checks.push_back(check_json(c));
  return {{"met", e.met()}, {"checks", checks}};
}

} // namespace

// One tolerance figure is given only if both sides agree: 1 below and 1 above give 1, while 2
// below and 1 above give null and leave below_lu and above_lu to tell.
json target_json(const qc::target &t) {
  return {{"name", t.name},
          {"source", t.source.empty() ? json(nullptr) : json(t.source)},
          {"scope", t.scope.empty() ? json(nullptr) : json(t.scope)},
          {"text", qc::describe(t)},
          {"integrated_lufs", t.integrated_lufs},
          {"tolerance_lu", t.below_lu == t.above_lu ? json(t.below_lu) : json(nullptr)},
          {"below_lu", t.below_lu},
          {"above_lu", t.above_lu},
          {"max_true_peak_dbtp", optional_number(t.max_true_peak_dbtp)},
          {"max_short_term_lufs", optional_number(t.max_short_term_lufs)},
          {"max_momentary_lufs", optional_number(t.max_momentary_lufs)},
          {"min_range_lu", optional_number(t.min_range_lu)},
          {"max_range_lu", optional_number(t.max_range_lu)},
          {"figures", qc::figures_form(t)}};
}

namespace {

std::string silence_text(const channel_figures &k, double limit) {
  // A whole limit is shown without decimals and any other with three: 2 gives "2 s", 0.5 gives
  // "0.500 s".
  if (k.silences_total == 0)
    return "no silence longer than " + fixed_text(limit, 3 - (limit == std::floor(limit) ? 3 : 0)) + " s";
  std::string s = std::to_string(k.silences_total) + (k.silences_total == 1 ? " silence" : " silences") +
                  " longer than " + fixed_text(limit, limit == std::floor(limit) ? 0 : 3) + " s:";
  // The loop is bounded by the list's size as well as by 5, so silences_total need not match what
  // the list holds; the dots go by the total.
  for (size_t i = 0; i < k.silences.size() && i < 5; ++i)
    s += (i == 0 ? " " : ", ") + fixed_text(k.silences[i].seconds, 3) + " s at " + fixed_text(k.silences[i].start, 3) +
         " s";
  if (k.silences_total > 5) s += ", ...";
  return s;
}

} // namespace

void print_qc(const qc_result &r) {
  for (const data_stream &d : r.data) {
    std::printf("%s\n", d.text().c_str());
    if (const auto span = data_span(r, d))
      std::printf("  from %s to %s s\n", fixed_text(span->first, 3).c_str(), fixed_text(span->second, 3).c_str());
  }
  if (!r.data.empty()) std::printf("data channels are left out of the loudness and silence figures\n");
  // Everything below reads measured figures; without them the data streams are the whole report.
  if (!r.measured) return;
  std::printf("loudness: %s\n", r.layout_note.c_str());
  for (size_t k = 0; k < r.programmes.size(); ++k) {
    const programme_figures &f = r.programmes[k];
    std::printf("programme %s\n", f.plan.name.c_str());
    std::printf("  integrated loudness: %s LUFS\n", fixed_text(f.integrated_lufs).c_str());
    std::printf("  loudness range: %s LU\n", fixed_text(f.range_lu).c_str());
    std::printf("  true peak: %s dBTP%s\n", fixed_text(f.true_peak_dbtp).c_str(), true_peak_where(f).c_str());
    // The 4 blocks of 100 ms are the 400 ms momentary window; the 30 below are the 3 s short-term
    // one.
    std::printf("  maximum momentary loudness: %s LUFS%s\n", fixed_text(f.max_momentary_lufs).c_str(),
                window_text(window_of(r, f.max_momentary_block, 4)).c_str());
    std::printf("  maximum short-term loudness: %s LUFS%s\n", fixed_text(f.max_short_term_lufs).c_str(),
                window_text(window_of(r, f.max_short_term_block, 30)).c_str());
    std::printf("  sample peak: %s dBFS\n", fixed_text(f.sample_peak_dbfs).c_str());
    // Only targets set per programme are judged here; a single target for all gets its verdict at
    // the end. evaluations is indexed under judged_by's bound, so it must have an entry wherever
    // judged_by does.
    if (k < r.judged_by.size() && r.judged_by[k] && !r.programme_targets.empty())
      std::printf("  target %s: %s: %s\n", r.judged_by[k]->name.c_str(), qc::describe(*r.judged_by[k]).c_str(),
                  r.evaluations[k].met() ? "met" : "missed");
  }
  if (r.programmes.empty()) std::printf("no programme: every channel is data or left out\n");
  for (size_t c = 0; c < r.channel.size(); ++c) {
    const channel_figures &k = r.channel[c];
    // A data channel still gets its levels, but the text says its silences were not measured,
    // whatever its list holds.
    std::printf("channel %zu: %speak %s dBFS, RMS %s dBFS, DC offset %s, %" PRIu64 " clipped sample%s, %s\n", c + 1,
                k.data ? "SMPTE 337M data, " : "", fixed_text(k.peak_dbfs).c_str(), fixed_text(k.rms_dbfs).c_str(),
                fixed_text(k.dc_offset, 6).c_str(), k.clipped, k.clipped == 1 ? "" : "s",
                k.data ? "silences not measured" : silence_text(k, r.silence_seconds).c_str());
  }
  // Either this block or the next one gives the verdict, never both: this one when targets belong
  // to programmes and there is no common target.
  if (!r.target && !r.programme_targets.empty()) {
    std::printf(
        "targets: %s\n",
        r.violations.empty()
            ? "met"
            : (std::to_string(r.violations.size()) + " violation" + (r.violations.size() == 1 ? "" : "s")).c_str());
    for (const qc_violation &v : r.violations) std::printf("  %s: %s\n", v.figure.c_str(), v.text.c_str());
  }
  if (r.target) {
    std::printf(
        "target %s: %s: %s\n", r.target->name.c_str(), qc::describe(*r.target).c_str(),
        r.violations.empty()
            ? "met"
            : (std::to_string(r.violations.size()) + " violation" + (r.violations.size() == 1 ? "" : "s")).c_str());
    if (!r.target->source.empty()) std::printf("  from %s\n", r.target->source.c_str());
    for (const qc_violation &v : r.violations) std::printf("  %s: %s\n", v.figure.c_str(), v.text.c_str());
  }
}

void qc_json(json &j, const qc_result &r) {
  json data = json::array();
  for (const data_stream &d : r.data) {
    // Made an object up front, since a default json would be written as null when no type was
    // counted. The type numbers become keys as text.
    json by = json::object();
    for (unsigned t = 0; t < d.by_type.size(); ++t)
      if (d.by_type[t] != 0) by[std::to_string(t)] = d.by_type[t];
    json e = {{"channels", d.pair ? json::array({d.channel, d.channel + 1}) : json::array({d.channel})},
              {"frame_mode", d.pair},
              {"word_bits", d.word_bits},
              {"data_type", d.main_type()},
              {"data_type_name", smpte338_type_name(d.main_type())},
              {"by_type", by},
              {"bursts", d.bursts},
              {"errors", d.errors},
              {"first_period", d.first_period},
              {"min_spacing", d.min_spacing},
              {"max_spacing", d.max_spacing},
              {"length_bits", d.last_length_bits}};
    const auto span = data_span(r, d);
    e["span_seconds"] = span ? json::array({number(span->first), number(span->second)}) : json(nullptr);
    // The member is absent, not null, where the video frames are not known.
    if (d.frames_known)
      e["video_frames"] = {{"aligned", d.aligned()},           {"min_per_frame", d.min_per_frame},
                           {"max_per_frame", d.max_per_frame}, {"min_offset", d.min_offset},
                           {"max_offset", d.max_offset},       {"crossing", d.crossing}};
    data.push_back(e);
  }
  j["smpte337"] = data;
  // Without a measurement the caller's object gets "smpte337" and no other member from here.
  if (!r.measured) return;
  json progs = json::array();
  for (const programme_figures &f : r.programmes)
    progs.push_back({{"name", f.plan.name},
                     {"channels", f.plan.channels},
                     {"integrated_lufs", number(f.integrated_lufs)},
                     {"range_lu", number(f.range_lu)},
                     {"true_peak_dbtp", number(f.true_peak_dbtp)},
                     {"max_momentary_lufs", number(f.max_momentary_lufs)},
                     {"max_short_term_lufs", number(f.max_short_term_lufs)},
                     {"sample_peak_dbfs", number(f.sample_peak_dbfs)},
                     {"true_peak_channel", f.true_peak_channel < 0 ? json(nullptr) : json(f.true_peak_channel + 1)},
                     {"true_peak_seconds", f.true_peak_seconds < 0 ? json(nullptr) : number(f.true_peak_seconds)},
                     {"true_peak_until", f.true_peak_until < 0 ? json(nullptr) : number(f.true_peak_until)},
                     {"max_momentary_window", window_json(window_of(r, f.max_momentary_block, 4))},
                     {"max_short_term_window", window_json(window_of(r, f.max_short_term_block, 30))}});
  // `loudness`: the first programme (the only one where the layout makes one).
  j["loudness"] = progs.empty() ? json(nullptr) : progs[0];
  j["programmes"] = progs;
  j["layout_note"] = r.layout_note;
  json chans = json::array();
  for (const channel_figures &k : r.channel) {
    json sil = json::array();
    for (const span &s : k.silences) sil.push_back({{"start", number(s.start)}, {"seconds", number(s.seconds)}});
    // For a data channel "silences" is null, which a reader can tell from the empty list of a
    // channel that was measured and had none.
    chans.push_back({{"peak_dbfs", number(k.peak_dbfs)},
                     {"rms_dbfs", number(k.rms_dbfs)},
                     {"dc_offset", k.dc_offset},
                     {"clipped_samples", k.clipped},
                     {"silences", k.data ? json(nullptr) : sil},
                     {"silences_total", k.silences_total},
                     {"data", k.data}});
  }
  j["channels"] = chans;
  json viol = json::array();
  for (const qc_violation &v : r.violations)
    viol.push_back(
        {{"figure", v.figure}, {"text", v.text}, {"seconds", v.seconds < 0 ? json(nullptr) : json(v.seconds)}});
  if (r.target) {
    j["target"] = target_json(*r.target);
    j["target"]["met"] = r.violations.empty();
  }
  // Programme k, its evaluation and its target share the index, and the shortest of the three
  // lists ends the loop.
  for (size_t k = 0; k < r.evaluations.size() && k < r.judged_by.size() && k < progs.size(); ++k)
    if (r.judged_by[k]) {
      json e = evaluation_json(r.evaluations[k]);
      e["name"] = r.judged_by[k]->name;
      e["text"] = qc::describe(*r.judged_by[k]);
      j["programmes"][k]["target"] = e;
    }
  // The first copy into "loudness" was made before the targets were added, so it is taken again
  // here; without this the first programme's "target" would be missing from it.
  if (!j["programmes"].empty()) j["loudness"] = j["programmes"][0];
  j["qc_violations"] = viol;
}

} // namespace kxpcm_tool
