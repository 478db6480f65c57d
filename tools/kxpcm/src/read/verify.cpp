// kxpcm verify: every chosen stream read and checked, with its delivery QC,
// a container's transport timing and the report page.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qc/loudness.h"
#include "read/commands.h"
#include "read/input.h"
#include "read/sound_verify.h"
#include "report/html.h"
#include "report/loudness_log.h"
#include "report/qc.h"
#include "report/reading.h"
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

// The channel status against the SMPTE 337M data found: a contradiction is
// a channel_status violation of the stream as a whole, as the reader's own
// (a word length the samples exceed) are.
void judge_status(rd::summary &sum, const qc_sink &qc, listing_sink &listing) {
  for (const std::string &text : qc.status_against_data(sum.status_channels)) {
    rd::violation v;
    v.kind = rd::check::channel_status;
    v.reason = text;
    ++sum.violations;
    ++sum.by_check[static_cast<size_t>(v.kind)];
    listing.violation(v);
  }
}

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
  for (size_t k = 0; k < v.qcs.size(); ++k) {
    v.qcs[k]->finish();
    judge_status(v.lanes[k].sum, *v.qcs[k], *v.sinks[k]);
  }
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

namespace {

// What was found, for the report: the streams, the container's transport
// (its bytes all read by now), the verdict of all of them.
verified_input gather(stream_input &in, verified &v, const std::string &error) {
  verified_input vi;
  vi.file = in.name();
  vi.container = in.kind();
  vi.error = error;
  for (size_t k = 0; k < v.lanes.size(); ++k) {
    const lane &l = v.lanes[k];
    vi.streams.push_back({place_of(in, l), l.o.pcm_type, v.format_note, &l.sum, &v.sinks[k]->listed, &v.sinks[k]->notes,
                          dvd_box(in, l.o), &v.qcs[k]->result()});
  }
  if (in.box() != nullptr) vi.transport = in.box()->transport();
  vi.v = verdict_of(vi);
  return vi;
}

} // namespace

int run_verify(const read_args &a) {
  // A sound file (a master before it is packed) is measured as a stream is.
  if (a.format.empty() && a.container.empty() && !a.headerless)
    if (const std::string type = sound_file_type(a.input); !type.empty()) return run_verify_sound_file(a, type);
  stream_input in(a);
  const activity doing("verifying " + in.name());
  verified v;
  const std::optional<output_plan> report = plan_report(a.qc, in.identity(), in.name());
  const std::optional<output_plan> log = plan_loudness_log(a.qc, in.identity(), in.name());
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
  const verified_input vi = gather(in, v, error);
  if (a.json)
    std::printf("%s\n", text_of(verify_document(vi), 2).c_str());
  else
    print_verified(vi);
  if (report) {
    // The page shows every stream read: all of a container's, or the one
    // --stream picks.
    std::vector<report_stream> pages;
    for (size_t k = 0; k < v.lanes.size(); ++k) {
      const lane &l = v.lanes[k];
      const stream_place where = place_of(in, l);
      pages.push_back({{"verify", in.name(), format_title(l.o.pcm_type), stream_line(l.sum.info, dvd_box(in, l.o)),
                        l.sum, v.sinks[k]->listed, v.qcs[k]->result()},
                       stream_facts(in.size(), container_title(in.kind()), where.heading,
                                    where.audio != nullptr ? where.audio->start_ticks : -1),
                       where.heading});
      // Every section shows the file's one verdict; the transport's
      // findings are listed once, with the first stream.
      report_page &pg = pages.back().page;
      pg.transport = k == 0 && vi.transport ? &*vi.transport : nullptr;
      pg.failed = vi.v.total();
      pg.error = vi.v.error;
      pg.judged = true;
    }
    write_report(*report, pages);
  }
  if (log) {
    if (v.lanes.size() > 1)
      note(log->name + " holds the first of " + std::to_string(v.lanes.size()) +
           " audio streams; --stream N picks another");
    write_loudness_log(*log, v.qcs.front()->result(), in.name());
  }
  finish_report();
  if (!error.empty()) fail(exit_failure, error);
  return vi.v.clean() ? exit_ok : exit_failure;
}

} // namespace kxpcm_tool
