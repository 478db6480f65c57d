/*
 * Writes the measured loudness as a time log, in CSV or JSON by the output name's ending.
 * plan_loudness_log checks the option and opens the output plan; write_loudness_log later takes
 * that plan with the finished qc_result, picks the writer by the ending and publishes the file
 * once the writer returns. Both writers read the same per-programme series and per-second peaks,
 * but silence is the text -inf in CSV and null in JSON.
 */
#include "report/loudness_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "files/output.h"
#include "report/reading.h"
#include "support/diagnostics.h"
#include "support/error.h"

namespace kxpcm_tool {

namespace {

bool ends_with(const std::string &s, const char *tail) {
  const std::string t = tail;
  // The strict > refuses a name that is nothing but the ending: ".csv" fails, "a.csv" passes.
  return s.size() > t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// A figure with two decimals; "-inf" for silence.
std::string figure(double v) {
  if (!std::isfinite(v)) return v < 0 ? "-inf" : "nan";
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v == 0 ? 0.0 : v);
  return b;
}

// Full scale 1.0 gives 0 dB and 0.5 about -6.02; zero has no logarithm, so minus infinity is given
// outright.
double peak_db(float linear) { return linear > 0 ? 20.0 * std::log10(static_cast<double>(linear)) : -INFINITY; }

// A CSV field, after a comma: quoted, its quotes doubled.
void add_quoted(std::string &line, const std::string &s) {
  line += ",\"";
  for (char c : s) {
    line += c;
    if (c == '"') line += c;
  }
  line += '"';
}

// A figure after a comma, or an empty field.
void add_field(std::string &line, bool present, double v) {
  line += ',';
  if (present) line += figure(v);
}

std::string programme_name(const programme_figures &f, size_t k) {
  if (!f.plan.label.empty()) return f.plan.label;
  std::string s = "programme ";
  s += std::to_string(k + 1);
  return s;
}

// The longest momentary series sets the row count, so a shorter one leaves empty fields at its
// end. Without programmes this is 0 and the CSV is its header alone.
size_t blocks_of(const qc_result &r) {
  size_t n = 0;
  for (const programme_figures &f : r.programmes) n = std::max(n, f.momentary_series.size());
  return n;
}

// The end of block k in seconds (the last one at the stream's end).
double block_end(const qc_result &r, size_t k) {
  if (r.rate == 0) return 0;
  // With 4800 periods a block at 48000 Hz, k = 2 ends at 14400 / 48000 = 0.3 s; if the stream has
  // only 14000 periods, the end is 0.292 s.
  const double end = static_cast<double>(k + 1) * r.block_periods;
  return std::min(end, static_cast<double>(r.periods)) / r.rate;
}

// The header's columns and each row's fields are added by separate loops in the same order:
// programmes, channels, then the partial column. Change one and the other must follow.
void write_csv(safe_file &out, const qc_result &r) {
  std::string line = "seconds";
  for (size_t p = 0; p < r.programmes.size(); ++p)
    for (const char *what : {" momentary_lufs", " short_term_lufs"})
      add_quoted(line, programme_name(r.programmes[p], p) + what);
  for (size_t c = 0; c < r.channel.size(); ++c) {
    std::string name = "channel ";
    name += std::to_string(c + 1);
    name += " peak_dbfs";
    add_quoted(line, name);
  }
  line += ",partial\n";
  out.write(line);
  const size_t blocks = blocks_of(r);
  for (size_t k = 0; k < blocks; ++k) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", block_end(r, k));
    line = t;
    for (const programme_figures &f : r.programmes) {
      // The index is tested again inside the argument because the argument is evaluated before
      // add_field can look at `present`.
      add_field(line, k < f.momentary_series.size(), k < f.momentary_series.size() ? f.momentary_series[k] : 0);
      add_field(line, k < f.short_term_series.size(), k < f.short_term_series.size() ? f.short_term_series[k] : 0);
    }
    // The channels' peaks on the row that ends each second.
    const bool second_ends = (k + 1) % 10 == 0 || k + 1 == blocks;
    for (const channel_figures &c : r.channel) {
      // In a log of 25 blocks, row k = 9 carries peak_per_second[0] and the last row, k = 24,
      // carries [2] for the third second it breaks off in.
      const bool present = second_ends && k / 10 < c.peak_per_second.size();
      add_field(line, present, present ? peak_db(c.peak_per_second[k / 10]) : 0);
    }
    // A momentary window spans 4 blocks and a short-term one 30, so rows 0 to 2 lack history for
    // both and rows 3 to 28 for the short-term figure only.
    line += k < 3 ? ",momentary and short-term\n" : k < 29 ? ",short-term\n" : ",\n";
    out.write(line);
  }
}

nlohmann::json series(const std::vector<float> &v) {
  nlohmann::json a = nlohmann::json::array();
  for (float x : v)
    a.push_back(std::isfinite(x) ? nlohmann::json(std::round(x * 100.0) / 100.0) : nlohmann::json(nullptr));
  return a;
}

void write_json(safe_file &out, const qc_result &r, const std::string &input_name) {
  nlohmann::json j = {{"tool", "kxpcm"}, {"version", KXPCM_VERSION}};
  file_json(j, input_name);
  j["block_seconds"] = 0.1;
  j["sample_rate"] = r.rate;
  j["block_periods"] = r.block_periods;
  // These two counts repeat the limits 3 and 29 of write_csv's partial column and must change with
  // them.
  j["partial_momentary_blocks"] = 3;
  j["partial_short_term_blocks"] = 29;
  j["programmes"] = nlohmann::json::array();
  for (size_t p = 0; p < r.programmes.size(); ++p) {
    const programme_figures &f = r.programmes[p];
    nlohmann::json channels = nlohmann::json::array();
    for (unsigned c : f.plan.channels) channels.push_back(c + 1);
    j["programmes"].push_back({{"name", programme_name(f, p)},
                               {"title", f.plan.name},
                               {"channels", channels},
                               {"momentary_lufs", series(f.momentary_series)},
                               {"short_term_lufs", series(f.short_term_series)}});
  }
  j["channels"] = nlohmann::json::array();
  for (size_t c = 0; c < r.channel.size(); ++c) {
    nlohmann::json peaks = nlohmann::json::array();
    for (float x : r.channel[c].peak_per_second) {
      const double db = peak_db(x);
      peaks.push_back(std::isfinite(db) ? nlohmann::json(std::round(db * 100.0) / 100.0) : nlohmann::json(nullptr));
    }
    j["channels"].push_back({{"channel", c + 1}, {"data", r.channel[c].data}, {"peak_dbfs_per_second", peaks}});
  }
  out.write(j.dump() + "\n");
}

} // namespace

std::optional<output_plan> plan_loudness_log(const qc_options &o, const file_identity &input,
                                             const std::string &input_name) {
  if (o.loudness_log.empty()) return std::nullopt;
  // The ending is checked here, so write_loudness_log can take whatever is not .json as CSV.
  if (!ends_with(o.loudness_log, ".csv") && !ends_with(o.loudness_log, ".json"))
    fail_argument(o.loudness_log + ": the loudness log's name must end in .csv or .json");
  output_policy policy;
  policy.option = "--loudness-log";
  policy.what = "loudness log";
  policy.replace_existing = true;
  return open_output(o.loudness_log, policy, {input, input_name, o.loudness_log == input_name});
}

void write_loudness_log(const output_plan &plan, const qc_result &r, const std::string &input_name) {
  safe_file out(plan);
  if (ends_with(plan.name, ".json"))
    write_json(out, r, input_name);
  else
    write_csv(out, r);
  // Reached only if the writer did not throw, so a log broken off half way is not published.
  out.publish();
  if (!quiet())
    std::fprintf(stderr, "kxpcm: %s: the loudness log, %zu blocks of 100 ms\n", plan.name.c_str(), blocks_of(r));
}

} // namespace kxpcm_tool
