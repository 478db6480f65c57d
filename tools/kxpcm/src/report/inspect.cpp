/*
 * Prints what comes before and after the frames of an inspect report, as text or as JSON. In JSON,
 * these functions and inspect_sink write one document in pieces: the head leaves the object open,
 * the sink adds the stream and opens the frames array, and the end closes both. They must
 * therefore run in that order with the same json_out, and nothing else may write to standard
 * output in between.
 */
#include "report/inspect.h"

#include "report/qc.h"
#include "support/diagnostics.h"

namespace kxpcm_tool {

void print_inspect_head(const inspect_head &h, bool json_out) {
  if (json_out) {
    json head, named;
    file_json(named, h.file);
    place_json(head, h.where);
    std::string extra;
    // Optional members are gathered as finished lines, each with its own comma, so an absent one
    // leaves no gap before "format".
    if (named.contains("file_bytes")) extra += "  \"file_bytes\": " + text_of(named["file_bytes"]) + ",\n";
    for (const auto &[key, value] : head.items()) extra += "  \"" + key + "\": " + text_of(value) + ",\n";
    if (!h.format_note.empty()) extra += "  \"format_note\": " + text_of(json(h.format_note)) + ",\n";
    std::printf("{\n  \"tool\": \"kxpcm\",\n  \"version\": \"%s\",\n  \"command\": \"inspect\",\n  \"file\": %s,\n  "
                "\"container\": \"%s\",\n%s  \"format\": \"%s\",\n  \"title\": %s,\n",
                KXPCM_VERSION, text_of(named["file"]).c_str(), container_name(h.container), extra.c_str(),
                format_name(h.pcm_type).c_str(), text_of(json(format_title(h.pcm_type))).c_str());
  } else {
    std::printf("%s: %s%s\n", h.file.c_str(), format_title(h.pcm_type).c_str(),
                h.container == container_kind::none ? ""
                                                    : (std::string(" in ") + container_title(h.container)).c_str());
    if (!h.where.heading.empty()) std::printf("%s\n", h.where.heading.c_str());
    if (const std::string sv = service_text(h.where); !sv.empty()) std::printf("%s\n", sv.c_str());
    if (!h.format_note.empty()) std::printf("note: %s\n", h.format_note.c_str());
  }
}

void print_inspect_end(inspect_sink &s, const kxenc::read::summary &sum, const qc_result &qr, const std::string &error,
                       bool json_out) {
  if (json_out) {
    // If no stream or frame was reported, the frames array is still unopened; this opens it so the
    // bracket printed below has its match.
    s.stream_unknown();
    json summary;
    summary_json(summary, sum, s.listed, s.notes);
    qc_json(summary, qr);
    if (!error.empty()) summary["error"] = error;
    std::printf("\n  ],\n  \"channel_status\": %s,\n  \"summary\": %s\n}\n", text_of(s.statuses_).c_str(),
                text_of(summary).c_str());
  } else {
    print_summary(sum, s.listed, s.notes);
    print_qc(qr);
  }
}

} // namespace kxpcm_tool
