// WAV written in order, for an output that cannot seek (standard output
// that is a pipe, a FIFO, a socket): the form FFmpeg writes to a pipe, its
// RIFF and data sizes 0xFFFFFFFF, as no length is known when the header
// goes out. FFmpeg reads such a stream to its end, however long; sox
// (with a warning at the end, "Premature EOF") and libsndfile read up to
// the 4 GiB that the sizes can say. sox's own form, 0x7FFFF000, would
// have FFmpeg stop at 2 GiB. WAVE_FORMAT_EXTENSIBLE, with the channel mask
// of the layout where there is one, for more than two channels or more
// than 16 bits, as libsndfile writes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxpcm_tool {

// The header: `bits` 16 or 24 (a 20-bit sample in the top 20 of 24), `mask`
// the WAVE channel mask, 0 for none.
std::vector<uint8_t> wav_stream_header(uint32_t rate, unsigned channels, unsigned bits, uint32_t mask);

// The WAVE channel mask of libsndfile's channel map (SF_CHANNEL_MAP_*), or
// 0 where it names a speaker WAVE has no bit for, or names them out of
// WAVE's order, or twice.
uint32_t wave_mask_of_sndfile_map(const std::vector<int> &map);

// Sizes up to this many bytes of samples are what sox and libsndfile read
// of the stream.
inline constexpr uint64_t wav_stream_sized_bytes = 0xFFFFFFFFull - 36 - 8;

// Writes all of `bytes` to `fd`; errno of a failed write, 0 when written.
int write_all(int fd, const uint8_t *bytes, size_t count);

} // namespace kxpcm_tool
