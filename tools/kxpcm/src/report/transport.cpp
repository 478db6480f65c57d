/*
 * Words the transport analyser's result as JSON or as text. Each finding stands for one or more
 * occurrences, and its violation flag decides whether they count against the verdict or as notes;
 * split_counts and by_check_text both add up occurrences on that basis. Times arrive as ticks of a
 * 27 MHz clock and are converted only when written. The container kind selects the words, pack and
 * SCR for a program stream, packet and PCR otherwise.
 */
#include "report/transport.h"

#include <cinttypes>
#include <cstdio>

#include "support/diagnostics.h"

namespace kxpcm_tool {
namespace {

namespace tr = transport;
using json = nlohmann::json;

// Ticks per second. As a double it also keeps the divisions below from being done in integers.
constexpr double kTicks = 27e6;

std::string fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}
// A millisecond is 27000 ticks, so 540000 ticks give "20.000 ms".
std::string ms(int64_t ticks) { return fixed(static_cast<double>(ticks) / (kTicks / 1000), 3) + " ms"; }

const char *unit_of(tr::container k) { return k == tr::container::ps ? "pack" : "packet"; }
const char *clock_of(tr::container k) { return k == tr::container::ps ? "SCR" : "PCR"; }

// A time that was not measured becomes null, which keeps it apart from a measured 0.
json seconds_or_null(const std::optional<int64_t> &t) {
  return t ? json(static_cast<double>(*t) / kTicks) : json(nullptr);
}
json ms_or_null(const std::optional<int64_t> &t) {
  return t ? json(static_cast<double>(*t) / (kTicks / 1000)) : json(nullptr);
}

// The finding holds only the check's id; its key, name, reference and priority are looked up. A
// negative PID means that none applies and is written as null.
json finding_json(const tr::finding &f) {
  const tr::check_info &c = tr::info(f.id);
  return {{"check", c.key},
          {"name", c.name},
          {"reference", c.reference},
          {"priority", c.priority},
          {"violation", f.violation},
          {"first_packet", f.first_packet},
          {"last_packet", f.last_packet},
          {"first_offset", f.first_offset},
          {"last_offset", f.last_offset},
          {"count", f.count},
          {"first_seconds", seconds_or_null(f.first_time)},
          {"last_seconds", seconds_or_null(f.last_time)},
          {"pid", f.pid < 0 ? json(nullptr) : json(f.pid)},
          {"merged", f.merged},
          {"detail", f.detail}};
}

// Occurrences that fail the verdict, and those that are notes.
std::pair<uint64_t, uint64_t> split_counts(const tr::result &r) {
  // Adds occurrences, not findings: a violation seen 3 times and a note seen twice give {3, 2}.
  uint64_t bad = 0, notes = 0;
  for (const tr::finding &f : r.findings) (f.violation ? bad : notes) += f.count;
  return {bad, notes};
}

// Walks the check table and not the findings, so the order is fixed and several findings of one
// check merge into one figure. Findings of 3 and 2 occurrences under the same check give its name
// followed by 5; checks with none are left out.
std::string by_check_text(const tr::result &r, bool violations) {
  std::string s;
  for (const tr::check_info &c : tr::check_table()) {
    uint64_t n = 0;
    for (const tr::finding &f : r.findings)
      if (f.id == c.id && f.violation == violations) n += f.count;
    if (n == 0) continue;
    s += std::string(s.empty() ? "" : ", ") + c.name + " " + std::to_string(n);
  }
  return s;
}

} // namespace

std::string transport_finding_text(const tr::finding &f, tr::container k) {
  const tr::check_info &c = tr::info(f.id);
  // A finding confined to one packet reads "packet 12"; one that spans several reads "packets
  // 12..14". The byte offset given is that of the first.
  std::string s = std::string(unit_of(k)) + (f.first_packet == f.last_packet ? " " : "s ") +
                  std::to_string(f.first_packet) +
                  (f.first_packet == f.last_packet ? "" : ".." + std::to_string(f.last_packet)) + " (byte " +
                  std::to_string(f.first_offset);
  // Continues inside the bracket opened above, which is closed whether or not a time is known.
  if (f.first_time)
    s += ", " + std::string(clock_of(k)) + " " + fixed(static_cast<double>(*f.first_time) / kTicks, 6) + " s";
  s += "): " + std::string(c.name);
  if (*c.reference != '\0') s += " (" + std::string(c.reference) + ")";
  s += ": " + f.detail;
  if (f.count > 1) s += " (" + std::to_string(f.count) + " times" + (f.merged ? ", here and further on" : "") + ")";
  return s;
}

std::string transport_margins_text(const tr::result &r) {
  const tr::margins &m = r.measured;
  const char *clock = clock_of(r.kind);
  std::string s;
  const auto add = [&s](const std::string &part) { s += (s.empty() ? "" : ", ") + part; };
  // Margins that were not measured are skipped, so the text is empty when there are none.
  if (m.max_pcr_interval) add("worst " + std::string(clock) + " interval " + ms(*m.max_pcr_interval));
  // Ticks to nanoseconds: an error of 27 ticks is 1000 ns.
  if (m.max_pcr_error) add("worst PCR accuracy " + fixed(*m.max_pcr_error / kTicks * 1e9, 0) + " ns");
  if (m.max_pat_interval) add("worst PAT interval " + ms(*m.max_pat_interval));
  if (m.max_pmt_interval) add("worst PMT interval " + ms(*m.max_pmt_interval));
  if (m.max_pts_interval) add("worst PTS interval " + ms(*m.max_pts_interval));
  if (m.least_margin) add("least arrival margin " + ms(*m.least_margin));
  if (m.most_lead) add("most clock lead " + fixed(static_cast<double>(*m.most_lead) / kTicks, 6) + " s");
  return s;
}

json transport_json(const tr::result &r) {
  const auto [bad, notes] = split_counts(r);
  json findings = json::array();
  for (const tr::finding &f : r.findings) findings.push_back(finding_json(f));
  json by = json::object();
  // Only checks that occurred get a member, so by_check is an empty object for a stream without
  // findings.
  for (const tr::check_info &c : tr::check_table())
    if (r.count(c.id) != 0) by[c.key] = r.count(c.id);
  const tr::margins &m = r.measured;
  // "clean" looks at violations alone: a transport with notes but no violations is still clean.
  // "violations" and "notes" count occurrences and can exceed the length of "findings".
  return {{"packets", r.packets},
          {"bytes", r.bytes},
          {"pes", r.pes},
          {"constant_rate", r.constant_rate},
          {"clean", bad == 0},
          {"violations", bad},
          {"notes", notes},
          {"by_check", by},
          {"findings", findings},
          {"margins",
           {{"least_margin_seconds", seconds_or_null(m.least_margin)},
            {"most_lead_seconds", seconds_or_null(m.most_lead)},
            {"max_pcr_interval_ms", ms_or_null(m.max_pcr_interval)},
            {"max_pcr_error_ns", m.max_pcr_error ? json(*m.max_pcr_error / kTicks * 1e9) : json(nullptr)},
            {"max_pts_interval_ms", ms_or_null(m.max_pts_interval)},
            {"max_pat_interval_ms", ms_or_null(m.max_pat_interval)},
            {"max_pmt_interval_ms", ms_or_null(m.max_pmt_interval)}}}};
}

void print_transport(const tr::result &r) {
  const auto [bad, notes] = split_counts(r);
  // The separator is printed only if some margin differs from the default, so the line does not
  // end in a stray "; ".
  std::printf("transport: %" PRIu64 " %ss, %" PRIu64 " audio PES timed%s%s\n", r.packets, unit_of(r.kind), r.pes,
              r.measured == tr::margins{} ? "" : "; ", transport_margins_text(r).c_str());
  // Printed before the quiet() test below, so -q never hides a violation.
  if (bad > 0) {
    std::printf("transport: %" PRIu64 " violation%s (%s)\n", bad, bad == 1 ? "" : "s", by_check_text(r, true).c_str());
    for (const tr::finding &f : r.findings)
      if (f.violation) std::printf("  %s\n", transport_finding_text(f, r.kind).c_str());
  }
  if (notes == 0 || quiet()) return; // -q: no notes
  std::printf("transport: %" PRIu64 " note%s (%s; --strict makes them violations)\n", notes, notes == 1 ? "" : "s",
              by_check_text(r, false).c_str());
  for (const tr::finding &f : r.findings)
    if (!f.violation) std::printf("  container note: %s\n", transport_finding_text(f, r.kind).c_str());
}

} // namespace kxpcm_tool
