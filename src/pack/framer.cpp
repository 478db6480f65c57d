#include "pack/framer.h"

#include <cstring>

#include "format/formats.h"
#include "pack/backends.h"
#include "pack/select.h"
#include "pack/ticks.h"

namespace kxenc {
namespace {

void report(encoder_core &e, uint32_t bytes, int64_t timestamp) {
  frame_info_tt info{};
  info.bytes = bytes;
  info.timestamp = timestamp;
  e.host.bs->side_info(e.host.bs, 0, FRAME_INFO, &info, sizeof info);
}

bool write_all(encoder_core &e, const uint8_t *bytes, uint32_t count) {
  if (e.host.bs->write_bytes(e.host.bs, bytes, count) == count) return true;
  e.host.err_printf(e.config.format->write_failure);
  return false;
}

uint8_t *staging(encoder_core &e) { return e.plan.stage_in_place ? e.state.out_buf : e.state.in_buf; }

// Frame size F of the slot in use.
uint32_t frame_bytes(const encoder_core &e) {
  return e.plan.in_frame_bytes[static_cast<uint32_t>(e.state.cadence_pos)];
}

// The stage is empty: no bytes of the next frame are held.
void clear_stage(framer_state &s) { s.staged_bytes = s.converted_bytes = 0; }

// Runs the kernel over `count` input bytes. A whole frame is whole sample
// periods. Only a last frame written unpadded (Standard LPCM) may end
// inside a sample period: its byte-order kernel, which keeps every byte's
// place within its sample, then takes the trailing whole samples one
// channel at a time, and a trailing partial sample goes out as it stands.
void convert(encoder_core &e, uint8_t *dst, const uint8_t *src, uint32_t count) {
  const kernel_params &p = e.plan.kernel;
  const uint32_t periods = count / e.plan.in_unit_bytes;
  e.state.kernel(dst, src, periods, p);
  uint32_t done = periods * e.plan.in_unit_bytes;
  if (done == count) return;
  kernel_params one = p;
  one.channels = 1;
  const uint32_t width = sample_bytes(p.bits);
  const uint32_t samples = (count - done) / width;
  e.state.kernel(dst + done, src + done, samples, one);
  done += samples * width;
  if (dst != src) std::memcpy(dst + done, src + done, count - done);
}

// The formats that stage in place convert with a byte swap, sample by
// sample: the staged bytes [converted_bytes, end) are converted in place,
// so that the whole staged frame is.
void convert_staged(encoder_core &e, uint8_t *stage, uint32_t end) {
  const uint32_t from = e.state.converted_bytes;
  if (from != end) convert(e, stage + from, stage + from, end - from);
  e.state.converted_bytes = end;
}

// Appends a piece of the host's bytes to the stage. Where the stage is in
// place, the whole samples of a piece of some size go through the byte
// swap on the way, straight from the host's bytes, as long as all staged
// before them is converted (a sample cut between two pieces stays as it
// came, and the rest of the frame is converted when it is complete): such
// pieces are not copied first and swapped later. A piece below
// kConvertedPiece bytes costs less copied than converted by a kernel call
// of its own.
constexpr uint32_t kConvertedPiece = 256;

__attribute__((noinline)) void stage_converted(encoder_core &e, uint8_t *at, const uint8_t *bytes, uint32_t count) {
  convert(e, at, bytes, count);
  e.state.converted_bytes += count - count % sample_bytes(e.plan.kernel.bits);
}

inline void stage_piece(encoder_core &e, uint8_t *stage, const uint8_t *bytes, uint32_t count) {
  uint8_t *at = stage + e.state.staged_bytes;
  if (count >= kConvertedPiece && e.plan.stage_in_place && e.state.converted_bytes == e.state.staged_bytes)
    stage_converted(e, at, bytes, count);
  else
    std::memcpy(at, bytes, count);
  e.state.staged_bytes += count;
}

// Builds and writes the frame whose `count` input bytes are at src: frame
// header, payload, FRAME_INFO; then time and cadence advance. The frame
// header leads the payload in out_buf, or, where the payload is converted
// in place there, goes out in a write of its own just before it; a frame
// staged in place arrives converted (`converted`). Nothing advances on a
// failed write, and a payload converted in place over the staged bytes is
// converted once more: byte swapping is its own inverse, so the staged
// bytes are back in the host's order for the put or flush that completes
// the frame later.
int32_t write_frame(encoder_core &e, const uint8_t *src, uint32_t count, bool converted = false) {
  const frame_plan &p = e.plan;
  framer_state &s = e.state;
  const auto slot = static_cast<uint32_t>(s.cadence_pos);
  const uint32_t header_bytes = p.frame_header_bytes;
  uint8_t apart[kMaxHeaderBytes];
  uint8_t *header = p.stage_in_place ? apart : s.out_buf;
  uint8_t *payload = p.stage_in_place ? s.out_buf : s.out_buf + header_bytes;
  if (header_bytes != 0)
    backend_of(e.config.format)
        .frame_header(e.config, frame_position{slot, (*p.samples)[slot], p.out_frame_bytes[slot]}, header);
  // A whole frame is the slot's sample periods; only a short last frame
  // (Standard LPCM) needs its periods worked out.
  const bool whole = count == p.in_frame_bytes[slot];
  if (!converted) {
    if (whole)
      s.kernel(payload, src, (*p.samples)[slot], p.kernel);
    else
      convert(e, payload, src, count);
  }

  // A short last frame has as many output bytes as input.
  const uint32_t payload_bytes = whole ? p.out_frame_bytes[slot] : count;
  const bool written = p.stage_in_place ? (header_bytes == 0 || write_all(e, header, header_bytes)) &&
                                              write_all(e, payload, payload_bytes)
                                        : write_all(e, s.out_buf, header_bytes + payload_bytes);
  if (!written) {
    if (src == s.out_buf) {
      convert(e, s.out_buf, s.out_buf, count);
      s.converted_bytes = 0;
    }
    return 1;
  }
  report(e, header_bytes + payload_bytes, add_saturating(ticks_to_i64(s.next_pts), e.config.start_ticks));
  s.next_pts += (*p.ticks)[slot];
  if (p.video_frames) s.cadence_pos = s.cadence_pos == 4 ? 0 : s.cadence_pos + 1;
  return 0;
}

// Writes the staged frame of `count` bytes: converted where it is staged
// in place and its pieces were converted on their way in, else as staged.
int32_t write_staged(encoder_core &e, uint8_t *stage, uint32_t count) {
  if (e.state.converted_bytes == 0) return write_frame(e, stage, count);
  convert_staged(e, stage, count);
  return write_frame(e, stage, count, true);
}

// First-call action: STREAM_FORMAT_INFO (a host that fails it gets a
// warning, nothing more), then the format's stream header, written from
// out_buf and reported with FRAME_INFO (timestamp -1). A failed header
// write leaves started 0, so that the next put announces the stream format
// and tries the header again.
__attribute__((noinline)) int32_t start(encoder_core &e) {
  if (e.host.bs->side_info(e.host.bs, 0, STREAM_FORMAT_INFO, &e.format_info, sizeof e.format_info) != 0)
    e.host.wrn_printf("pcm_enc: STREAM_FORMAT_INFO delivery failed! kx_stream_type: %d", e.format_info.kx_stream_type);
  if (const uint32_t n = e.plan.stream_header_bytes; n != 0) {
    backend_of(e.config.format).stream_header(e.config, e.state.out_buf);
    if (!write_all(e, e.state.out_buf, n)) return 1;
    report(e, n, -1);
  }
  e.state.started = 1;
  return 0;
}

// The bytes of a call that complete the staged frame, if any is staged:
// that frame, then the whole frames that follow straight from the host's
// bytes, then the remainder staged. Kept out of framer_put, so that a call
// that only stages does not pay for this one's frame.
__attribute__((noinline)) int32_t put_frames(encoder_core &e, uint8_t *stage, const uint8_t *bytes, uint32_t count) {
  if (e.state.staged_bytes != 0) {
    const uint32_t staged = e.state.staged_bytes;
    const uint32_t frame = frame_bytes(e);
    const uint32_t room = frame - staged;
    stage_piece(e, stage, bytes, room);
    if (write_staged(e, stage, frame) != 0) {
      e.state.staged_bytes = staged; // the call's bytes are not taken
      return 1;
    }
    clear_stage(e.state);
    bytes += room;
    count -= room;
  }

  // Whole frames go to the kernel straight from the host's bytes.
  for (uint32_t frame = frame_bytes(e); count >= frame; frame = frame_bytes(e)) {
    if (write_frame(e, bytes, frame) != 0) return 1;
    bytes += frame;
    count -= frame;
  }

  if (count != 0) stage_piece(e, stage, bytes, count);
  return 0;
}

} // namespace

int32_t framer_open(encoder_core &e) {
  if (const plan_refusal r = plan_stream(e.config, e.plan); r.message != nullptr) {
    e.host.err_printf(r.message, static_cast<int>(r.arg));
    return 1;
  }
  const frame_plan &p = e.plan;
  const format_desc &f = *e.config.format;
  const uint32_t out_bytes = out_buf_bytes(p);
  auto *out = static_cast<uint8_t *>(e.host.malloc(out_bytes));
  if (out == nullptr) {
    e.host.err_printf(f.out_alloc_failure, static_cast<int>(out_bytes));
    return 1;
  }
  uint8_t *in = nullptr;
  if (const uint32_t in_bytes = in_buf_bytes(p); in_bytes != 0) {
    in = static_cast<uint8_t *>(e.host.malloc(in_bytes));
    if (in == nullptr) {
      e.host.err_printf(f.in_alloc_failure, static_cast<int>(in_bytes));
      e.host.free(out);
      return 1;
    }
  }
  e.state.out_buf = out;
  e.state.in_buf = in;
  e.state.kernel = select_kernel(e.config, p);
  clear_stage(e.state);
  return 0;
}

void framer_close(encoder_core &e) {
  if (e.state.out_buf != nullptr) {
    e.host.free(e.state.out_buf);
    e.state.out_buf = nullptr;
  }
  if (e.state.in_buf != nullptr) {
    e.host.free(e.state.in_buf);
    e.state.in_buf = nullptr;
  }
}

int32_t framer_put(encoder_core &e, const uint8_t *bytes, uint32_t count, uint64_t timestamp, bool has_timestamp) {
  if (!e.state.started && start(e) != 0) return 1;

  if (has_timestamp) {
    // The timestamp belongs to the first new byte; the frame starts with the
    // whole sample periods already staged.
    const uint32_t staged_periods = e.state.staged_bytes == 0 ? 0 : e.state.staged_bytes / e.plan.in_unit_bytes;
    e.state.next_pts = static_cast<double>(timestamp) - static_cast<double>(staged_periods) * e.plan.sample_ticks;
  }

  // Bytes that do not complete the staged frame are only staged: the call
  // of a host that hands over small pieces takes this path most often.
  uint8_t *stage = staging(e);
  const uint32_t room = frame_bytes(e) - e.state.staged_bytes;
  if (room > count) {
    stage_piece(e, stage, bytes, count);
    return 0;
  }
  return put_frames(e, stage, bytes, count);
}

int32_t framer_flush(encoder_core &e) {
  uint32_t count = e.state.staged_bytes;
  if (count == 0) return 0;
  uint8_t *stage = staging(e);
  if (e.plan.pad_last_frame) {
    const uint32_t frame = frame_bytes(e);
    std::memset(stage + count, 0, frame - count);
    count = frame;
  }
  if (write_staged(e, stage, count) != 0) return 1;
  clear_stage(e.state);
  return 0;
}

} // namespace kxenc
