/*
 * Turns a container's timing report into a JSON member or text lines. The strict flag changes
 * neither the counts nor the notes listed: it decides whether they are called violations, and
 * whether -q may hide them. The report's total can exceed its list, and both forms give that
 * total.
 */
#include "report/timing.h"

#include <cinttypes>
#include <cstdio>

#include "format/frame_tables.h"
#include "support/diagnostics.h"

namespace kxpcm_tool {

std::string timing_note_text(const timing_note &n) {
  return "packet " + std::to_string(n.packet) + ": " + n.check + ": " + n.reason;
}

nlohmann::json timing_json(const timing_report &r, bool strict) {
  nlohmann::json notes = nlohmann::json::array();
  for (const timing_note &n : r.listed)
    notes.push_back({{"packet", n.packet}, {"check", n.check}, {"reason", n.reason}});
  // Tick counts become seconds here. "notes" is the full count, "listed" only the entries kept.
  return {{"packets", r.packets},
          {"pes", r.pes},
          {"least_margin_seconds", static_cast<double>(r.least_margin) / kxenc::kTicksPerSecond},
          {"most_lead_seconds", static_cast<double>(r.most_lead) / kxenc::kTicksPerSecond},
          {"notes", r.notes},
          {"listed", notes},
          {"violation", strict && r.notes > 0}};
}

void print_timing(const timing_report &r, bool strict) {
  if (r.pes > 0)
    std::printf("transport timing: %llu audio PES, arriving at least %s before their presentation times, the "
                "clock leading them by at most %s\n",
                static_cast<unsigned long long>(r.pes), timing_millis(r.least_margin).c_str(),
                timing_seconds(r.most_lead).c_str());
  if (quiet() && !strict) return; // -q: no notes, the violations of --strict stay
  for (const timing_note &n : r.listed)
    std::printf("%s: %s\n", strict ? "violation" : "container note", timing_note_text(n).c_str());
  // With 25 notes counted and 20 listed, this line reports the other 5.
  if (r.notes > r.listed.size())
    std::printf("  and %llu more transport timing %s, not listed\n",
                static_cast<unsigned long long>(r.notes - r.listed.size()), strict ? "violations" : "notes");
}

} // namespace kxpcm_tool
