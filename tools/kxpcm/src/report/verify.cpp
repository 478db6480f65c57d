#include "report/verify.h"

#include <cstdio>

#include "report/qc.h"
#include "report/timing.h"
#include "support/diagnostics.h"
#include "support/names.h"

namespace kxpcm_tool {

nlohmann::json verify_document(const verified_stream &s) {
  const kxenc::read::summary &sum = *s.sum;
  json j = tool_document("verify");
  file_json(j, s.file);
  j["container"] = container_name(s.container);
  place_json(j, s.where);
  j["format"] = format_name(s.pcm_type);
  j["title"] = format_title(s.pcm_type);
  if (!s.format_note.empty()) j["format_note"] = s.format_note;
  j["stream"] = sum.info_known ? stream_json(sum.info, s.dvd_box) : json(nullptr);
  if (sum.status) j["channel_status"] = status_json(*sum.status);
  if (s.where.audio != nullptr) j["start_seconds"] = start_seconds(*s.where.audio);
  summary_json(j, sum, *s.listed, *s.notes);
  if (s.timing != nullptr) j["transport_timing"] = timing_json(*s.timing, s.strict);
  if (s.timing_unchecked) j["transport_timing_unchecked"] = kTimingUnchecked;
  if (s.timing != nullptr && s.strict && s.timing->notes > 0) j["clean"] = false;
  qc_json(j, *s.qc);
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

void print_verified(const verified_stream &s, bool first) {
  const kxenc::read::summary &sum = *s.sum;
  if (!first) std::printf("\n");
  std::printf("%s: %s%s\n", s.file.c_str(), format_title(s.pcm_type).c_str(),
              s.container == container_kind::none ? "" : (std::string(" in ") + container_title(s.container)).c_str());
  if (!s.where.heading.empty()) std::printf("%s\n", s.where.heading.c_str());
  if (const std::string sv = service_text(s.where); !sv.empty()) std::printf("%s\n", sv.c_str());
  if (!s.format_note.empty()) std::printf("note: %s\n", s.format_note.c_str());
  if (sum.info_known) std::printf("%s\n", stream_line(sum.info, s.dvd_box).c_str());
  if (s.where.audio != nullptr && s.where.audio->start_ticks >= 0)
    std::printf("starts at %.6f s in the container\n", start_seconds(*s.where.audio).get<double>());
  print_summary(sum, *s.listed, *s.notes);
  print_qc(*s.qc);
}

void print_verify_documents(const nlohmann::json &all) {
  std::printf("%s\n", text_of(all.size() == 1 ? all[0] : all, 2).c_str());
}

void print_verified_timing(const verified_stream &s) {
  if (s.timing != nullptr) print_timing(*s.timing, s.strict);
  if (s.timing_unchecked) std::printf("transport timing: not checked (%s)\n", kTimingUnchecked);
}

} // namespace kxpcm_tool
