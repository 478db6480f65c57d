/*
 * Reports one sound file, as text lines or as a JSON document, from facts gathered earlier. Both
 * forms take their verdict from verdict_of, so they cannot disagree. Nothing is measured here: the
 * QC result is read through the pointer in verified_sound, which must be set before any of these
 * calls. A width of 0 bits stands for floating-point samples throughout.
 */
#include "report/sound_file.h"

#include <cinttypes>
#include <cstdio>

#include "report/qc.h"
#include "report/reading.h"
#include "report/verify.h"
#include "support/diagnostics.h"

namespace kxpcm_tool {

namespace {

std::string width_text(const verified_sound &s) {
  return s.bits == 0 ? std::string("floating point") : std::to_string(s.bits) + " bits";
}

} // namespace

// Stream, transport and error keep their zero defaults, so the file is clean exactly when the QC
// result holds no violations.
verdict verdict_of(const verified_sound &s) {
  verdict v;
  v.target = s.qc->violations.size();
  return v;
}

void print_verified_sound(const verified_sound &s) {
  std::printf("%s: %s sound file\n", s.file.c_str(), s.type.c_str());
  std::printf("%u channels, %s, %" PRIu32 " Hz\n", s.channels, width_text(s).c_str(), s.rate);
  std::printf("%" PRIu64 " sample periods, %.3f s\n", s.periods, s.seconds);
  // The reference counts sample periods, so dividing by the rate gives seconds: 172800000 at 48000
  // Hz prints 3600.000000.
  if (s.time_reference)
    std::printf("BWF time reference %" PRIu64 " (%.6f s after midnight)\n", *s.time_reference,
                static_cast<double>(*s.time_reference) / s.rate);
  if (!s.note.empty()) std::printf("note: %s\n", s.note.c_str());
  print_qc(*s.qc);
  std::printf("%s\n", verdict_text(verdict_of(s)).c_str());
}

nlohmann::json verify_sound_document(const verified_sound &s) {
  const verdict v = verdict_of(s);
  nlohmann::json j = tool_document("verify");
  j["schema"] = kVerifySchema;
  file_json(j, s.file);
  j["container"] = "none";
  j["verdict"] = v.clean() ? "clean" : "failed";
  j["clean"] = v.clean();
  j["violations"] = v.total();
  j["violations_by_kind"] = {{"stream", v.stream}, {"transport", v.transport}, {"target", v.target}};
  // The sound file is the document's one stream, its facts its own.
  nlohmann::json f;
  // Floating-point samples give "bits" as null, not 0, and "floating_point" as true.
  f["sound_file"] = {{"type", s.type},
                     {"channels", s.channels},
                     {"bits", s.bits == 0 ? nlohmann::json(nullptr) : nlohmann::json(s.bits)},
                     {"floating_point", s.bits == 0},
                     {"measured_bits", s.measured_bits},
                     {"sample_rate", s.rate},
                     {"sample_periods", s.periods},
                     {"seconds", s.seconds}};
  if (!s.note.empty()) f["sound_file"]["note"] = s.note;
  f["start_seconds"] =
      s.time_reference ? nlohmann::json(static_cast<double>(*s.time_reference) / s.rate) : nlohmann::json(nullptr);
  qc_json(f, *s.qc);
  f["clean"] = v.clean();
  // One-element array, so that "streams" has the same shape as in the document for other inputs.
  j["streams"] = nlohmann::json::array({f});
  j["transport"] = nullptr;
  add_messages(j);
  return j;
}

} // namespace kxpcm_tool
