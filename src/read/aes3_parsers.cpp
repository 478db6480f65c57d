// Reading the AES3 formats: SMPTE 302M, 331M and 382M, one frame per video
// frame, the sample periods of each following the cadence of the frame
// rate through five cadence slots.
//
// SMPTE 302M: a 4-byte frame header (payload size, channel count code,
// width code), then one group per channel pair and sample period: two
// subframes, each the audio word least significant bit first and V, U, C,
// F, filling the group's bytes from the most significant bit on. The C
// bits of each subframe carry its channel's channel status blocks, which
// begin where F is set; a frame header that changes the channel count or
// the width joins streams.
//
// SMPTE 331M: a 4-byte element header (five-frame sequence count, sample
// count, channel valid flags), then eight 32-bit channel words per sample
// period; the C bits of each active slot carry its channel's channel status
// blocks.
//
// SMPTE 382M: no header at all; each frame is one block per channel, and
// the frame sizes come from the cadence alone.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/byteorder.h"
#include "format/aes3.h"
#include "format/channel_status.h"
#include "format/frame_rates.h"
#include "format/frame_tables.h"
#include "format/geometry.h"
#include "format/headers.h"
#include "read/engine.h"
#include "read/kernels.h"
#include "read/status_blocks.h"

namespace kxenc::read::detail {
namespace {

// The frame rates whose cadence at the rate has a frame of `periods` sample
// periods: 0 when none, else the one whose slot 0 has it (a stream starts
// in slot 0), else the only one. `sequenced`: 1 the frame rate has a
// five-frame sequence (frameRateCode 4 and 7), 0 it has none, -1 unknown.
int32_t infer_frame_rate(uint32_t rate, uint32_t periods, int sequenced) {
  int32_t any = 0, first = 0, found = 0;
  for (const frame_rate_row &fps : kFrameRates) {
    const int32_t code = fps.code;
    const bool seq = has_five_frame_sequence(code);
    if (sequenced >= 0 && seq != (sequenced == 1)) continue;
    const slot_samples &t = *aes3_cadence(code, rate);
    if (std::find(t.begin(), t.end(), periods) == t.end()) continue;
    ++found;
    any = code;
    if (t[0] == periods && first == 0) first = code;
  }
  return first != 0 ? first : found == 1 ? any : 0;
}

// Whether a frame of `periods` sample periods can begin here: one of the
// cadence's frame sizes where the frame rate is known, else no longer than
// the longest frame of any frame rate at the rate.
bool cadence_frame(int32_t code, uint32_t rate, uint32_t periods) {
  if (const slot_samples *t = aes3_cadence(code, rate); t != nullptr)
    return std::find(t->begin(), t->end(), periods) != t->end();
  uint32_t m = 0;
  for (const frame_rate_row &fps : kFrameRates)
    for (uint32_t v : *aes3_cadence(fps.code, rate)) m = std::max(m, v);
  return periods != 0 && periods <= m;
}

// A frame rate as the reports name it: "25", "30000/1001"; "0" for a code
// that is none.
std::string fps_text(int32_t code) {
  if (!is_frame_rate_code(code)) return "0";
  const frame_rate_row &f = frame_rate_of_code(code);
  return f.den == 1 ? fmt("%u", f.num) : fmt("%u/%u", f.num, f.den);
}

// Where a stream stands in its cadence. A stream need not start in slot
// 0: every start ("phase") that the frames so far fit stays possible, and
// slot 0 is preferred while it does. A frame that fits no such phase is
// off the cadence and the phases stay; only when two frames in a row fit
// other phases does the reader follow them (a stream cut and joined).
class cadence {
public:
  struct step_result {
    int32_t slot;
    uint32_t expected;
    bool matched;
  };

  void set(const slot_samples *t) { t_ = t; }
  bool known() const { return t_ != nullptr; }

  step_result step(uint64_t index, uint32_t periods) {
    const uint32_t i = static_cast<uint32_t>(index % kCadenceSlots);
    const uint8_t fit = phases_fitting(i, periods);
    if ((fit & phases_) != 0) {
      phases_ &= fit;
      misses_ = 0;
      return {slot_of(phases_, i), periods, true};
    }
    const int32_t slot = slot_of(phases_, i);
    other_ = misses_++ == 0 ? fit : static_cast<uint8_t>(other_ & fit);
    if (misses_ >= 2 && other_ != 0) {
      phases_ = other_;
      misses_ = 0;
    }
    return {slot, (*t_)[static_cast<std::size_t>(slot)], false};
  }

  // SMPTE 331M at frameRateCode 4 and 7: the sequence count names the slot.
  step_result at_slot(uint64_t index, int32_t slot, uint32_t periods) {
    const uint32_t i = static_cast<uint32_t>(index % kCadenceSlots);
    phases_ = static_cast<uint8_t>(1u << ((static_cast<uint32_t>(slot) + kCadenceSlots - i) % kCadenceSlots));
    misses_ = 0;
    const uint32_t expected = (*t_)[static_cast<std::size_t>(slot)];
    return {slot, expected, expected == periods};
  }

private:
  uint8_t phases_fitting(uint32_t i, uint32_t periods) const {
    uint8_t m = 0;
    for (uint32_t p = 0; p < kCadenceSlots; ++p)
      if ((*t_)[(p + i) % kCadenceSlots] == periods) m |= static_cast<uint8_t>(1u << p);
    return m;
  }
  static int32_t slot_of(uint8_t phases, uint32_t i) {
    const uint32_t p = (phases & 1u) != 0 ? 0 : static_cast<uint32_t>(std::countr_zero(phases));
    return static_cast<int32_t>((p + i) % kCadenceSlots);
  }

  const slot_samples *t_ = nullptr;
  uint8_t phases_ = 0x1F;
  uint8_t other_ = 0;   // phases that the frames off the cadence fit
  uint32_t misses_ = 0; // frames off the cadence in a row
};

// The frame rate from the options, or found from the first frame.
void settle_frame_rate(engine &e, cadence &c, uint32_t periods, int sequenced) {
  stream_info &i = e.info;
  if (e.opt.frame_rate_code != 0) {
    i.frame_rate_code = e.opt.frame_rate_code;
    i.fps_from = source::option;
  } else if (const int32_t code = infer_frame_rate(i.sample_rate, periods, sequenced); code != 0) {
    i.frame_rate_code = code;
    i.fps_from = source::inferred;
  } else {
    e.report_convention(
        check::cadence, 0, e.unit_offset,
        fmt("a first frame of %u sample periods fits the cadence of no frame rate at %u Hz; frame sizes "
            "are not checked",
            periods, i.sample_rate));
  }
  c.set(aes3_cadence(i.frame_rate_code, i.sample_rate));
  if (c.known()) i.frame_periods = (*aes3_cadence(i.frame_rate_code, i.sample_rate))[0];
}

// The rate from the options, else 48000 Hz.
void settle_rate(engine &e) {
  if (e.opt.sample_rate != 0) {
    e.info.sample_rate = e.opt.sample_rate;
    e.info.rate_from = source::option;
  } else {
    e.info.sample_rate = kSampleRates[0];
    e.info.rate_from = source::assumed;
  }
}

// Checks a frame's sample periods against the cadence.
void check_cadence(engine &e, cadence &c, frame_record &r, frame_faults &faults, uint64_t at, uint32_t periods,
                   int32_t slot = -1) {
  if (!c.known()) return;
  const cadence::step_result s = slot >= 0 ? c.at_slot(r.index, slot, periods) : c.step(r.index, periods);
  r.cadence_slot = s.slot;
  r.expected_periods = s.expected;
  if (s.matched) return;
  r.flags |= flag_off_cadence;
  faults.convention(check::cadence, at, [&] {
    return fmt("%u sample periods where slot %d of the %s fps cadence at %u Hz has %u", periods, s.slot,
               fps_text(e.info.frame_rate_code).c_str(), e.info.sample_rate, s.expected);
  });
}

// ---------------------------------------------------------------------------
// SMPTE 302M
// ---------------------------------------------------------------------------

// The layout a 302M frame header names: its channels and width (0 for
// width code 3), and the bytes of a group and of a sample period.
struct layout302 {
  uint32_t channels = 2, bits = 0, pairs = 1, group_bytes = 5, unit = 5;
};
layout302 layout_of(uint32_t channels, uint32_t bits) {
  layout302 l;
  l.channels = channels;
  l.bits = bits;
  l.pairs = pairs_of(channels);
  l.group_bytes = smpte302m_group_bytes(bits != 0 ? bits : 16);
  l.unit = l.group_bytes * l.pairs;
  return l;
}
layout302 layout_of(const smpte302m_frame_header &h) {
  return layout_of(2u * (h.channel_code + 1u), h.width_code <= 2 ? bits_of_width_code(h.width_code) : 0u);
}

// A frame's V U C F bits, a group to a byte: subframe 1's in bits 0..3
// (V first), subframe 2's in bits 4..7.
enum : uint8_t { flag_v = 1, flag_u = 2, flag_c = 4, flag_f = 8 };

class smpte302m_parser final : public headed_frames {
public:
  smpte302m_parser(engine &e, const char *header_name) : headed_frames(e, header_name), status_(e) {}

private:
  void header(const uint8_t *p) override {
    const smpte302m_frame_header h = unpack_smpte302m_frame_header(p);
    const uint64_t at = frame_offset_;
    const uint32_t payload = h.payload_bytes;
    body_bytes_ = payload;
    const layout302 named = layout_of(h);
    stream_info &i = e_.info;
    if (!e_.established) {
      e_.adopt(i.channels, i.channels_from, "channels", named.channels, e_.opt.channels, at + 2);
      if (!e_.adopt(i.bits, i.bits_from, "a sample width of", named.bits, e_.opt.bits, at + 3)) {
        e_.report(check::frame_header, 0, at + 3, "sample width code 3 names no width");
        e_.stop(0, at + 3, "the sample width is unknown: the first frame header names none and no option gives it");
        return;
      }
      settle_rate(e_);
      take_layout(layout_of(i.channels, i.bits));
      e_.check_limits(at);
      if (payload >= l_.unit) settle_fps(payload / l_.unit);
      e_.establish();
    } else if (!fps_settled_ && payload >= l_.unit) {
      settle_fps(payload / l_.unit);
    }
    check_field(at + 2, "channel count code", h.channel_code, named.channels, i.channels, "channels", "channels");
    check_field(at + 3, "sample width code", h.width_code, named.bits, i.bits, "bits", "width");
    if (h.alignment != 0)
      faults_.note(check::frame_header, at + 3, [&] { return fmt("alignment bits are 0x%X, not 0", h.alignment); });
    if (payload == 0)
      faults_.note(check::payload_size, at, [] { return std::string("payload size 0: the frame carries no audio"); });
    else if (payload % l_.unit != 0)
      faults_.note(check::payload_size, at, [&] {
        return fmt("payload of %u bytes is no whole number of %u-byte sample periods", payload, l_.unit);
      });
  }

  void take_layout(const layout302 &l) {
    l_ = l;
    unpack_ = nullptr;
    status_.reset(l.channels);
    status_seen_ = false;
  }
  void settle_fps(uint32_t periods) {
    fps_settled_ = true;
    settle_frame_rate(e_, cadence_, periods, -1);
  }

  bool in_step(const uint8_t *p) const override {
    const smpte302m_frame_header h = unpack_smpte302m_frame_header(p);
    return 2u * (h.channel_code + 1u) == e_.info.channels && h.width_code <= 2 &&
           bits_of_width_code(h.width_code) == e_.info.bits && h.payload_bytes != 0 && h.payload_bytes % l_.unit == 0;
  }
  bool frame_start(const uint8_t *p) const override {
    const smpte302m_frame_header h = unpack_smpte302m_frame_header(p);
    return in_step(p) && h.alignment == 0 &&
           cadence_frame(e_.info.frame_rate_code, e_.info.sample_rate, h.payload_bytes / l_.unit);
  }

  // Streams joined: another channel count or width, whole sample periods
  // of a frame no longer than any cadence's.
  bool joins(const uint8_t *p) const override {
    const smpte302m_frame_header h = unpack_smpte302m_frame_header(p);
    const layout302 l = layout_of(h);
    return l.bits != 0 && h.alignment == 0 && h.payload_bytes != 0 && h.payload_bytes % l.unit == 0 &&
           (l.channels != e_.info.channels || l.bits != e_.info.bits) &&
           cadence_frame(0, e_.info.sample_rate, h.payload_bytes / l.unit);
  }
  std::size_t payload_of(const uint8_t *p) const override { return unpack_smpte302m_frame_header(p).payload_bytes; }
  bool in_step_with(const uint8_t *p, const uint8_t *ref) const override {
    const smpte302m_frame_header h = unpack_smpte302m_frame_header(p), r = unpack_smpte302m_frame_header(ref);
    return h.channel_code == r.channel_code && h.width_code == r.width_code && h.payload_bytes != 0 &&
           h.payload_bytes % layout_of(r).unit == 0;
  }
  void join(const uint8_t *p) override {
    const smpte302m_frame_header h = unpack_smpte302m_frame_header(p);
    const layout302 l = layout_of(h);
    // The frame rate anew from the new frames, then announced with them.
    take_layout(l);
    cadence_ = cadence{};
    e_.info.frame_rate_code = 0;
    e_.info.fps_from = source::unknown;
    settle_fps(h.payload_bytes / l.unit);
    e_.info.channels_from = e_.info.bits_from = source::stream;
    e_.changed(frame_offset_, "a SMPTE 302M frame header", l.channels, 0, l.bits);
  }

  void body(const uint8_t *p, std::size_t n) override {
    frame_record r = record(n);
    const uint32_t periods = static_cast<uint32_t>(n / l_.unit);
    r.periods = periods;
    if (n < body_bytes_) {
      faults_.note(check::truncated, frame_offset_ + 4 + n, [&] {
        return fmt("the %s ends inside the frame, after %zu of its %zu payload bytes", e_.cut_by, n, body_bytes_);
      });
    } else if (periods != 0) {
      check_cadence(e_, cadence_, r, faults_, frame_offset_, r.periods);
    }
    const uint32_t out_w = sample_bytes(e_.info.bits);
    const std::size_t sample_bytes_out = std::size_t{periods} * e_.info.channels * out_w;
    uint8_t *out = e_.room(sample_bytes_out);
    const std::size_t groups = std::size_t{periods} * l_.pairs;
    // The kernel unpacks the whole frame and checks its V U C F bits at
    // once; only a frame where some are off, or a stream whose C bits carry
    // channel status, is looked at group by group.
    if (unpack_ == nullptr) unpack_ = unpack_302m_kernel(e_.info.bits, e_.opt.kernels);
    if (groups != 0 && unpack_(out, p, groups, 0) && !status_seen_) {
      e_.sum.validity[1] += 2 * groups;
      r.block_starts += static_cast<uint32_t>((groups + kAes3BlockLength - 1) / kAes3BlockLength);
      e_.emit_frame(r, faults_, sample_bytes_out);
      return;
    }
    if (flag_groups(p, groups, r)) status_seen_ = true;
    if (status_seen_) gather(periods, out, static_cast<int64_t>(r.index));
    e_.emit_frame(r, faults_, sample_bytes_out);
  }

  // The V U C F bits of each group into flags_, each against what this
  // library writes; returns whether a C bit is set.
  bool flag_groups(const uint8_t *p, std::size_t groups, frame_record &r) {
    const uint32_t bits = e_.info.bits, sub = bits + 4, total = 2 * sub, gb = l_.group_bytes;
    flags_.assign(groups, 0);
    uint8_t any = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      const uint8_t *q = p + g * gb;
      uint64_t v = 0;
      for (uint32_t k = 0; k < gb; ++k) v = v << 8 | q[k];
      uint8_t fl = 0;
      for (uint32_t f = 0; f < 2; ++f) {
        const smpte302m_subframe s = read_302m_subframe(v, total - f * sub, bits);
        fl = static_cast<uint8_t>(fl | (s.v | s.u << 1 | s.c << 2 | s.f << 3) << 4 * f);
        if (s.f == 1 && f == 0) ++r.block_starts;
        ++e_.sum.validity[s.v];
      }
      flags_[g] = fl;
      any |= fl;
    }
    const bool c_set = (any & (flag_c | flag_c << 4)) != 0;
    const bool status = e_.opt.authored_status && (status_seen_ || c_set);
    const uint64_t body = frame_offset_ + 4;
    for (std::size_t g = 0; g < groups; ++g)
      for (uint32_t f = 0; f < 2; ++f)
        check_subframe(static_cast<uint8_t>(flags_[g] >> 4 * f & 15u), f, g, g % kAes3BlockLength == 0, status,
                       body + g * gb);
    return c_set;
  }

  // A subframe's V U C F bits (V in bit 0, U, C, F above it) against this
  // library's: V 1, U 0, C 0, F in the first subframe of every 192nd group
  // of the frame. Where `status` (options::authored_status, and the C
  // bits carry channel status), the C bits are that block's and V either.
  void check_subframe(uint8_t vucf, uint32_t f, std::size_t g, bool f_place, bool status, uint64_t at) {
    const uint32_t v = vucf & 1u, u = vucf >> 1 & 1u, c = vucf >> 2 & 1u, fb = vucf >> 3 & 1u;
    if (v != 1 && !status)
      faults_.convention(check::validity_bit, at,
                         [&] { return fmt("V bit 0 in subframe %u of group %zu (every subframe has V 1)", f, g); });
    if (u != 0 || (c != 0 && !status))
      faults_.convention(check::user_status_bits, at, [&] {
        return fmt("%s set in subframe %u of group %zu (this library writes U and C 0)",
                   u != 0 ? "U bit" : "C bit (channel status)", f, g);
      });
    const uint32_t f_expected = f == 0 && f_place ? 1u : 0u;
    if (fb != f_expected)
      faults_.convention(check::framing_bit, at, [&] {
        return f_expected != 0
                   ? fmt("F bit 0 in group %zu, where every 192nd group from the frame's first has it", g)
                   : fmt("F bit 1 in subframe %u of group %zu, which is not a 192nd group of the frame", f, g);
      });
  }

  // Each channel's C bits into its channel status block. A block begins
  // where an F bit is set in a sample period (in the first subframe of any
  // pair's group: this library sets it in the first pair's groups only,
  // other writers in every pair's) and the channel is not inside a block,
  // or at a frame's first sample period (this library begins its blocks
  // afresh with each frame).
  void gather(uint32_t periods, const uint8_t *out, int64_t frame) {
    const uint32_t ch = e_.info.channels, w = sample_bytes(e_.info.bits);
    const uint64_t first = e_.sum.sample_periods, body = frame_offset_ + 4;
    for (uint32_t s = 0; s < periods; ++s) {
      const uint8_t *g = flags_.data() + std::size_t{s} * l_.pairs;
      const bool f = std::any_of(g, g + l_.pairs, [](uint8_t x) { return (x & flag_f) != 0; });
      for (uint32_t c = 0; c < ch; ++c) {
        if (f && (s == 0 || !status_.active(c)))
          status_.begin(c, first + s, body + (std::size_t{s} * l_.pairs + c / 2) * l_.group_bytes, faults_);
        const uint8_t *o = out + (std::size_t{s} * ch + c) * w;
        const uint32_t sample = w == 2 ? uint32_t{o[0]} << 8 | uint32_t{o[1]} << 16
                                       : uint32_t{o[0]} | uint32_t{o[1]} << 8 | uint32_t{o[2]} << 16;
        status_.bit(c, g[c / 2] >> 4 * (c % 2) & flag_c, sample, faults_, frame);
      }
    }
  }

  cadence cadence_;
  bool fps_settled_ = false;
  layout302 l_;
  unpack_302m_fn unpack_ = nullptr; // for the stream's width, chosen at its first frame
  std::vector<uint8_t> flags_;      // of the frame being read
  status_blocks status_;
  bool status_seen_ = false; // a C bit was set: the blocks are gathered
};

// ---------------------------------------------------------------------------
// SMPTE 331M
// ---------------------------------------------------------------------------

class smpte331m_parser final : public headed_frames {
  using headed_frames::headed_frames; // public, as the base's constructor is

  void header(const uint8_t *p) override {
    const smpte331m_element_header h = unpack_smpte331m_element_header(p);
    const uint64_t at = frame_offset_;
    const int64_t index = static_cast<int64_t>(e_.next_frame);
    seq_ = h.sequence_count;
    valid_ = h.channel_valid;
    stream_info &i = e_.info;
    if (h.sample_count > max_frame_samples()) {
      e_.report(check::payload_size, index, at + 1,
                fmt("sample count %u is more than the longest frame of any frame rate (%u)", h.sample_count,
                    max_frame_samples()));
      e_.stop(index, at + 1, "the element header's sample count cannot be followed");
      return;
    }
    count_ = h.sample_count;
    body_bytes_ = std::size_t{count_} * kSmpte331mPeriodBytes;
    if (count_ == 0)
      faults_.note(check::payload_size, at + 1,
                   [] { return std::string("sample count 0: the frame carries no audio"); });
    if (!e_.established) {
      const auto flagged = static_cast<uint32_t>(std::bit_width(h.channel_valid));
      if (!e_.adopt(i.channels, i.channels_from, "channels", flagged, e_.opt.channels, at + 3)) {
        e_.report(check::channel_valid, 0, at + 3, "no slot is flagged valid");
        e_.stop(0, at + 3,
                "the channel count is unknown: the first element header flags no slot and no option gives it");
        return;
      }
      mask_ = static_cast<uint8_t>((1u << i.channels) - 1u);
      if (e_.opt.bits != 0) {
        i.bits = e_.opt.bits;
        i.bits_from = source::option;
      } else {
        i.bits = 24;
        i.bits_from = source::assumed;
      }
      settle_rate(e_);
      e_.check_limits(at);
      settle_frame_rate(e_, cadence_, count_, h.sequence_count > 5 ? -1 : h.sequence_count != 0 ? 1 : 0);
      e_.establish();
    }
    if (h.marker != 1 || h.reserved != 0)
      faults_.note(check::frame_header, at,
                   [&] { return fmt("byte 0 is 0x%02X: bit 7 must be 1 and bits 6..3 0", p[0]); });
    if (h.channel_valid != mask_)
      faults_.note(check::channel_valid, at + 3, [&] {
        return fmt("channel valid flags 0x%02X where the stream's %u channels are 0x%02X", h.channel_valid, i.channels,
                   mask_);
      });
    const bool sequenced = has_five_frame_sequence(i.frame_rate_code);
    slot_ = -1;
    if (i.frame_rate_code != 0 && !sequenced && h.sequence_count != 0)
      faults_.note(check::sequence_count, at, [&] {
        return fmt("five-frame sequence count %u at %s fps, which has none", h.sequence_count,
                   fps_text(i.frame_rate_code).c_str());
      });
    if (sequenced || i.frame_rate_code == 0) {
      if (h.sequence_count >= 1 && h.sequence_count <= 5) {
        if (prev_seq_ != 0 && h.sequence_count != prev_seq_ % 5 + 1)
          faults_.note(check::sequence_count, at,
                       [&] { return fmt("five-frame sequence count %u follows %u", h.sequence_count, prev_seq_); });
        if (sequenced) slot_ = h.sequence_count - 1;
      } else if (sequenced) {
        faults_.note(check::sequence_count, at,
                     [&] { return fmt("five-frame sequence count %u is outside 1..5", h.sequence_count); });
      }
    }
    prev_seq_ = h.sequence_count >= 1 && h.sequence_count <= 5 ? h.sequence_count : 0;
  }

  bool in_step(const uint8_t *p) const override {
    const smpte331m_element_header h = unpack_smpte331m_element_header(p);
    return h.marker == 1 && h.reserved == 0 && h.sequence_count <= 5 && h.sample_count != 0 &&
           h.sample_count <= max_frame_samples();
  }
  bool frame_start(const uint8_t *p) const override {
    const smpte331m_element_header h = unpack_smpte331m_element_header(p);
    return in_step(p) && h.channel_valid == mask_ &&
           cadence_frame(e_.info.frame_rate_code, e_.info.sample_rate, h.sample_count);
  }

  void body(const uint8_t *p, std::size_t n) override {
    frame_record r = record(n);
    r.sequence_count = seq_;
    r.channel_valid = valid_;
    const uint64_t start = frame_offset_ + 4;
    const uint32_t periods = static_cast<uint32_t>(n / kSmpte331mPeriodBytes);
    r.periods = periods;
    if (n < body_bytes_) {
      faults_.note(check::truncated, start + n, [&] {
        return fmt("the %s ends inside the frame, after %zu of its %u bytes of channel words", e_.cut_by, n,
                   count_ * kSmpte331mPeriodBytes);
      });
    }
    check_cadence(e_, cadence_, r, faults_, frame_offset_ + 1, count_, slot_);

    const uint32_t ch = e_.info.channels, bits = e_.info.bits, out_w = sample_bytes(bits);
    uint8_t *out = e_.room(std::size_t{periods} * ch * out_w);
    const uint64_t first = e_.sum.sample_periods;
    if (status_ch_ != ch) {
      status_.reset(ch);
      status_ch_ = ch;
    }
    for (uint32_t s = 0; s < periods; ++s) {
      // Each active slot's C bits carry its channel's block; blocks begin
      // at sample periods 0, 192, ... of every frame.
      const uint32_t place = s % kAes3BlockLength;
      for (uint32_t j = 0; j < kSmpte331mSlots; ++j) {
        const uint8_t *q = p + (std::size_t{s} * kSmpte331mSlots + j) * 4;
        const uint64_t at = start + (std::size_t{s} * kSmpte331mSlots + j) * 4;
        const auto w = static_cast<uint32_t>(load_le<4>(q));
        if (j >= ch) {
          if (w != 0)
            faults_.note(check::inactive_slot, at,
                         [&] { return fmt("channel word 0x%08X in inactive slot %u of sample period %u", w, j, s); });
          continue;
        }
        if (place == 0) status_.begin(j, first + s, at, faults_);
        word(w, j, s, place, at, r);
        status_.bit(j, w >> 30 & 1u, w >> 4 & 0xFFFFFFu, faults_, static_cast<int64_t>(r.index));
        const uint32_t a = w >> 4 & 0xFFFFFFu;
        out = put_le(out, bits == 16 ? a >> 8 : a, out_w);
      }
    }
    // The frame's last block, where it ends inside one.
    for (uint32_t j = 0; j < ch; ++j) status_.cut(j, faults_);
    e_.emit_frame(r, faults_, std::size_t{periods} * ch * out_w);
  }

  // The fields of channel word w of slot j, sample period s, against the
  // format's rules and this library's.
  void word(uint32_t w, uint32_t j, uint32_t s, uint32_t place, uint64_t at, frame_record &r) {
    if ((w & 7u) != j)
      faults_.note(check::slot_number, at,
                   [&] { return fmt("slot number %u in slot %u of sample period %u", w & 7u, j, s); });
    const uint32_t start_flag = w >> 3 & 1u, start_expected = j == 0 && place == 0 ? 1u : 0u;
    if (start_flag != 0) ++r.block_starts;
    if (start_flag != start_expected)
      faults_.note(check::block_start, at, [&] {
        return start_expected != 0
                   ? fmt("no block-start flag in slot 0 of sample period %u, where a channel status block begins", s)
                   : fmt("block-start flag in slot %u of sample period %u, where no block begins", j, s);
      });
    if ((std::popcount(w >> 4) & 1) != 0)
      faults_.note(check::parity, at, [&] { return fmt("parity of slot %u of sample period %u is odd", j, s); });
    ++e_.sum.validity[w >> 28 & 1u];
    if ((w >> 28 & 1u) != 0)
      faults_.convention(check::validity_bit, at,
                         [&] { return fmt("V bit 1 in slot %u of sample period %u (every word has V 0)", j, s); });
    if ((w >> 29 & 1u) != 0)
      faults_.convention(check::user_status_bits, at,
                         [&] { return fmt("U bit 1 in slot %u of sample period %u (this library writes U 0)", j, s); });
    if (e_.info.bits == 16 && (w >> 4 & 0xFFu) != 0)
      faults_.note(check::audio_bits, at,
                   [&] { return fmt("audio bits below the 16-bit sample set in slot %u of sample period %u", j, s); });
  }

  cadence cadence_;
  uint32_t count_ = 0;
  uint8_t mask_ = 0;
  int32_t seq_ = -1, valid_ = -1, slot_ = -1;
  uint32_t prev_seq_ = 0;
  status_blocks status_{e_};
  uint32_t status_ch_ = 0; // channels status_ was set for
};

// ---------------------------------------------------------------------------
// SMPTE 382M
// ---------------------------------------------------------------------------

class smpte382m_parser final : public parser {
public:
  explicit smpte382m_parser(engine &e) : e_(e) {
    stream_info &i = e.info;
    i.channels = e.opt.channels;
    i.bits = e.opt.bits;
    i.sample_rate = e.opt.sample_rate;
    i.frame_rate_code = e.opt.frame_rate_code;
    i.channels_from = i.bits_from = i.rate_from = i.fps_from = source::option;
    table_ = aes3_cadence(i.frame_rate_code, i.sample_rate);
    i.frame_periods = (*table_)[0];
    e.check_limits(0);
    e.establish();
  }

  std::size_t need() const override { return frame_bytes(slot()); }

  void take(const uint8_t *p, std::size_t n) override {
    frame_faults faults;
    frame_record r = record(n);
    r.periods = r.expected_periods;
    // Block k holds channel k's samples, least significant byte first.
    const uint32_t ch = e_.info.channels, w = sample_bytes(e_.info.bits);
    const std::size_t block = std::size_t{r.periods} * w;
    uint8_t *out = e_.room(block * ch);
    interleave_382m_kernel(w, e_.opt.kernels)(out, p, r.periods, ch);
    e_.emit_frame(r, faults, std::size_t{r.periods} * ch * w);
  }

  void end(const uint8_t *, std::size_t n) override {
    if (n == 0) return;
    frame_faults faults;
    frame_record r = record(n);
    r.flags |= flag_truncated;
    faults.note(check::truncated, r.offset + n, [&] {
      return fmt("the stream ends inside the last frame, after %zu of the %zu bytes of cadence slot %d", n,
                 frame_bytes(r.cadence_slot), r.cadence_slot);
    });
    e_.emit_frame(r, faults, 0);
  }

private:
  int32_t slot() const { return static_cast<int32_t>(e_.next_frame % kCadenceSlots); }
  std::size_t frame_bytes(int32_t slot) const {
    return std::size_t{(*table_)[static_cast<std::size_t>(slot)]} * sample_bytes(e_.info.bits) * e_.info.channels;
  }
  frame_record record(std::size_t n) const {
    frame_record r;
    r.index = e_.next_frame;
    r.offset = e_.unit_offset;
    r.bytes = static_cast<uint32_t>(n);
    r.cadence_slot = slot();
    r.expected_periods = (*table_)[static_cast<std::size_t>(r.cadence_slot)];
    return r;
  }

  engine &e_;
  const slot_samples *table_ = nullptr;
};

} // namespace

std::unique_ptr<parser> make_302m_parser(engine &e) { return std::make_unique<smpte302m_parser>(e, "a frame header"); }
std::unique_ptr<parser> make_331m_parser(engine &e) {
  return std::make_unique<smpte331m_parser>(e, "an element header");
}
std::unique_ptr<parser> make_382m_parser(engine &e) { return std::make_unique<smpte382m_parser>(e); }

} // namespace kxenc::read::detail
