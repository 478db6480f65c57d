/*
 * Receives the encoder's bytes and FRAME_INFO records and decides when each frame goes out.
 * Without a container, editor or regrouping, write_bytes passes bytes straight to the file;
 * otherwise they collect in pending until side_info gets the record that gives the frame's size,
 * then the frame is regrouped or edited and sent on. The code relies on a record coming after its
 * frame's bytes. The first failures are kept in box_failure, which stops further output, because
 * exceptions must not pass through the library.
 */
#include "encode/output_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/headers.h"
#include "read/dvd_grouping.h"

namespace kxpcm_tool {
namespace {

std::string edit_failure(uint32_t bytes) {
  return "a frame of " + std::to_string(bytes) +
         " bytes that the encoder wrote does not parse; its AES3 status "
         "cannot be written (--channel-status library --validity 1 keeps the encoder's frames)";
}

} // namespace

// at_, next_ and the two size bytes persist between calls, so a header may be split across writes;
// each byte must pass through here once and in order.
void hdmv_assignment_patch::apply(uint8_t *bytes, size_t n) {
  // The stream header carries its channels, less one, in the low 3 bits of
  // byte 5; a frame header its payload size in bytes 0 and 1 (most
  // significant first), the assignment in the high 4 bits of byte 2.
  constexpr uint64_t kChannelsByte = 5;
  for (size_t i = 0; i < n;) {
    const uint64_t pos = at_ + i;
    if (pos < kChannelsByte || (pos > kChannelsByte && pos < next_)) {
      const uint64_t stop = pos < kChannelsByte ? kChannelsByte : next_;
      // Jumps to the next byte of interest or to the end of this block, whichever is nearer.
      i += static_cast<size_t>(std::min<uint64_t>(stop - pos, n - i));
      continue;
    }
    uint8_t &b = bytes[i++];
    if (pos == kChannelsByte) {
      // Six channels are stored as 5; the upper five bits stay as they were.
      b = static_cast<uint8_t>((b & ~7u) | ((channels_ - 1u) & 7u));
      continue;
    }
    switch (pos - next_) {
    case 0: size_high_ = b; break;
    case 1: size_low_ = b; break;
    case 2: b = static_cast<uint8_t>((code_ & 15u) << 4 | (b & 15u)); break;
    default:
      // The last header byte is reached, so both size bytes are known. Size bytes 0x03 and 0xC0
      // mean 960 payload bytes: with the first header at 8, the next is at 8 + 4 + 960 = 972.
      next_ += kxenc::kHdmvFrameHeaderBytes + (uint32_t{size_high_} << 8 | size_low_);
      ++frames_;
      break;
    }
  }
  at_ += n;
}

uint32_t tool_stream::write_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count) {
  tool_stream *s = self(bs);
  if (s->patch && count > 0) {
    try {
      // The library's buffer is const, so the patch works on a copy; it comes first, so that a
      // container or editor sees the patched bytes.
      s->patched.assign(bytes, bytes + count);
    } catch (const std::bad_alloc &) {
      s->box_failure = tool_error(exit_failure, "out of memory while setting the channel assignment");
      return 0;
    }
    s->patch->apply(s->patched.data(), count);
    bytes = s->patched.data();
  }
  if (s->gathering() || s->editor != nullptr) {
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

void tool_stream::regroup_frame(const frame_info_tt &fi) {
  if (box_failure) return;
  // A stream header has a negative timestamp and is not regrouped, but still goes to the file
  // below.
  if (fi.timestamp >= 0 && fi.bytes <= pending.size()) {
    try {
      regrouped.resize(fi.bytes);
    } catch (const std::bad_alloc &) {
      box_failure = tool_error(exit_failure, "out of memory while regrouping a DVD LPCM frame");
      return;
    }
    uint8_t *frame = pending.data() + (pending.size() - fi.bytes);
    kxenc::read::regroup_dvd(regrouped.data(), frame, fi.bytes, regroup->channels, regroup->bits,
                             kxenc::read::dvd_grouping::periods, kxenc::read::dvd_grouping::fours);
    if (fi.bytes != 0) std::memcpy(frame, regrouped.data(), fi.bytes);
  }
  // With a container, pending is kept: side_info hands the regrouped frame over and clears it.
  if (box != nullptr) return;
  // A failed write stays with the file, which reports it when finished.
  if (!pending.empty()) (void)out->write(pending.data(), static_cast<uint32_t>(pending.size()));
  pending.clear();
}

int64_t tool_stream::flush_edited(uint32_t bytes, bool header) {
  if (box_failure || out == nullptr) {
    pending.clear();
    return -1;
  }
  const size_t held = pending.size();
  // Taken before the write moves the file's count: with 1000 bytes written and 108 held, a
  // 100-byte frame starts at 1008.
  const int64_t offset = static_cast<int64_t>(out->bytes() + (bytes <= held ? held - bytes : 0));
  if (!header && bytes <= held && !editor->edit(pending.data() + (held - bytes), bytes))
    box_failure = tool_error(exit_failure, edit_failure(bytes));
  else if (!out->write(pending.data(), held))
    try {
      // Called to get the file's own error as an exception; if it throws nothing, the general text
      // is kept instead.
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
  // Must come before the file's byte count is read, since without a container it writes the frame
  // that the offset is worked out from.
  if (s->regroup) s->regroup_frame(fi);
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
    // Cleared even when the frame was skipped or failed, so that its bytes cannot run into the
    // next one.
    s->pending.clear();
    if (fi.timestamp < 0) return 0; // no row for a header the container does not hold
  } else if (s->editor != nullptr) {
    offset = s->flush_edited(fi.bytes, fi.timestamp < 0);
  }
  // Records include a bare stream's header; frames and the timestamps below leave it out.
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
      // After this no more rows are attempted, while the encoding itself goes on.
      s->index_failed = true;
    }
  }
  return 0;
}

} // namespace kxpcm_tool
