// Inside the reader: the AES3 channel status blocks of a stream's channels
// (SMPTE 302M and 331M), gathered from their C bits one sample period at a
// time, and each whole block judged:
//   - its CRCC, where the block is of professional use (status_crc);
//   - against the channel's block before: a field that changes (bytes 14
//     to 21 aside, and the CRCC that follows them) is a channel_status
//     violation, and so are addresses that are flagged reliable and do not
//     advance by the sample periods between the two blocks' starts (the
//     time of day may also go round at midnight);
//   - against the samples it came with: a word length that the samples
//     exceed, or that the stream's width cannot hold, a rate other than the
//     one the options give (channel_status violations, once a channel);
//     a rate other than the assumed one, and consumer use, are written in
//     the channel's record only.
// A block that a frame or the stream cuts short has its bits so far held
// to the channel's block before, the addresses and the CRCC aside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/channel_status.h"
#include "read/engine.h"

namespace kxenc::read::detail {

class status_blocks {
public:
  explicit status_blocks(engine &e) : e_(e) {}

  // The stream has `channels` channels (again, after a join: the blocks
  // begin afresh, the records stay).
  void reset(uint32_t channels);
  bool active(uint32_t c) const { return ch_[c].active; }
  // A block of channel c begins at sample period `period` of the stream,
  // its first C bit in the group or word at byte `at`; a block begun and
  // not whole is cut short there.
  void begin(uint32_t c, uint64_t period, uint64_t at, frame_faults &faults);
  // The next C bit of channel c, with its sample, its bits at the top of
  // 24 (a 16-bit sample shifted up by 8, a 20-bit one by 4). A block made
  // whole by it is judged.
  void bit(uint32_t c, uint32_t c_bit, uint32_t sample24, frame_faults &faults, int64_t frame) {
    channel &x = ch_[c];
    if (!x.active) return;
    if (c_bit != 0) x.bits[x.count / 8] = static_cast<uint8_t>(x.bits[x.count / 8] | 1u << (x.count % 8));
    x.ored |= sample24;
    if (++x.count == kBlockBits) whole(c, faults, frame);
  }
  // A block begun and not whole is cut short (the frame or the stream
  // ends): its bits so far against the block before.
  void cut(uint32_t c, frame_faults &faults);

private:
  static constexpr uint32_t kBlockBits = 192;
  struct channel {
    std::array<uint8_t, kChannelStatusBytes> bits{};
    uint32_t count = 0;
    bool active = false;
    uint64_t period = 0, at = 0; // of the block being gathered
    uint32_t ored = 0;           // its samples, ORed
    bool have_last = false;      // a block with a good CRCC before
    std::array<uint8_t, kChannelStatusBytes> last{};
    uint64_t last_period = 0;
    uint32_t told = 0; // contradictions reported, a bit for each kind
  };
  void whole(uint32_t c, frame_faults &faults, int64_t frame);
  // The block gathered for channel c, for the sink: not where another
  // channel's last block is the same (it was told with that one).
  void tell(uint32_t c, const read::channel_status &cs, int64_t frame);
  void compare(uint32_t c, const read::channel_status &cs, frame_faults &faults, int64_t frame);
  void addresses(uint32_t c, const read::channel_status &cs, frame_faults &faults);
  void contradictions(uint32_t c, const read::channel_status &cs, frame_faults &faults);
  channel_status_record &record(uint32_t c);

  engine &e_;
  std::vector<channel> ch_;
};

} // namespace kxenc::read::detail
