// Streams for the reader's tests against FFmpeg: FFmpeg run on files of
// the test's own, a program stream that carries DVD LPCM frames as
// FFmpeg's demuxer takes them, and music-like fixtures (whose grouping the
// reader must find from the content) beside white noise (whose it cannot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kxtest {

using bytes = std::vector<uint8_t>;

// Runs `ffmpeg -nostdin -v error -y ARGS` in a directory of its own that
// holds `files` (name, bytes); ARGS names them and the output `output`,
// whose bytes are returned; nothing when ffmpeg fails.
std::optional<bytes> run_ffmpeg(const std::vector<std::pair<std::string, bytes>> &files, const std::string &args,
                                const std::string &output);

// An MPEG-2 program stream of DVD LPCM: each frame of `frame_bytes` of the
// payload (the last one as it stands) in a PES packet of private stream 1,
// substream 0xA0, behind the audio frame header that names the stream's
// parameters, each in a pack of its own; then the end code.
bytes dvd_program_stream(const bytes &payload, std::size_t frame_bytes, unsigned channels, unsigned bits,
                         uint32_t rate);

// Music-like samples: in each channel a few sines of its own under slow
// envelopes, at about -12 dBFS, with a little noise below; little-endian,
// 2 bytes a sample at 16 bits, 3 at 20 and 24 (a 20-bit sample in the top
// 20 bits), `periods` sample periods of `channels` channels.
bytes music(std::size_t periods, unsigned channels, unsigned bits, uint32_t rate, uint32_t seed);

// White noise at full scale, as `music` lays it out.
bytes white_noise(std::size_t periods, unsigned channels, unsigned bits, uint32_t seed);

// Little-endian samples of `from_width` bytes (a 4-byte FFmpeg s32 sample,
// or 3 or 2 bytes) as samples of `to_width` bytes, their top bytes kept.
bytes top_bytes(const bytes &samples, unsigned from_width, unsigned to_width);

} // namespace kxtest
