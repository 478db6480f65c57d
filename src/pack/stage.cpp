#include "pack/stage.h"

#include <cstring>

#include "pack/ticks.h"

namespace kxpcm {
namespace {

uint8_t *staging(pcm_encoder *enc) {
  return enc->backend->stage_in_out_buf ? enc->out_buf : enc->in_buf;
}

void report(pcm_encoder *enc, uint32_t bytes, int64_t timestamp) {
  frame_info_tt info{};
  info.bytes = bytes;
  info.timestamp = timestamp;
  enc->bs->side_info(enc->bs, 0, FRAME_INFO, &info, sizeof info);
}

// Start offset D in ticks: time_offset / time_scale seconds, truncated on
// its own before it is added to the frame's truncated timestamp.
int64_t start_offset(const pcm_encoder *enc) {
  if (enc->settings.time_offset <= 0) return 0;
  return ticks_to_i64(static_cast<double>(enc->settings.time_offset) /
                      enc->settings.time_scale * kTicksPerSecond);
}

bool write_all(pcm_encoder *enc, const uint8_t *bytes, uint32_t count) {
  if (enc->bs->write_bytes(enc->bs, bytes, count) == count) return true;
  enc->err_printf(enc->backend->write_failure);
  return false;
}

// Writes the converted frame of out_bytes bytes: [frame header] + out_buf,
// reports it, then advances time and cadence. Nothing advances on failure.
int32_t write_frame(pcm_encoder *enc, uint32_t out_bytes) {
  const pack_backend *be = enc->backend;
  uint32_t total = out_bytes;
  if (be->frame_header != nullptr) {
    uint8_t header[8];
    const uint32_t n = be->frame_header(enc, header);
    if (!write_all(enc, header, n)) return 1;
    total += n;
  }
  if (!write_all(enc, enc->out_buf, out_bytes)) return 1;
  report(enc, total, add_saturating(ticks_to_i64(enc->next_pts), start_offset(enc)));
  enc->next_pts += enc->frame_ticks[enc->cadence_pos];
  if (be->cadence) enc->cadence_pos = enc->cadence_pos == 4 ? 0 : enc->cadence_pos + 1;
  return 0;
}

// Converts the frame of count bytes at src and writes it. An in-place
// converter that ran over the staged bytes and whose frame could not be
// written runs once more: byte swapping is its own inverse, so the staged
// bytes are back in the host's order for the put or flush that completes
// the frame later.
int32_t convert_and_write(pcm_encoder *enc, const uint8_t *src, uint32_t count) {
  const uint32_t out_bytes = enc->convert(enc, src, count);
  if (write_frame(enc, out_bytes) == 0) return 0;
  if (src == enc->out_buf) enc->convert(enc, src, count);
  return 1;
}

int32_t stage_put(pcm_encoder *enc, const uint8_t *bytes, uint32_t count, uint64_t timestamp,
                  uint8_t has_timestamp) {
  if (!enc->started && enc->backend->first_call(enc) != 0) return 1;

  if (has_timestamp) {
    // The timestamp belongs to the first new byte; the frame starts with the
    // whole sample periods already staged.
    const uint32_t staged_periods = enc->staged_bytes / enc->in_unit_bytes;
    enc->next_pts = static_cast<double>(timestamp) -
                    static_cast<double>(staged_periods) * enc->sample_ticks;
  }

  uint8_t *stage = staging(enc);
  if (enc->staged_bytes != 0) {
    const uint32_t frame = stage_frame_bytes(enc);
    const uint32_t room = frame - enc->staged_bytes;
    if (room > count) {
      std::memcpy(stage + enc->staged_bytes, bytes, count);
      enc->staged_bytes += count;
      return 0;
    }
    std::memcpy(stage + enc->staged_bytes, bytes, room);
    if (convert_and_write(enc, stage, frame) != 0) return 1;
    enc->staged_bytes = 0;
    bytes += room;
    count -= room;
  }

  // Whole frames go to the converter straight from the host's bytes.
  for (uint32_t frame = stage_frame_bytes(enc); count >= frame; frame = stage_frame_bytes(enc)) {
    if (convert_and_write(enc, bytes, frame) != 0) return 1;
    bytes += frame;
    count -= frame;
  }

  if (count != 0) std::memcpy(stage, bytes, count);
  enc->staged_bytes = count;
  return 0;
}

int32_t stage_flush(pcm_encoder *enc) {
  uint32_t count = enc->staged_bytes;
  if (count == 0) return 0;
  uint8_t *stage = staging(enc);
  if (enc->backend->pad_last_frame) {
    const uint32_t frame = stage_frame_bytes(enc);
    std::memset(stage + count, 0, frame - count);
    count = frame;
  }
  if (convert_and_write(enc, stage, count) != 0) return 1;
  enc->staged_bytes = 0;
  return 0;
}

} // namespace

void stage_plan(pcm_encoder *enc, const uint32_t *frame_samples, const double *frame_ticks,
                uint32_t in_unit_bytes, uint32_t out_unit_bytes) {
  enc->frame_samples = frame_samples;
  enc->frame_ticks = frame_ticks;
  enc->sample_ticks = kTicksPerSecond / enc->sample_rate;
  enc->in_unit_bytes = in_unit_bytes;
  enc->out_unit_bytes = out_unit_bytes;
  for (uint32_t k = 0; k < kCadenceSlots; ++k) {
    enc->in_frame_bytes[k] = frame_samples[k] * in_unit_bytes;
    enc->out_frame_bytes[k] = frame_samples[k] * out_unit_bytes;
  }
}

int32_t stage_alloc(pcm_encoder *enc, uint32_t out_bytes, const char *out_failure,
                    uint32_t in_bytes, const char *in_failure) {
  auto *out = static_cast<uint8_t *>(enc->malloc(out_bytes));
  if (out == nullptr) {
    enc->err_printf(out_failure, static_cast<int>(out_bytes));
    return 1;
  }
  uint8_t *in = nullptr;
  if (in_bytes != 0) {
    in = static_cast<uint8_t *>(enc->malloc(in_bytes));
    if (in == nullptr) {
      enc->err_printf(in_failure, static_cast<int>(in_bytes));
      enc->free(out);
      return 1;
    }
  }
  enc->out_buf = out;
  enc->in_buf = in;
  return 0;
}

void stage_bind(pcm_encoder *enc, const pack_backend *backend, convert_fn_t convert) {
  enc->backend = backend;
  enc->convert = convert;
  enc->put_fn = stage_put;
  enc->flush_fn = stage_flush;
}

int32_t stage_write_stream_header(pcm_encoder *enc, const uint8_t header[8]) {
  if (!write_all(enc, header, 8)) return 1;
  report(enc, 8, -1);
  enc->started = 1;
  return 0;
}

} // namespace kxpcm
