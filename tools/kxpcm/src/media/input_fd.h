// Reading an input descriptor as a stream: the one read loop of the tool's
// inputs (sound files and raw PCM from pipes, FIFOs and devices; streams
// and containers for the reading commands). A read that is interrupted
// (EINTR) is made again; a descriptor left non-blocking by whoever handed
// it over (EAGAIN) is waited on with poll() rather than taken for its end;
// only a read of 0 bytes is the end, and any other failure is an error,
// never an end of input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kxpcm_tool {

// Reads up to `n` bytes (at least 1 unless at the end): the count, 0 at
// the end of the input, or -1 with errno set on a read error.
long read_input(int fd, uint8_t *into, size_t n);

// Reads `n` bytes unless the input ends first: the count read, or -1 with
// errno set on a read error.
long read_input_fully(int fd, uint8_t *into, size_t n);

} // namespace kxpcm_tool
