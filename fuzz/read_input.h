// How the read fuzzer takes its bytes, and the reader's differential host
// (bench/diff_read.cpp) with it, so that the corpus means the same to
// both: five bytes choose the format and the options (channels, width,
// rate, frame rate, no stream header, strict, DVD sample grouping) and the
// size of the pieces the stream is fed in; the rest is the stream. In the container mode the
// pieces are a container's packets, as the tool hands them over: each
// ends a packet, and a piece that begins with 0xFF is a place where the
// container could not be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "format/formats.h"
#include "read/reader.h"

namespace kxfuzz {

struct read_input {
  kxenc::read::options options;
  bool packets = false; // container mode
  size_t piece = 1;     // bytes fed at a time
  const uint8_t *stream = nullptr;
  size_t size = 0;
};

// Nothing for fewer than the five bytes of options.
inline std::optional<read_input> read_input_of(const uint8_t *data, size_t size) {
  static constexpr uint32_t kBits[] = {0, 16, 20, 24};
  static constexpr uint32_t kRates[] = {0, 48000, 96000, 0};
  if (size < 5) return std::nullopt;
  read_input in;
  kxenc::read::options &o = in.options;
  // The format by its place in the format table.
  o.pcm_type = kxenc::kFormats[data[0] % std::size(kxenc::kFormats)].pcm_type;
  const uint8_t flags = data[1];
  o.channels = flags & 0x80 ? 1u + data[2] % 20u : 0u;
  o.bits = kBits[flags & 3u];
  o.sample_rate = kRates[flags >> 2 & 3u];
  o.frame_rate_code = data[3] % 10;
  o.headerless = (flags & 0x10) != 0;
  o.strict = (data[3] & 0x80) != 0;
  in.packets = (flags & 0x40) != 0;
  in.piece = 1 + (data[4] & 0x1Fu) * (flags & 0x20 ? 1u : 257u);
  static constexpr kxenc::read::dvd_grouping kGroupings[] = {
      kxenc::read::dvd_grouping::automatic, kxenc::read::dvd_grouping::periods, kxenc::read::dvd_grouping::fours,
      kxenc::read::dvd_grouping::automatic};
  o.grouping = kGroupings[data[4] >> 5 & 3u];
  in.stream = data + 5;
  in.size = size - 5;
  return in;
}

// Feeds the stream to the reader piece by piece, then finishes it;
// `after_piece(end)` runs after each piece, `end` the bytes fed so far.
template <typename F> void feed(kxenc::read::reader &r, const read_input &in, F &&after_piece) {
  for (size_t at = 0; at < in.size; at += in.piece) {
    if (in.packets && in.stream[at] == 0xFF) r.container_damage(at, "a damaged packet");
    const size_t n = in.size - at < in.piece ? in.size - at : in.piece;
    r.feed(in.stream + at, n);
    if (in.packets) r.packet_end();
    after_piece(at + n);
  }
  r.finish();
}

} // namespace kxfuzz
