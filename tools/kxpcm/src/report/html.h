// The QC report of verify and inspect as one self-contained HTML page:
// inline SVG and CSS, no script, nothing fetched; readable offline and
// printable. Curves are drawn from the measurement's bins (at most a few
// thousand per curve, each its minimum and maximum), so that the page of a
// long stream stays small.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/transport_checks.h"
#include "files/safe_file.h"
#include "qc/loudness.h"
#include "read/reader.h"

namespace kxpcm_tool {

struct report_page {
  std::string command; // "verify" or "inspect"
  std::string file;
  std::string title;  // the format's title
  std::string stream; // the stream's parameters, one line
  const kxenc::read::summary &summary;
  const std::vector<kxenc::read::violation> &listed;
  const qc_result &qc;
  // verify: the container's transport and the verdict of all it found
  // (every stream's, the transport's, the target's); inspect has neither.
  const transport::result *transport = nullptr;
  uint64_t failed = 0; // every violation of the verdict
  bool error = false;  // reading ended in an error
  bool judged = false; // `failed` and `error` are the verdict's
};

// Facts of the input for the page's header, as rows: "File", "Container",
// "Start", ... in order.
using report_facts = std::vector<std::pair<std::string, std::string>>;
// A stream's: the file's size, its container and the stream in it (PID or
// stream id), its start time there (27 MHz ticks, -1 where none).
report_facts stream_facts(uint64_t file_bytes, const std::string &container, const std::string &stream,
                          int64_t start_ticks);

// One stream of the page: its sections, its facts and, where the page
// holds several, its heading ("stream #1 (PID 0x101, s302m)").
struct report_stream {
  report_page page;
  report_facts facts;
  std::string heading;
};

// The page: one stream's, or several streams' (a contents table first,
// then a section each).
std::string report_html(const report_page &page, const report_facts &facts = {});
std::string report_html(const std::vector<report_stream> &streams);

// --report's output, planned before the stream is read: a name ending in
// .html or .htm, never the input; an existing report is replaced.
std::optional<output_plan> plan_report(const qc_options &o, const file_identity &input, const std::string &input_name);

// Writes the page through safe_file; a note on stderr unless -q.
void write_report(const output_plan &plan, const report_page &page, const report_facts &facts = {});
void write_report(const output_plan &plan, const std::vector<report_stream> &streams);

} // namespace kxpcm_tool
