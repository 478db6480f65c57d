// encode's frame index (--index FILE.csv or FILE.json): one row per
// FRAME_INFO record, written as the records arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/safe_file.h"

namespace kxpcm_tool {

// Rows of the frame index, written as the records arrive.
class index_writer {
public:
  index_writer(const output_plan &plan, bool json) : file_(plan, 1u << 16), json_(json) {
    file_.write(json_ ? std::string("[") : std::string("offset,bytes,ticks,seconds,padding\n"));
  }

  // `offset` -1: not known (a container's muxer that reports no position).
  // A row is written when the next arrives, or at finish(), where the last
  // frame's padding is known.
  void row(int64_t offset, uint32_t bytes, int64_t ticks) {
    if (pending_) put(pending_->offset, pending_->bytes, pending_->ticks, 0);
    pending_ = held_row{offset, bytes, ticks};
  }

  // `padding`: sample periods of silence that complete the last frame.
  void finish(uint64_t padding) {
    if (pending_) put(pending_->offset, pending_->bytes, pending_->ticks, padding);
    pending_.reset();
    if (json_) file_.write(std::string(rows_ == 0 ? "]\n" : "\n]\n"));
  }
  safe_file &file() { return file_; }

private:
  struct held_row {
    int64_t offset;
    uint32_t bytes;
    int64_t ticks;
  };

  void put(int64_t offset, uint32_t bytes, int64_t ticks, uint64_t padding);

  std::optional<held_row> pending_;
  safe_file file_;
  bool json_;
  uint64_t rows_ = 0;
};

} // namespace kxpcm_tool
