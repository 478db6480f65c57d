// Reading DVD LPCM, Standard LPCM and HDMV LPCM.
//
// DVD and Standard LPCM: the 8-byte "LPCM" stream header, then frames of 80
// (48 kHz) or 160 (96 kHz) sample periods with no header of their own. The
// stream header fixes every frame's size; a DVD stream ends on a whole
// frame, a Standard LPCM stream may end with a shorter one.
//
// HDMV LPCM: the 8-byte "HDMV" stream header, then frames of 240 or 480
// sample periods, each led by a 4-byte frame header whose payload size cuts
// the stream. Without the stream header (packets taken out of a container)
// the first frame header gives the parameters.
#include <algorithm>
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
    if (zeros_.active()) return zeros_.end(e_, e_.unit_offset + n);
    // The engine's unit offset is this unit's start again after it.
    const uint64_t at = e_.unit_offset;
    end_part(p, n);
    e_.unit_offset = at;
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
      e_.joined(at, "LPCM", h.channels, rate_of_index(h.rate_96k), bits);
      in_header_ = false;
      size_frames();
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
  }

  void size_frames() {
    const uint32_t periods = frame_periods(e_, e_.info.sample_rate);
    frame_bytes_ = payload_bytes(unit_of(e_), periods);
    e_.info.frame_periods = periods;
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
    const uint32_t ch = e_.info.channels, w = sample_bytes(e_.info.bits);
    const payload_unit unit = unit_of(e_);
    if (unit.periods == 2) {
      // DVD LPCM's pairs of sample periods: 5 x N bytes at 20 bits, 6 x N
      // at 24.
      const uint32_t group = unit.bytes;
      const std::size_t groups = n / group;
      uint8_t *out = e_.room(groups * 6 * ch);
      for (std::size_t g = 0; g < groups; ++g) unpack_group(out + g * 6 * ch, p + g * group, ch);
      r.periods = static_cast<uint32_t>(2 * groups);
    } else {
      r.periods = static_cast<uint32_t>(n / (std::size_t{w} * ch));
      uint8_t *out = e_.room(std::size_t{r.periods} * ch * w);
      // Big-endian samples to the little-endian output.
      swap_samples_kernel(w, e_.opt.kernels)(out, p, std::size_t{r.periods} * ch);
    }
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
    e_.emit_frame(r, faults, std::size_t{r.periods} * ch * w);
  }

  // DVD LPCM 20 and 24 bits: the 16-bit parts (H, M) of A's samples, then
  // of B's, then the low parts: at 24 bits L of A's samples and of B's, at
  // 20 bits the upper nibbles of L, two to a byte, the earlier one high.
  void unpack_group(uint8_t *out, const uint8_t *g, uint32_t ch) const {
    const uint8_t *low = g + 4 * ch;
    for (uint32_t k = 0; k < 2 * ch; ++k) {
      const uint8_t h = g[2 * k], m = g[2 * k + 1];
      const uint8_t l =
          e_.info.bits == 24 ? low[k] : static_cast<uint8_t>(k % 2 == 0 ? low[k / 2] & 0xF0u : low[k / 2] << 4);
      out[3 * k] = l;
      out[3 * k + 1] = m;
      out[3 * k + 2] = h;
    }
  }

  engine &e_;
  const bool dvd_;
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
    const uint32_t h_channels = hdmv_channels_of_assignment(h.channel_assignment);
    const uint32_t h_rate = hdmv_rate_of_frequency(h.sampling_frequency);
    const uint32_t h_bits = hdmv_bits_of_field(h.bits_per_sample);
    if (!e_.established) {
      stream_info &i = e_.info;
      if (!fill_unknown(i.channels, i.channels_from, "channels", e_.opt.channels, h_channels) ||
          !fill_unknown(i.sample_rate, i.rate_from, "a sample rate of", e_.opt.sample_rate, h_rate) ||
          !fill_unknown(i.bits, i.bits_from, "a sample width of", e_.opt.bits, h_bits)) {
        e_.stop(0, at, "the stream's parameters are unknown: neither its headers nor the options give them");
        return;
      }
      e_.check_limits(at);
      i.frame_periods = frame_periods(e_, i.sample_rate);
      // Room for the longest payload a size field can claim.
      e_.establish();
    }
    const stream_info &i = e_.info;
    check_field(at + 2, "channel assignment", h.channel_assignment, h_channels, i.channels, "channels",
                "layout of 2, 4, 6 or 8 channels");
    check_field(at + 2, "sampling frequency code", h.sampling_frequency, h_rate, i.sample_rate, "Hz", "rate");
    check_field(at + 3, "bits per sample code", h.bits_per_sample, h_bits, i.bits, "bits", "width");
    if (h.reserved != 0)
      faults_.note(check::frame_header, at + 3,
                   [&] { return fmt("the low 6 bits of byte 3 are 0x%02X, not 0", h.reserved); });
    const uint32_t unit = sample_bytes(i.bits) * i.channels;
    const uint32_t periods = i.frame_periods, expected = periods * unit;
    if (payload % unit != 0)
      faults_.note(check::payload_size, at, [&] {
        return fmt("payload of %u bytes is no whole number of %u-byte sample periods", payload, unit);
      });
    else if (payload != expected)
      faults_.convention(check::payload_size, at, [&] {
        return fmt("payload of %u bytes where a frame of %u sample periods takes %u", payload, periods, expected);
      });
  }

  bool in_step(const uint8_t *p) const override {
    if (std::equal(kHdmvMagic.begin(), kHdmvMagic.end(), p)) return true; // a second stream header
    const hdmv_frame_header h = unpack_hdmv_frame_header(p);
    const stream_info &i = e_.info;
    const uint32_t unit = sample_bytes(i.bits) * i.channels;
    return hdmv_channels_of_assignment(h.channel_assignment) == i.channels &&
           hdmv_rate_of_frequency(h.sampling_frequency) == i.sample_rate &&
           hdmv_bits_of_field(h.bits_per_sample) == i.bits && h.payload_bytes != 0 && h.payload_bytes % unit == 0;
  }
  // Frames of up to twice the 5 ms of this encoder's (other encoders cut
  // some layouts at 7.5 ms).
  bool frame_start(const uint8_t *p) const override {
    const hdmv_frame_header h = unpack_hdmv_frame_header(p);
    const stream_info &i = e_.info;
    return !std::equal(kHdmvMagic.begin(), kHdmvMagic.end(), p) && in_step(p) && h.reserved == 0 &&
           h.payload_bytes <= 2 * i.frame_periods * sample_bytes(i.bits) * i.channels;
  }

  void body(const uint8_t *p, std::size_t n) override {
    if (joined_) {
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
      e_.joined(frame_offset_, "HDMV", h.channels, rate_of_index(h.rate_code),
                h.bits_code <= PCM_BITS_24 ? bits_of_width_code(h.bits_code) : 0);
      e_.info.frame_periods = frame_periods(e_, e_.info.sample_rate);
      return;
    }
    frame_record r = record(n);
    r.expected_periods = e_.info.frame_periods;
    const uint32_t w = sample_bytes(e_.info.bits), ch = e_.info.channels;
    r.periods = static_cast<uint32_t>(n / (std::size_t{w} * ch));
    if (r.periods != r.expected_periods) r.flags |= flag_off_cadence;
    uint8_t *out = e_.room(std::size_t{r.periods} * ch * w);
    swap_samples_kernel(w, e_.opt.kernels)(out, p, std::size_t{r.periods} * ch);
    if (n < body_bytes_) {
      faults_.note(check::truncated, frame_offset_ + kHdmvFrameHeaderBytes + n, [&] {
        return fmt("the %s ends inside the frame, after %zu of its %zu payload bytes", e_.cut_by, n, body_bytes_);
      });
    }
    e_.emit_frame(r, faults_, std::size_t{r.periods} * ch * w);
  }

  bool stream_header_;
  bool joined_ = false;
};

} // namespace

std::unique_ptr<parser> make_lpcm_parser(engine &e) { return std::make_unique<lpcm_parser>(e); }
std::unique_ptr<parser> make_hdmv_parser(engine &e) { return std::make_unique<hdmv_parser>(e); }

} // namespace kxenc::read::detail
