#include "encode/output_stream.h"

#include <cstring>
#include <string>

namespace kxpcm_tool {
namespace {

std::string edit_failure(uint32_t bytes) {
  return "a frame of " + std::to_string(bytes) +
         " bytes that the encoder wrote does not parse; its AES3 status "
         "cannot be written (--channel-status library --validity 1 keeps the encoder's frames)";
}

} // namespace

uint32_t tool_stream::write_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count) {
  tool_stream *s = self(bs);
  if (s->box != nullptr || s->editor != nullptr) {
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

int64_t tool_stream::flush_edited(uint32_t bytes, bool header) {
  if (box_failure || out == nullptr) {
    pending.clear();
    return -1;
  }
  const size_t held = pending.size();
  const int64_t offset = static_cast<int64_t>(out->bytes() + (bytes <= held ? held - bytes : 0));
  if (!header && bytes <= held && !editor->edit(pending.data() + (held - bytes), bytes))
    box_failure = tool_error(exit_failure, edit_failure(bytes));
  else if (!out->write(pending.data(), held))
    try {
      out->throw_if_failed();
      box_failure = tool_error(exit_failure, "cannot write the stream");
    } catch (const tool_error &e) {
      box_failure = e;
    }
  pending.clear();
  return box_failure ? -1 : offset;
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
      uint8_t *frame = s->pending.data() + (s->pending.size() - fi.bytes);
      try {
        if (s->editor != nullptr && !s->editor->edit(frame, fi.bytes))
          throw tool_error(exit_failure, edit_failure(fi.bytes));
        offset = s->box->frame(frame, fi.bytes, fi.timestamp);
      } catch (const tool_error &e) {
        s->box_failure = e;
      }
    }
    s->pending.clear();
    if (fi.timestamp < 0) return 0; // no row for a header the container does not hold
  } else if (s->editor != nullptr) {
    offset = s->flush_edited(fi.bytes, fi.timestamp < 0);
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
