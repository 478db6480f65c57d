// Independent unpackers for DVD LPCM and HDMV LPCM streams, written from
// the byte layouts of the formats alone, so that the tests can turn the
// encoder's output back into samples. They parse the stream header, check
// every frame's size (and, for HDMV, its frame header) against it, and give
// the interleaved samples back.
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

} // namespace kxtest
