// Reading DVD LPCM, Standard LPCM and HDMV LPCM.
//
// DVD and Standard LPCM: the 8-byte "LPCM" stream header, then frames of 80
// (48 kHz) or 160 (96 kHz) sample periods with no header of their own. The
// stream header fixes every frame's size; a DVD stream ends on a whole
// frame, a Standard LPCM stream may end with a shorter one. DVD LPCM's 20-
// and 24-bit samples of 3 or more channels come in one of two groupings
// (dvd_grouping.h): found from the first frames that read otherwise either
// way, held until then.
//
// HDMV LPCM: the 8-byte "HDMV" stream header, then frames of 5 ms (240,
// 480 or 960 sample periods at 48, 96 and 192 kHz), each led by a 4-byte
// frame header whose payload size cuts the stream and whose channel
// assignment names the layout (layouts.h: an odd count carries a silent
// padding channel, dropped here). Without the stream header (packets taken
// out of a container) the first frame header gives the parameters; a frame
// header of another layout, rate or width that the next one follows joins
// streams.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <numeric>
#include <utility>

#include "common/byteorder.h"
#include "format/frame_tables.h"
#include "format/geometry.h"
#include "format/headers.h"
#include "format/layouts.h"
#include "kx_enc_pcm.h"
#include "read/dvd_grouping.h"
#include "read/engine.h"
#include "read/kernels.h"

namespace kxenc::read::detail {
namespace {

// An 8-byte stream header into the stream info, and its magic checked.
// False where more than one of its four bytes is wrong: then it is no
// stream header, and reading stops there (a stream of such bytes would be
// read as frames of any parameters).
bool take_stream_header(engine &e, const uint8_t *p, const magic4 &magic, const magic4 &want) {
  std::memcpy(e.info.header.data(), p, e.info.header.size());
  e.info.header_bytes = static_cast<uint32_t>(e.info.header.size());
  if (magic == want) return true;
  e.report(check::stream_header, -1, e.unit_offset,
           fmt("begins with \"%s\", not \"%s\"", text_of(magic.data(), magic.size()).c_str(),
               text_of(want.data(), want.size()).c_str()));
  if (std::inner_product(magic.begin(), magic.end(), want.begin(), 0, std::plus<>(), std::not_equal_to<>()) <= 1)
    return true;
  e.stop(-1, e.unit_offset,
         fmt("no \"%s\" stream header: the stream cannot be followed (frames without one are read headerless)",
             text_of(want.data(), want.size()).c_str()));
  return false;
}

// A stream header of eight zero bytes: a run of zeros where it was due.
bool zero_stream_header(const uint8_t *p) {
  return std::all_of(p, p + 8, [](uint8_t b) { return b == 0; });
}

// The stream has ended after n bytes of its 8-byte stream header.
void stream_header_cut(engine &e, std::size_t n) {
  e.report(check::truncated, -1, e.unit_offset,
           fmt("the %s ends inside its stream header, after %zu of 8 bytes", e.cut_by, n));
}

// Sample periods of a frame of the stream's format (DVD, Standard or HDMV
// LPCM) at the rate.
uint32_t frame_periods(const engine &e, uint32_t rate) { return fixed_frame_samples(e.format, rate)[0]; }

// The payload's whole pieces: a sample period, or DVD LPCM's pair of them
// at 20 and 24 bits.
payload_unit unit_of(const engine &e) { return payload_unit_of(geometry_of(e.format), e.info.bits, e.info.channels); }

// The parameters of a stream header or of the options, as they go into
// stream_info.
void from_options(engine &e) {
  e.info.channels = e.opt.channels;
  e.info.bits = e.opt.bits;
  e.info.sample_rate = e.opt.sample_rate;
  e.info.channels_from = e.info.bits_from = e.info.rate_from = source::option;
}

// ---------------------------------------------------------------------------
// DVD and Standard LPCM
// ---------------------------------------------------------------------------

class lpcm_parser final : public parser {
public:
  explicit lpcm_parser(engine &e) : e_(e), dvd_(e.opt.pcm_type == PCM_TYPE_DVD) {
    if (e.opt.headerless) {
      from_options(e);
      in_header_ = false;
      start_frames();
    }
  }

  std::size_t need() const override { return in_header_ ? kLpcmStreamHeaderBytes : frame_bytes_; }

  void take(const uint8_t *p, std::size_t n) override {
    if (in_header_)
      stream_header(p);
    else
      frame(p, n);
  }

  void end(const uint8_t *p, std::size_t n) override {
    if (zeros_.active()) {
      flush();
      return zeros_.end(e_, e_.unit_offset + n);
    }
    // The engine's unit offset is this unit's start again after it.
    const uint64_t at = e_.unit_offset;
    end_part(p, n);
    flush();
    e_.unit_offset = at;
  }

  // The frames held for the grouping, decided with what was measured.
  void flush() override {
    if (deciding_) decide(meter_.decide());
    if (measuring_) forced_figures();
  }

  std::size_t give_back() override { return std::exchange(give_back_, 0); }
  bool mid_unit() const override { return zeros_.active(); }
  bool skipping() const override { return zeros_.active(); }
  std::size_t skip(const uint8_t *p, std::size_t n) override { return zeros_.pass(e_, p, n); }

private:
  void end_part(const uint8_t *p, std::size_t n) {
    if (n == 0) return;
    if (in_header_) {
      if (n < kLpcmStreamHeaderBytes) {
        stream_header_cut(e_, n);
        return;
      }
      // A joined stream's header inside the last bytes.
      stream_header(p);
      e_.unit_offset += kLpcmStreamHeaderBytes;
      end_part(p + kLpcmStreamHeaderBytes, n - kLpcmStreamHeaderBytes);
      return;
    }
    frame(p, n);
    if (give_back_ != 0) {
      const std::size_t back = std::exchange(give_back_, 0);
      e_.unit_offset += n - back;
      end_part(p + n - back, back);
    }
  }

  // Where in a frame of n bytes at p a joined stream's "LPCM" header
  // begins, at a sample period (a pair at DVD's 20 and 24 bits), or n.
  std::size_t joined_at(const uint8_t *p, std::size_t n, std::size_t unit) const {
    for (std::size_t k = 0; k + kLpcmStreamHeaderBytes <= n; k += unit)
      if (std::equal(kLpcmMagic.begin(), kLpcmMagic.end(), p + k) &&
          (p[k + 6] == kLpcmKindDvd || p[k + 6] == kLpcmKindStandard) && p[k + 7] == 0)
        return k;
    return n;
  }

  void stream_header(const uint8_t *p) {
    const lpcm_stream_header h = unpack_lpcm_stream_header(p);
    const uint64_t at = e_.unit_offset;
    if (e_.established) {
      const uint32_t bits = h.bits_code <= PCM_BITS_24 ? bits_of_width_code(h.bits_code) : 0;
      flush();
      e_.joined(at, "LPCM", h.channels, rate_of_index(h.rate_96k), bits);
      in_header_ = false;
      size_frames();
      start_grouping();
      return;
    }
    if (zero_stream_header(p)) return zeros_.begin(at, check::stream_header, "the stream header");
    if (!take_stream_header(e_, p, h.magic, kLpcmMagic)) return;
    const uint8_t kind = dvd_ ? kLpcmKindDvd : kLpcmKindStandard;
    if (h.kind != kind)
      e_.report(check::stream_header, -1, at + 6,
                fmt("byte 6 is 0x%02X where %s LPCM has 0x%02X", h.kind, dvd_ ? "DVD" : "Standard", kind));
    if (h.reserved != 0) e_.report(check::stream_header, -1, at + 7, fmt("byte 7 is 0x%02X, not 0", h.reserved));
    e_.info.mute = h.mute;
    e_.info.emphasis = h.emphasis;
    e_.info.drc = h.drc;

    // A value that the stream header names is never 0: adopt takes it as
    // the stream's.
    stream_info &i = e_.info;
    e_.adopt(i.channels, i.channels_from, "channels", h.channels, e_.opt.channels, at + 4, -1);
    e_.adopt(i.sample_rate, i.rate_from, "a sample rate of", rate_of_index(h.rate_96k), e_.opt.sample_rate, at + 4, -1);
    if (h.bits_code > PCM_BITS_24) {
      e_.report(check::stream_header, -1, at + 4, "sample width code 3 names no width");
      if (e_.opt.bits == 0) {
        e_.stop(-1, at + 4, "the sample width is unknown: the stream header names none and no option gives it");
        return;
      }
      i.bits = e_.opt.bits;
      i.bits_from = source::option;
    } else {
      e_.adopt(i.bits, i.bits_from, "a sample width of", bits_of_width_code(h.bits_code), e_.opt.bits, at + 4, -1);
    }
    e_.check_limits(at + 4);
    in_header_ = false;
    start_frames();
  }

  void start_frames() {
    size_frames();
    e_.establish();
    start_grouping();
  }

  void size_frames() {
    const uint32_t periods = frame_periods(e_, e_.info.sample_rate);
    frame_bytes_ = payload_bytes(unit_of(e_), periods);
    e_.info.frame_periods = periods;
  }

  // DVD LPCM at 20 and 24 bits with 3 or more channels: the grouping is
  // the option's, or found from the first frames that it reads otherwise
  // (held until then, at most grouping_result::kGroupingPeriods sample
  // periods of them); the option's is measured all the same, for a note
  // where the content says otherwise.
  void start_grouping() {
    const stream_info &i = e_.info;
    grouping_ = dvd_grouping::periods;
    deciding_ = measuring_ = false;
    e_.sum.grouping = grouping_result{};
    if (!dvd_ || !groupings_differ(i.channels, i.bits)) return;
    meter_.start(i.channels, i.bits);
    if (e_.opt.grouping == dvd_grouping::automatic) {
      deciding_ = true;
    } else {
      grouping_ = e_.opt.grouping;
      measuring_ = true;
      e_.sum.grouping = meter_.figures(grouping_, grouping_basis::option);
      e_.out.grouping(e_.sum.grouping);
    }
  }

  // The content has decided, or cannot: the frames held are read.
  void decide(const grouping_result &g) {
    deciding_ = false;
    grouping_ = g.used;
    e_.sum.grouping = g;
    const uint64_t at = held_.empty() ? e_.unit_offset : held_.front().r.offset;
    const int64_t frame =
        held_.empty() ? static_cast<int64_t>(e_.next_frame) : static_cast<int64_t>(held_.front().r.index);
    if (g.basis == grouping_basis::undecided)
      e_.report_note(check::sample_grouping, frame, at,
                     fmt("the sample grouping cannot be told from the content: over %" PRIu64
                         " sample periods the samples step %.3g times as far read as fours as read as periods; "
                         "read as periods, as this library writes",
                         g.periods_measured, g.ratio));
    e_.out.grouping(g);
    for (held &h : held_) emit(h.r, h.faults, h.payload.data(), h.payload.size());
    held_.clear();
  }

  // The figures of a grouping the options chose, once measured.
  void forced_figures() {
    measuring_ = false;
    const grouping_result g = meter_.figures(grouping_, grouping_basis::option);
    e_.sum.grouping = g;
    if (g.ratio > 0 && g.ratio * grouping_result::kDecisive <= 1.0)
      e_.report_note(check::sample_grouping, static_cast<int64_t>(e_.next_frame), e_.unit_offset,
                     fmt("read as %s as the options ask, but the content reads as %s: over %" PRIu64
                         " sample periods its samples step %.3g times as far read as %s",
                         grouping_name(grouping_),
                         grouping_name(grouping_ == dvd_grouping::fours ? dvd_grouping::periods : dvd_grouping::fours),
                         g.periods_measured, 1.0 / g.ratio, grouping_name(grouping_)));
  }

  // One frame, or the last bytes of the stream when n is short of a frame.
  void frame(const uint8_t *p, std::size_t n) {
    if (!e_.opt.headerless) {
      // Streams joined: a stream header where samples were due.
      const std::size_t k = joined_at(p, n, unit_of(e_).bytes);
      if (k == 0) {
        stream_header(p);
        give_back_ = n - kLpcmStreamHeaderBytes;
        return;
      }
      if (k < n) {
        give_back_ = n - k;
        in_header_ = true;
        n = k;
      }
    }
    frame_faults faults;
    frame_record r;
    r.index = e_.next_frame;
    r.offset = e_.unit_offset;
    r.bytes = static_cast<uint32_t>(n);
    r.expected_periods = e_.info.frame_periods;
    const payload_unit unit = unit_of(e_);
    r.periods = static_cast<uint32_t>(n / unit.bytes * unit.periods);
    if (n < frame_bytes_) {
      if (n % unit.bytes == 0) {
        // Standard LPCM writes its last frame as it stands; DVD LPCM as
        // written here ends on a whole frame of 1/600 s.
        r.flags |= flag_short;
        if (dvd_)
          faults.convention(check::truncated, r.offset + n, [&] {
            return fmt("the stream ends with a frame of %u sample periods, short of a whole frame's %u", r.periods,
                       e_.info.frame_periods);
          });
      } else {
        r.flags |= flag_truncated;
        if (dvd_)
          faults.note(check::truncated, r.offset + n, [&] {
            return fmt("the stream ends inside the last frame, after %zu of its %u bytes", n, frame_bytes_);
          });
        else
          faults.note(check::truncated, r.offset + n, [&] {
            return fmt("the last frame ends inside a sample period, %zu bytes past its last whole one", n % unit.bytes);
          });
      }
    }
    const bool alike = measuring_ || deciding_ ? meter_.measure(p, n) : true;
    if (deciding_ && (!alike || !held_.empty())) {
      // Held, numbered as it comes, until the grouping is decided.
      held_.push_back({r, faults, std::vector<uint8_t>(p, p + n)});
      e_.next_frame = r.index + 1;
      if (meter_.periods() >= grouping_result::kGroupingPeriods) decide(meter_.decide());
      return;
    }
    emit(r, faults, p, n);
    if (measuring_ && meter_.periods() >= grouping_result::kGroupingPeriods) forced_figures();
  }

  // A frame's samples, by the stream's grouping.
  void emit(frame_record &r, frame_faults &faults, const uint8_t *p, std::size_t n) {
    const uint32_t ch = e_.info.channels, w = sample_bytes(e_.info.bits);
    uint8_t *out = e_.room(std::size_t{r.periods} * ch * w);
    if (unit_of(e_).periods == 2)
      unpack_dvd(out, p, n, ch, e_.info.bits, grouping_);
    else // big-endian samples to the little-endian output
      swap_samples_kernel(w, e_.opt.kernels)(out, p, std::size_t{r.periods} * ch);
    e_.emit_frame(r, faults, std::size_t{r.periods} * ch * w);
  }

  struct held {
    frame_record r;
    frame_faults faults;
    std::vector<uint8_t> payload;
  };

  engine &e_;
  const bool dvd_;
  detail::grouping_meter meter_;
  dvd_grouping grouping_ = dvd_grouping::periods;
  bool deciding_ = false, measuring_ = false;
  std::vector<held> held_;
  zero_run zeros_;
  bool in_header_ = true;
  uint32_t frame_bytes_ = 1;
  std::size_t give_back_ = 0;
};

// ---------------------------------------------------------------------------
// HDMV LPCM
// ---------------------------------------------------------------------------

class hdmv_parser final : public headed_frames {
public:
  explicit hdmv_parser(engine &e) : headed_frames(e, "a frame header"), stream_header_(!e.opt.headerless) {}

  std::size_t need() const override { return stream_header_ ? kHdmvStreamHeaderBytes : headed_frames::need(); }

  void take(const uint8_t *p, std::size_t n) override {
    if (stream_header_)
      stream_header(p);
    else
      headed_frames::take(p, n);
  }

  void end(const uint8_t *p, std::size_t n) override {
    if (!stream_header_ || zeros_.active()) return headed_frames::end(p, n);
    if (n != 0) stream_header_cut(e_, n);
  }

private:
  void stream_header(const uint8_t *p) {
    const hdmv_stream_header h = unpack_hdmv_stream_header(p);
    const uint64_t at = e_.unit_offset;
    if (zero_stream_header(p)) return zeros_.begin(at, check::stream_header, "the stream header");
    if (!take_stream_header(e_, p, h.magic, kHdmvMagic)) return;
    if (h.format_code != PCM_TYPE_HDMV)
      e_.report(check::stream_header, -1, at + 4, fmt("byte 4 is %u, not %d", h.format_code, PCM_TYPE_HDMV));
    if (h.reserved6 != 0 || h.reserved7 != 0)
      e_.report(check::stream_header, -1, at + (h.reserved6 != 0 ? 6 : 7),
                fmt("bytes 6 and 7 are 0x%02X 0x%02X, not 0", h.reserved6, h.reserved7));
    // A value that the stream header names is never 0: adopt takes it as
    // the stream's.
    stream_info &i = e_.info;
    e_.adopt(i.channels, i.channels_from, "channels", h.channels, e_.opt.channels, at + 5, -1);
    if (const uint32_t rate = rate_of_index(h.rate_code); rate == 0)
      e_.report(check::stream_header, -1, at + 5, fmt("sample rate code %u names no rate", h.rate_code));
    else
      e_.adopt(i.sample_rate, i.rate_from, "a sample rate of", rate, e_.opt.sample_rate, at + 5, -1);
    if (h.bits_code > PCM_BITS_24)
      e_.report(check::stream_header, -1, at + 5, "sample width code 3 names no width");
    else
      e_.adopt(i.bits, i.bits_from, "a sample width of", bits_of_width_code(h.bits_code), e_.opt.bits, at + 5, -1);
    stream_header_ = false;
  }

  // What the stream header does not tell: from the first frame header,
  // else from the options.
  bool fill_unknown(uint32_t &value, source &from, const char *what, uint32_t option, uint32_t header_value) {
    return from != source::unknown || e_.adopt(value, from, what, header_value, option, e_.unit_offset);
  }

  // The stream's channel assignment: that of `l` where it has the stream's
  // channel count, else the one this library writes for the count, else
  // none (the channels as they come, `code` the assignment to keep to).
  void take_layout(const hdmv_layout *l, uint32_t code) {
    stream_info &i = e_.info;
    if (l == nullptr || l->channels != i.channels) l = hdmv_layout_of(hdmv_assignment_of_channels(i.channels));
    layout_ = l;
    assignment_ = l != nullptr ? l->code : code;
    layout_known_ = true;
    i.layout = l;
    i.stream_channels = l != nullptr ? l->stream_channels : i.channels;
    i.channel_mask = l != nullptr ? wave_channel_mask(*l) : 0;
    i.wave_order = l != nullptr ? wave_order(*l) : std::array<uint8_t, kMaxLayoutChannels>{};
  }
  uint32_t unit() const { return sample_bytes(e_.info.bits) * e_.info.stream_channels; }
  static uint32_t periods_at(uint32_t rate) { return rate / kHdmvFramesPerSecond; }

  void header(const uint8_t *p) override {
    if (e_.established && std::equal(kHdmvMagic.begin(), kHdmvMagic.end(), p)) {
      // Streams joined: the rest of a second stream header follows.
      joined_ = true;
      body_bytes_ = kHdmvStreamHeaderBytes - kHdmvFrameHeaderBytes;
      return;
    }
    const hdmv_frame_header h = unpack_hdmv_frame_header(p);
    const uint64_t at = frame_offset_;
    const uint32_t payload = h.payload_bytes;
    body_bytes_ = payload;
    const hdmv_layout *l = hdmv_layout_of(h.channel_assignment);
    const uint32_t h_rate = hdmv_rate_of_frequency(h.sampling_frequency);
    const uint32_t h_bits = hdmv_bits_of_field(h.bits_per_sample);
    if (!e_.established) {
      stream_info &i = e_.info;
      if (!fill_unknown(i.channels, i.channels_from, "channels", e_.opt.channels, l != nullptr ? l->channels : 0) ||
          !fill_unknown(i.sample_rate, i.rate_from, "a sample rate of", e_.opt.sample_rate, h_rate) ||
          !fill_unknown(i.bits, i.bits_from, "a sample width of", e_.opt.bits, h_bits)) {
        e_.stop(0, at, "the stream's parameters are unknown: neither its headers nor the options give them");
        return;
      }
      take_layout(l, h.channel_assignment);
      // The format's limits hold the channels the payload carries.
      e_.check_limits(at, i.stream_channels);
      i.frame_periods = periods_at(i.sample_rate);
      e_.establish();
    } else if (!layout_known_) {
      take_layout(l, h.channel_assignment); // after a second stream header
    }
    check_header(h, l, at);
  }

  void check_header(const hdmv_frame_header &h, const hdmv_layout *l, uint64_t at) {
    const stream_info &i = e_.info;
    if (l == nullptr)
      faults_.note(check::frame_header, at + 2,
                   [&] { return fmt("channel assignment %u names no layout", h.channel_assignment); });
    else if (h.channel_assignment != assignment_)
      faults_.note(check::frame_header, at + 2, [&] {
        return fmt("channel assignment %u is %s where the stream has %s", h.channel_assignment, l->name,
                   layout_ != nullptr ? layout_->name : "no layout");
      });
    check_field(at + 2, "sampling frequency code", h.sampling_frequency, hdmv_rate_of_frequency(h.sampling_frequency),
                i.sample_rate, "Hz", "rate");
    check_field(at + 3, "bits per sample code", h.bits_per_sample, hdmv_bits_of_field(h.bits_per_sample), i.bits,
                "bits", "width");
    if (h.reserved != 0)
      faults_.note(check::frame_header, at + 3,
                   [&] { return fmt("the low 6 bits of byte 3 are 0x%02X, not 0", h.reserved); });
    const uint32_t payload = h.payload_bytes, u = unit(), periods = i.frame_periods, expected = periods * u;
    if (payload == 0)
      faults_.note(check::payload_size, at, [] { return std::string("payload size 0: the frame carries no audio"); });
    else if (payload % u != 0)
      faults_.note(check::payload_size, at,
                   [&] { return fmt("payload of %u bytes is no whole number of %u-byte sample periods", payload, u); });
    else if (payload != expected)
      faults_.convention(check::payload_size, at, [&] {
        return fmt("payload of %u bytes where a frame of %u sample periods takes %u", payload, periods, expected);
      });
  }

  bool in_step(const uint8_t *p) const override {
    if (std::equal(kHdmvMagic.begin(), kHdmvMagic.end(), p)) return true; // a second stream header
    const hdmv_frame_header h = unpack_hdmv_frame_header(p);
    const stream_info &i = e_.info;
    const hdmv_layout *l = hdmv_layout_of(h.channel_assignment);
    const bool layout = layout_known_ ? h.channel_assignment == assignment_ : l != nullptr && l->channels == i.channels;
    return layout && hdmv_rate_of_frequency(h.sampling_frequency) == i.sample_rate &&
           hdmv_bits_of_field(h.bits_per_sample) == i.bits && h.payload_bytes != 0 && h.payload_bytes % unit() == 0;
  }
  // Frames of up to twice the 5 ms of this encoder's (other encoders cut
  // some layouts at 7.5 ms).
  bool frame_start(const uint8_t *p) const override {
    const hdmv_frame_header h = unpack_hdmv_frame_header(p);
    const stream_info &i = e_.info;
    return !std::equal(kHdmvMagic.begin(), kHdmvMagic.end(), p) && in_step(p) && h.reserved == 0 &&
           h.payload_bytes <= 2 * i.frame_periods * unit();
  }

  // Streams joined without a stream header: a frame header of another
  // layout, rate or width, of whole sample periods of them.
  bool joins(const uint8_t *p) const override {
    if (std::equal(kHdmvMagic.begin(), kHdmvMagic.end(), p)) return false;
    const hdmv_frame_header h = unpack_hdmv_frame_header(p);
    const hdmv_layout *l = hdmv_layout_of(h.channel_assignment);
    const uint32_t rate = hdmv_rate_of_frequency(h.sampling_frequency), bits = hdmv_bits_of_field(h.bits_per_sample);
    if (l == nullptr || rate == 0 || bits == 0 || h.reserved != 0 || h.payload_bytes == 0) return false;
    const uint32_t u = sample_bytes(bits) * l->stream_channels;
    return h.payload_bytes % u == 0 && h.payload_bytes <= 2 * periods_at(rate) * u &&
           (h.channel_assignment != assignment_ || rate != e_.info.sample_rate || bits != e_.info.bits);
  }
  std::size_t payload_of(const uint8_t *p) const override { return unpack_hdmv_frame_header(p).payload_bytes; }
  bool in_step_with(const uint8_t *p, const uint8_t *ref) const override {
    if (std::equal(kHdmvMagic.begin(), kHdmvMagic.end(), p)) return false;
    const hdmv_frame_header h = unpack_hdmv_frame_header(p), r = unpack_hdmv_frame_header(ref);
    const hdmv_layout *l = hdmv_layout_of(r.channel_assignment);
    const uint32_t bits = hdmv_bits_of_field(r.bits_per_sample);
    return l != nullptr && bits != 0 && p[2] == ref[2] && h.bits_per_sample == r.bits_per_sample &&
           h.payload_bytes != 0 && h.payload_bytes % (sample_bytes(bits) * l->stream_channels) == 0;
  }
  void join(const uint8_t *p) override {
    const hdmv_frame_header h = unpack_hdmv_frame_header(p);
    const hdmv_layout *l = hdmv_layout_of(h.channel_assignment);
    const uint32_t rate = hdmv_rate_of_frequency(h.sampling_frequency), bits = hdmv_bits_of_field(h.bits_per_sample);
    // The layout first: the stream is announced with it.
    const uint32_t channels = e_.info.channels;
    e_.info.channels = l->channels;
    take_layout(l, h.channel_assignment);
    e_.info.channels = channels;
    e_.info.frame_periods = periods_at(rate);
    e_.info.channels_from = e_.info.rate_from = e_.info.bits_from = source::stream;
    e_.changed(frame_offset_, "an HDMV frame header", l->channels, rate, bits);
  }

  void body(const uint8_t *p, std::size_t n) override {
    if (joined_) return second_stream_header(p, n);
    frame_record r = record(n);
    r.expected_periods = e_.info.frame_periods;
    const uint32_t w = sample_bytes(e_.info.bits), ch = e_.info.channels, sc = e_.info.stream_channels;
    r.periods = static_cast<uint32_t>(n / (std::size_t{w} * sc));
    if (r.periods != r.expected_periods) r.flags |= flag_off_cadence;
    uint8_t *out = e_.room(std::size_t{r.periods} * sc * w);
    swap_samples_kernel(w, e_.opt.kernels)(out, p, std::size_t{r.periods} * sc);
    if (sc > ch) drop_padding(out, r.periods, w);
    if (n < body_bytes_) {
      faults_.note(check::truncated, frame_offset_ + kHdmvFrameHeaderBytes + n, [&] {
        return fmt("the %s ends inside the frame, after %zu of its %zu payload bytes", e_.cut_by, n, body_bytes_);
      });
    }
    e_.emit_frame(r, faults_, std::size_t{r.periods} * ch * w);
  }

  // An odd count's padding channel, the last of each sample period, out
  // of the samples: it is silent.
  void drop_padding(uint8_t *out, uint32_t periods, uint32_t w) {
    const uint32_t ch = e_.info.channels, sc = e_.info.stream_channels;
    const std::size_t keep = std::size_t{ch} * w, period = std::size_t{sc} * w;
    const uint64_t payload = frame_offset_ + kHdmvFrameHeaderBytes;
    for (uint32_t s = 0; s < periods; ++s) {
      const uint8_t *pad = out + s * period + keep;
      if (std::any_of(pad, pad + period - keep, [](uint8_t b) { return b != 0; }))
        faults_.note(check::inactive_slot, payload + s * period + keep, [&] {
          return fmt("the padding channel of %s is not silent in sample period %u", layout_->name, s);
        });
      std::memmove(out + s * keep, out + s * period, keep);
    }
  }

  void second_stream_header(const uint8_t *p, std::size_t n) {
    joined_ = false;
    constexpr std::size_t rest = kHdmvStreamHeaderBytes - kHdmvFrameHeaderBytes;
    if (n < rest) {
      // Cut inside the second stream header: its parameters are unknown.
      e_.report(check::truncated, -1, frame_offset_,
                fmt("the %s ends inside a second stream header, after %zu of its %u bytes", e_.cut_by,
                    kHdmvFrameHeaderBytes + n, kHdmvStreamHeaderBytes));
      return;
    }
    std::array<uint8_t, kHdmvStreamHeaderBytes> b{};
    std::memcpy(b.data(), header_.data(), kHdmvFrameHeaderBytes);
    std::memcpy(b.data() + kHdmvFrameHeaderBytes, p, rest);
    const hdmv_stream_header h = unpack_hdmv_stream_header(b.data());
    // The layout this library writes for the count, until a frame header
    // names one.
    const uint32_t channels = e_.info.channels;
    e_.info.channels = h.channels;
    take_layout(nullptr, 0);
    layout_known_ = false;
    e_.info.channels = channels;
    const uint32_t rate = rate_of_index(h.rate_code);
    e_.info.frame_periods = periods_at(rate != 0 ? rate : e_.info.sample_rate);
    e_.joined(frame_offset_, "HDMV", h.channels, rate,
              h.bits_code <= PCM_BITS_24 ? bits_of_width_code(h.bits_code) : 0);
  }

  static constexpr uint32_t kHdmvFramesPerSecond = geometry_of(find_format(PCM_TYPE_HDMV)).frames_per_second;
  const hdmv_layout *layout_ = nullptr;
  uint8_t assignment_ = 0;
  bool layout_known_ = false;
  bool stream_header_;
  bool joined_ = false;
};

} // namespace

std::unique_ptr<parser> make_lpcm_parser(engine &e) { return std::make_unique<lpcm_parser>(e); }
std::unique_ptr<parser> make_hdmv_parser(engine &e) { return std::make_unique<hdmv_parser>(e); }

} // namespace kxenc::read::detail
