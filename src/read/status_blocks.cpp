// The channel status blocks of a stream's channels, gathered and judged
// (status_blocks.h).
#include "read/status_blocks.h"

#include <algorithm>
#include <bit>
#include <cinttypes>

#include "common/byteorder.h"

namespace kxenc::read::detail {
namespace {

// Bytes 14..21 carry the sample addresses, byte 23 the CRCC over them:
// they may change from block to block.
constexpr bool changing_byte(std::size_t k) { return (k >= 14 && k <= 21) || k == 23; }

// Bits in use of samples ORed at the top of 24 bits.
uint32_t used_bits(uint32_t ored) { return ored == 0 ? 0u : 24u - static_cast<uint32_t>(std::countr_zero(ored)); }

// Kinds of contradiction, a bit each in channel::told.
enum : uint32_t { told_consumer = 1, told_word = 2, told_width = 4, told_rate = 8 };

} // namespace

// Dropping the whole channel state also clears have_last and told, so the next accepted block
// counts as a channel's first and each kind of contradiction can be written again.
void status_blocks::reset(uint32_t channels) { ch_.assign(channels, channel{}); }

// Grows the list so that a record's index is its channel number. One call covers all of ch_, so
// later calls for its channels don't reallocate, and the references that cut, whole and
// contradictions hold stay valid.
channel_status_record &status_blocks::record(uint32_t c) {
  std::vector<channel_status_record> &r = e_.sum.status_channels;
  while (r.size() < std::max<std::size_t>(ch_.size(), c + 1)) {
    r.emplace_back();
    r.back().channel = static_cast<uint32_t>(r.size() - 1);
  }
  return r[c];
}

void status_blocks::begin(uint32_t c, uint64_t period, uint64_t at, frame_faults &faults) {
  channel &x = ch_[c];
  // The old block has to be judged before its bits, count and position are overwritten below.
  if (x.active) cut(c, faults);
  record(c);
  x.active = true;
  x.count = 0;
  // bit() only ORs ones in, so bits left from the block before would survive.
  x.bits.fill(0);
  x.period = period;
  x.at = at;
  x.ored = 0;
}

void status_blocks::cut(uint32_t c, frame_faults &faults) {
  channel &x = ch_[c];
  if (!x.active) return;
  x.active = false;
  channel_status_record &rec = record(c);
  // 16-bit samples sit at the top of 24, so an OR of 0xFFFF00 has 8 trailing zeros and gives 16
  // bits used.
  rec.used_bits = std::max(rec.used_bits, used_bits(x.ored));
  if (!x.have_last) return;
  // Only the first count bits were received; the zeros after them say nothing. Bit 37, for
  // instance, is bit 5 of byte 4. The first difference ends the search, and last keeps the latest
  // accepted whole block.
  for (uint32_t b = 0; b < x.count; ++b) {
    if (changing_byte(b / 8) || ((x.bits[b / 8] ^ x.last[b / 8]) >> (b % 8) & 1u) == 0) continue;
    faults.note(check::channel_status, x.at, [&] {
      return fmt("channel %u's channel status bits of a block cut short after %u bits differ from its block "
                 "before in bit %u",
                 c + 1, x.count, b);
    });
    return;
  }
}

void status_blocks::whole(uint32_t c, frame_faults &faults, int64_t frame) {
  channel &x = ch_[c];
  x.active = false;
  channel_status_record &rec = record(c);
  ++rec.blocks;
  rec.used_bits = std::max(rec.used_bits, used_bits(x.ored));
  const bool empty = std::all_of(x.bits.begin(), x.bits.end(), [](uint8_t b) { return b == 0; });
  // After an accepted block, an all-zero one goes on instead, to be compared as a change.
  if (empty && !x.have_last) return; // C bits of 0: no channel status
  read::channel_status cs = decode_channel_status(x.bits.data());
  cs.channel = static_cast<int32_t>(c);
  cs.first_period = x.period;
  if (cs.professional && !cs.crc_ok) {
    ++rec.crc_errors;
    faults.note(check::status_crc, x.at, [&] {
      return fmt("channel status CRCC 0x%02X of channel %u where bytes 0..22 give 0x%02X", cs.bytes[23], c + 1,
                 cs.crc_computed);
    });
    // last and last_period stay as they were. With accepted blocks at periods 0 and 384 and a bad
    // one at 192, the third is compared with the first over 384 periods.
    return;
  }
  if (x.have_last) {
    compare(c, cs, faults, frame);
  } else {
    rec.first = cs;
    tell(c, cs, frame);
  }
  rec.last = cs;
  // Replaced only after compare, which needs the block before.
  x.last = x.bits;
  x.last_period = x.period;
  x.have_last = true;
  // An all-zero block decodes as consumer use, which would be noted wrongly.
  if (!empty) contradictions(c, cs, faults);
}

void status_blocks::tell(uint32_t c, const read::channel_status &cs, int64_t frame) {
  // All 24 bytes must match, addresses and CRCC included. When two channels change alike, the
  // first to finish is told and the second then finds it in last.
  for (uint32_t k = 0; k < ch_.size(); ++k)
    if (k != c && ch_[k].have_last && ch_[k].last == ch_[c].bits) return;
  e_.channel_status(cs, frame);
}

void status_blocks::compare(uint32_t c, const read::channel_status &cs, frame_faults &faults, int64_t frame) {
  channel &x = ch_[c];
  for (std::size_t k = 0; k < kChannelStatusBytes; ++k) {
    if (changing_byte(k) || x.bits[k] == x.last[k]) continue;
    // Counts blocks that changed, not bytes: the return below ends at the first differing byte,
    // and the addresses of such a block are not checked.
    ++record(c).changes;
    faults.note(check::channel_status, x.at, [&] {
      return fmt("channel %u's channel status block changes in byte %zu (0x%02X, was 0x%02X)", c + 1, k, x.bits[k],
                 x.last[k]);
    });
    tell(c, cs, frame);
    return;
  }
  if (cs.professional) addresses(c, cs, faults);
}

void status_blocks::addresses(uint32_t c, const read::channel_status &cs, frame_faults &faults) {
  const channel &x = ch_[c];
  const uint64_t delta = x.period - x.last_period;
  const uint32_t rate = cs.sample_rate != 0 ? cs.sample_rate : e_.info.sample_rate;
  // 64 bits are needed: a day at 96000 Hz is 8294400000 samples, beyond 32 bits.
  const uint64_t day = uint64_t{86400} * rate;
  struct field {
    const char *name;
    std::size_t byte;
    uint32_t unreliable; // its bit of cs.reliability
    bool midnight;       // may go round at midnight
  };
  static constexpr field kFields[] = {{"local sample address", 14, 4, false},
                                      {"time-of-day sample address", 18, 8, true}};
  for (const field &f : kFields) {
    // reliability is the upper half of byte 22, so masks 4 and 8 test its bits 6 and 7; a set bit
    // marks the address unreliable.
    if ((cs.reliability & f.unreliable) != 0) continue;
    const auto was = static_cast<uint32_t>(load_le<4>(x.last.data() + f.byte));
    const auto now = static_cast<uint32_t>(load_le<4>(x.bits.data() + f.byte));
    const uint64_t next = uint64_t{was} + delta;
    // An address may stand still, advance with 32-bit wrap, or, for time of day, wrap at midnight.
    // At 48000 Hz a day is 4147200000, so 4147199900 plus 192 may become 92. The test for day 0
    // guards the modulo.
    if (now == was || now == static_cast<uint32_t>(next) || (f.midnight && day != 0 && now == next % day)) continue;
    faults.note(check::channel_status, x.at, [&] {
      return fmt("channel %u's %s is %u where its block before, %" PRIu64 " sample periods earlier, had %u", c + 1,
                 f.name, now, delta, was);
    });
  }
}

void status_blocks::contradictions(uint32_t c, const read::channel_status &cs, frame_faults &faults) {
  channel &x = ch_[c];
  channel_status_record &rec = record(c);
  // Hides the member function tell in this body. Each kind is written to the record once until
  // reset clears told; violation chooses between a fault and a mere note.
  const auto tell = [&](uint32_t kind, std::string text, bool violation) {
    if ((x.told & kind) != 0) return;
    x.told |= kind;
    rec.contradictions.push_back(text);
    if (violation)
      faults.note(check::channel_status, x.at, [&] { return text; });
    else
      e_.report_note(check::channel_status, static_cast<int64_t>(e_.next_frame), x.at, text);
  };
  if (!cs.professional) {
    tell(told_consumer, fmt("channel %u's channel status is of consumer use", c + 1), false);
    // The word and rate fields used below are filled in by decode_professional alone.
    return;
  }
  const uint32_t used = used_bits(x.ored), bits = e_.info.bits;
  // word_bits of 0 means no stated length. A block stating 20 bits whose samples OR to 0xFFFFFF
  // uses 24 and is reported.
  if (cs.word_bits != 0 && used > cs.word_bits)
    tell(told_word,
         fmt("channel %u's channel status states %u-bit words, its samples use %u bits", c + 1, cs.word_bits, used),
         true);
  // An assumed width is no evidence against the block, so it is left out.
  if (e_.info.bits_from != source::assumed && (cs.word_bits > bits || (cs.max_word_length == 24 && bits < 24)))
    tell(told_width,
         fmt("channel %u's channel status states words of up to %u bits, more than the stream's %u-bit samples hold",
             c + 1, cs.word_bits > bits ? cs.word_bits : cs.max_word_length, bits),
         true);
  if (cs.sample_rate != 0 && cs.sample_rate != e_.info.sample_rate)
    tell(told_rate,
         fmt("channel %u's channel status states %u Hz where the stream is read at %u Hz (%s)", c + 1, cs.sample_rate,
             e_.info.sample_rate, source_name(e_.info.rate_from)),
         false);
}

} // namespace kxenc::read::detail
