#include "report/qc.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/names.h"

namespace kxpcm_tool {

using json = nlohmann::json;

namespace {

// A figure for JSON: a number, or null for minus infinity (silence).
json number(double v) { return std::isfinite(v) ? json(std::round(v * 1000.0) / 1000.0) : json(nullptr); }

} // namespace

namespace {

std::string silence_text(const channel_figures &k, double limit) {
  if (k.silences_total == 0)
    return "no silence longer than " + fixed_text(limit, 3 - (limit == std::floor(limit) ? 3 : 0)) + " s";
  std::string s = std::to_string(k.silences_total) + (k.silences_total == 1 ? " silence" : " silences") +
                  " longer than " + fixed_text(limit, limit == std::floor(limit) ? 0 : 3) + " s:";
  for (size_t i = 0; i < k.silences.size() && i < 5; ++i)
    s += (i == 0 ? " " : ", ") + fixed_text(k.silences[i].seconds, 3) + " s at " + fixed_text(k.silences[i].start, 3) +
         " s";
  if (k.silences_total > 5) s += ", ...";
  return s;
}

} // namespace

void print_qc(const qc_result &r) {
  for (const data_stream &d : r.data) std::printf("%s\n", d.text().c_str());
  if (!r.data.empty()) std::printf("data channels are left out of the loudness and silence figures\n");
  if (!r.measured) return;
  std::printf("loudness: %s\n", r.layout_note.c_str());
  for (const programme_figures &f : r.programmes) {
    std::printf("programme %s\n", f.plan.name.c_str());
    std::printf("  integrated loudness: %s LUFS\n", fixed_text(f.integrated_lufs).c_str());
    std::printf("  loudness range: %s LU\n", fixed_text(f.range_lu).c_str());
    std::printf("  true peak: %s dBTP\n", fixed_text(f.true_peak_dbtp).c_str());
    std::printf("  maximum momentary loudness: %s LUFS\n", fixed_text(f.max_momentary_lufs).c_str());
    std::printf("  maximum short-term loudness: %s LUFS\n", fixed_text(f.max_short_term_lufs).c_str());
    std::printf("  sample peak: %s dBFS\n", fixed_text(f.sample_peak_dbfs).c_str());
  }
  if (r.programmes.empty()) std::printf("no programme: every channel is data or left out\n");
  for (size_t c = 0; c < r.channel.size(); ++c) {
    const channel_figures &k = r.channel[c];
    std::printf("channel %zu: %speak %s dBFS, RMS %s dBFS, DC offset %s, %" PRIu64 " clipped sample%s, %s\n", c + 1,
                k.data ? "SMPTE 337M data, " : "", fixed_text(k.peak_dbfs).c_str(), fixed_text(k.rms_dbfs).c_str(),
                fixed_text(k.dc_offset, 6).c_str(), k.clipped, k.clipped == 1 ? "" : "s",
                k.data ? "silences not measured" : silence_text(k, r.silence_seconds).c_str());
  }
  if (r.target) {
    std::printf(
        "target %s: %s: %s\n", r.target->name.c_str(), r.target->text().c_str(),
        r.violations.empty()
            ? "met"
            : (std::to_string(r.violations.size()) + " violation" + (r.violations.size() == 1 ? "" : "s")).c_str());
    for (const qc_violation &v : r.violations) std::printf("  %s: %s\n", v.figure.c_str(), v.text.c_str());
  }
}

void qc_json(json &j, const qc_result &r) {
  json data = json::array();
  for (const data_stream &d : r.data) {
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
    if (d.frames_known)
      e["video_frames"] = {{"aligned", d.aligned()},           {"min_per_frame", d.min_per_frame},
                           {"max_per_frame", d.max_per_frame}, {"min_offset", d.min_offset},
                           {"max_offset", d.max_offset},       {"crossing", d.crossing}};
    data.push_back(e);
  }
  j["smpte337"] = data;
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
                     {"sample_peak_dbfs", number(f.sample_peak_dbfs)}});
  // `loudness`: the first programme (the only one where the layout makes one).
  j["loudness"] = progs.empty() ? json(nullptr) : progs[0];
  j["programmes"] = progs;
  j["layout_note"] = r.layout_note;
  json chans = json::array();
  for (const channel_figures &k : r.channel) {
    json sil = json::array();
    for (const span &s : k.silences) sil.push_back({{"start", number(s.start)}, {"seconds", number(s.seconds)}});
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
  if (r.target)
    j["target"] = {
        {"name", r.target->name},
        {"integrated_lufs", r.target->lufs},
        {"tolerance_lu", r.target->tolerance_lu},
        {"max_true_peak_dbtp", r.target->max_true_peak_dbtp ? json(*r.target->max_true_peak_dbtp) : json(nullptr)},
        {"met", r.violations.empty()}};
  j["qc_violations"] = viol;
}

} // namespace kxpcm_tool
