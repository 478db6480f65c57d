// FFmpeg's command-line encoders as a peer of the library's streams: raw
// little-endian samples in, the encoder's packets end to end out (`-f
// data`: no container, no stream header of ours).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kxtest {

// Whether an ffmpeg program is on the PATH (asked once).
bool have_ffmpeg();

// FFmpeg's packets for little-endian input at the given rate, channel
// count and width (PCM_BITS_16, else 3-byte samples), encoded by `codec`
// with further input and output options; nothing when ffmpeg fails.
std::optional<std::vector<uint8_t>> ffmpeg_encode(const std::vector<uint8_t> &input, uint32_t rate, unsigned channels,
                                                  int32_t bits, const std::string &codec,
                                                  const std::string &input_options = "",
                                                  const std::string &output_options = "");

// The input with host channel p placed at FFmpeg's channel perm[p].
std::vector<uint8_t> permuted(const std::vector<uint8_t> &input, const std::vector<unsigned> &perm, unsigned width);

} // namespace kxtest
