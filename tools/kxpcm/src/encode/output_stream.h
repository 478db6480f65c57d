// encode's output stream, as the library sees it (bufstream_tt): the
// bytes to the output file, or each frame into a container's packet, and
// the FRAME_INFO records to the result's statistics and the frame index.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "container/container.h"
#include "encode/frame_index.h"
#include "files/safe_file.h"
#include "format/headers.h"
#include "kx_enc_pcm.h"
#include "report/encode_result.h"
#include "support/error.h"

namespace kxpcm_tool {

// HDMV LPCM as the library writes it (its 8-byte stream header, then
// frames of a 4-byte header and the payload), its channel assignment set
// to another in every frame header, and the stream header's channel count
// to that assignment's: the bytes of any writes, in order.
class hdmv_assignment_patch {
public:
  hdmv_assignment_patch(uint8_t code, uint8_t channels) : code_(code), channels_(channels) {}
  void apply(uint8_t *bytes, size_t n);
  uint64_t frames() const { return frames_; }

private:
  uint8_t code_, channels_;
  uint64_t at_ = 0;                               // bytes seen
  uint64_t next_ = kxenc::kHdmvStreamHeaderBytes; // offset of the next frame header
  uint8_t size_high_ = 0, size_low_ = 0;          // its payload size
  uint64_t frames_ = 0;                           // frame headers set
};

// What the tool changes in each frame the library wrote, in place, before
// the frame goes to the file or the container: a stream header (timestamp
// -1) is never given to it. False when the frame cannot be edited.
class frame_editor {
public:
  virtual ~frame_editor() = default;
  virtual bool edit(uint8_t *frame, size_t size) = 0;
};

// The tool's output stream: bytes to the output file, or each frame into
// a container's packet; FRAME_INFO records to the statistics and the
// index. Nothing here throws into the library: a container's failure is
// kept and thrown by the caller.
struct tool_stream {
  bufstream_tt bs{}; // first, so that the library's pointer is this object
  safe_file *out = nullptr;
  container_output *box = nullptr;
  frame_editor *editor = nullptr; // with it, each frame is held whole and edited before it goes out
  std::vector<uint8_t> pending;   // a frame as the library writes it, for a container or the editor
  std::optional<tool_error> box_failure;
  index_writer *index = nullptr;
  encode_result *stats = nullptr;
  bool index_failed = false;
  std::optional<hdmv_assignment_patch> patch; // HDMV: an assignment the library does not write
  std::vector<uint8_t> patched;
  // DVD LPCM at 20 and 24 bits with 3 or more channels: each frame, as its
  // FRAME_INFO record comes, regrouped four samples to a group (the file's
  // bytes are gathered as a container's are).
  struct dvd_fours {
    uint32_t channels = 0, bits = 0;
  };
  std::optional<dvd_fours> regroup;
  std::vector<uint8_t> regrouped;
  bool gathering() const { return box != nullptr || regroup.has_value(); }
  // Regroups the frame that ends `pending`, and writes what is gathered to
  // the file where there is no container.
  void regroup_frame(const frame_info_tt &fi);

  static tool_stream *self(bufstream_tt *bs) { return static_cast<tool_stream *>(bs->host_data); }

  static uint32_t write_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count);
  static uint32_t side_info(bufstream_tt *bs, uint32_t, uint32_t id, void *info, uint32_t size);
  // The frame held for the editor (its last `bytes` bytes pending), edited
  // and written to the file; its offset there, or -1 with box_failure set.
  int64_t flush_edited(uint32_t bytes, bool header);

  tool_stream() {
    bs.write_bytes = write_bytes;
    bs.side_info = side_info;
    bs.host_data = this;
  }
};

} // namespace kxpcm_tool
