// inspect's report: a line (or a JSON record) for every frame as the
// reader reads it, every violation where it is found, the channel status
// blocks, and the summary after them.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "container/container.h"
#include "qc/loudness.h"
#include "read/reader.h"
#include "report/reading.h"
#include "support/names.h"

namespace kxpcm_tool {

// What the report says before the frames.
struct inspect_head {
  std::string file;
  container_kind container = container_kind::none;
  stream_place where;
  int32_t pcm_type = 0;
  // Empty where there is nothing to note; both the text line and the JSON member are then left
  // out.
  std::string format_note;
};

// The frames, violations and channel status blocks as the reader reports
// them.
class inspect_sink final : public listing_sink {
public:
  // json_out must match the value given to print_inspect_head and print_inspect_end, which write
  // the rest of the same document.
  inspect_sink(bool json_out, int32_t pcm_type, bool box) : json_(json_out), pcm_type_(pcm_type), box_(box) {}

  void stream(const rd::stream_info &i) override {
    // JSON has one "stream" member, and the frames array is already open by now, so later
    // parameters appear in the text report only.
    if (announced_) {
      // A joined stream's parameters (its parameters violation says so).
      if (!json_) std::printf("stream from here: %s\n", stream_line(i, box_).c_str());
      return;
    }
    announced_ = true;
    if (json_) {
      std::printf("  \"stream\": %s,\n  \"frames\": [", text_of(stream_json(i, box_)).c_str());
      return;
    }
    std::printf("stream: %s\n", stream_line(i, box_).c_str());
    if (i.frame_periods != 0)
      std::printf("frames: %u sample periods%s\n", i.frame_periods,
                  video_frames_of(pcm_type_) ? " in cadence slot 0" : "");
    if (i.header_bytes != 0) {
      std::printf("stream header: %s", hex_bytes(i.header.data(), i.header_bytes).c_str());
      if (const rd::format_row *row = rd::find_row(pcm_type_); row != nullptr && row->header_fields)
        std::printf(" (mute %u, emphasis %u, dynamic range control 0x%02X)", i.mute, i.emphasis, i.drc);
      std::printf("\n");
    }
    std::printf("%8s %12s %7s %7s %4s  %-11s %s\n", "frame", "offset", "bytes", "periods", "slot", "header", "flags");
  }

  void frame(const rd::frame_record &r, std::span<const uint8_t>) override {
    // A frame may come before any stream parameters; the array must be open before its record is
    // printed.
    if (!announced_) stream_unknown();
    if (json_) {
      json f = {{"index", r.index},     {"offset", r.offset},          {"bytes", r.bytes},
                {"periods", r.periods}, {"flags", flag_list(r.flags)}, {"violations", r.violations}};
      // Keys are left out where the value is absent: 0 marks that for header_bytes and
      // expected_periods, a negative number for the next three, where 0 is a real value and is
      // written.
      if (r.header_bytes != 0) f["header"] = hex_bytes(r.header.data(), r.header_bytes);
      if (r.expected_periods != 0) f["expected_periods"] = r.expected_periods;
      if (r.cadence_slot >= 0) f["cadence_slot"] = r.cadence_slot;
      if (r.sequence_count >= 0) f["sequence_count"] = r.sequence_count;
      if (r.channel_valid >= 0) f["channel_valid"] = r.channel_valid;
      if (const rd::format_row *row = rd::find_row(pcm_type_); row != nullptr && row->block_starts)
        f["block_starts"] = r.block_starts;
      // The comma goes before each record except the first, so the array never ends in one.
      // frames_ counts printed records; r.index is not used for this.
      std::printf("%s\n    %s", frames_ == 0 ? "" : ",", text_of(f).c_str());
    } else {
      const std::string slot = r.cadence_slot >= 0 ? std::to_string(r.cadence_slot) : "-";
      const std::string header = r.header_bytes != 0 ? hex_bytes(r.header.data(), r.header_bytes) : "-";
      const std::string flags = rd::flag_names(r.flags);
      std::printf("%8" PRIu64 " %12" PRIu64 " %7u %7u %4s  %-11s %s\n", r.index, r.offset, r.bytes, r.periods,
                  slot.c_str(), header.c_str(), flags.empty() ? "-" : flags.c_str());
    }
    ++frames_;
  }

  void violation(const rd::violation &v) override {
    // The base class is called in both modes. Only text prints here, as a line between records
    // would break the open JSON array.
    listing_sink::violation(v);
    if (!json_) std::printf("  ! %s\n", violation_text(v).c_str());
  }

  void channel_status(const rd::channel_status &cs, int64_t frame) override {
    if (json_) {
      // The blocks wait in memory until the frames array is closed, so their number is capped at
      // listed_violations; further ones are dropped from the JSON. Text prints each block at once,
      // without a cap.
      if (statuses_.size() < listed_violations) {
        json j = status_json(cs);
        j["frame"] = frame;
        statuses_.push_back(j);
      }
      return;
    }
    std::printf("  channel status block from frame %" PRId64 ": %s\n    %s\n", frame, status_text(cs).c_str(),
                hex_bytes(cs.bytes.data(), cs.bytes.size()).c_str());
  }

  // Opens the frames array with a null stream, once: it does nothing after stream() or an earlier
  // call. A stream() that follows is then handled as a joined one. In text mode it only sets the
  // flag, so no column headings are printed.
  void stream_unknown() {
    if (announced_) return;
    announced_ = true;
    if (json_) std::printf("  \"stream\": null,\n  \"frames\": [");
  }

  // Public because print_inspect_end writes it. It starts as an array so that no blocks gives []
  // and not null.
  json statuses_ = json::array();

private:
  static json flag_list(uint32_t flags) {
    json l = json::array();
    const std::string names = rd::flag_names(flags);
    for (size_t at = 0; at < names.size();) {
      // After the last name find returns npos, which min turns into the length. "a,b" gives "a"
      // with at = 2, then "b" with at = 4, which ends the loop; an empty string gives an empty
      // list.
      const size_t comma = std::min(names.find(',', at), names.size());
      l.push_back(names.substr(at, comma - at));
      at = comma + 1;
    }
    return l;
  }

  bool json_;
  int32_t pcm_type_;
  bool box_;
  // Set by the first stream() or by stream_unknown(); in JSON it means the frames array is open.
  bool announced_ = false;
  uint64_t frames_ = 0;
};

// Call this before the reader reports anything to the sink: in JSON it writes the opening brace
// and the members ahead of "stream".
void print_inspect_head(const inspect_head &h, bool json_out);
// The summary after the frames (and the error, in the document, of a
// stream that could not be read to its end).
void print_inspect_end(inspect_sink &s, const kxenc::read::summary &sum, const qc_result &qr, const std::string &error,
                       bool json_out);

} // namespace kxpcm_tool
