#include "encode/output_stream.h"

#include <cstring>

namespace kxpcm_tool {

uint32_t tool_stream::write_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count) {
  tool_stream *s = self(bs);
  if (s->box != nullptr) {
    if (s->box_failure) return 0;
    try {
      s->pending.insert(s->pending.end(), bytes, bytes + count);
    } catch (const std::bad_alloc &) {
      s->box_failure = tool_error(exit_failure, "out of memory while gathering a frame for the container");
      return 0;
    }
    return count;
  }
  safe_file *out = s->out;
  return out != nullptr && out->write(bytes, count) ? count : 0;
}

uint32_t tool_stream::side_info(bufstream_tt *bs, uint32_t, uint32_t id, void *info, uint32_t size) {
  tool_stream *s = self(bs);
  if (id != FRAME_INFO || info == nullptr || size < sizeof(frame_info_tt) || s->out == nullptr) return 0;
  frame_info_tt fi;
  std::memcpy(&fi, info, sizeof fi);
  const uint64_t written = s->out->bytes();
  int64_t offset = static_cast<int64_t>(written >= fi.bytes ? written - fi.bytes : 0);
  if (s->box != nullptr) {
    // The frame is the last fi.bytes bytes written; a stream header is
    // left out, the container carries the parameters.
    offset = -1;
    if (fi.timestamp >= 0 && !s->box_failure && fi.bytes <= s->pending.size()) {
      try {
        offset = s->box->frame(s->pending.data() + (s->pending.size() - fi.bytes), fi.bytes, fi.timestamp);
      } catch (const tool_error &e) {
        s->box_failure = e;
      }
    }
    s->pending.clear();
    if (fi.timestamp < 0) return 0; // no row for a header the container does not hold
  }
  ++s->stats->records;
  if (fi.timestamp >= 0) {
    if (s->stats->frames == 0) s->stats->first_timestamp = fi.timestamp;
    s->stats->last_timestamp = fi.timestamp;
    ++s->stats->frames;
  }
  if (s->index != nullptr && !s->index_failed) {
    try {
      s->index->row(offset, fi.bytes, fi.timestamp);
    } catch (const std::bad_alloc &) {
      s->box_failure = tool_error(exit_failure, "out of memory while writing the index");
    } catch (...) {
      s->index_failed = true;
    }
  }
  return 0;
}

} // namespace kxpcm_tool
