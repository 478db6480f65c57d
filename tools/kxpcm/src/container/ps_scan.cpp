// MPEG program streams (DVD's 2048-byte packs among them), read start
// code by start code: each pack header's SCR and mux rate, each packet's
// length. Where a start code is not where the unit before ends, the packet
// before is searched for a pack header that it ran past (its length
// wrong), else reading resumes at the next valid pack header. Each audio
// PES is judged for timing at the SCR and rate of its pack, and each DVD
// LPCM packet's private header against the audio frames in its data.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "container/transport_scan.h"

namespace kxpcm_tool::transport {
namespace {

constexpr size_t kSlice = size_t{1} << 16;
constexpr uint64_t kLookahead = 32; // bytes that decide whether a start code is lost
constexpr uint64_t kDvdPack = 2048;

// Whether `b` (`n` bytes there) begins a valid pack header: 1 yes, 0 no,
// -1 too few bytes to say. Its marker bits, and a start code after it.
int pack_header_at(const uint8_t *b, uint64_t n, size_t *length) {
  if (n < 14) return -1;
  if (!(b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA)) return 0;
  size_t len = 0;
  if ((b[4] & 0xC4u) == 0x44 && (b[6] & 4u) != 0 && (b[8] & 4u) != 0 && (b[9] & 1u) != 0 && (b[12] & 3u) == 3)
    len = 14 + (b[13] & 7u);
  else if ((b[4] & 0xF1u) == 0x21 && (b[6] & 1u) != 0 && (b[8] & 1u) != 0 && (b[9] & 0x80u) != 0 && (b[11] & 1u) != 0)
    len = 12;
  else
    return 0;
  if (n < len + 3) return -1;
  if (!(b[len] == 0 && b[len + 1] == 0 && b[len + 2] == 1)) return 0;
  *length = len;
  return 1;
}

struct pts_track {
  bool has = false;
  int64_t last = 0;
  std::optional<int64_t> last_elapsed;
  uint64_t last_pack = 0;
};

// Where the audio frames of a DVD LPCM sub-stream begin: a frame at
// `origin` in its data and every `frame` bytes on.
struct lpcm_track {
  bool grid = false;
  bool kept = false;   // a packet's header has matched its data: the muxer keeps the fields
  unsigned params = 0; // the quantisation, sampling frequency and channels byte
  uint64_t origin = 0, offset = 0;
};

class ps_scanner final : public analyser::scanner {
public:
  explicit ps_scanner(const options &o) : rec_(o), judge_(rec_, "pack") {}
  void feed(const uint8_t *data, size_t size) override;
  void finish(result &r) override;

private:
  const uint8_t *at(uint64_t pos) const { return buf_.data() + (pos - base_); }
  uint64_t end() const { return base_ + buf_.size(); }
  void run(bool at_end);
  bool hunt(bool at_end);
  void lost();
  void pack_grid();
  bool pack_header(bool at_end);
  void scr(int64_t value, int64_t rate, uint64_t index);
  void packet(const uint8_t *d, uint64_t length);
  void pts(int key, int64_t value);
  void lpcm(const uint8_t *d, uint64_t length);
  void compact();
  place here(uint64_t pos, int pid = -1) const;
  std::optional<int64_t> elapsed(uint64_t pos);

  recorder rec_;
  timing_judge judge_;
  margins measured_;

  std::vector<uint8_t> buf_;
  uint64_t base_ = 0, pos_ = 0;
  bool synced_ = true, after_loss_ = false;
  check loss_check_ = check::pack_start_code_error;
  place loss_;
  bool have_prev_ = false;
  uint64_t prev_start_ = 0, prev_end_ = 0;

  uint64_t packs_ = 0, index_ = 0;
  bool have_pack_ = false;
  uint64_t pack_at_ = 0, grid_ = 0;
  bool constant_ = true;
  int64_t scr_ = 0, rate_ = 0; // 27 MHz ticks; bytes a second
  int64_t elapsed_ = 0, floor_ = 0;

  std::map<int, pts_track> pts_;
  std::array<lpcm_track, 8> lpcm_{};
};

place ps_scanner::here(uint64_t pos, int pid) const {
  place p{index_, pos, {}, pid};
  if (have_pack_ && rate_ > 0)
    p.time = clock_value(scr_ + clock_value(ticks_of(static_cast<double>(pos - std::min(pos, pack_at_)) * kTicks /
                                                     static_cast<double>(rate_))));
  return p;
}

std::optional<int64_t> ps_scanner::elapsed(uint64_t pos) {
  if (!have_pack_) return std::nullopt;
  int64_t e = elapsed_;
  if (rate_ > 0 && pos > pack_at_)
    e = bounded_add(e, ticks_of(static_cast<double>(pos - pack_at_) * kTicks / static_cast<double>(rate_)));
  floor_ = std::max(floor_, e);
  return floor_;
}

void ps_scanner::feed(const uint8_t *data, size_t size) {
  while (size > 0) {
    const size_t n = std::min(size, kSlice);
    buf_.insert(buf_.end(), data, data + n);
    data += n;
    size -= n;
    run(false);
    compact();
  }
}

void ps_scanner::compact() {
  uint64_t keep = pos_;
  if (synced_ && have_prev_) keep = std::min(keep, prev_start_);
  const uint64_t dead = keep > base_ ? keep - base_ : 0;
  if (dead < 4096 && dead < buf_.size()) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(dead, buf_.size()));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  base_ += n;
}

void ps_scanner::run(bool at_end) {
  for (;;) {
    if (!synced_ && !hunt(at_end)) return;
    if (pos_ + 4 > end()) return;
    const uint8_t *d = at(pos_);
    if (!(d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] >= 0xB9)) {
      if (pos_ + kLookahead > end() && !at_end) return;
      lost();
      continue;
    }
    const unsigned id = d[3];
    if (id == 0xB9) { // an end code: reading goes on should more follow
      pos_ += 4;
      have_prev_ = false;
      continue;
    }
    if (id == 0xBA) {
      if (!pack_header(at_end)) return;
      continue;
    }
    if (pos_ + 6 > end()) return;
    const uint64_t length = 6 + (uint64_t{d[4]} << 8 | d[5]);
    if (pos_ + length > end()) return;
    pack_grid();
    packet(d, length);
    have_prev_ = true;
    prev_start_ = pos_;
    prev_end_ = pos_ + length;
    pos_ += length;
  }
}

// DVD's packs are 2048 bytes each, every one with its pack header: a
// packet where the next pack should begin is one that bytes lost before it
// moved there, in the place of the pack header. Reading goes on with it.
void ps_scanner::pack_grid() {
  if (!(constant_ && grid_ == kDvdPack && have_pack_ && !after_loss_ && pos_ == pack_at_ + grid_)) return;
  place p = here(pos_);
  p.packet = std::max(index_ + 1, pos_ / grid_);
  rec_.add(check::pack_start_code_error, p, [&] {
    return "a packet where the pack header of a 2048-byte pack should be, at byte " + std::to_string(pos_);
  });
  after_loss_ = true; // the next pack header is off the grid by what was lost
}

// No start code at pos_. A packet that ran on past a pack header has its
// length wrong; else a start code is lost, and reading resumes at the next
// pack header.
void ps_scanner::lost() {
  if (have_prev_ && prev_end_ == pos_) {
    for (uint64_t q = prev_start_ + 1; q < pos_; ++q) {
      size_t len = 0;
      if (pack_header_at(at(q), end() - q, &len) != 1) continue;
      const place p{index_, prev_start_, here(prev_start_).time, -1};
      rec_.add(check::pes_length_error, p, [&] {
        return "the packet at byte " + std::to_string(prev_start_) + " runs " + std::to_string(pos_ - q) +
               " bytes on past the pack header at byte " + std::to_string(q);
      });
      pos_ = q;
      have_prev_ = false;
      after_loss_ = true;
      return;
    }
  }
  const bool on_grid = constant_ && grid_ > 0 && have_pack_ && pos_ == pack_at_ + grid_;
  loss_check_ = on_grid ? check::pack_start_code_error : check::pes_start_code_error;
  loss_ = here(pos_);
  if (on_grid) loss_.packet = std::max(index_ + 1, pos_ / grid_);
  synced_ = false;
  have_prev_ = false;
  pos_ += 1;
}

bool ps_scanner::hunt(bool at_end) {
  for (uint64_t c = pos_; c + 4 <= end(); ++c) {
    const uint8_t *b = at(c);
    if (!(b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA)) continue;
    size_t len = 0;
    const int valid = pack_header_at(b, end() - c, &len);
    if (valid == 0) continue;
    if (valid < 0 && !at_end) {
      pos_ = c;
      return false;
    }
    if (valid < 0) continue;
    const place loss = loss_;
    rec_.add(loss_check_, loss, [&] {
      return std::string(loss_check_ == check::pack_start_code_error ? "no pack header" : "no start code") +
             " at byte " + std::to_string(loss.offset) + "; reading resumes at the pack header at byte " +
             std::to_string(c);
    });
    synced_ = true;
    after_loss_ = true;
    pos_ = c;
    return true;
  }
  pos_ = std::max(pos_, end() >= 3 ? end() - 3 : base_);
  return false;
}

// A pack header: its SCR and mux rate. False when more bytes are needed.
bool ps_scanner::pack_header(bool at_end) {
  const uint8_t *d = at(pos_);
  const uint64_t n = end() - pos_;
  if (n < 5) return false;
  int64_t base = 0, ext = 0, mux = 0;
  uint64_t length = 12;
  if ((d[4] & 0xC0u) == 0x40) { // MPEG-2
    if (n < 14 || n < 14 + uint64_t{d[13] & 7u}) return false;
    base = static_cast<int64_t>(uint64_t{d[4]} >> 3 & 7u) << 30 | static_cast<int64_t>(d[4] & 3u) << 28 |
           int64_t{d[5]} << 20 | int64_t{d[6] >> 3} << 15 | int64_t{d[6] & 3} << 13 | int64_t{d[7]} << 5 |
           int64_t{d[8] >> 3};
    ext = int64_t{d[8] & 3} << 7 | int64_t{d[9] >> 1};
    mux = int64_t{d[10]} << 14 | int64_t{d[11]} << 6 | int64_t{d[12] >> 2};
    length = 14 + (d[13] & 7u);
  } else if ((d[4] & 0xF0u) == 0x20) { // MPEG-1
    if (n < 12) return false;
    base = static_cast<int64_t>(uint64_t{d[4]} >> 1 & 7u) << 30 | int64_t{d[5]} << 22 | int64_t{d[6] >> 1} << 15 |
           int64_t{d[7]} << 7 | int64_t{d[8] >> 1};
    mux = int64_t{d[9] & 0x7F} << 15 | int64_t{d[10]} << 7 | int64_t{d[11] >> 1};
  } else {
    if (pos_ + kLookahead > end() && !at_end) return false;
    lost();
    return true;
  }
  // The pack index: counted, or by position where the packs have one size.
  uint64_t index = have_pack_ ? index_ + 1 : 0;
  if (have_pack_ && !after_loss_) {
    const uint64_t size = pos_ - pack_at_;
    if (grid_ == 0) grid_ = size;
    if (size != grid_) constant_ = false;
  }
  if (constant_ && grid_ > 0) index = std::max(index, pos_ / grid_);
  scr(base * 300 + ext, mux * 50, index);
  after_loss_ = false;
  pos_ += length;
  return true;
}

void ps_scanner::scr(int64_t value, int64_t rate, uint64_t index) {
  const uint64_t previous = index_;
  if (have_pack_) {
    const int64_t step = clock_step(scr_, value);
    if (rate_ > 0) {
      // The pack before has to arrive at its rate before this one begins
      // (the SCR in 90 kHz ticks may fall short by one).
      const int64_t took =
          ticks_of(std::ceil(static_cast<double>(pos_ - pack_at_) * kTicks / static_cast<double>(rate_)));
      if (step + 300 < took)
        rec_.add(check::scr_rate, {previous, pack_at_, scr_, -1}, [&] {
          return "the SCR advances " + millis_text(step) + " over the pack before, which takes " + millis_text(took) +
                 " at its mux rate of " + std::to_string(rate_ * 8) + " bits per second";
        });
    }
    const bool plausible = step >= 0 && step <= ms_ticks(700);
    if (plausible) raise_to(measured_.max_pcr_interval, step);
    if (!plausible)
      rec_.add(check::scr_discontinuity_error, {index, pos_, value, -1}, [&] {
        return "the SCR steps by " + millis_text(step) + " from the one of pack " + std::to_string(previous);
      });
    // The elapsed time goes on by the step, or by the bytes at the rate
    // where the step is not one.
    const int64_t by_bytes =
        rate_ > 0 ? ticks_of(static_cast<double>(pos_ - pack_at_) * kTicks / static_cast<double>(rate_)) : 0;
    elapsed_ = bounded_add(elapsed_, plausible ? step : by_bytes);
    floor_ = std::max(floor_, elapsed_);
  }
  if (rate == 0)
    rec_.add(check::scr_rate, {index, pos_, value, -1}, [] { return std::string("the pack header's mux rate is 0"); });
  have_pack_ = true;
  pack_at_ = pos_;
  scr_ = value;
  rate_ = rate;
  index_ = index;
  ++packs_;
}

// A packet of a pack: the audio PES judged for timing, the PTS of each
// stream, and the private header of DVD LPCM.
void ps_scanner::packet(const uint8_t *d, uint64_t length) {
  const unsigned id = d[3];
  const bool extended = length >= 9 && (d[6] & 0xC0u) == 0x80 && id != 0xBE && id != 0xBF && id != 0xBC;
  const bool audio = id == 0xBD || (id >= 0xC0 && id <= 0xDF);
  if (audio && have_pack_ && rate_ > 0 && length >= 14 && (d[6] & 0xC0u) == 0x80 && (d[7] & 0x80u) != 0) {
    pes_span p;
    p.first_packet = p.last_packet = index_;
    p.first_offset = p.last_offset = pack_at_;
    p.start = pos_;
    p.end = pos_ + length - 1;
    p.pts = pes_time(d + 9);
    const auto arrival = [&](uint64_t at) {
      const double t =
          static_cast<double>(scr_) + static_cast<double>(at - pack_at_) * kTicks / static_cast<double>(rate_);
      return t < 1e18 ? static_cast<int64_t>(std::llround(t)) : scr_;
    };
    judge_.judge(p, arrival(p.start), arrival(p.end));
  }
  if (!extended) return;
  const uint64_t head = 9 + uint64_t{d[8]};
  int key = static_cast<int>(id);
  if (id == 0xBD && head < length) key = 0xBD00 | d[head];
  if ((d[7] & 0x80u) != 0 && length >= 14 && head >= 14) pts(key, pes_time(d + 9));
  if (id == 0xBD && head < length && (d[head] & 0xF8u) == 0xA0) lpcm(d, length);
}

void ps_scanner::pts(int key, int64_t value) {
  pts_track &t = pts_[key];
  const std::optional<int64_t> now = elapsed(pos_);
  const place at = here(pos_, key);
  if (t.has) {
    const int64_t step = clock_step(t.last, value);
    const int64_t passed = now && t.last_elapsed ? *now - *t.last_elapsed : 0;
    if (step < 0 || step - passed > ms_ticks(700) || passed - step > ms_ticks(700))
      rec_.add(check::pts_discontinuity_error, at, [&] {
        return "the PTS steps by " + millis_text(step) + " from the one in pack " + std::to_string(t.last_pack);
      });
    if (now && t.last_elapsed) {
      const int64_t gap = *now - *t.last_elapsed;
      raise_to(measured_.max_pts_interval, gap);
      if (gap > ms_ticks(700))
        rec_.add(check::pts_error, at,
                 [&] { return millis_text(gap) + " since the PTS in pack " + std::to_string(t.last_pack); });
    }
  }
  t.has = true;
  t.last = value;
  t.last_elapsed = now;
  t.last_pack = index_;
}

// The private header of a DVD LPCM packet counts the audio frames (1/600
// s each) whose first byte is in the packet, and points at the first
// (counted from the pointer's last byte: 3 bytes of audio frame header
// come before the samples). The frames are laid from the first packet's
// pointer on; after a mismatch, from that packet's own.
void ps_scanner::lpcm(const uint8_t *d, uint64_t length) {
  const uint64_t sub = 9 + uint64_t{d[8]};
  const int key = 0xBD00 | d[sub];
  lpcm_track &t = lpcm_[d[sub] & 7u];
  if (sub + 7 > length) {
    rec_.add(check::lpcm_header_error, here(pos_, key),
             [] { return std::string("the packet is too short for its LPCM private header"); });
    return;
  }
  const unsigned frames_said = d[sub + 1], pointer_said = unsigned{d[sub + 2]} << 8 | d[sub + 3];
  const unsigned params = d[sub + 5];
  const uint64_t n = length - (sub + 7), s = t.offset;
  t.offset += n;
  const unsigned quant = params >> 6, fs = params >> 4 & 3u, channels = (params & 7u) + 1;
  if (quant == 3 || fs > 1) { // reserved quantisation, or a rate of no DVD-Video LPCM frame size here
    t.grid = false;
    return;
  }
  if (params != t.params) t.grid = t.kept = false; // another stream joins
  t.params = params;
  const uint64_t frame = uint64_t{fs == 1 ? 160u : 80u} * channels * (16 + 4 * quant) / 8;
  const bool points = frames_said > 0 && pointer_said >= 4 && pointer_said - 4 < n;
  if (!t.grid) {
    t.grid = points;
    t.origin = s + (points ? pointer_said - 4 : 0);
    return;
  }
  const uint64_t into = s > t.origin ? (s - t.origin) % frame : 0;
  const uint64_t first = s < t.origin ? t.origin : s + (into > 0 ? frame - into : 0);
  const uint64_t frames = first < s + n ? (s + n - 1 - first) / frame + 1 : 0;
  const uint64_t pointer = frames > 0 ? first - s + 4 : 0;
  if (std::min<uint64_t>(frames, 255) == frames_said && pointer == pointer_said) {
    t.kept = true;
    return;
  }
  rec_.add(t.kept ? check::lpcm_header_error : check::lpcm_header_unkept, here(pos_, key), [&] {
    return "the LPCM header counts " + std::to_string(frames_said) + " frames, the first at pointer " +
           std::to_string(pointer_said) + "; the data begins " + std::to_string(frames) + " frames, the first at " +
           std::to_string(pointer);
  });
  t.grid = points;
  t.origin = s + (points ? pointer_said - 4 : 0);
}

void ps_scanner::finish(result &r) {
  run(true);
  if (!synced_) {
    const place loss = loss_;
    rec_.add(loss_check_, loss, [&] {
      return std::string(loss_check_ == check::pack_start_code_error ? "no pack header" : "no start code") +
             " at byte " + std::to_string(loss.offset) + ", and none found again before the end";
    });
  } else if (end() > pos_) {
    const uint8_t *d = at(pos_);
    const uint64_t left = end() - pos_;
    const bool code = left >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1;
    rec_.add(code ? check::pes_length_error : check::pes_start_code_error, here(pos_), [&] {
      return "the data ends " + std::to_string(left) + " bytes into " +
             (code ? std::string("a packet or pack header") : std::string("what is not a start code"));
    });
  }
  if (packs_ == 0)
    rec_.add(check::no_clock, {0, 0, {}, -1},
             [] { return std::string("no pack header: the packets have no arrival times"); });
  judge_.finish(r);
  r.packets = packs_;
  const margins timing = r.measured;
  r.measured = measured_;
  r.measured.least_margin = timing.least_margin;
  r.measured.most_lead = timing.most_lead;
  rec_.finish(r);
}

} // namespace

std::unique_ptr<analyser::scanner> make_ps_scanner(const options &o) { return std::make_unique<ps_scanner>(o); }

} // namespace kxpcm_tool::transport
