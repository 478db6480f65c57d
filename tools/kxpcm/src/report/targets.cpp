/*
 * Lists the named delivery targets, either as one JSON document or as blocks of text. Both forms
 * walk the same qc::named_targets() list in its own order. The text form gets its wording from
 * qc::text_of and ends each block with the figures that --target accepts, then closes with a help
 * line on that syntax.
 */
#include "report/targets.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "qc/targets.h"
#include "report/qc.h"
#include "support/diagnostics.h"

namespace kxpcm_tool {

namespace {

std::string or_dash(const std::string &s) { return s.empty() ? "-" : s; }

} // namespace

void print_targets(bool json) {
  if (json) {
    nlohmann::json out = tool_document("targets");
    // Made an array up front, so that an empty list would print as [] and not as null.
    out["targets"] = nlohmann::json::array();
    for (const qc::target &t : qc::named_targets()) out["targets"].push_back(target_json(t));
    std::printf("%s\n", out.dump(2).c_str());
    return;
  }
  for (const qc::target &t : qc::named_targets()) {
    // Limits that may be empty go through or_dash, which keeps the row in place with a "-".
    const qc::target_text x = qc::text_of(t);
    std::printf("%s\n", t.name.c_str());
    std::printf("  integrated loudness    %s\n", x.integrated.c_str());
    std::printf("  true peak              %s\n", or_dash(x.true_peak).c_str());
    std::printf("  short-term loudness    %s\n", or_dash(x.max_short_term).c_str());
    std::printf("  momentary loudness     %s\n", or_dash(x.max_momentary).c_str());
    std::printf("  loudness range         %s\n", or_dash(x.loudness_range).c_str());
    std::printf("  measured as            %s\n", x.gating.c_str());
    std::printf("  for                    %s\n", or_dash(t.scope).c_str());
    std::printf("  from                   %s\n", x.source.c_str());
    std::printf("  as figures             --target %s\n\n", qc::figures_form(t).c_str());
  }
  std::printf("%zu named targets. --target also takes the figures: LUFS:TOL:DBTP, then any of :LRA=MAX,\n"
              ":LRA=MIN..MAX, :LRA=MIN.., :MAXST=LUFS and :MAXM=LUFS (TOL: N for +-N LU, or -A/+B).\n",
              qc::named_targets().size());
}

} // namespace kxpcm_tool
