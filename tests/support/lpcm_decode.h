// Independent unpackers for DVD LPCM, HDMV LPCM and Standard LPCM streams,
// written from the byte layouts of the formats alone, so that the tests can
// turn the encoder's output back into samples. They parse the stream header,
// check every frame's size (and, for HDMV, its frame header) against it, and
// give the interleaved samples back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxtest {

struct decoded_lpcm {
  std::string error; // empty when the whole stream parsed
  unsigned channels = 0;
  unsigned bits = 0; // 16, 20 or 24
  uint32_t sample_rate = 0;
  size_t frames = 0;
  std::vector<uint32_t> frame_periods; // sample periods of each frame, in order
  // Interleaved sample values: 16-bit samples as 0..0xFFFF, 20- and 24-bit
  // samples as the 24-bit value of their 3-byte container (a DVD 20-bit
  // sample has its lowest four bits 0).
  std::vector<uint32_t> samples;
};

// A whole DVD LPCM stream: "LPCM" stream header, then frames.
decoded_lpcm decode_dvd_lpcm(const std::vector<uint8_t> &stream);

// A whole HDMV LPCM stream: "HDMV" stream header, then frames each led by
// its 4-byte frame header.
decoded_lpcm decode_hdmv_lpcm(const std::vector<uint8_t> &stream);

// A whole Standard LPCM stream: "LPCM" stream header, then frames of
// big-endian samples. The stream carries no frame boundaries, so they come
// from frame_bytes, the byte counts of the FRAME_INFO records in order (the
// stream header's first); every frame is whole sample periods.
decoded_lpcm decode_std_lpcm(const std::vector<uint8_t> &stream, const std::vector<uint32_t> &frame_bytes);

} // namespace kxtest
