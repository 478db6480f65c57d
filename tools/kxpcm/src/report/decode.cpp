/*
 * Reports a finished decode from a decoded_stream and the reading's summary it points to, which
 * must not be null. Warnings and notes are raised first; then the result goes out as a JSON
 * document or as text on standard error. Quiet mode drops the text but not the document.
 */
#include "report/decode.h"

#include <cinttypes>
#include <cstdio>

#include "report/reading.h"
#include "support/diagnostics.h"
#include "support/names.h"

namespace kxpcm_tool {

void report_decode(const decoded_stream &d, bool json_out) {
  const rd::summary &sum = *d.sum;
  // With --json the warning is raised even in quiet mode, and it has to come before add_messages,
  // which puts the run's messages into the document.
  if (!sum.clean() && (!quiet() || json_out))
    tool_warning(d.file + ": " + std::to_string(sum.violations) + " violation" + (sum.violations == 1 ? "" : "s") +
                 " (" + by_check_text(sum) + "); the audio is written as read (kxpcm verify lists them)");
  if (d.out != nullptr && (!quiet() || json_out)) note_in_place(*d.out);
  if (json_out) {
    json j = tool_document("decode");
    file_json(j, d.file);
    j["container"] = container_name(d.container);
    j["format"] = format_name(d.pcm_type);
    j["title"] = format_title(d.pcm_type);
    j["output"] = d.written;
    j["stream"] = sum.info_known ? stream_json(sum.info, d.dvd_box) : json(nullptr);
    j["sample_periods"] = d.periods;
    j["seconds"] = sum.seconds;
    j["channels"] = d.channels;
    j["dvd_grouping"] = grouping_json(sum);
    j["bext_time_reference"] = d.time_reference ? json(*d.time_reference) : json(nullptr);
    j["violations"] = sum.violations;
    j["by_check"] = by_check_json(sum.by_check);
    add_messages(j);
    print_document(j, d.to_stdout);
    return;
  }
  if (quiet()) return;
  std::fprintf(stderr, "kxpcm: %s: %s, %u Hz, %u channels, %u bits: %" PRIu64 " sample periods, %.3f s; channels %s\n",
               d.written.c_str(), format_title(d.pcm_type).c_str(), sum.info.sample_rate, sum.info.channels,
               sum.info.bits, d.periods, sum.seconds, d.channels.c_str());
  if (const std::string g = grouping_text(sum); !g.empty()) note(d.file + ": " + g);
  // The reference counts samples since midnight, so dividing by the rate gives seconds: 172800000
  // at 48000 Hz is 3600.000 s. A rate of zero skips the line, as there is nothing to divide by.
  if (d.time_reference && sum.info.sample_rate != 0)
    std::fprintf(stderr, "kxpcm: %s: bext time reference %" PRIu64 " (%.3f s after midnight)\n", d.written.c_str(),
                 *d.time_reference, static_cast<double>(*d.time_reference) / sum.info.sample_rate);
}

} // namespace kxpcm_tool
