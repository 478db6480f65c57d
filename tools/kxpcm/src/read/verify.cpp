// kxpcm verify: every chosen stream read and checked, with its delivery QC,
// a container's transport timing and the report page.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container/timing.h"
#include "qc/loudness.h"
#include "read/commands.h"
#include "read/input.h"
#include "report/html.h"
#include "report/qc.h"
#include "report/reading.h"
#include "report/timing.h"
#include "report/verify.h"
#include "support/activity.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {

namespace {

// The lanes as read, with their sinks: the shared reading of verify and
// the demo.
struct verified {
  std::vector<lane> lanes;
  std::vector<std::unique_ptr<listing_sink>> sinks;
  std::vector<std::unique_ptr<qc_sink>> qcs; // each stream's measuring step, in front of its listing
  std::string format_note;
};

void verify_lanes(stream_input &in, const read_args &a, verified &v, bool progress) {
  v.lanes = lanes_of(a, in);
  v.format_note = in.note();
  if (in.box() == nullptr) (void)reader_options(a, in, -1, &v.format_note);
  for (size_t k = 0; k < v.lanes.size(); ++k) {
    v.sinks.push_back(std::make_unique<listing_sink>());
    v.qcs.push_back(std::make_unique<qc_sink>(a.qc, *v.sinks.back(), a.qc.measuring()));
  }
  read_lanes(
      in, a, v.lanes, [&](lane &l) -> rd::sink & { return *v.qcs[static_cast<size_t>(&l - v.lanes.data())]; }, progress,
      [](lane &) {});
  for (const std::unique_ptr<qc_sink> &q : v.qcs) q->finish();
}

} // namespace

verify_result verify_stream(const read_args &a, bool progress) {
  stream_input in(a);
  const activity doing("verifying " + in.name());
  verified v;
  verify_lanes(in, a, v, progress);
  verify_result r;
  r.summary = v.lanes.front().sum;
  r.listed = std::move(v.sinks.front()->listed);
  r.container = container_name(in.kind());
  return r;
}

int run_verify(const read_args &a) {
  stream_input in(a);
  const activity doing("verifying " + in.name());
  verified v;
  const std::optional<output_plan> report = plan_report(a.qc, in.identity(), in.name());
  std::string error;
  try {
    verify_lanes(in, a, v, !quiet());
  } catch (const tool_error &e) {
    // --json: the document is complete all the same, the error in it.
    if (!a.json || v.lanes.empty() || v.qcs.size() != v.lanes.size() || e.about_arguments()) throw;
    error = e.what();
    for (lane &l : v.lanes)
      if (l.r) l.sum = l.r->result();
    for (const std::unique_ptr<qc_sink> &q : v.qcs) q->finish();
  }
  // The container's transport timing, from its packets: read once more,
  // from a file (a pipe is read once only).
  const bool timing_known = in.box() != nullptr && error.empty() && in.regular();
  const timing_report timing = timing_known ? check_transport_timing(a.input, in.kind()) : timing_report{};
  const bool timing_fails = a.strict && timing.notes > 0;
  bool clean = !timing_fails;
  json all = json::array();
  verified_stream vs;
  for (size_t k = 0; k < v.lanes.size(); ++k) {
    const lane &l = v.lanes[k];
    vs = {in.name(),
          in.kind(),
          place_of(in, l),
          l.o.pcm_type,
          v.format_note,
          &l.sum,
          &v.sinks[k]->listed,
          &v.sinks[k]->notes,
          dvd_box(in, l.o),
          &v.qcs[k]->result(),
          timing_known ? &timing : nullptr,
          in.box() != nullptr && !timing_known && error.empty(),
          a.strict,
          error};
    clean = clean && l.sum.clean() && vs.qc->violations.empty();
    if (a.json)
      all.push_back(verify_document(vs));
    else
      print_verified(vs, k == 0);
  }
  if (!a.json) print_verified_timing(vs);
  if (a.json) print_verify_documents(all);
  if (report) {
    // The page shows one stream: the first, or the one --stream picks.
    const lane &l = v.lanes.front();
    const listing_sink &s = *v.sinks.front();
    if (v.lanes.size() > 1)
      note(report->name + " shows the first of " + std::to_string(v.lanes.size()) +
           " audio streams; --stream N picks another");
    write_report(*report, {"verify", in.name(), format_title(l.o.pcm_type), stream_line(l.sum.info, dvd_box(in, l.o)),
                           l.sum, s.listed, v.qcs.front()->result()});
  }
  finish_report();
  if (!error.empty()) fail(exit_failure, error);
  return clean ? exit_ok : exit_failure;
}

} // namespace kxpcm_tool
