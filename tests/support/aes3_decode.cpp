/*
 * Turns three byte layouts back into sample values and collects departures as text instead of
 * failing. Each decoder moves one byte position through the stream, frame by frame. A wrong flag
 * or field is noted and decoding continues, while a short header or a size that does not fit ends
 * the loop, because the next frame can no longer be located. Period and block counts restart with
 * each frame, and the 331M reader also carries its channel status reference across frames.
 */
#include "aes3_decode.h"

#include <sstream>

namespace kxtest {
namespace {

// One systematic error would otherwise add a fault per sample. Later faults are dropped silently,
// so 40 entries mean at least 40.
constexpr size_t kMaxFaults = 40;

void fault(aes3_decoded &d, const std::string &what) {
  if (d.faults.size() < kMaxFaults) d.faults.push_back(what);
}

std::string at(size_t frame, size_t period, const char *what) {
  std::ostringstream o;
  o << "frame " << frame << " period " << period << ": " << what;
  return o.str();
}

unsigned width_bits(int bits_code) { return bits_code == 0 ? 16 : bits_code == 1 ? 20 : 24; }
unsigned container_bytes(int bits_code) { return bits_code == 0 ? 2 : 3; }

int ones(uint64_t v) {
  int n = 0;
  for (; v != 0; v >>= 1) n += static_cast<int>(v & 1);
  return n;
}

} // namespace

// Bits enter lowest first, so the register shifts right and 0xB8 is the polynomial 0x1D with its
// bits reversed.
uint8_t crc8_aes(const uint8_t *bytes, size_t n) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xB8) : crc >> 1;
  }
  return crc;
}

// Byte 23 is a literal, so changing an earlier byte needs a new checksum here too.
std::vector<uint8_t> expected_331m_channel_status() {
  std::vector<uint8_t> b(24, 0);
  b[0] = 0x85;
  b[1] = 0x08;
  b[22] = 0xE0;
  b[23] = 0xD2;
  return b;
}

aes3_decoded decode_302m(const std::vector<uint8_t> &bytes, int bits_code, unsigned channels, bool check_v_and_f) {
  aes3_decoded d;
  const unsigned bits = width_bits(bits_code);
  const unsigned sub_bits = bits + 4; // audio, V, U, C, F
  // A group is two subframes: 5, 6 or 7 bytes for 16, 20 or 24 bits. At most 56 bits, it fits the
  // 64-bit word below.
  const unsigned group_bytes = 2 * sub_bits / 8;
  // A divisor below, so channels must be even and at least 2.
  const unsigned pairs = channels / 2;
  size_t pos = 0;
  for (size_t frame = 0; pos < bytes.size(); ++frame) {
    if (bytes.size() - pos < 4) {
      fault(d, "truncated frame header");
      break;
    }
    const uint8_t *h = &bytes[pos];
    const uint32_t payload = uint32_t{h[0]} << 8 | h[1];
    if ((h[2] >> 6) != channels / 2 - 1) fault(d, at(frame, 0, "channel count code"));
    if ((h[2] & 0x3F) != 0 || (h[3] >> 6) != 0) fault(d, at(frame, 0, "channel identification"));
    if (((h[3] >> 4) & 3) != static_cast<unsigned>(bits_code)) fault(d, at(frame, 0, "width code"));
    if ((h[3] & 0x0F) != 0) fault(d, at(frame, 0, "alignment bits"));
    pos += 4;
    // The payload excludes the 4 header bytes. For stereo at 24 bits, 1920 periods give 1920 x 7 =
    // 13440.
    if (payload % (group_bytes * pairs) != 0 || bytes.size() - pos < payload) {
      fault(d, at(frame, 0, "payload size"));
      break;
    }
    const uint32_t groups = payload / group_bytes;
    d.frame_periods.push_back(groups / pairs);
    for (uint32_t g = 0; g < groups; ++g) {
      uint64_t v = 0;
      for (unsigned k = 0; k < group_bytes; ++k) v = v << 8 | bytes[pos + k];
      pos += group_bytes;
      unsigned next = group_bytes * 8; // bits still to read, first bit highest
      // Each call consumes a bit, so the order of calls is the order of the stream. A 5-byte group
      // starts at bit 39.
      auto bit = [&] { return static_cast<unsigned>(v >> --next & 1); };
      for (unsigned sub = 0; sub < 2; ++sub) {
        uint32_t audio = 0;
        // Audio arrives least significant bit first, so the i-th bit read lands in bit i.
        for (unsigned i = 0; i < bits; ++i) audio |= uint32_t{bit()} << i;
        const unsigned vb = bit(), ub = bit(), cb = bit(), fb = bit();
        const size_t period = g / pairs;
        if (check_v_and_f && vb != 1) fault(d, at(frame, period, "V bit not 1"));
        if (ub != 0 || cb != 0) fault(d, at(frame, period, "U or C bit set"));
        // g counts groups, not sample periods: with four pairs, F returns every 192 / 4 = 48
        // periods.
        if (check_v_and_f && fb != (sub == 0 && g % 192 == 0 ? 1u : 0u)) fault(d, at(frame, period, "F bit"));
        d.samples.push_back(bits == 20 ? audio << 4 : audio);
      }
    }
  }
  return d;
}

aes3_decoded decode_331m(const std::vector<uint8_t> &bytes, int bits_code, unsigned channels, int frame_rate_code) {
  aes3_decoded d;
  std::vector<uint8_t> status(24, 0);
  bool have_block = false;
  size_t pos = 0;
  for (size_t frame = 0; pos < bytes.size(); ++frame) {
    if (bytes.size() - pos < 4) {
      fault(d, "truncated element header");
      break;
    }
    const uint8_t *h = &bytes[pos];
    const bool sequenced = frame_rate_code == 4 || frame_rate_code == 7;
    // Frames 0 to 4 count 1 to 5 and frame 5 is 1 again, so the first header bytes run 0x81 to
    // 0x85. Other rates hold 0x80.
    const unsigned seq = sequenced ? static_cast<unsigned>(frame % 5 + 1) : 0;
    if (h[0] != (0x80 | seq)) fault(d, at(frame, 0, "sequence count"));
    const uint32_t periods = h[1] | uint32_t{h[2]} << 8;
    if (h[3] != ((1u << channels) - 1)) fault(d, at(frame, 0, "channel valid flags"));
    pos += 4;
    // Each period takes eight 4-byte words whatever the channel count, hence 32 bytes.
    if (bytes.size() - pos < size_t{periods} * 32) {
      fault(d, at(frame, 0, "truncated body"));
      break;
    }
    d.frame_periods.push_back(periods);
    for (uint32_t s = 0; s < periods; ++s) {
      int period_c = -1;
      for (unsigned j = 0; j < 8; ++j) {
        const uint8_t *b = &bytes[pos];
        const uint32_t w = b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        pos += 4;
        if (j >= channels) {
          if (w != 0) fault(d, at(frame, s, "inactive slot not zero"));
          continue;
        }
        if ((w & 7) != j) fault(d, at(frame, s, "slot number"));
        if (((w >> 3) & 1) != (j == 0 && s % 192 == 0 ? 1u : 0u)) fault(d, at(frame, s, "block-start flag"));
        if ((w >> 28 & 3) != 0) fault(d, at(frame, s, "V or U bit set"));
        // The shifted word still includes bit 31, the parity bit itself, so the total must be
        // even.
        if (ones(w >> 4) % 2 != 0) fault(d, at(frame, s, "parity"));
        const int c = static_cast<int>(w >> 30 & 1);
        if (period_c >= 0 && c != period_c) fault(d, at(frame, s, "C bit differs between slots"));
        period_c = c;
        const uint32_t audio = w >> 4 & 0xFFFFFF;
        if (bits_code == 0) {
          if ((audio & 0xFF) != 0) fault(d, at(frame, s, "16-bit sample with low bits set"));
          // 16-bit audio sits in the top of the 24-bit field.
          d.samples.push_back(audio >> 8);
        } else {
          d.samples.push_back(audio);
        }
      }
      // The channel status block: bit (s mod 8) of byte (s div 8) in each
      // 192-period block of a frame; the first block is the reference.
      const unsigned bitpos = s % 192;
      const int c = period_c < 0 ? 0 : period_c;
      // The reference is complete only after bit 191; from then on bits are compared. A
      // 1602-period frame ends 66 bits into its ninth block, and those are checked too.
      if (!have_block)
        status[bitpos / 8] |= static_cast<uint8_t>(c << (bitpos % 8));
      else if (((status[bitpos / 8] >> (bitpos % 8)) & 1) != c)
        fault(d, at(frame, s, "C bit departs from the channel status block"));
      if (bitpos == 191) have_block = true;
    }
  }
  if (have_block) {
    d.channel_status = status;
    if (crc8_aes(status.data(), 23) != status[23]) fault(d, "channel status CRCC");
  }
  return d;
}

aes3_decoded decode_382m(const std::vector<uint8_t> &bytes, const std::vector<uint32_t> &frame_bytes, int bits_code,
                         unsigned channels) {
  aes3_decoded d;
  const unsigned w = container_bytes(bits_code);
  size_t pos = 0;
  for (size_t frame = 0; frame < frame_bytes.size(); ++frame) {
    const size_t size = frame_bytes[frame];
    if (size % (size_t{channels} * w) != 0 || bytes.size() - pos < size) {
      fault(d, at(frame, 0, "frame size"));
      break;
    }
    const size_t block = size / channels;
    const size_t periods = block / w;
    d.frame_periods.push_back(static_cast<uint32_t>(periods));
    for (size_t s = 0; s < periods; ++s)
      for (size_t k = 0; k < channels; ++k) {
        // Channels lie one after another, and this loop interleaves them again. In a 7680-byte
        // stereo frame at 16 bits, sample 2 of channel 1 is at 3840 + 4.
        const uint8_t *p = &bytes[pos + k * block + s * w];
        uint32_t v = 0;
        for (unsigned i = 0; i < w; ++i) v |= uint32_t{p[i]} << (8 * i);
        d.samples.push_back(v);
      }
    pos += size;
  }
  if (pos != bytes.size()) fault(d, "bytes beyond the last frame");
  return d;
}

} // namespace kxtest
