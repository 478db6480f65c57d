// FFmpeg's encoder of the same format, through libavcodec, for the
// benchmark's comparison: send and receive only. Built where libavcodec's
// development files were found at configure time (KX_BENCH_FFMPEG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kxbench {

class ffmpeg_peer {
public:
  virtual ~ffmpeg_peer() = default;
  // Encodes the whole input once: every frame sent, every packet received.
  // Returns the packet bytes.
  virtual size_t encode() = 0;
  virtual std::string name() const = 0;
};

// The encoder standing in for a format (s302m, pcm_bluray, pcm_dvd,
// pcm_s16be, pcm_s24be) fed with the host's interleaved little-endian
// samples, turned into FFmpeg's sample format beforehand; null where
// FFmpeg has no encoder of the same bytes or libavcodec is absent.
// frame_periods is the format's frame length, used where the encoder
// takes any frame size.
std::unique_ptr<ffmpeg_peer> make_ffmpeg_peer(int32_t pcm_type, unsigned channels, unsigned bits, const uint8_t *input,
                                              size_t periods, unsigned frame_periods);

} // namespace kxbench
