/*
 * Turns what the reader found, the stream parameters, channel status, violations and the summary,
 * into text lines and JSON members. print_summary and summary_json are the two forms of one
 * result: both take the totals together with the violations and notes picked for listing, and give
 * the rest as a number. Counts by check come as arrays indexed by rd::check. File names go through
 * file_json, which keeps the JSON valid UTF-8 whatever bytes a name has. finish_report belongs
 * after the last output, as it flushes standard output and makes a failed write the command's
 * failure.
 */
#include "report/reading.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "format/frame_tables.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {

// JSON text that never fails: a text that is not UTF-8 (a file name) has
// U+FFFD for its bad bytes; file names are given escaped besides (see
// file_json).
std::string text_of(const json &j, int indent) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

// The length of the UTF-8 sequence at s[i], or 0 where none begins.
size_t utf8_length(const std::string &s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte sets the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
  // continuation byte such as 0x80 begins nothing and gives 0.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // The size test must come before the reads of the following bytes. 0xC0 and 0xC1 could only
  // begin overlong forms, and leads above 0xF4 lie past U+10FFFF.
  if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4)) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // After 0xE0 a second byte below 0xA0 makes the form overlong; after 0xED one of 0xA0 or more
  // would be a surrogate, U+D800 to U+DFFF, which UTF-8 excludes.
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  // Likewise a second byte below 0x90 is overlong after 0xF0, and one from 0x90 on lies past
  // U+10FFFF after 0xF4.
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

// A file name into `j`: "file" as text, each byte that is not UTF-8 as
// \xNN (as ls --quoting-style=escape shows it), and then "file_bytes",
// the name's raw bytes.
void file_json(json &j, const std::string &name) {
  std::string text;
  bool raw = false;
  // The bytes 61 FF 62 give the text a\xFFb and file_bytes [97, 255, 98].
  for (size_t i = 0; i < name.size();) {
    const size_t n = utf8_length(name, i);
    if (n != 0) {
      text.append(name, i, n);
      i += n;
      continue;
    }
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(name[i]));
    text += esc;
    raw = true;
    ++i;
  }
  j["file"] = text;
  // Without file_bytes the text is the exact name. A backslash in the name is not escaped, so a
  // name that spells out \xFF in characters looks the same as an escaped byte, and file_bytes
  // tells them apart.
  if (!raw) return;
  json b = json::array();
  for (const char c : name) b.push_back(static_cast<unsigned char>(c));
  j["file_bytes"] = b;
}

// The report on standard output is complete: a write that failed (a full
// disk, a closed pipe, an I/O error) is the command's failure.
void finish_report() {
  // Cleared first, so a value seen below comes from the flush and not from some earlier call.
  errno = 0;
  // ferror catches a write that failed earlier, which the flush itself need not report; errno may
  // then still be 0, hence the plain "write error".
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed)
    fail(exit_failure, std::string("cannot write the report to standard output: ") +
                           (errno != 0 ? std::strerror(errno) : "write error"));
}

std::string fps_of(int32_t code) { return code == 0 ? std::string() : fps_name(code); }

// Where a parameter came from. DVD LPCM in a container: what the reader
// takes as options comes from the packets' audio frame header.
const char *from_name(rd::source s, bool from_container) {
  return s == rd::source::option && from_container ? "container" : rd::source_name(s);
}

std::string stream_line(const rd::stream_info &i, bool box) {
  std::string s = std::to_string(i.channels) + (i.channels == 1 ? " channel (" : " channels (") +
                  from_name(i.channels_from, box) + "), " + std::to_string(i.bits) + " bits (" +
                  from_name(i.bits_from, box) + "), " + std::to_string(i.sample_rate) + " Hz (" +
                  from_name(i.rate_from, box) + ")";
  // The frame rate has three outcomes: named with its source, "unknown" where a source was
  // recorded or the PCM type goes by video frames, and left out for the rest.
  if (i.frame_rate_code != 0)
    s += ", " + fps_of(i.frame_rate_code) + " fps (" + from_name(i.fps_from, box) + ")";
  else if (i.fps_from != rd::source::unknown || video_frames_of(i.pcm_type))
    s += ", frame rate unknown";
  return s;
}

std::string hex_bytes(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i == 0 ? "" : " ", p[i]);
    s += b;
  }
  return s;
}

std::string by_check_text(const std::array<uint64_t, rd::kCheckCount> &counts) {
  std::string s;
  // The array index is the rd::check value, so the text follows the enumeration's order; checks
  // with no count are skipped.
  for (size_t k = 0; k < rd::kCheckCount; ++k)
    if (counts[k] != 0) {
      if (!s.empty()) s += ", ";
      s += std::string(rd::check_name(static_cast<rd::check>(k))) + " " + std::to_string(counts[k]);
    }
  return s;
}
json by_check_json(const std::array<uint64_t, rd::kCheckCount> &counts) {
  json by = json::object();
  for (size_t k = 0; k < rd::kCheckCount; ++k)
    if (counts[k] != 0) by[rd::check_name(static_cast<rd::check>(k))] = counts[k];
  return by;
}

std::string by_check_text(const rd::summary &sum) { return by_check_text(sum.by_check); }

// The V state of a SMPTE 302M or 331M stream, or empty.
std::string validity_text(const rd::summary &sum) {
  const uint64_t v0 = sum.validity[0], v1 = sum.validity[1];
  // No V bits were counted, so there is nothing to say; the empty text makes print_summary skip
  // the line.
  if (v0 + v1 == 0) return {};
  if (v1 == 0) return "V 0 in every subframe: samples valid";
  if (v0 == 0) return "V 1 in every subframe: samples marked not valid, which some AES3 receivers mute";
  return "V 1 in " + std::to_string(v1) + " of " + std::to_string(v0 + v1) +
         " subframes: those samples marked not valid, which some AES3 receivers mute";
}

json stream_json(const rd::stream_info &i, bool box) {
  json j = {{"channels", i.channels},
            {"bits", i.bits},
            {"sample_rate", i.sample_rate},
            {"frame_periods", i.frame_periods},
            {"sample_bytes", i.sample_bytes},
            {"header_bytes", i.header_bytes},
            {"from",
             {{"channels", from_name(i.channels_from, box)},
              {"bits", from_name(i.bits_from, box)},
              {"sample_rate", from_name(i.rate_from, box)},
              {"frame_rate", from_name(i.fps_from, box)}}}};
  // With a code of 0 the two members are null rather than absent, so both keys are there in either
  // case.
  if (i.frame_rate_code != 0) {
    j["frame_rate"] = fps_of(i.frame_rate_code);
    j["frame_rate_code"] = i.frame_rate_code;
  } else {
    j["frame_rate"] = nullptr;
    j["frame_rate_code"] = nullptr;
  }
  if (i.header_bytes != 0) {
    j["header"] = hex_bytes(i.header.data(), i.header_bytes);
    // Header bytes alone are not enough: mute, emphasis and drc are given only if the type's
    // format row says its header has these fields.
    if (const rd::format_row *row = rd::find_row(i.pcm_type); row != nullptr && row->header_fields) {
      j["mute"] = i.mute;
      j["emphasis"] = i.emphasis;
      j["drc"] = i.drc;
    }
  }
  return j;
}

json violation_json(const rd::violation &v) {
  return {{"check", rd::check_name(v.kind)},
          {"frame", v.frame},
          {"offset", v.offset},
          {"count", v.count},
          {"reason", v.reason}};
}

json status_json(const rd::channel_status &cs) {
  return {{"bytes", hex_bytes(cs.bytes.data(), cs.bytes.size())},
          {"crc", cs.bytes[23]},
          {"crc_computed", cs.crc_computed},
          {"crc_ok", cs.crc_ok},
          {"professional", cs.professional},
          {"linear_pcm", cs.linear_pcm},
          {"emphasis", cs.emphasis},
          {"locked", cs.locked},
          {"sampling_frequency", cs.sampling_frequency},
          {"channel_mode", cs.channel_mode},
          {"user_bits", cs.user_bits},
          {"word_length", cs.word_length},
          {"origin", cs.origin},
          {"destination", cs.destination},
          {"local_address", cs.local_address},
          {"time_of_day", cs.time_of_day},
          {"reliability", cs.reliability}};
}

std::string status_text(const rd::channel_status &cs) {
  char crc[96];
  // The literal writes 0x itself, so the first two characters of hex_code's text are cut. The
  // temporary string lives until snprintf returns, which keeps its c_str() valid.
  std::snprintf(crc, sizeof crc, "CRCC 0x%02X %s", cs.bytes[23],
                cs.crc_ok ? "(correct)" : ("(bytes 0..22 give 0x" + hex_code(cs.crc_computed).substr(2) + ")").c_str());
  std::string s = std::string(cs.professional ? "professional" : "consumer") + ", " +
                  (cs.linear_pcm ? "linear PCM" : "not linear PCM") + ", emphasis " + cs.emphasis + ", " +
                  (cs.locked ? "locked" : "unlocked") + ", " +
                  (cs.sampling_frequency != 0 ? std::to_string(cs.sampling_frequency) + " Hz" : "rate not indicated") +
                  ", " + cs.channel_mode + ", word length code " + std::to_string(cs.word_length) + ", origin \"" +
                  cs.origin + "\", destination \"" + cs.destination + "\", local address " +
                  std::to_string(cs.local_address) + ", time of day " + std::to_string(cs.time_of_day) +
                  ", reliability flags " + std::to_string(cs.reliability) + ", " + crc;
  return s;
}

// The summary of verify and inspect, as JSON members.
void summary_json(json &j, const rd::summary &sum, const std::vector<rd::violation> &listed,
                  const std::vector<rd::violation> &notes) {
  j["frames"] = sum.frames;
  j["sample_periods"] = sum.sample_periods;
  j["seconds"] = sum.seconds;
  j["bytes"] = sum.bytes;
  j["clean"] = sum.clean();
  j["violations"] = sum.violations;
  j["by_check"] = by_check_json(sum.by_check);
  json l = json::array();
  for (const rd::violation &v : listed) l.push_back(violation_json(v));
  j["listed"] = l;
  // An unsigned subtraction: listed must not hold more than sum.violations, or this wraps to a
  // huge number. print_summary tests before it subtracts.
  j["unlisted"] = sum.violations - listed.size();
  j["stopped"] = sum.stopped;
  j["unread_bytes"] = sum.rest_unknown ? json() : json(sum.unread_bytes); // null: not known
  j["notes"] = sum.notes;
  j["notes_by_check"] = by_check_json(sum.notes_by_check);
  json ln = json::array();
  for (const rd::violation &v : notes) ln.push_back(violation_json(v));
  j["listed_notes"] = ln;
  // The same condition as in validity_text, so "text" is never empty here.
  if (sum.validity[0] + sum.validity[1] != 0)
    j["validity"] = {{"v0", sum.validity[0]}, {"v1", sum.validity[1]}, {"text", validity_text(sum)}};
}

// The summary of verify and inspect, as text lines.
void print_summary(const rd::summary &sum, const std::vector<rd::violation> &listed,
                   const std::vector<rd::violation> &notes) {
  std::printf("%" PRIu64 " frame%s, %" PRIu64 " sample periods, %.3f s, %" PRIu64 " bytes\n", sum.frames,
              sum.frames == 1 ? "" : "s", sum.sample_periods, sum.seconds, sum.bytes);
  if (const std::string v = validity_text(sum); !v.empty()) std::printf("%s\n", v.c_str());
  // The notes come before the verdict and its early return, so a stream that passes still shows
  // them unless quiet() holds.
  if (sum.notes != 0 && !quiet()) {
    std::printf("%" PRIu64 " note%s (%s): kxpcm's own streams do otherwise, the format does not require it "
                "(--strict makes them violations)\n",
                sum.notes, sum.notes == 1 ? "" : "s", by_check_text(sum.notes_by_check).c_str());
    for (const rd::violation &v : notes) std::printf("  %s\n", violation_text(v).c_str());
    if (sum.notes > notes.size()) std::printf("  and %" PRIu64 " more, not listed\n", sum.notes - notes.size());
  }
  if (sum.clean()) {
    std::printf("clean\n");
    return;
  }
  std::printf("%" PRIu64 " violation%s (%s)\n", sum.violations, sum.violations == 1 ? "" : "s",
              by_check_text(sum).c_str());
  for (const rd::violation &v : listed) std::printf("  %s\n", violation_text(v).c_str());
  if (sum.violations > listed.size())
    std::printf("  and %" PRIu64 " more, not listed\n", sum.violations - listed.size());
  // A stop with an unknown rest has no byte count to give; summary_json sets unread_bytes to null
  // for the same reason.
  if (sum.stopped && sum.rest_unknown)
    std::printf("reading stopped; the rest of the input was not read\n");
  else if (sum.stopped)
    std::printf("reading stopped: %" PRIu64 " bytes were not read\n", sum.unread_bytes);
}

std::string violation_text(const rd::violation &v) {
  char where[64];
  // A negative frame marks a finding on the stream as a whole. The longest text, with a 19-digit
  // frame and a 20-digit offset, takes 52 of the 64 characters.
  if (v.frame < 0)
    std::snprintf(where, sizeof where, "stream, byte %" PRIu64, v.offset);
  else
    std::snprintf(where, sizeof where, "frame %" PRId64 ", byte %" PRIu64, v.frame, v.offset);
  std::string s = std::string(where) + ": " + rd::check_name(v.kind) + ": " + v.reason;
  if (v.count > 1) s += " (" + std::to_string(v.count) + " times in the frame)";
  return s;
}

// The container's start time of an audio stream, or null.
json start_seconds(const container_audio &s) {
  // 0 ticks is a real start and gives 0.0; only a negative count means no start time.
  return s.start_ticks >= 0 ? json(static_cast<double>(s.start_ticks) / kxenc::kTicksPerSecond) : json(nullptr);
}

void place_json(json &j, const stream_place &p) {
  // Without a container audio stream the three keys stay absent rather than null.
  if (p.audio == nullptr) return;
  j["index"] = p.audio->index;
  j["id"] = p.audio->id;
  j["codec"] = p.audio->codec;
}

} // namespace kxpcm_tool
