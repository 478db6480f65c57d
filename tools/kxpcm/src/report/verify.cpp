/*
 * Puts together the report on everything read from one input: its streams, its transport and the
 * single verdict. verdict_of adds the findings up, and the caller stores the result in
 * verified_input::v before printing, because both the document and the text read that field and do
 * not work it out again. Each stream's summary, QC result and lists are borrowed through pointers
 * that must be set and outlive the call.
 */
#include "report/verify.h"

#include <cstdio>

#include "report/qc.h"
#include "report/transport.h"
#include "support/diagnostics.h"
#include "support/names.h"

namespace kxpcm_tool {

std::string verdict_text(const verdict &v) {
  if (v.clean()) return "clean";
  std::string parts;
  // Kinds with a count of zero are left out, so the bracket names only what failed.
  const auto add = [&parts](uint64_t n, const char *kind) {
    if (n != 0) parts += (parts.empty() ? "" : ", ") + std::string(kind) + " " + std::to_string(n);
  };
  add(v.stream, "stream");
  add(v.transport, "transport");
  add(v.target, "target");
  std::string s = "failed: ";
  // Stream 1 and target 4 give "failed: 5 violations (stream 1, target 4)". An error alone gives
  // no count, only "failed: reading ended in an error".
  if (v.total() > 0) s += std::to_string(v.total()) + (v.total() == 1 ? " violation (" : " violations (") + parts + ")";
  if (v.error) s += std::string(v.total() > 0 ? "; " : "") + "reading ended in an error";
  return s;
}

// Uses the summaries' full violation counts, not the listed violations, which are capped. The
// transport stays at 0 where the input has none.
verdict verdict_of(const verified_input &in) {
  verdict v;
  for (const verified_stream &s : in.streams) {
    v.stream += s.sum->violations;
    v.target += s.qc->violations.size();
  }
  if (in.transport) v.transport = in.transport->violations();
  v.error = !in.error.empty();
  return v;
}

namespace {

// Reads in.v as well as the stream: a transport violation or a reading error makes every stream's
// "clean" false, while another stream's own violations do not.
nlohmann::json stream_document(const verified_stream &s, const verified_input &in) {
  const kxenc::read::summary &sum = *s.sum;
  json j = json::object();
  place_json(j, s.where);
  j["format"] = format_name(s.pcm_type);
  j["title"] = format_title(s.pcm_type);
  if (!s.format_note.empty()) j["format_note"] = s.format_note;
  // Without known parameters "stream" is null, but the summary and QC members are still written.
  j["stream"] = sum.info_known ? stream_json(sum.info, s.dvd_box) : json(nullptr);
  if (sum.status) j["channel_status"] = status_json(*sum.status);
  if (s.where.audio != nullptr) j["start_seconds"] = start_seconds(*s.where.audio);
  summary_json(j, sum, *s.listed, *s.notes);
  qc_json(j, *s.qc);
  // The stream is clean only when nothing of it or its container failed.
  j["clean"] = sum.clean() && s.qc->violations.empty() && in.v.transport == 0 && !in.v.error;
  return j;
}

} // namespace

nlohmann::json verify_document(const verified_input &in) {
  json j = tool_document("verify");
  j["schema"] = kVerifySchema;
  file_json(j, in.file);
  j["container"] = container_name(in.container);
  j["verdict"] = in.v.clean() ? "clean" : "failed";
  j["clean"] = in.v.clean();
  j["violations"] = in.v.total();
  j["violations_by_kind"] = {{"stream", in.v.stream}, {"transport", in.v.transport}, {"target", in.v.target}};
  json streams = json::array();
  for (const verified_stream &s : in.streams) streams.push_back(stream_document(s, in));
  j["streams"] = streams;
  j["transport"] = in.transport ? transport_json(*in.transport) : json(nullptr);
  if (!in.error.empty()) j["error"] = in.error;
  return j;
}

void print_verified(const verified_input &in) {
  for (size_t k = 0; k < in.streams.size(); ++k) {
    const verified_stream &s = in.streams[k];
    const kxenc::read::summary &sum = *s.sum;
    if (k != 0) std::printf("\n");
    std::printf("%s: %s%s\n", in.file.c_str(), format_title(s.pcm_type).c_str(),
                in.container == container_kind::none ? ""
                                                     : (std::string(" in ") + container_title(in.container)).c_str());
    if (!s.where.heading.empty()) std::printf("%s\n", s.where.heading.c_str());
    if (const std::string sv = service_text(s.where); !sv.empty()) std::printf("%s\n", sv.c_str());
    if (!s.format_note.empty()) std::printf("note: %s\n", s.format_note.c_str());
    if (sum.info_known) std::printf("%s\n", stream_line(sum.info, s.dvd_box).c_str());
    // The tick test comes first because start_seconds can give null, and get<double>() throws on
    // null.
    if (s.where.audio != nullptr && s.where.audio->start_ticks >= 0)
      std::printf("starts at %.6f s in the container\n", start_seconds(*s.where.audio).get<double>());
    // The false holds back the summary's own "clean", as a later stream or the transport may still
    // fail the input.
    print_summary(sum, *s.listed, *s.notes, false);
    print_qc(*s.qc);
  }
  if (in.transport) print_transport(*in.transport);
  std::printf("%s\n", verdict_text(in.v).c_str());
}

} // namespace kxpcm_tool
