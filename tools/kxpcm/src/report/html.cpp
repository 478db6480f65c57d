/*
 * Builds a self-contained HTML page from the results of a reading and its quality check, and
 * writes it to disk. The section functions append to one shared string, so the order of the calls
 * is the order on the page. The plots are inline SVG: a plot struct maps seconds and levels to
 * coordinates, and the helpers draw axes, curves and spans through it. plan_report settles the
 * output first, and write_report later takes that plan, renders the whole page in memory and
 * publishes it. Text taken from the results goes through esc before it enters the page.
 */
#include "report/html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "files/output.h"
#include "report/transport.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {

namespace rd = kxenc::read;

namespace {

// Works character by character, so an ampersand that it has just written is not escaped again. The
// double quote is covered because results also go into attributes; the single quote is not, so
// attributes on this page must be put in double quotes.
std::string esc(const std::string &s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) switch (c) {
    case '&': o += "&amp;"; break;
    case '<': o += "&lt;"; break;
    case '>': o += "&gt;"; break;
    case '"': o += "&quot;"; break;
    default: o += c;
    }
  return o;
}

// Plot geometry: a frame of W x H with margins for the axes.
constexpr double W = 960, L = 56, R = 12;

// Maps seconds and values to SVG coordinates for one plot. The width and side margins are shared
// by the plots, so equal times line up from one plot to the next when t0 and t1 are the same;
// height and value range are set per plot.
struct plot {
  double height, top = 10, bottom = 22;
  double t0 = 0, t1 = 1; // seconds
  double y0 = 0, y1 = 1; // value at the bottom and the top
  // Times run from L to W - R, that is from 56 to 948, so the middle of the range falls at 502. An
  // empty range puts everything at the left margin instead of dividing by zero. Times outside the
  // range are not clamped.
  double x(double t) const { return L + (W - L - R) * (t1 > t0 ? (t - t0) / (t1 - t0) : 0); }
  // Values are clamped to the range first, so a curve can't leave its plot. SVG's y grows
  // downward, hence the 1 minus the fraction: with height 220 and a range of -60 to 0, the value
  // -23 lies 37/60 of the way up and comes out at about 82.1. y0 and y1 must differ.
  double y(double v) const {
    const double c = std::clamp(v, std::min(y0, y1), std::max(y0, y1));
    return top + (height - top - bottom) * (1 - (c - y0) / (y1 - y0));
  }
};

// Opens the element only; the caller appends the closing tag after its last shape. The viewBox
// carries the plot's own units, so the other helpers can place shapes without knowing the size on
// screen.
std::string svg_open(const plot &p, const std::string &cls, const std::string &label) {
  return "<svg class=\"" + cls + "\" role=\"img\" aria-label=\"" + esc(label) + "\" viewBox=\"0 0 " + fixed_text(W, 0) +
         " " + fixed_text(p.height, 0) +
         "\" width=\"100%\" preserveAspectRatio=\"none\" xmlns=\"http://www.w3.org/2000/svg\">\n";
}

// Time axis ticks along the bottom.
std::string time_axis(const plot &p) {
  std::string s;
  // A floor of one millisecond keeps the span positive for an empty stream.
  const double span = std::max(p.t1 - p.t0, 1e-3);
  const double steps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400, 36000};
  double step = steps[std::size(steps) - 1];
  // The steps ascend, so the first that needs at most ten intervals is the finest that fits: a
  // span of 25 s rejects 2 (12.5 intervals) and takes 5. Spans beyond 360000 s keep the last step,
  // with more ticks.
  for (double st : steps)
    if (span / st <= 10) {
      step = st;
      break;
    }
  const double yb = p.height - p.bottom;
  s += "<line class=\"axis\" x1=\"" + fixed_text(L) + "\" y1=\"" + fixed_text(yb) + "\" x2=\"" + fixed_text(W - R) +
       "\" y2=\"" + fixed_text(yb) + "\"/>\n";
  // The small margin saves the last tick from rounding in the running sum: three steps of 0.1 add
  // up to slightly more than 0.3. Labels count from the start of the plot, while the position adds
  // t0 back.
  for (double t = 0; t <= span + 1e-9; t += step) {
    const double x = p.x(p.t0 + t);
    std::string label;
    // Steps from a minute up are labelled as minutes and seconds, so 90 minutes reads 90:00;
    // smaller steps are labelled in seconds, with one decimal where the step is below one.
    if (step >= 60) {
      char b[32];
      std::snprintf(b, sizeof b, "%d:%02d", static_cast<int>(t / 60), static_cast<int>(std::fmod(t, 60)));
      label = b;
    } else {
      label = fixed_text(t, step < 1 ? 1 : 0) + " s";
    }
    s += "<line class=\"tick\" x1=\"" + fixed_text(x) + "\" y1=\"" + fixed_text(yb) + "\" x2=\"" + fixed_text(x) +
         "\" y2=\"" + fixed_text(yb + 4) + "\"/><text class=\"tl\" x=\"" + fixed_text(x) + "\" y=\"" +
         fixed_text(yb + 16) + "\">" + label + "</text>\n";
  }
  return s;
}

// Horizontal grid lines at the values given.
std::string value_axis(const plot &p, const std::vector<double> &values, const char *unit) {
  std::string s;
  // The label sits 4 units left of the plot area and 4 below the line's y, which brings the text's
  // middle roughly level with the line, as SVG places text by its baseline.
  for (double v : values) {
    const double y = p.y(v);
    s += "<line class=\"grid\" x1=\"" + fixed_text(L) + "\" y1=\"" + fixed_text(y) + "\" x2=\"" + fixed_text(W - R) +
         "\" y2=\"" + fixed_text(y) + "\"/><text class=\"vl\" x=\"" + fixed_text(L - 4) + "\" y=\"" +
         fixed_text(y + 4) + "\">" + fixed_text(v, 0) + unit + "</text>\n";
  }
  return s;
}

// The bins of a curve as a polyline of their maxima (or minima), each at
// its bin's middle.
std::string polyline(const plot &p, const binned_curve &c, double block_seconds, bool use_max, const std::string &cls,
                     double floor) {
  std::string pts;
  // A bin covers several blocks, so its width in seconds depends on the curve: with blocks of 0.1
  // s and 4 blocks per bin, bin 2 is centred on 2.5 * 0.4 = 1.0 s.
  const double bin_seconds = block_seconds * static_cast<double>(c.blocks_per_bin());
  const auto &bins = c.bins();
  for (size_t k = 0; k < bins.size(); ++k) {
    double v = use_max ? bins[k].hi : bins[k].lo;
    // Silence can give minus infinity and a missing value NaN; neither is a valid SVG coordinate,
    // so both are drawn at the floor. The finite test comes first because a comparison with NaN is
    // false.
    if (!std::isfinite(v) || v < floor) v = floor;
    const double t = (static_cast<double>(k) + 0.5) * bin_seconds;
    pts += fixed_text(p.x(t)) + "," + fixed_text(p.y(v)) + " ";
  }
  return "<polyline class=\"" + cls + "\" points=\"" + pts + "\"/>\n";
}

// A channel's sample peak per bin in dBFS, as an area from the bottom of
// the plot (its floor) up to the peak.
std::string peak_envelope_db(const plot &p, const binned_curve &c, double block_seconds, const std::string &cls) {
  std::string pts;
  const double bin_seconds = block_seconds * static_cast<double>(c.blocks_per_bin());
  const auto &bins = c.bins();
  for (size_t k = 0; k < bins.size(); ++k) {
    // The bins hold signed samples, so the larger magnitude of the two extremes is the peak: -0.5
    // and 0.3 give 0.5, about -6.02 dBFS. A peak of zero has no logarithm and takes the bottom of
    // the plot.
    const double peak = std::max(std::abs(static_cast<double>(bins[k].lo)), std::abs(static_cast<double>(bins[k].hi)));
    const double db = peak > 0 ? 20.0 * std::log10(peak) : p.y0;
    pts += fixed_text(p.x((static_cast<double>(k) + 0.5) * bin_seconds)) + "," + fixed_text(p.y(db), 2) + " ";
  }
  // Two more points close the area: straight down from the middle of the last bin, then back along
  // the floor to the middle of the first. Without them the polygon would close with a slanted line
  // between the end points. With no bins the size minus one would wrap around, so that case is
  // left out.
  if (!bins.empty()) {
    const double t_end = (static_cast<double>(bins.size() - 1) + 0.5) * bin_seconds;
    pts += fixed_text(p.x(t_end)) + "," + fixed_text(p.y(p.y0)) + " " + fixed_text(p.x(0.5 * bin_seconds)) + "," +
           fixed_text(p.y(p.y0)) + " ";
  }
  return "<polygon class=\"" + cls + "\" points=\"" + pts + "\"/>\n";
}

// Draws the spans as rectangles over the full height of the plot area, with the start and length
// as hover text.
std::string spans_rects(const plot &p, const std::vector<span> &spans, const std::string &cls,
                        const std::string &what) {
  std::string s;
  const double min_width = 1.5;
  for (const span &sp : spans) {
    // A short span would be too thin to see: 1 ms in a plot of 60 s is about 0.015 units wide. It
    // is widened to 1.5 units to the right, while its hover text still gives the real length.
    const double x0 = p.x(sp.start), x1 = std::max(p.x(sp.start + sp.seconds), x0 + min_width);
    s += "<rect class=\"" + cls + "\" x=\"" + fixed_text(x0) + "\" y=\"" + fixed_text(p.top) + "\" width=\"" +
         fixed_text(x1 - x0) + "\" height=\"" + fixed_text(p.height - p.top - p.bottom) + "\"><title>" + esc(what) +
         " at " + fixed_text(sp.start, 3) + " s, " + fixed_text(sp.seconds, 3) + " s</title></rect>\n";
  }
  return s;
}

// The class names here are the link to the drawing code: a section that passes "curve momentary"
// gets its colour from the .momentary rule. Renaming a class means changing both sides, and the
// legends repeat the colours by value.
const char *css =
    R"(body{font:14px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif;color:#222;margin:24px;max-width:1100px}
h1{font-size:20px}h2{font-size:16px;margin-top:28px;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:8px 0}td,th{border:1px solid #ccc;padding:3px 8px;text-align:left;vertical-align:top}
th{background:#f2f2f2}.ok{color:#176117;font-weight:bold}.bad{color:#b00020;font-weight:bold}
svg{display:block;margin:6px 0;background:#fcfcfc;border:1px solid #ddd}
.axis,.tick{stroke:#555;stroke-width:1}.grid{stroke:#e3e3e3;stroke-width:1}
.tl{font-size:11px;text-anchor:middle;fill:#444}.vl{font-size:11px;text-anchor:end;fill:#444}
.momentary{fill:none;stroke:#4a7bd0;stroke-width:1}.short-term{fill:none;stroke:#d0701c;stroke-width:1.6}
.target-band{fill:#3fae49;fill-opacity:.35}.target-line{stroke:#3fae49;stroke-dasharray:4 3}
.envelope{fill:#5a6f8c;stroke:#5a6f8c;stroke-width:.5}.clipped{fill:#d11;fill-opacity:.75}
.silent{fill:#999;fill-opacity:.35}.violation{stroke:#d11;stroke-width:2}.frames{fill:#cfd8e6}
.data-label{font-size:13px;fill:#7a4b00}.ceiling{stroke:#b00020;stroke-dasharray:5 3;stroke-width:1}
.partial{fill:#777;fill-opacity:.12}.legend{font-size:12px}.swatch{display:inline-block;width:12px;height:12px;margin:0 4px 0 12px;vertical-align:middle}
@media print{body{margin:0}svg{break-inside:avoid}})";

} // namespace

namespace {

// The tool and when the page was made (UTC).
std::string made_by() {
  const std::time_t now = std::time(nullptr);
  // The buffer starts empty, so a time that can't be converted leaves the date blank rather than
  // printing leftover memory.
  std::tm utc{};
  char when[32] = "";
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return std::string("kxpcm ") + KXPCM_VERSION + ", " + when;
}

// The summary: the stream, its length, the verdict, the target, the programmes.
// Every violation that the page's verdict counts.
uint64_t violations_of(const report_page &pg) {
  // A judged page brings its own total in failed; otherwise the total is the sum of the target's
  // misses and the stream's violations. The verdict in the summary and the test for an empty
  // violations table both use this count, which keeps them in agreement.
  return pg.judged ? pg.failed : pg.qc.violations.size() + pg.summary.violations;
}

void summary_section(std::string &h, const report_page &pg, const report_facts &facts) {
  const qc_result &q = pg.qc;
  const rd::summary &sum = pg.summary;
  const uint64_t violations = violations_of(pg);
  // A reading that ended in an error is never clean, even with no violation counted, because the
  // rest of the stream was not looked at.
  const bool clean = violations == 0 && !pg.error;
  h += "<h2>Summary</h2>\n<table class=\"summary\">\n";
  // The chosen string ends the class attribute and begins the cell's text, so colour and wording
  // come from the same test. Two violations and an error read "failed: 2 violations; reading ended
  // in an error"; an error alone has no count before it.
  h += "<tr><th>Verdict</th><td class=\"" + std::string(clean ? "ok\">clean" : "bad\">failed: ") +
       (violations == 0 ? "" : std::to_string(violations) + (violations == 1 ? " violation" : " violations")) +
       (pg.error ? std::string(violations == 0 ? "" : "; ") + "reading ended in an error" : "") + "</td></tr>\n";
  h += "<tr><th>File</th><td>" + esc(pg.file) + "</td></tr>\n";
  for (const auto &[key, value] : facts) h += "<tr><th>" + esc(key) + "</th><td>" + esc(value) + "</td></tr>\n";
  h += "<tr><th>Format</th><td>" + esc(pg.title) + "</td></tr>\n";
  h += "<tr><th>Stream</th><td>" + esc(pg.stream) + "</td></tr>\n";
  h += "<tr><th>Checked by</th><td>" + esc(made_by()) + "</td></tr>\n";
  h += "<tr><th>Length</th><td>" + std::to_string(sum.frames) + " frames, " + std::to_string(sum.sample_periods) +
       " sample periods, " + fixed_text(sum.seconds, 3) + " s, " + std::to_string(sum.bytes) + " bytes</td></tr>\n";
  if (!q.data.empty()) h += "<tr><th>SMPTE 337M data</th><td>" + esc(data_streams_text(q.data)) + "</td></tr>\n";
  // This row speaks for the target as a whole: one QC violation anywhere is enough for "missed".
  // Verdicts per programme follow in the rows below.
  if (q.target)
    h += "<tr><th>Target</th><td>" + esc(q.target->name) + ": " + esc(qc::describe(*q.target)) + " &mdash; " +
         (q.violations.empty() ? "<span class=\"ok\">met</span>" : "<span class=\"bad\">missed</span>") +
         "</td></tr>\n";
  if (q.measured) {
    h += "<tr><th>Programmes</th><td>" + esc(q.layout_note) + "</td></tr>\n";
    for (size_t k = 0; k < q.programmes.size(); ++k) {
      const programme_figures &f = q.programmes[k];
      // A programme gets a verdict of its own only where programme targets were given and one of
      // them applied to it. The size test comes first, as judged_by may be shorter than the list
      // of programmes, and evaluations is read only when this holds.
      const bool own = k < q.judged_by.size() && q.judged_by[k] && !q.programme_targets.empty();
      h += "<tr><th>" + esc(f.plan.name) + "</th><td>" +
           (own ? "target " + esc(q.judged_by[k]->name) + " " +
                      (q.evaluations[k].met() ? "<span class=\"ok\">met</span>" : "<span class=\"bad\">missed</span>") +
                      ": "
                : std::string()) +
           "integrated " + fixed_text(f.integrated_lufs) + " LUFS, range " + fixed_text(f.range_lu) +
           " LU, true peak " + fixed_text(f.true_peak_dbtp) + " dBTP, max momentary " +
           fixed_text(f.max_momentary_lufs) + " LUFS, max short-term " + fixed_text(f.max_short_term_lufs) +
           " LUFS, sample peak " + fixed_text(f.sample_peak_dbfs) + " dBFS</td></tr>\n";
    }
  }
  h += "</table>\n";
}

// The stream's violations in time, a run of the same check (each within a
// second of the one before) in one row:
// its count, its first and last time, the first one's text.
void violation_runs(std::string &h, const std::vector<timed_violation> &list) {
  // Expects the list in time order. The loop has no step of its own: k jumps to the end of the
  // run, which is at least one entry further on.
  for (size_t k = 0; k < list.size();) {
    size_t end = k + 1;
    // Each entry is compared with its neighbour, not with the start of the run, so a run may last
    // far longer than a second: the same check at 0.0, 0.8 and 1.6 s is one row of three. Another
    // check in between ends the run.
    while (end < list.size() && list[end].check == list[k].check && list[end].seconds - list[end - 1].seconds <= 1.0)
      ++end;
    const timed_violation &v = list[k];
    if (end - k == 1)
      h += "<tr class=\"violation-row\"><td>" + esc(v.check) + "</td><td>" + fixed_text(v.seconds, 3) + " s</td><td>" +
           esc(v.text) + "</td></tr>\n";
    else
      h += "<tr class=\"violation-row collapsed\"><td>" + esc(v.check) + " &times; " + std::to_string(end - k) +
           "</td><td>" + fixed_text(v.seconds, 3) + " to " + fixed_text(list[end - 1].seconds, 3) + " s</td><td>" +
           std::to_string(end - k) + " in a row, the first: " + esc(v.text) + "; the last: " + esc(list[end - 1].text) +
           "</td></tr>\n";
    k = end;
  }
}

// The violations: the QC's, then the stream's in time.
void violations_section(std::string &h, const report_page &pg) {
  const qc_result &q = pg.qc;
  const uint64_t violations = violations_of(pg);
  h += "<h2>Violations</h2>\n";
  if (violations == 0) {
    h += "<p class=\"ok\">None.</p>\n";
  } else {
    h += "<table class=\"violations\"><tr><th>Kind</th><th>Time</th><th>Where and why</th></tr>\n";
    // A negative time marks a violation that belongs to the programme as a whole, such as one
    // without a single moment to point at; the timeline leaves these out for the same reason.
    for (const qc_violation &v : q.violations)
      h += "<tr class=\"violation-row\"><td>" + esc(v.figure) + "</td><td>" +
           (v.seconds < 0 ? std::string("whole programme") : fixed_text(v.seconds, 3) + " s") + "</td><td>" +
           esc(v.text) + "</td></tr>\n";
    violation_runs(h, q.stream_violations);
    // The list may hold fewer entries than were counted. With 1200 counted and 1000 kept, the last
    // row says that 200 more are not listed.
    if (q.stream_violations_total > q.stream_violations.size())
      h += "<tr><td colspan=\"3\">and " + std::to_string(q.stream_violations_total - q.stream_violations.size()) +
           " more, not listed</td></tr>\n";
    // The transport's findings are listed only where they count as violations. Their time is on
    // the 27 MHz clock, not the position in the stream that the rows above use, so it is marked
    // "(clock)"; a finding without a time is placed by its packet number.
    if (pg.transport != nullptr)
      for (const transport::finding &f : pg.transport->findings)
        if (f.violation)
          h += "<tr class=\"violation-row transport\"><td>" + esc(transport::info(f.id).name) + "</td><td>" +
               (f.first_time ? fixed_text(static_cast<double>(*f.first_time) / 27e6, 3) + " s (clock)"
                             : std::string("packet ") + std::to_string(f.first_packet)) +
               "</td><td>" + esc(transport_finding_text(f, pg.transport->kind)) + "</td></tr>\n";
    h += "</table>\n";
  }
  if (pg.error) h += "<p class=\"bad\">Reading ended in an error: nothing past it was checked.</p>\n";
}

// The timeline of the stream, its violations marked.
void timeline_section(std::string &h, const report_page &pg, double t1) {
  const qc_result &q = pg.qc;
  const rd::summary &sum = pg.summary;
  plot tl{70};
  // The caller passes the same end time to the timeline, loudness and channel plots, so a mark
  // here can be followed straight down to the curves.
  tl.t1 = t1;
  h += "<h2>Timeline</h2>\n" + svg_open(tl, "timeline", "timeline of the stream with its violations");
  h += "<rect class=\"frames\" x=\"" + fixed_text(L) + "\" y=\"" + fixed_text(tl.top + 12) + "\" width=\"" +
       fixed_text(W - L - R) + "\" height=\"14\"><title>" + std::to_string(sum.frames) + " frames</title></rect>\n";
  // Lines are drawn after the frames bar because SVG paints in document order; the other way round
  // the bar would cover part of them.
  for (const timed_violation &v : q.stream_violations)
    h += "<line class=\"violation\" data-check=\"" + esc(v.check) + "\" x1=\"" + fixed_text(tl.x(v.seconds)) +
         "\" y1=\"" + fixed_text(tl.top) + "\" x2=\"" + fixed_text(tl.x(v.seconds)) + "\" y2=\"" +
         fixed_text(tl.height - tl.bottom) + "\"><title>" + esc(v.check + ": " + v.text) + "</title></line>\n";
  for (const qc_violation &v : q.violations)
    if (v.seconds >= 0)
      h += "<line class=\"violation\" data-check=\"" + esc(v.figure) + "\" x1=\"" + fixed_text(tl.x(v.seconds)) +
           "\" y1=\"" + fixed_text(tl.top) + "\" x2=\"" + fixed_text(tl.x(v.seconds)) + "\" y2=\"" +
           fixed_text(tl.height - tl.bottom) + "\"><title>" + esc(v.text) + "</title></line>\n";
  h += time_axis(tl) + "</svg>\n";
  h += "<p class=\"legend\"><span class=\"swatch\" style=\"background:#cfd8e6\"></span>frames"
       "<span class=\"swatch\" style=\"background:#d11\"></span>violation</p>\n";
}

// The loudness of each programme over time, the target's band.
void loudness_section(std::string &h, const report_page &pg, double t1) {
  const qc_result &q = pg.qc;
  // The length of one block of the curves. It has to match the blocks the curves were filled with,
  // or they would be stretched against the time axis.
  const double block_seconds = 0.1;
  h += "<h2>Loudness</h2>\n";
  for (size_t k = 0; k < q.programmes.size(); ++k) {
    const programme_figures &f = q.programmes[k];
    // The band shows the target that judged this programme. The overall target steps in only when
    // there is no list of judges at all; a list without an entry for this programme leaves the
    // plot without a band.
    const qc::target *target = k < q.judged_by.size() && q.judged_by[k] ? &*q.judged_by[k] : nullptr;
    if (q.judged_by.empty() && q.target) target = &*q.target;
    plot lp{220};
    lp.t1 = t1;
    lp.y0 = -60;
    lp.y1 = 0;
    h += "<h3>" + esc(f.plan.name) + "</h3>\n" + svg_open(lp, "loudness", "momentary and short-term loudness");
    h += value_axis(lp, {-60, -50, -40, -30, -20, -10, 0}, "");
    // The short-term windows of the first 3 s reach back before the start.
    h += "<rect class=\"partial\" x=\"" + fixed_text(L) + "\" y=\"" + fixed_text(lp.top) + "\" width=\"" +
         fixed_text(lp.x(std::min(3.0, t1)) - L) + "\" height=\"" + fixed_text(lp.height - lp.top - lp.bottom) +
         "\"><title>partial windows: the momentary until 0.4 s and the short-term until 3 s count the time before the "
         "start as silence</title></rect>\n";
    if (target != nullptr) {
      const double y_hi = lp.y(target->integrated_lufs + target->above_lu),
                   y_lo = lp.y(target->integrated_lufs - target->below_lu);
      // The upper edge has the smaller y, so the height is y_lo minus y_hi. One LU is about 3.1
      // units here, so a tolerance of 0.2 LU either way would be a sliver of 1.25; the band is
      // kept at least 3 units high.
      h += "<rect class=\"target-band\" x=\"" + fixed_text(L) + "\" y=\"" + fixed_text(y_hi) + "\" width=\"" +
           fixed_text(W - L - R) + "\" height=\"" + fixed_text(std::max(y_lo - y_hi, 3.0)) + "\"><title>target " +
           esc(qc::describe(*target)) + "</title></rect>\n<line class=\"target-line\" x1=\"" + fixed_text(L) +
           "\" y1=\"" + fixed_text(lp.y(target->integrated_lufs)) + "\" x2=\"" + fixed_text(W - R) + "\" y2=\"" +
           fixed_text(lp.y(target->integrated_lufs)) + "\"/>\n";
    }
    // The floor passed here equals the plot's y0, so silent stretches run along the bottom edge.
    // The curves come after the band and the grid and are therefore painted over them.
    h += polyline(lp, f.momentary, block_seconds, true, "curve momentary", -60);
    h += polyline(lp, f.short_term, block_seconds, true, "curve short-term", -60);
    h += time_axis(lp) + "</svg>\n";
  }
  h += "<p class=\"legend\">LUFS<span class=\"swatch\" style=\"background:#4a7bd0\"></span>momentary (400 ms)"
       "<span class=\"swatch\" style=\"background:#d0701c\"></span>short-term (3 s)"
       "<span class=\"swatch\" style=\"background:#777;opacity:.25\"></span>partial windows" +
       std::string(q.target ? "<span class=\"swatch\" style=\"background:#3fae49;opacity:.4\"></span>target" : "") +
       "</p>\n";
}

// Each channel's figures, and its peak envelope with its silences and clips.
void channels_section(std::string &h, const report_page &pg, double t1) {
  const qc_result &q = pg.qc;
  const double block_seconds = 0.1;
  // The target's true-peak ceiling, else full scale.
  const double ceiling = q.target && q.target->max_true_peak_dbtp ? std::min(0.0, *q.target->max_true_peak_dbtp) : 0.0;
  h += "<h2>Channels</h2>\n<table class=\"channels\"><tr><th>Channel</th><th>Peak</th><th>RMS</th><th>DC "
       "offset</th><th>Clipped samples</th><th>Silences longer than " +
       fixed_text(q.silence_seconds, 1) + " s</th></tr>\n";
  for (size_t c = 0; c < q.channel.size(); ++c) {
    const channel_figures &k = q.channel[c];
    // Samples of a data channel are not audio, so a clipped count there is not marked as bad, and
    // its silences read "not measured" rather than a number.
    h += "<tr" + std::string(k.data ? " class=\"data\"" : "") + "><td>" + std::to_string(c + 1) +
         (k.data ? " (SMPTE 337M data)" : "") + "</td><td>" + fixed_text(k.peak_dbfs) + " dBFS</td><td>" +
         fixed_text(k.rms_dbfs) + " dBFS</td><td>" + fixed_text(k.dc_offset, 6) + "</td><td" +
         (k.clipped != 0 && !k.data ? " class=\"bad\"" : "") + ">" + std::to_string(k.clipped) + "</td><td>" +
         (k.data ? std::string("not measured") : std::to_string(k.silences_total)) + "</td></tr>\n";
  }
  h += "</table>\n";
  for (size_t c = 0; c < q.channel.size(); ++c) {
    const channel_figures &k = q.channel[c];
    // The bottom of this range is also the level at which peak_envelope_db draws silent bins and
    // closes its area.
    plot ep{90};
    ep.t1 = t1;
    ep.y0 = -60;
    ep.y1 = 0;
    h += "<h3>Channel " + std::to_string(c + 1) + (k.data ? " &mdash; SMPTE 337M data" : "") + "</h3>\n" +
         svg_open(ep, k.data ? "envelope-plot data-channel" : "envelope-plot", "peak envelope of a channel in dBFS");
    h += value_axis(ep, {-60, -40, -20, 0}, "");
    // The order of drawing matters: silences lie behind the envelope, and the ceiling and the
    // clips go over it, so a loud passage can't hide them.
    h += spans_rects(ep, k.silences, "silent", "silence");
    h += peak_envelope_db(ep, k.envelope, block_seconds, "envelope");
    h += "<line class=\"ceiling\" x1=\"" + fixed_text(L) + "\" y1=\"" + fixed_text(ep.y(ceiling)) + "\" x2=\"" +
         fixed_text(W - R) + "\" y2=\"" + fixed_text(ep.y(ceiling)) + "\"><title>ceiling " + fixed_text(ceiling) +
         " dBFS</title></line>\n";
    // Full-scale words are ordinary in a data channel, so its clips are not drawn; a label in the
    // plot says what the channel is instead.
    if (!k.data) h += spans_rects(ep, k.clips, "clipped", "clipped samples");
    if (k.data)
      h += "<text class=\"data-label\" x=\"" + fixed_text(L + 8) + "\" y=\"" + fixed_text(ep.top + 14) +
           "\">SMPTE 337M data: left out of the loudness and silence figures</text>\n";
    h += time_axis(ep) + "</svg>\n";
  }
  h += "<p class=\"legend\">Sample peak per bin, dBFS from -60 to 0, the ceiling dashed<span class=\"swatch\" "
       "style=\"background:#d11\"></span>clipped<span class=\"swatch\" style=\"background:#bbb\"></span>silent</p>\n";
}

// The SMPTE 337M data channels.
void smpte337_section(std::string &h, const report_page &pg) {
  const qc_result &q = pg.qc;
  if (!q.data.empty()) {
    h += "<h2>SMPTE 337M data</h2>\n<table class=\"smpte337\"><tr><th>Channels</th><th>Data</th></tr>\n";
    for (const data_stream &d : q.data)
      h += "<tr class=\"data\"><td>" + esc(d.channels_text()) + "</td><td>" + esc(d.text()) + "</td></tr>\n";
    h += "</table>\n";
  }
}

// The SMPTE 331M channel status block, decoded.
void status_section(std::string &h, const report_page &pg) {
  const rd::summary &sum = pg.summary;
  if (sum.status) {
    const rd::channel_status &cs = *sum.status;
    // Two hex digits and the terminating zero fit in this buffer, which is used again for the CRCC
    // below.
    char hex[4];
    std::string bytes;
    for (uint8_t b : cs.bytes) {
      std::snprintf(hex, sizeof hex, "%02X", b);
      if (!bytes.empty()) bytes += ' ';
      bytes += hex;
    }
    h += "<h2>Channel status block (AES3, decoded)</h2>\n<table class=\"channel-status\">\n";
    // Escapes both sides, so the rows below can pass plain text.
    const auto row = [&](const std::string &k, const std::string &v) {
      h += "<tr><th>" + esc(k) + "</th><td>" + esc(v) + "</td></tr>\n";
    };
    row("Bytes", bytes);
    row("Use", cs.professional ? "professional" : "consumer");
    row("Audio", cs.linear_pcm ? "linear PCM" : "not linear PCM");
    row("Emphasis", cs.emphasis);
    row("Source sampling frequency", cs.locked ? "locked" : "unlocked");
    row("Sampling frequency",
        cs.sampling_frequency != 0 ? std::to_string(cs.sampling_frequency) + " Hz" : std::string("not indicated"));
    row("Channel mode", cs.channel_mode);
    row("User bits", std::to_string(cs.user_bits));
    row("Word length code", std::to_string(cs.word_length));
    row("Origin", cs.origin);
    row("Destination", cs.destination);
    row("Local sample address", std::to_string(cs.local_address));
    row("Time of day", std::to_string(cs.time_of_day));
    row("Reliability flags", std::to_string(cs.reliability));
    // The CRCC is the last of the block's 24 bytes, index 23. The byte is shown as it was read,
    // with the result of the comparison next to it.
    std::snprintf(hex, sizeof hex, "%02X", cs.bytes[23]);
    row("CRCC", std::string("0x") + hex + (cs.crc_ok ? " (correct)" : " (wrong)"));
    h += "</table>\n";
  }
}

} // namespace

// Gathers rows for the summary table that the page itself does not know. A size of zero and a
// negative start stand for unknown and give no row.
report_facts stream_facts(uint64_t file_bytes, const std::string &container, const std::string &stream,
                          int64_t start_ticks) {
  report_facts f;
  if (file_bytes != 0) f.emplace_back("File size", std::to_string(file_bytes) + " bytes");
  f.emplace_back("Container", container + (stream.empty() ? "" : ", " + stream));
  if (start_ticks >= 0) {
    // HH:MM:SS.mmm and seconds, from the 27 MHz clock.
    const int64_t ms = (start_ticks + 13500) / 27000;
    char tc[48];
    std::snprintf(tc, sizeof tc, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    f.emplace_back("Start", std::string(tc) + " (" + fixed_text(static_cast<double>(start_ticks) / 27e6, 6) + " s)");
  }
  return f;
}

namespace {

// One stream's sections.
void stream_sections(std::string &h, const report_page &pg, const report_facts &facts) {
  // The longer of the two lengths is used so that neither the reading's marks nor the QC's curves
  // run past the right edge. The lower limit keeps the time axis from being empty.
  const double t1 = std::max(std::max(pg.summary.seconds, pg.qc.seconds), 1e-3);
  summary_section(h, pg, facts);
  violations_section(h, pg);
  timeline_section(h, pg, t1);
  // Loudness and channel plots need measured audio; the violations, the timeline and the status
  // block can be shown without it.
  if (pg.qc.measured) {
    loudness_section(h, pg, t1);
    channels_section(h, pg, t1);
  }
  smpte337_section(h, pg);
  status_section(h, pg);
}

// A stream's own violations: its reading's and its QC's.
uint64_t own_violations(const report_page &pg) { return pg.qc.violations.size() + pg.summary.violations; }

// The streams of a container listed first, each with its verdict and a
// link to its section.
void contents_section(std::string &h, const std::vector<report_stream> &streams) {
  h += "<h2>Contents</h2>\n<table class=\"contents\"><tr><th>Stream</th><th>Format</th><th>Verdict</th></tr>\n";
  for (size_t k = 0; k < streams.size(); ++k) {
    const uint64_t n = own_violations(streams[k].page);
    // The link counts from 1 in the order of the list, and report_html numbers its section ids in
    // the same way; the two must change together.
    h += "<tr><td><a href=\"#stream-" + std::to_string(k + 1) + "\">" + esc(streams[k].heading) + "</a></td><td>" +
         esc(streams[k].page.title) + "</td><td class=\"" +
         (n == 0 ? "ok\">clean" : "bad\">" + std::to_string(n) + (n == 1 ? " violation" : " violations")) +
         "</td></tr>\n";
  }
  h += "</table>\n";
}

} // namespace

// The list must not be empty, since the first page supplies the command, the file name and the
// overall verdict. With one stream the contents table, the headings per stream and the section
// wrappers are left out.
std::string report_html(const std::vector<report_stream> &streams) {
  const report_page &first = streams.front().page;
  std::string h;
  // Reserves one mebibyte up front, as the page grows by very many small appends; a larger page
  // still grows as needed.
  h.reserve(1u << 20);
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>kxpcm " + esc(first.command) + ": " +
       esc(first.file) + "</title>\n<style>" + css + "</style></head>\n<body>\n";
  h += "<h1>kxpcm " + esc(first.command) + ": " + esc(first.file) + "</h1>\n";
  if (streams.size() > 1) {
    // The file's one verdict first: every stream's, the transport's and
    // the targets'; the contents then give each stream's own count.
    const uint64_t n = violations_of(first);
    const bool clean = n == 0 && !first.error;
    h += "<p class=\"verdict\">Verdict: <span class=\"" + std::string(clean ? "ok\">clean" : "bad\">failed") +
         (n == 0 ? std::string() : ": " + std::to_string(n) + (n == 1 ? " violation" : " violations")) +
         (first.error ? "; reading ended in an error" : "") + "</span></p>\n";
    contents_section(h, streams);
  }
  for (size_t k = 0; k < streams.size(); ++k) {
    if (streams.size() > 1)
      h += "<section class=\"stream\" id=\"stream-" + std::to_string(k + 1) + "\">\n<h2 class=\"stream-title\">" +
           esc(streams[k].heading) + "</h2>\n";
    stream_sections(h, streams[k].page, streams[k].facts);
    if (streams.size() > 1) h += "</section>\n";
  }
  h += "<p class=\"legend\">Made by kxpcm " + esc(first.command) + ".</p>\n</body></html>\n";
  return h;
}

// The heading is left empty because a page with a single stream does not print it.
std::string report_html(const report_page &pg, const report_facts &facts) { return report_html({{pg, facts, ""}}); }

// Returns no plan when no report was asked for. Otherwise the name is checked and the output
// opened as a plan, which write_report takes once there are results.
std::optional<output_plan> plan_report(const qc_options &o, const file_identity &input, const std::string &input_name) {
  if (o.report.empty()) return std::nullopt;
  const auto ends = [&](const char *e) {
    const std::string x = e;
    // The name must be longer than the ending, so a bare ".html" is refused. The comparison is
    // case-sensitive: "a.HTML" is refused too.
    return o.report.size() > x.size() && o.report.compare(o.report.size() - x.size(), x.size(), x) == 0;
  };
  if (!ends(".html") && !ends(".htm")) fail_argument(o.report + ": the report's name must end in .html or .htm");
  // An existing report is replaced without -y (verify and inspect take
  // none); one that appears while it is written is not, and a locked one
  // is waited for.
  output_policy policy;
  policy.option = "--report";
  policy.what = "report";
  policy.replace_existing = true;
  // The input's identity and name go along with the request, together with whether the report was
  // given the very same name as the input.
  return open_output(o.report, policy, {input, input_name, o.report == input_name});
}

// Wraps the single page in a list; naming the vector type selects the overload below instead of
// calling this one again.
void write_report(const output_plan &plan, const report_page &page, const report_facts &facts) {
  write_report(plan, std::vector<report_stream>{{page, facts, ""}});
}

void write_report(const output_plan &plan, const std::vector<report_stream> &streams) {
  // The page is complete in memory before the output is opened, so an exception while rendering
  // leaves no half-written page behind.
  const std::string html = report_html(streams);
  safe_file out(plan);
  out.write(html);
  // Publishing comes after the whole text is written, and the message after publishing, so the
  // line on standard error is not printed if either step throws.
  out.publish();
  if (!quiet()) std::fprintf(stderr, "kxpcm: %s: the report, %zu bytes\n", plan.name.c_str(), html.size());
}

} // namespace kxpcm_tool
