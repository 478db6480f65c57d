// What the reading commands say of a stream: its parameters, its frames,
// its violations and notes, its channel status, as text lines and as
// JSON, for verify, inspect, decode and the demo.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container/container.h"
#include "read/reader.h"

namespace kxpcm_tool {

namespace rd = kxenc::read;
using json = nlohmann::json;

// Violations listed in full; the rest are counted.
inline constexpr size_t listed_violations = 20;

// Keeps the first violations and notes.
class listing_sink : public rd::sink {
public:
  void violation(const rd::violation &v) override {
    if (listed.size() < listed_violations) listed.push_back(v);
  }
  void note(const rd::violation &v) override {
    if (notes.size() < listed_notes) notes.push_back(v);
  }
  std::vector<rd::violation> listed, notes;
  static constexpr size_t listed_notes = 5;
};

// What a report of a stream says about where it is.
struct stream_place {
  const container_audio *audio = nullptr; // in a container
  std::string heading;                    // "stream #1 (PID 0x101, s302m)"
};

// JSON text that never fails: a text that is not UTF-8 (a file name) has
// U+FFFD for its bad bytes; file names are given escaped besides (see
// file_json).
std::string text_of(const json &j, int indent = -1);

// The length of the UTF-8 sequence at s[i], or 0 where none begins.
size_t utf8_length(const std::string &s, size_t i);

// A file name into `j`: "file" as text, each byte that is not UTF-8 as
// \xNN (as ls --quoting-style=escape shows it), and then "file_bytes",
// the name's raw bytes.
void file_json(json &j, const std::string &name);

// The report on standard output is complete: a write that failed (a full
// disk, a closed pipe, an I/O error) is the command's failure.
void finish_report();

std::string fps_of(int32_t code);

// Where a parameter came from. DVD LPCM in a container: what the reader
// takes as options comes from the packets' audio frame header.
const char *from_name(rd::source s, bool from_container);

std::string stream_line(const rd::stream_info &i, bool box);

std::string hex_bytes(const uint8_t *p, size_t n);

std::string by_check_text(const std::array<uint64_t, rd::kCheckCount> &counts);

std::string by_check_text(const rd::summary &sum);
// {"framing_bit": 3, ...}: the checks that counted, by name.
json by_check_json(const std::array<uint64_t, rd::kCheckCount> &counts);

// The V state of a SMPTE 302M or 331M stream, or empty.
std::string validity_text(const rd::summary &sum);
// What the channel status of a SMPTE 302M or 331M stream says, by runs of
// channels alike ("channel status: channels 1 to 2 audio, 24-bit words (at
// most 24), 48000 Hz"), or empty.
std::string status_summary_text(const rd::summary &sum);
// The MPEG-TS or M2TS service that carries the stream ("service: program 1
// (PMT PID 0x1000), \"News\" from \"kxpcm\", language eng"), or empty.
std::string service_text(const stream_place &p);

json stream_json(const rd::stream_info &i, bool box);
// DVD LPCM at 20 and 24 bits with 3 or more channels: the sample grouping
// read, and how sure the reader is; empty (null) where the two are one.
std::string grouping_text(const rd::summary &sum);
json grouping_json(const rd::summary &sum);

json violation_json(const rd::violation &v);

json status_json(const rd::channel_status &cs);

std::string status_text(const rd::channel_status &cs);

// The summary of verify and inspect, as JSON members.
void summary_json(json &j, const rd::summary &sum, const std::vector<rd::violation> &listed,
                  const std::vector<rd::violation> &notes);

// The summary of verify and inspect, as text lines; "clean" where the
// stream has no violation and `say_clean` (verify says its verdict last).
void print_summary(const rd::summary &sum, const std::vector<rd::violation> &listed,
                   const std::vector<rd::violation> &notes, bool say_clean = true);

std::string violation_text(const rd::violation &v);

// The container's start time of an audio stream, or null.
json start_seconds(const container_audio &s);

void place_json(json &j, const stream_place &p);

} // namespace kxpcm_tool
