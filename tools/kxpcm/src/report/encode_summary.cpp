/*
 * Presents one encode_result in two forms: text on standard error, and a JSON document that is
 * returned for the caller to print. The text leaves out what does not apply, such as resampling or
 * padding, while the document keeps the key and gives it a null or a zero.
 */
#include "report/encode_summary.h"

#include <cstdio>

#include "format/frame_tables.h"
#include "support/diagnostics.h"
#include "support/names.h"

namespace kxpcm_tool {

void print_encode_summary(const std::string &output, const encode_result &r) {
  // Seconds of audio per second of work: 10 s encoded in 0.5 s is 20.0x. A run too short to
  // measure gives 0.0 instead of a division by zero.
  const double speed = r.wall_seconds > 0 ? r.audio_seconds / r.wall_seconds : 0.0;
  const std::string resampled =
      r.resampled_from ? "; resampled from " + std::to_string(r.resampled_from) + " Hz (libsoxr, high quality)" : "";
  const std::string padded = r.padding > 0 ? " (the last frame padded with " + std::to_string(r.padding) +
                                                 " sample period" + (r.padding == 1 ? "" : "s") + " of silence)"
                                           : "";
  // An empty assignment means the library's own stands, so the clause appears just where the tool
  // has written a different one into the headers.
  const std::string assigned = r.assignment.empty()
                                   ? ""
                                   : "; channel assignment " + r.assignment +
                                         " set in every frame header (the library writes " + r.library_assignment +
                                         " for " + std::to_string(r.channels) + " channels)";
  // The counts are cast to match %llu, since uint64_t is not the same type on every platform. The
  // optional clauses are empty strings when unused, so one format string serves every case.
  std::fprintf(stderr,
               "kxpcm: %s: %s: %llu frame%s, %llu byte%s, %.3f s of audio%s, %.1fx real time%s; channels %s%s\n",
               output == "-" ? "standard output" : output.c_str(),
               describe_settings(r.pcm_type, r.rate, r.channels, r.bits_code, r.fps_code).c_str(),
               static_cast<unsigned long long>(r.frames), r.frames == 1 ? "" : "s",
               static_cast<unsigned long long>(r.bytes), r.bytes == 1 ? "" : "s", r.audio_seconds, padded.c_str(),
               speed, resampled.c_str(), r.channels_text.c_str(), assigned.c_str());
  if (!r.container_timing.empty())
    std::fprintf(stderr, "kxpcm: %s: %s\n", container_title(r.container), r.container_timing.c_str());
  if (!r.aes3_status.empty()) std::fprintf(stderr, "kxpcm: AES3 status: %s\n", r.aes3_status.c_str());
}

nlohmann::json encode_document(const std::string &output, const encode_result &r) {
  using json = nlohmann::json;
  json j = tool_document("encode");
  j["input"] = r.input_name;
  j["output"] = output == "-" ? "standard output" : output;
  j["format"] = format_name(r.pcm_type);
  j["title"] = format_title(r.pcm_type);
  j["container"] = container_name(r.container);
  // Pairs a value with the text saying where it came from, so a reader of the document can tell a
  // choice on the command line from one taken from the input.
  const auto setting = [](json value, const std::string &from) { return json{{"value", value}, {"from", from}}; };
  json s = {{"format", setting(format_name(r.pcm_type), r.from.format)},
            {"channels", setting(r.channels, r.from.channels)},
            {"bits", setting(bits_of(r.bits_code), r.from.bits)},
            {"sample_rate", setting(r.rate, r.from.rate)},
            {"start_seconds", setting(static_cast<double>(r.start_ticks) / kxenc::kTicksPerSecond, r.from.start)}};
  // A frame rate code of zero marks a format without frame rate, and fps_name is not asked about
  // it.
  s["frame_rate"] = r.fps_code != 0 ? setting(fps_name(r.fps_code), r.from.fps) : json(nullptr);
  j["settings"] = s;
  j["summary"] = {{"frames", r.frames},
                  {"bytes", r.bytes},
                  {"sample_periods", r.periods},
                  {"padding", r.padding},
                  {"seconds", r.audio_seconds},
                  {"first_ticks", r.first_timestamp},
                  {"last_ticks", r.last_timestamp},
                  {"channels", r.channels_text},
                  {"channel_assignment", r.assignment.empty()
                                             ? json(nullptr)
                                             : json{{"written", r.assignment}, {"library", r.library_assignment}}},
                  {"resampled_from", r.resampled_from != 0 ? json(r.resampled_from) : json(nullptr)},
                  {"container_timing", r.container_timing.empty() ? json(nullptr) : json(r.container_timing)},
                  {"aes3_status", r.aes3_status.empty() ? json(nullptr) : json(r.aes3_status)},
                  {"wall_seconds", r.wall_seconds}};
  j["input_periods"] = r.input_periods;
  // A negative count stands for an input that declares no length; it becomes null so that it can't
  // be read as a number of periods.
  j["declared_periods"] = r.declared_periods >= 0 ? json(r.declared_periods) : json(nullptr);
  // Messages are added last, so those raised up to this point are in the document.
  add_messages(j);
  return j;
}

} // namespace kxpcm_tool
