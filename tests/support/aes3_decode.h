// An independent reader of the AES3 output formats (SMPTE 302M, 331M and
// 382M), written from the formats themselves and sharing nothing with the
// library: it turns a stream back into samples and notes every framing, flag
// and checksum fault it meets on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxtest {

struct aes3_decoded {
  // Interleaved sample values, channel 0 first, as the host's containers
  // hold them: 16-bit values, 24-bit container values. A 20-bit SMPTE 302M
  // word carries only the top 20 bits of its container and comes back in
  // bits 4..23 with bits 0..3 zero.
  std::vector<uint32_t> samples;
  std::vector<uint32_t> frame_periods; // sample periods of each frame, in order
  std::vector<uint8_t> channel_status; // SMPTE 331M: the 24-byte block of the C bits
  std::vector<std::string> faults;     // departures from the format; empty when sound
};

// SMPTE 302M: frame headers, groups, V = 1, U = C = 0, F in the first
// subframe of every 192nd group of a frame and nowhere else. Without
// check_v_and_f, V and F may hold anything (for streams of other encoders,
// which may mark their audio valid with V = 0 and count F across frames).
aes3_decoded decode_302m(const std::vector<uint8_t> &bytes, int bits_code, unsigned channels,
                         bool check_v_and_f = true);

// SMPTE 331M: element headers (the five-frame sequence count assumes the
// stream starts in cadence slot 0), slot numbers, block-start flags, V = U =
// 0, even parity over bits 4..31, inactive slots zero, the same C bit in all
// active slots, every 192-period block carrying the same channel status
// block, and its CRCC.
aes3_decoded decode_331m(const std::vector<uint8_t> &bytes, int bits_code, unsigned channels, int frame_rate_code);

// SMPTE 382M has no header: frame_bytes gives each frame's size (from the
// FRAME_INFO records); a frame holds one block per channel.
aes3_decoded decode_382m(const std::vector<uint8_t> &bytes, const std::vector<uint32_t> &frame_bytes, int bits_code,
                         unsigned channels);

// CRC-8/AES (AES3 channel status CRCC) over n bytes, reflected form.
uint8_t crc8_aes(const uint8_t *bytes, size_t n);

// The channel status block an SMPTE 331M stream of this encoder carries in
// its C bits: professional use, linear PCM, no emphasis, 48 kHz, two-channel
// mode, bytes 6..21 unreliable, and the CRCC.
std::vector<uint8_t> expected_331m_channel_status();

} // namespace kxtest
