// kxpcm inspect: one stream read, a line (or a JSON record) for every frame
// as it is read.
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
#include "report/inspect.h"
#include "report/qc.h"
#include "report/reading.h"
#include "report/timing.h"
#include "support/activity.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {

int run_inspect(const read_args &a) {
  stream_input in(a);
  const activity doing("inspecting " + in.name());
  refuse_several(a, in, "inspect");
  std::vector<lane> lanes = lanes_of(a, in);
  std::string note;
  rd::options o;
  if (in.box() != nullptr) {
    o.pcm_type = in.box()->streams()[static_cast<size_t>(lanes.front().slot)].pcm_type;
    note = in.note();
  } else {
    o = reader_options(a, in, -1, &note);
  }
  const stream_place where = place_of(in, lanes.front());
  inspect_sink s(a.json, o.pcm_type, dvd_box(in, o));
  qc_sink q(a.qc, s, a.qc.measuring());
  const std::optional<output_plan> report = plan_report(a.qc, in.identity(), in.name());
  print_inspect_head({in.name(), in.kind(), where, o.pcm_type, note}, a.json);
  std::string error;
  try {
    read_lanes(
        in, a, lanes, [&](lane &) -> rd::sink & { return q; }, !quiet() && !a.json,
        [](lane &) {
          // Nothing more is read once the report cannot be written.
          if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) finish_report();
        });
  } catch (const tool_error &e) {
    // The report is finished all the same; the error follows it.
    if (!a.json) throw;
    error = e.what();
  }
  const rd::summary &sum = lanes.front().sum;
  const qc_result &qr = q.finish();
  print_inspect_end(s, sum, qr, error, a.json);
  finish_report();
  if (report)
    write_report(*report, {"inspect", in.name(), format_title(o.pcm_type), stream_line(sum.info, dvd_box(in, o)), sum,
                           s.listed, qr});
  if (!error.empty()) fail(exit_failure, error);
  return exit_ok;
}

} // namespace kxpcm_tool
