/*
 * Turns whole LPCM streams back into interleaved sample values so that encoder output can be
 * compared with its input. Each decoder checks the 8-byte stream header first, derives the sizes
 * it expects from the parameters found there, then walks the frames from byte 8. The result struct
 * is filled along the way: the first mismatch puts a message in its error field and returns at
 * once, so samples and frame counts gathered before it stay in place. Callers therefore have to
 * look at the error before they trust the samples.
 */
#include "lpcm_decode.h"

#include <cstring>

namespace kxtest {
namespace {

// Sample periods per frame: DVD 1/600 s, HDMV 5 ms.
uint32_t dvd_frame_periods(uint32_t rate) { return rate == 48000 ? 80 : 160; }
uint32_t hdmv_frame_periods(uint32_t rate) { return rate == 48000 ? 240 : 480; }

// Code 3 gives 0, which the header checks below take as a bad width.
unsigned bits_of_code(unsigned code) { return code == 0 ? 16 : code == 1 ? 20 : code == 2 ? 24 : 0; }

// One pair of sample periods A, B of a DVD frame (2 x N samples).
void dvd_group(const uint8_t *g, unsigned n, unsigned bits, std::vector<uint32_t> &out) {
  // The first 4n bytes hold the upper 16 bits of all 2n samples, big-endian; the low parts follow
  // together from byte 4n on.
  for (unsigned i = 0; i < 2 * n; ++i) {
    const uint32_t hm = uint32_t{g[2 * i]} << 8 | g[2 * i + 1];
    switch (bits) {
    case 16: out.push_back(hm); break;
    // Two samples share one packed byte, the even one in its high nibble. With upper bits 0x1234
    // and packed byte 0x5F, an even sample becomes 0x123450 and an odd one 0x1234F0.
    case 20: {
      const uint8_t packed = g[4 * n + i / 2];
      const uint32_t nibble = i % 2 == 0 ? packed >> 4 : packed & 0x0Fu;
      out.push_back(hm << 8 | nibble << 4);
      break;
    }
    default: out.push_back(hm << 8 | g[4 * n + i]); break;
    }
  }
}

// The 8-byte stream header of DVD and Standard LPCM: "LPCM", byte 4 the
// width (bits 6-5), channel count - 1 (bits 4-2) and rate (bit 0) codes,
// byte 6 `kind`, byte 7 zero. False, with the error set, where it is not.
bool lpcm_stream_header(const std::vector<uint8_t> &stream, uint8_t kind, const char *missing, decoded_lpcm &d) {
  // The size test comes first, so the comparisons after it have eight bytes to read.
  if (stream.size() < 8 || std::memcmp(stream.data(), "LPCM", 4) != 0 || stream[6] != kind || stream[7] != 0) {
    d.error = missing;
    return false;
  }
  // Byte 0x44, for example, has width code 2, channel code 1 and rate bit 0: 24 bits, 2 channels,
  // 48 kHz.
  const uint8_t b4 = stream[4];
  d.bits = bits_of_code(b4 >> 5 & 3u);
  d.channels = (b4 >> 2 & 7u) + 1;
  d.sample_rate = (b4 & 1u) ? 96000 : 48000;
  if (d.bits == 0) {
    d.error = "bad width code";
    return false;
  }
  return true;
}

} // namespace

decoded_lpcm decode_dvd_lpcm(const std::vector<uint8_t> &stream) {
  decoded_lpcm d;
  if (!lpcm_stream_header(stream, 0, "no DVD LPCM stream header", d)) return d;
  const unsigned n = d.channels;
  // Bytes for two sample periods: 4n of upper halves, plus n of shared nibbles at 20 bits or 2n of
  // low bytes at 24.
  const size_t group = d.bits == 16 ? 4 * n : d.bits == 20 ? 5 * n : 6 * n;
  // A group spans two periods, hence the halving: 16-bit stereo at 48 kHz gives 8 * 80 / 2 = 320
  // bytes.
  const size_t frame = group * dvd_frame_periods(d.sample_rate) / 2;
  const size_t payload = stream.size() - 8;
  // A stream of only the header passes with zero frames. The check also keeps dvd_group inside the
  // buffer, since a frame is whole groups.
  if (payload % frame != 0) {
    d.error = "payload of " + std::to_string(payload) + " bytes is no whole number of " + std::to_string(frame) +
              "-byte frames";
    return d;
  }
  d.frames = payload / frame;
  d.frame_periods.assign(d.frames, dvd_frame_periods(d.sample_rate));
  for (size_t pos = 8; pos < stream.size(); pos += group) dvd_group(&stream[pos], n, d.bits, d.samples);
  return d;
}

decoded_lpcm decode_hdmv_lpcm(const std::vector<uint8_t> &stream) {
  decoded_lpcm d;
  if (stream.size() < 8 || std::memcmp(stream.data(), "HDMV", 4) != 0 || stream[4] != 0x0D || stream[6] != 0 ||
      stream[7] != 0) {
    d.error = "no HDMV stream header";
    return d;
  }
  // Rate in the top three bits, width in the next two, channel count less one in the low three:
  // 0x31 is 96 kHz, 24 bits, 2 channels.
  const uint8_t b5 = stream[5];
  const unsigned rate_code = b5 >> 5;
  d.bits = bits_of_code(b5 >> 3 & 3u);
  d.channels = (b5 & 7u) + 1;
  if (rate_code > 1 || d.bits == 0) {
    d.error = "bad rate or width code";
    return d;
  }
  d.sample_rate = rate_code == 0 ? 48000 : 96000;
  const unsigned n = d.channels;
  const unsigned w = d.bits == 16 ? 2 : 3;
  const size_t payload = size_t{hdmv_frame_periods(d.sample_rate)} * w * n;
  // channel assignment for 2, 4, 6 and 8 channels
  const uint8_t assignment = n == 2 ? 3 : n == 4 ? 7 : n == 6 ? 9 : n == 8 ? 11 : 0;
  // Every frame header must repeat these two bytes. Stereo at 48 kHz gives 0x31 here, and 16-bit
  // samples give 0x40 in the next.
  const uint8_t byte2 = static_cast<uint8_t>(assignment << 4 | (d.sample_rate == 48000 ? 1 : 4));
  const uint8_t byte3 = static_cast<uint8_t>((d.bits == 16 ? 1 : d.bits == 20 ? 2 : 3) << 6);
  for (size_t pos = 8; pos < stream.size(); pos += 4 + payload) {
    const std::string where = "frame " + std::to_string(d.frames) + ": ";
    // The loop condition keeps pos below the stream size, so the subtraction cannot wrap.
    if (stream.size() - pos < 4 + payload) {
      d.error = where + "truncated";
      return d;
    }
    const size_t size = size_t{stream[pos]} << 8 | stream[pos + 1];
    if (size != payload || stream[pos + 2] != byte2 || stream[pos + 3] != byte3) {
      d.error = where + "frame header disagrees with the stream header";
      return d;
    }
    for (size_t i = pos + 4; i < pos + 4 + payload; i += w)
      d.samples.push_back(w == 2 ? uint32_t{stream[i]} << 8 | stream[i + 1]
                                 : uint32_t{stream[i]} << 16 | uint32_t{stream[i + 1]} << 8 | stream[i + 2]);
    ++d.frames;
    d.frame_periods.push_back(hdmv_frame_periods(d.sample_rate));
  }
  return d;
}

decoded_lpcm decode_std_lpcm(const std::vector<uint8_t> &stream, const std::vector<uint32_t> &frame_bytes) {
  decoded_lpcm d;
  if (!lpcm_stream_header(stream, 0x80, "no Standard LPCM stream header", d)) return d;
  if (frame_bytes.empty() || frame_bytes[0] != 8) {
    d.error = "the stream header is not reported as 8 bytes";
    return d;
  }
  const unsigned w = d.bits == 16 ? 2 : 3;
  const size_t period = size_t{w} * d.channels;
  size_t pos = 8;
  for (size_t k = 1; k < frame_bytes.size(); ++k) {
    const std::string where = "frame " + std::to_string(d.frames) + ": ";
    const size_t size = frame_bytes[k];
    // A size of zero passes and counts as a frame of zero periods.
    if (size % period != 0) {
      d.error = where + std::to_string(size) + " bytes are no whole number of sample periods";
      return d;
    }
    // Each earlier size was checked the same way, so pos is at most the stream size here and the
    // difference cannot wrap.
    if (stream.size() - pos < size) {
      d.error = where + "truncated";
      return d;
    }
    for (size_t i = pos; i < pos + size; i += w)
      d.samples.push_back(w == 2 ? uint32_t{stream[i]} << 8 | stream[i + 1]
                                 : uint32_t{stream[i]} << 16 | uint32_t{stream[i + 1]} << 8 | stream[i + 2]);
    pos += size;
    ++d.frames;
    d.frame_periods.push_back(static_cast<uint32_t>(size / period));
  }
  // The samples stay in the result even when this error is set.
  if (pos != stream.size()) d.error = "bytes beyond the last frame";
  return d;
}

} // namespace kxtest
