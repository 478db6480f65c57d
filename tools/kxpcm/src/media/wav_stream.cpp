/*
 * Builds the header of a PCM WAV stream whose length is not known when it begins, and writes bytes
 * to a descriptor. wave_mask_of_sndfile_map turns a libsndfile channel map into the kind of
 * speaker mask that wav_stream_header takes; write_all passes bytes on in as many writes as it
 * needs.
 */
#include "media/wav_stream.h"

#include <cerrno>

#include <sndfile.h>
#include <unistd.h>

namespace kxpcm_tool {
namespace {

// Little-endian fields into a header of at most 68 bytes.
struct header_bytes {
  // The extensible header fills this exactly: 12 bytes of RIFF, 8 + 40 of fmt and 8 of data. The
  // put functions check no bound, so a longer header needs a larger array.
  uint8_t b[68] = {};
  size_t n = 0;
  void put16(uint32_t v) {
    b[n++] = static_cast<uint8_t>(v);
    b[n++] = static_cast<uint8_t>(v >> 8);
  }
  void put32(uint32_t v) {
    put16(v & 0xFFFFu);
    put16(v >> 16);
  }
  void tag(const char *t) {
    for (int k = 0; k < 4; ++k) b[n++] = static_cast<uint8_t>(t[k]);
  }
};

// WAVE's speaker bits, in its channel order, by libsndfile's names.
uint32_t wave_bit(int m) {
  switch (m) {
  case SF_CHANNEL_MAP_LEFT:
  case SF_CHANNEL_MAP_FRONT_LEFT: return 0x1;
  case SF_CHANNEL_MAP_RIGHT:
  case SF_CHANNEL_MAP_FRONT_RIGHT: return 0x2;
  case SF_CHANNEL_MAP_CENTER:
  case SF_CHANNEL_MAP_FRONT_CENTER: return 0x4;
  case SF_CHANNEL_MAP_LFE: return 0x8;
  case SF_CHANNEL_MAP_REAR_LEFT: return 0x10;
  case SF_CHANNEL_MAP_REAR_RIGHT: return 0x20;
  case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return 0x40;
  case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return 0x80;
  case SF_CHANNEL_MAP_REAR_CENTER: return 0x100;
  case SF_CHANNEL_MAP_SIDE_LEFT: return 0x200;
  case SF_CHANNEL_MAP_SIDE_RIGHT: return 0x400;
  case SF_CHANNEL_MAP_TOP_CENTER: return 0x800;
  case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return 0x1000;
  case SF_CHANNEL_MAP_TOP_FRONT_CENTER: return 0x2000;
  case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return 0x4000;
  case SF_CHANNEL_MAP_TOP_REAR_LEFT: return 0x8000;
  case SF_CHANNEL_MAP_TOP_REAR_CENTER: return 0x10000;
  case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return 0x20000;
  default: return 0;
  }
}

} // namespace

uint32_t wave_mask_of_sndfile_map(const std::vector<int> &map) {
  uint32_t mask = 0, last = 0;
  for (const int m : map) {
    const uint32_t bit = wave_bit(m);
    // WAVE orders channels by rising speaker bit, so a map that is out of order, repeats a
    // position or has one without a bit gets no mask: left, right, center gives 0x7, but center,
    // left, right gives 0.
    if (bit == 0 || bit <= last) return 0;
    mask |= bit;
    last = bit;
  }
  return mask;
}

std::vector<uint8_t> wav_stream_header(uint32_t rate, unsigned channels, unsigned bits, uint32_t mask) {
  const bool extensible = channels > 2 || bits > 16 || mask != 0;
  const uint32_t block = channels * (bits / 8);
  header_bytes h;
  h.tag("RIFF");
  // All ones say that the length is not known, here and in the data chunk.
  h.put32(0xFFFFFFFFu);
  h.tag("WAVE");
  h.tag("fmt ");
  h.put32(extensible ? 40 : 16);
  h.put16(extensible ? 0xFFFE : 1);
  h.put16(channels);
  h.put32(rate);
  h.put32(rate * block);
  h.put16(block);
  h.put16(bits);
  if (extensible) {
    static constexpr uint8_t kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The bytes that follow in this chunk: 2 of valid bits, 4 of mask and 16 of GUID.
    h.put16(22);
    h.put16(bits);
    h.put32(mask);
    for (const uint8_t g : kPcm) h.b[h.n++] = g;
  }
  h.tag("data");
  h.put32(0xFFFFFFFFu);
  return std::vector<uint8_t>(h.b, h.b + h.n);
}

int write_all(int fd, const uint8_t *bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is reported as EIO, since retrying it could loop forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return 0;
}

} // namespace kxpcm_tool
