// MPEG-TS and M2TS: 188-byte packets, or 192 with a 4-byte arrival time
// stamp ahead of each. The packets are found by their sync bytes (lost
// after two corrupted ones, found again at five in a row), each is read
// for the TR 101 290 indicators, and the audio PES are judged for timing.
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "container/transport_scan.h"

namespace kxpcm_tool::transport {
namespace {

constexpr size_t kPacket = 188;
constexpr unsigned kNullPid = 0x1FFF;
constexpr size_t kPids = 8192;
constexpr size_t kSlice = size_t{1} << 16; // bytes taken into the buffer at a time
constexpr uint64_t kSyncBytes = 5;         // in a row, to acquire sync
constexpr uint8_t kSync = 0x47;
constexpr double kAccuracyTicks = 500e-9 * kTicks; // TR 101 290's ±500 ns

// ISO/IEC 13818-1's CRC_32 (polynomial 0x04C11DB7, no reflection): 0 over a
// whole section, its CRC included, when the section is intact.
struct crc_table {
  std::array<uint32_t, 256> t{};
  constexpr crc_table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
  }
};
constexpr crc_table kCrc;

uint32_t crc32(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t k = 0; k < n; ++k) c = (c << 8) ^ kCrc.t[((c >> 24) ^ p[k]) & 0xFFu];
  return c;
}

bool audio_id(unsigned id) { return id == 0xBD || (id >= 0xC0 && id <= 0xDF) || id == 0xFD; }

// Stream ids whose PES packets have no optional header (ISO/IEC 13818-1
// table 2-21).
bool plain_pes(unsigned id) {
  return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xFF || id == 0xF2 || id == 0xF8;
}

uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
  for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 0x100000001B3ull;
  return h;
}

// Elapsed time of the stream, from the PCRs of the clock PID: it advances
// by each PCR step that is plausible (0 to 1 s, no discontinuity), else by
// the bytes at the rate last seen; between PCRs by the bytes. It never
// falls, so repetition is measured across a discontinuity too.
class stream_clock {
public:
  bool known() const { return have_; }
  double rate() const { return rate_; } // ticks a byte

  void pcr(uint64_t pos, int64_t value, bool discontinuity) {
    if (!have_) {
      have_ = true;
    } else {
      const int64_t step = clock_step(last_, value);
      const double bytes = static_cast<double>(pos - last_pos_);
      if (!discontinuity && step >= 0 && step <= kTicks) {
        elapsed_ = bounded_add(elapsed_, step);
        if (step > 0 && pos > last_pos_) rate_ = static_cast<double>(step) / bytes;
      } else {
        elapsed_ = bounded_add(elapsed_, ticks_of(bytes * rate_));
      }
    }
    last_ = value;
    last_pos_ = pos;
    floor_ = std::max(floor_, elapsed_);
  }

  std::optional<int64_t> elapsed(uint64_t pos) {
    if (!have_) return std::nullopt;
    const int64_t e =
        pos > last_pos_ ? bounded_add(elapsed_, ticks_of(static_cast<double>(pos - last_pos_) * rate_)) : elapsed_;
    floor_ = std::max(floor_, e);
    return floor_;
  }

  std::optional<int64_t> time(uint64_t pos) const {
    if (!have_) return std::nullopt;
    const double ahead = pos > last_pos_ ? static_cast<double>(pos - last_pos_) * rate_ : 0.0;
    return clock_value(last_ + clock_value(ticks_of(ahead)));
  }

private:
  bool have_ = false;
  int64_t last_ = 0, elapsed_ = 0, floor_ = 0;
  uint64_t last_pos_ = 0;
  double rate_ = 0;
};

// A table, a PID or the stream that has to recur within a limit: the PAT,
// each PMT, each PID a PMT refers to.
struct watch {
  check id = check::pat_error;
  unsigned pid = 0;
  int64_t last = 0; // elapsed time it last occurred (or began to be due)
  uint64_t last_packet = 0;
  bool seen = false, reported = false, active = true;
};

struct pes_state {
  bool open = false;
  uint64_t first_packet = 0, first_offset = 0;
  uint64_t declared = 0, bytes = 0; // 6 + PES_packet_length (0: unbounded); bytes so far
  std::array<uint8_t, 14> head{};
  size_t head_bytes = 0;
  bool head_done = false;
  bool has_pts = false, discontinuity = false;
  int64_t last_pts = 0;
  std::optional<int64_t> last_pts_elapsed;
  uint64_t last_pts_packet = 0, clock_serial = 0;
};

struct pid_state {
  int cc = -1;
  bool last_payload = false;
  uint8_t duplicates = 0;
  uint64_t hash = 0;
  int psi = 0;       // index + 1 in the section buffers; 0: not PSI
  int pmt_watch = 0; // index + 1 in watches
  int ref_watch = 0; // index + 1 in watches
  bool pmt = false, pcr_named = false;
  pes_state pes;
};

struct section_buffer {
  unsigned pid = 0;
  bool active = false;
  std::vector<uint8_t> data;
};

// The line that a constant-rate stream's PCRs lie on, fitted (least
// squares, updated point by point) to those found right: each byte
// position's time by it.
struct pcr_line {
  double n = 0, mean_x = 0, mean_y = 0, cxx = 0, cxy = 0;
  double max_x = 0; // of the points (the first at 0)
  void add(double x, double y) {
    n += 1;
    max_x = std::max(max_x, x);
    const double dx = x - mean_x;
    mean_x += dx / n;
    mean_y += (y - mean_y) / n;
    cxx += dx * (x - mean_x);
    cxy += dx * (y - mean_y);
  }
  bool ready() const { return n >= 2 && cxx > 0; }
  double at(double x) const { return mean_y + cxy / cxx * (x - mean_x); }
};

struct pcr_state {
  int64_t last = 0;
  uint64_t last_pos = 0, last_packet = 0;
  // Accuracy, on a timeline that restarts at each discontinuity.
  int64_t u = 0; // this PCR on that timeline
  bool measuring = false;
  uint64_t anchor_pos = 0;
  int64_t anchor_u = 0;
  pcr_line line;
  int errors_in_row = 0;
  std::array<double, 3> rates{};
  size_t nrates = 0;
};

// The arrival-time judge of the audio PES: the first PID that carries an
// audio PES, the PCRs of the first PID that carries them, each PES judged
// when a PCR after its last byte has come, by the PCRs around its bytes.
class ts_timing {
public:
  ts_timing(recorder &rec) : rec_(rec), judge_(rec, "packet") {}

  void packet(uint64_t index, uint64_t offset, uint64_t at, const uint8_t *p, unsigned pid, size_t payload);
  void clock(uint64_t at, int64_t pcr, bool discontinuity);
  void finish(uint64_t packets, uint64_t end_offset, result &r);

private:
  void close();
  void judge_until(uint64_t at);
  int64_t arrival(uint64_t at) const;

  recorder &rec_;
  timing_judge judge_;
  int audio_pid_ = -1;
  std::deque<std::pair<uint64_t, int64_t>> clocks_; // byte position, PCR
  std::deque<pes_span> pending_;
  pes_span cur_;
  bool open_ = false;
};

void ts_timing::packet(uint64_t index, uint64_t offset, uint64_t at, const uint8_t *p, unsigned pid, size_t payload) {
  const bool unit_start = (p[1] & 0x40u) != 0;
  const uint8_t *d = p + payload;
  const size_t size = kPacket - payload;
  if (unit_start && size >= 9 && d[0] == 0 && d[1] == 0 && d[2] == 1 && audio_id(d[3]) &&
      (audio_pid_ < 0 || static_cast<int>(pid) == audio_pid_)) {
    audio_pid_ = static_cast<int>(pid);
    close();
    open_ = (d[7] & 0x80u) != 0 && size >= 14;
    if (open_) {
      cur_ = {};
      cur_.first_packet = cur_.last_packet = index;
      cur_.first_offset = cur_.last_offset = offset;
      cur_.start = at + payload;
      cur_.end = at + kPacket - 1;
      cur_.pts = pes_time(d + 9);
    }
  } else if (open_ && static_cast<int>(pid) == audio_pid_) {
    cur_.last_packet = index;
    cur_.last_offset = offset;
    cur_.end = at + kPacket - 1;
  }
}

void ts_timing::close() {
  if (open_) pending_.push_back(cur_);
  open_ = false;
  // A stream without PCRs does not grow this without bound.
  if (pending_.size() > 4096) {
    rec_.add(check::no_clock, {pending_.front().first_packet, pending_.front().first_offset, {}, -1},
             [] { return std::string("no PCR for 4096 audio PES"); });
    pending_.clear();
  }
}

void ts_timing::clock(uint64_t at, int64_t pcr, bool discontinuity) {
  if (!clocks_.empty()) {
    const int64_t step = wrapped(pcr - clocks_.back().second % kClockWrap);
    if (discontinuity || step < 0 || step > kTicks) {
      // A new time base: what ended before it is judged by the old one.
      close();
      judge_until(at);
      clocks_.clear();
    } else {
      // Unwrapped, so that arrival times rise through a wrap.
      pcr = clocks_.back().second + step;
    }
  }
  // Whole wraps off all of them, far from the end of int64_t; the PES are
  // judged modulo a wrap.
  if (pcr > int64_t{1} << 60 || pcr < -(int64_t{1} << 60)) {
    const int64_t wraps = pcr / kClockWrap * kClockWrap;
    for (auto &c : clocks_) c.second -= wraps;
    pcr -= wraps;
  }
  clocks_.emplace_back(at, pcr);
  if (clocks_.size() > 256) clocks_.pop_front();
  judge_until(at);
}

void ts_timing::judge_until(uint64_t at) {
  if (clocks_.size() < 2) return;
  while (!pending_.empty() && pending_.front().end <= at) {
    judge_.judge(pending_.front(), arrival(pending_.front().start), arrival(pending_.front().end));
    pending_.pop_front();
  }
}

// The arrival time of byte `at`, between the PCRs around it (or by the
// nearest two, before the first or after the last).
int64_t ts_timing::arrival(uint64_t at) const {
  size_t k = 1;
  while (k + 1 < clocks_.size() && clocks_[k].first < at) ++k;
  const auto &a = clocks_[k - 1], &b = clocks_[k];
  const double t = static_cast<double>(a.second) + static_cast<double>(b.second - a.second) *
                                                       (static_cast<double>(at) - static_cast<double>(a.first)) /
                                                       static_cast<double>(b.first - a.first);
  if (!(t > -1e18 && t < 1e18)) return a.second;
  return static_cast<int64_t>(std::llround(t));
}

void ts_timing::finish(uint64_t packets, uint64_t end_offset, result &r) {
  close();
  if (clocks_.size() < 2) {
    if (!pending_.empty() || judge_.judged() == 0)
      rec_.add(check::no_clock, {packets, end_offset, {}, -1},
               [] { return std::string("fewer than two PCRs: the packets have no arrival times"); });
    pending_.clear();
  } else {
    for (const pes_span &p : pending_) judge_.judge(p, arrival(p.start), arrival(p.end));
    pending_.clear();
  }
  judge_.finish(r);
}

// ------------------------------------------------------------- the scanner

class ts_scanner final : public analyser::scanner {
public:
  ts_scanner(bool m2ts, const options &o);
  void feed(const uint8_t *data, size_t size) override;
  void finish(result &r) override;

private:
  // Finding the packets.
  void run(bool at_end);
  bool hunt(bool at_end);
  void bad_sync(uint64_t index);
  uint64_t next_index();
  void compact();
  // One packet whose sync byte is right: `p` at its first byte (the arrival
  // time stamp of M2TS), at `offset` in the data.
  void packet(const uint8_t *p, uint64_t index, uint64_t offset);
  void arrival_stamp(const uint8_t *p, const place &at);
  enum class arrival { next, duplicate, broken };
  arrival continuity(pid_state &s, const uint8_t *q, bool discontinuity, const place &at);
  void pcr(unsigned pid, int64_t value, uint64_t pos, bool discontinuity, const place &at);
  void pcr_accuracy(pcr_state &s, std::optional<int64_t> step, uint64_t pos, const place &at);
  // Sections.
  void psi(pid_state &s, const uint8_t *d, size_t n, bool unit_start, bool intact, const place &at);
  void take(section_buffer &b, const uint8_t *d, size_t n, const place &at);
  void section(unsigned pid, const std::vector<uint8_t> &s, const place &at);
  void pat(const std::vector<uint8_t> &s);
  void pmt(unsigned pid, const std::vector<uint8_t> &s);
  int add_psi(unsigned pid);
  // PES.
  void pes(unsigned pid, pid_state &s, const uint8_t *d, size_t n, bool unit_start, const place &at);
  void pes_head(unsigned pid, pes_state &e);
  void pts(unsigned pid, pes_state &e, int64_t value);
  void close_pes(unsigned pid, pes_state &e);
  // Recurrence.
  int add_watch(check id, unsigned pid);
  void occurred(int watch_index, const place &at);
  void poll(const place &at);
  void rebuild_references();
  static int64_t limit(check id);
  place here(uint64_t index, uint64_t offset, int pid);

  bool m2ts_;
  size_t size_, sync_at_;
  options opt_;
  recorder rec_;
  ts_timing timing_;
  stream_clock clock_;

  std::vector<uint8_t> buf_;
  uint64_t base_ = 0; // offset of buf_[0]
  uint64_t pos_ = 0;  // the next packet (in sync) or where the search goes on (not)
  bool synced_ = false, started_ = false;
  int bad_run_ = 0;
  bool have_good_ = false, have_index_ = false;
  uint64_t last_good_pos_ = 0, last_good_index_ = 0, prev_index_ = 0;
  uint64_t first_bad_index_ = 0, first_bad_pos_ = 0;
  place loss_;
  uint64_t packets_ = 0;

  uint32_t last_ats_ = 0;
  bool have_ats_ = false;
  bool null_seen_ = false;
  int clock_pid_ = -1;
  uint64_t clock_serial_ = 0; // discontinuities signalled on the clock PID

  std::vector<pid_state> pids_;
  std::vector<section_buffer> sections_;
  std::map<unsigned, pcr_state> pcrs_;
  std::vector<watch> watches_;
  int64_t next_due_ = 0;
  int64_t now_ = 0; // elapsed time at the packet being read (0 before the first PCR)
  int pat_version_ = -1;
  std::map<unsigned, unsigned> programs_;              // program_number -> program_map_PID
  std::map<unsigned, std::vector<unsigned>> pmt_refs_; // program_map_PID -> the PIDs it refers to
  margins measured_;
};

ts_scanner::ts_scanner(bool m2ts, const options &o)
    : m2ts_(m2ts), size_(m2ts ? 192 : 188), sync_at_(m2ts ? 4 : 0), opt_(o), rec_(o), timing_(rec_), pids_(kPids) {
  add_watch(check::pat_error, 0);
  pids_[0].psi = add_psi(0);
  // The DVB tables with a CRC: CAT, NIT, SDT and BAT, EIT, TOT.
  for (unsigned pid : {0x0001u, 0x0010u, 0x0011u, 0x0012u, 0x0014u}) pids_[pid].psi = add_psi(pid);
}

place ts_scanner::here(uint64_t index, uint64_t offset, int pid) { return {index, offset, clock_.time(offset), pid}; }

void ts_scanner::feed(const uint8_t *data, size_t size) {
  while (size > 0) {
    const size_t n = std::min(size, kSlice);
    buf_.insert(buf_.end(), data, data + n);
    data += n;
    size -= n;
    run(false);
    compact();
  }
}

void ts_scanner::compact() {
  uint64_t keep = pos_;
  if (synced_ && have_good_) keep = std::min(keep, last_good_pos_ + 1);
  if (synced_ && bad_run_ > 0) keep = std::min(keep, first_bad_pos_ + 1);
  const uint64_t dead = keep > base_ ? keep - base_ : 0;
  if (dead < 4096 && dead < buf_.size()) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(dead, buf_.size()));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  base_ += n;
}

uint64_t ts_scanner::next_index() {
  const uint64_t slot = pos_ / size_;
  prev_index_ = have_index_ ? std::max(prev_index_ + 1, slot) : slot;
  have_index_ = true;
  return prev_index_;
}

void ts_scanner::run(bool at_end) {
  for (;;) {
    if (!synced_ && !hunt(at_end)) return;
    if (pos_ + size_ > base_ + buf_.size()) return;
    const uint8_t *p = buf_.data() + (pos_ - base_);
    const uint64_t index = next_index();
    ++packets_;
    if (p[sync_at_] != kSync) {
      bad_sync(index);
    } else {
      bad_run_ = 0;
      have_good_ = true;
      last_good_pos_ = pos_;
      last_good_index_ = index;
      packet(p, index, pos_);
      pos_ += size_;
    }
  }
}

void ts_scanner::bad_sync(uint64_t index) {
  const uint8_t got = buf_[pos_ - base_ + sync_at_];
  rec_.add(check::sync_byte_error, here(index, pos_, -1),
           [&] { return "the sync byte is " + hex_text(got, 2) + ", not 0x47"; });
  if (bad_run_++ == 0) {
    first_bad_index_ = index;
    first_bad_pos_ = pos_;
  }
  pos_ += size_;
  if (bad_run_ < 2) return;
  // Sync is lost: searched for again from just after the last good sync
  // byte, where bytes lost or added would have moved the next packet.
  synced_ = false;
  loss_ = here(first_bad_index_, first_bad_pos_, -1);
  pos_ = have_good_ ? last_good_pos_ + 1 : first_bad_pos_ + 1;
  prev_index_ = last_good_index_;
  have_index_ = have_good_;
  bad_run_ = 0;
}

// Looks for 5 sync bytes a packet apart (fewer at the end of the data).
bool ts_scanner::hunt(bool at_end) {
  const uint64_t avail = base_ + buf_.size();
  for (uint64_t c = pos_; c + size_ <= avail; ++c) {
    const uint8_t *p = buf_.data() + (c - base_);
    if (p[sync_at_] != kSync) continue;
    uint64_t found = 1;
    while (found < kSyncBytes && c + (found + 1) * size_ <= avail && p[found * size_ + sync_at_] == kSync) ++found;
    if (found < kSyncBytes) {
      if (c + (found + 1) * size_ <= avail) continue; // a byte other than 0x47
      if (!at_end) {
        pos_ = c; // more data decides
        return false;
      }
    }
    if (!started_ && c > 0)
      rec_.add(check::ts_sync_loss, {0, 0, {}, -1},
               [&] { return "no sync at the start: the packets begin at byte " + std::to_string(c); });
    if (started_)
      rec_.add(check::ts_sync_loss, loss_, [&] {
        return "sync lost at byte " + std::to_string(loss_.offset) + "; found again at byte " + std::to_string(c);
      });
    started_ = synced_ = true;
    pos_ = c;
    return true;
  }
  pos_ = std::max(pos_, avail >= size_ ? avail - size_ + 1 : base_);
  return false;
}

// ----------------------------------------------------------------- packets

int64_t pcr_of(const uint8_t *q) {
  const uint64_t base =
      uint64_t{q[6]} << 25 | uint64_t{q[7]} << 17 | uint64_t{q[8]} << 9 | uint64_t{q[9]} << 1 | uint64_t{q[10]} >> 7;
  return static_cast<int64_t>(base * 300 + ((uint64_t{q[10]} & 1u) << 8 | q[11]));
}

void ts_scanner::packet(const uint8_t *p, uint64_t index, uint64_t offset) {
  const uint8_t *q = p + sync_at_;
  const unsigned pid = (q[1] & 0x1Fu) << 8 | q[2];
  const place at = here(index, offset, static_cast<int>(pid));
  now_ = clock_.elapsed(offset).value_or(0);
  if (m2ts_) arrival_stamp(p, at);
  if ((q[1] & 0x80u) != 0) {
    rec_.add(check::transport_error, at, [] { return std::string("transport_error_indicator is set"); });
    return;
  }
  if (pid == kNullPid) {
    null_seen_ = true;
    poll(at);
    return;
  }
  const unsigned control = q[3] >> 4 & 3u;
  size_t payload = 4;
  bool discontinuity = false;
  if ((control & 2u) != 0) {
    const unsigned length = q[4];
    if (length > 0 && 5 + length <= kPacket) {
      discontinuity = (q[5] & 0x80u) != 0;
      if ((q[5] & 0x10u) != 0 && length >= 7) pcr(pid, pcr_of(q), offset + sync_at_ + 10, discontinuity, at);
    }
    payload = 5 + length;
  }
  pid_state &s = pids_[pid];
  const arrival a = continuity(s, q, discontinuity, at);
  if (discontinuity) {
    s.pes.discontinuity = true;
    if (static_cast<int>(pid) == clock_pid_) ++clock_serial_;
  }
  if (s.ref_watch != 0) occurred(s.ref_watch - 1, at);
  if (a != arrival::duplicate && (control & 1u) != 0 && payload < kPacket) {
    const bool unit_start = (q[1] & 0x40u) != 0;
    const unsigned scrambling = q[3] >> 6;
    if ((pid == 0 || s.pmt) && scrambling != 0)
      rec_.add(pid == 0 ? check::pat_error : check::pmt_error, at,
               [&] { return "transport_scrambling_control is " + std::to_string(scrambling) + ", not 0"; });
    else if (s.psi != 0)
      psi(s, q + payload, kPacket - payload, unit_start, a == arrival::next, at);
    else
      pes(pid, s, q + payload, kPacket - payload, unit_start, at);
    timing_.packet(index, offset, offset + sync_at_, q, pid, payload);
  }
  poll(at);
}

void ts_scanner::arrival_stamp(const uint8_t *p, const place &at) {
  const uint32_t ats = (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]) & 0x3FFFFFFFu;
  if (have_ats_) {
    const uint32_t step = (ats - last_ats_) & 0x3FFFFFFFu;
    if (step == 0 || step >= 1u << 29)
      rec_.add(check::arrival_stamps, {at.packet, at.offset, at.time, -1}, [&] {
        return "the arrival time stamp " + std::string(step == 0 ? "stays at " : "falls from ") +
               std::to_string(last_ats_) + (step == 0 ? "" : " to " + std::to_string(ats));
      });
  }
  last_ats_ = ats;
  have_ats_ = true;
}

// The continuity counter: one more with each packet that has a payload,
// the same in one without; a packet may come twice in a row; anything goes
// at a discontinuity_indicator.
ts_scanner::arrival ts_scanner::continuity(pid_state &s, const uint8_t *q, bool discontinuity, const place &at) {
  const unsigned control = q[3] >> 4 & 3u;
  const int cc = q[3] & 0x0F;
  const bool payload = (control & 1u) != 0;
  if (control == 0) return arrival::broken; // reserved: the packet is discarded
  // The packet's bytes, its PCR aside (a duplicate may carry another).
  const bool has_pcr = (control & 2u) != 0 && q[4] >= 7 && (q[5] & 0x10u) != 0;
  const uint64_t h = fnv(fnv(0xCBF29CE484222325ull, q, 6), q + (has_pcr ? 12 : 6), kPacket - (has_pcr ? 12 : 6));
  arrival a = arrival::next;
  if (s.cc >= 0 && !discontinuity) {
    const int expected = payload ? (s.cc + 1) & 15 : s.cc;
    if (cc != expected) {
      const bool repeat = payload && cc == s.cc && s.last_payload;
      if (repeat && h == s.hash && s.duplicates == 0) {
        a = arrival::duplicate;
      } else {
        a = arrival::broken;
        rec_.add(check::continuity_count_error, at, [&] {
          if (repeat)
            return std::string(h == s.hash ? "the packet occurs more than twice"
                                           : "the counter stays at " + std::to_string(cc) +
                                                 " with other content: the packets between are lost");
          if (!payload)
            return "the counter is " + std::to_string(cc) + " in a packet without payload after " +
                   std::to_string(s.cc);
          return "the counter is " + std::to_string(cc) + ", not " + std::to_string(expected) + ": " +
                 std::to_string((cc - expected) & 15) + " packets lost or out of order";
        });
      }
    }
  }
  s.cc = cc;
  s.duplicates = a == arrival::duplicate ? 1 : 0;
  s.last_payload = payload;
  if (payload) s.hash = h;
  return a;
}

void ts_scanner::pcr(unsigned pid, int64_t raw, uint64_t pos, bool discontinuity, const place &at) {
  const int64_t value = clock_value(raw);
  if (clock_pid_ < 0) clock_pid_ = static_cast<int>(pid);
  if (static_cast<int>(pid) == clock_pid_) {
    clock_.pcr(pos, value, discontinuity);
    timing_.clock(pos, raw, discontinuity);
  }
  place p = at;
  p.time = value;
  const auto [it, fresh] = pcrs_.try_emplace(pid);
  pcr_state &s = it->second;
  std::optional<int64_t> step;
  if (!fresh) {
    step = clock_step(s.last, value);
    // Across a discontinuity the interval is not known: the bytes at a
    // variable rate do not tell it.
    const bool plausible = !discontinuity && *step >= 0 && *step <= kTicks;
    const int64_t interval = plausible ? *step : 0;
    raise_to(measured_.max_pcr_interval, interval);
    if (!discontinuity && (*step < 0 || *step > ms_ticks(100)))
      rec_.add(check::pcr_discontinuity_indicator_error, p, [&] {
        return "the PCR steps by " + millis_text(*step) + " from the one at packet " + std::to_string(s.last_packet) +
               ", without a discontinuity_indicator";
      });
    if (interval > ms_ticks(40))
      rec_.add(check::pcr_repetition_error, p,
               [&] { return millis_text(interval) + " since the PCR at packet " + std::to_string(s.last_packet); });
  }
  pcr_accuracy(s, discontinuity ? std::nullopt : step, pos, p);
  s.last = value;
  s.last_pos = pos;
  s.last_packet = at.packet;
}

bool rates_agree(const std::array<double, 3> &r) {
  const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
  return *lo > 0 && *hi <= *lo * 1.001;
}

// A constant-rate stream (null packets fill it, and the byte rate between
// PCRs holds within 0.1 %) has each PCR where its byte position puts it on
// the line of the PCRs before that were right. Three wrong in a row start
// the measure again (the rate changed), as a discontinuity does.
void ts_scanner::pcr_accuracy(pcr_state &s, std::optional<int64_t> step, uint64_t pos, const place &at) {
  const auto restart = [&] {
    s.anchor_pos = pos;
    s.anchor_u = s.u;
    s.line = {};
    s.line.add(0, 0);
    s.errors_in_row = 0;
  };
  if (!step || *step < 0 || *step > ms_ticks(100)) {
    s.u = 0;
    s.nrates = 0;
    restart();
    return;
  }
  s.u += *step;
  if (!s.measuring) {
    s.rates = {s.rates[1], s.rates[2], static_cast<double>(*step) / static_cast<double>(pos - s.last_pos)};
    s.nrates = std::min<size_t>(s.nrates + 1, 3);
    s.measuring = null_seen_ && s.nrates == 3 && rates_agree(s.rates);
    if (s.measuring) restart();
    return;
  }
  const double x = static_cast<double>(pos - s.anchor_pos), y = static_cast<double>(s.u - s.anchor_u);
  // Judged only within a few times the span of the line: its slope, from
  // PCRs rounded to the tick, is known to about 2 ticks over that span,
  // and a PCR far past it (the second of two close together, as a muxer
  // writes one with a PES right after its periodic one) learns the line.
  if (!s.line.ready() || x > 5 * s.line.max_x) {
    s.line.add(x, y);
    return;
  }
  const double error = y - s.line.at(x);
  if (!measured_.max_pcr_error || std::fabs(error) > std::fabs(*measured_.max_pcr_error))
    measured_.max_pcr_error = error;
  if (std::fabs(error) <= kAccuracyTicks) {
    s.line.add(x, y);
    s.errors_in_row = 0;
    return;
  }
  rec_.add(check::pcr_accuracy_error, at, [&] {
    char b[96];
    std::snprintf(b, sizeof b, "the PCR is %.0f ns off the time its byte position gives at the constant rate",
                  error * 1e9 / kTicks);
    return std::string(b);
  });
  if (++s.errors_in_row >= 3) restart();
}

// ---------------------------------------------------------------- sections

int ts_scanner::add_psi(unsigned pid) {
  sections_.push_back({pid, false, {}});
  return static_cast<int>(sections_.size());
}

void ts_scanner::psi(pid_state &s, const uint8_t *d, size_t n, bool unit_start, bool intact, const place &at) {
  section_buffer &b = sections_[static_cast<size_t>(s.psi - 1)];
  if (!intact) b.active = false; // a packet lost: so is the section it was part of
  if (!unit_start) {
    if (b.active) take(b, d, n, at);
    return;
  }
  const size_t pointer = d[0];
  if (1 + pointer > n) {
    b.active = false;
    return;
  }
  if (b.active) take(b, d + 1, pointer, at);
  b.active = false;
  take(b, d + 1 + pointer, n - 1 - pointer, at);
}

// Sections from the bytes of a packet: each to its section_length, then
// the next, to stuffing (0xFF) or the end.
void ts_scanner::take(section_buffer &b, const uint8_t *d, size_t n, const place &at) {
  while (n > 0) {
    if (!b.active) {
      if (d[0] == 0xFF) return;
      b.active = true;
      b.data.clear();
    }
    size_t want = 3;
    if (b.data.size() >= 3) {
      want = 3 + (size_t{b.data[1] & 0x0Fu} << 8 | b.data[2]);
      if (want == 3 || want > 4096) { // section_length 0, or over 4093
        b.active = false;
        return;
      }
    }
    const size_t k = std::min(n, want - b.data.size());
    b.data.insert(b.data.end(), d, d + k);
    d += k;
    n -= k;
    if (b.data.size() == want && want > 3) {
      b.active = false;
      section(b.pid, b.data, at);
    }
  }
}

void ts_scanner::section(unsigned pid, const std::vector<uint8_t> &s, const place &at) {
  const unsigned table = s[0];
  const bool syntax = (s[1] & 0x80u) != 0;
  bool intact = true;
  if (syntax || table == 0x73) {
    intact = s.size() >= 7 && crc32(s.data(), s.size()) == 0;
    if (!intact)
      rec_.add(check::crc_error, at, [&] {
        return "CRC_32 mismatch in a section of table_id " + hex_text(table, 2) + " on PID " + hex_text(pid);
      });
  }
  if (pid == 0) {
    if (table != 0x00) {
      rec_.add(check::pat_error, at, [&] { return "a section of table_id " + hex_text(table, 2) + " on PID 0x0000"; });
      return;
    }
    occurred(0, at);
    if (intact && syntax && s.size() >= 12) pat(s);
  } else if (pids_[pid].pmt && table == 0x02 && pids_[pid].pmt_watch != 0) {
    occurred(pids_[pid].pmt_watch - 1, at);
    if (intact && syntax && s.size() >= 16) pmt(pid, s);
  }
}

void ts_scanner::pat(const std::vector<uint8_t> &s) {
  const int version = s[5] >> 1 & 0x1F;
  const bool changed = version != pat_version_;
  if (changed) programs_.clear();
  pat_version_ = version;
  for (size_t k = 8; k + 4 <= s.size() - 4; k += 4) {
    const unsigned program = unsigned{s[k]} << 8 | s[k + 1];
    const unsigned pid = (s[k + 2] & 0x1Fu) << 8 | s[k + 3];
    if (program != 0 && pid != 0 && pid != kNullPid) programs_[program] = pid;
  }
  if (changed)
    for (pid_state &p : pids_) p.pmt = false;
  for (const auto &[program, pid] : programs_) {
    pid_state &p = pids_[pid];
    p.pmt = true;
    if (p.psi == 0) p.psi = add_psi(pid);
    if (p.pmt_watch == 0) p.pmt_watch = add_watch(check::pmt_error, pid) + 1;
  }
  for (watch &w : watches_)
    if (w.id == check::pmt_error && w.active != pids_[w.pid].pmt) {
      w.active = pids_[w.pid].pmt;
      w.last = now_;
      w.reported = false;
      next_due_ = std::min(next_due_, w.last + limit(w.id));
    }
}

void ts_scanner::pmt(unsigned pmt_pid, const std::vector<uint8_t> &s) {
  const unsigned pcr_pid = (s[8] & 0x1Fu) << 8 | s[9];
  const size_t info = size_t{s[10] & 0x0Fu} << 8 | s[11];
  std::vector<unsigned> refs;
  const size_t end = s.size() - 4;
  for (size_t k = 12 + info; k + 5 <= end;) {
    refs.push_back((s[k + 1] & 0x1Fu) << 8 | s[k + 2]);
    k += 5 + (size_t{s[k + 3] & 0x0Fu} << 8 | s[k + 4]);
  }
  if (pcr_pid != kNullPid) {
    pids_[pcr_pid].pcr_named = true;
    refs.push_back(pcr_pid);
  }
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  std::vector<unsigned> &known = pmt_refs_[pmt_pid];
  if (known == refs) return;
  known = std::move(refs);
  rebuild_references();
}

void ts_scanner::rebuild_references() {
  std::vector<bool> wanted(kPids);
  for (const auto &[pmt_pid, refs] : pmt_refs_)
    if (pids_[pmt_pid].pmt)
      for (unsigned pid : refs) wanted[pid] = pid != kNullPid;
  for (watch &w : watches_)
    if (w.id == check::pid_error && w.active != wanted[w.pid]) {
      w.active = wanted[w.pid];
      w.last = now_;
      w.reported = false;
      next_due_ = std::min(next_due_, w.last + limit(w.id));
    }
  for (size_t pid = 0; pid < kPids; ++pid)
    if (wanted[pid] && pids_[pid].ref_watch == 0)
      pids_[pid].ref_watch = add_watch(check::pid_error, static_cast<unsigned>(pid)) + 1;
}

// ---------------------------------------------------------------- recurring

int64_t ts_scanner::limit(check id) { return ticks_of(info(id).limit_seconds * kTicks); }

int ts_scanner::add_watch(check id, unsigned pid) {
  watch w;
  w.id = id;
  w.pid = pid;
  w.last = now_;
  watches_.push_back(w);
  next_due_ = std::min(next_due_, w.last + limit(id));
  return static_cast<int>(watches_.size() - 1);
}

void ts_scanner::occurred(int index, const place &at) {
  watch &w = watches_[static_cast<size_t>(index)];
  if (clock_.known() && w.seen && w.id != check::pid_error)
    raise_to(w.id == check::pat_error ? measured_.max_pat_interval : measured_.max_pmt_interval, now_ - w.last);
  w.last = now_;
  w.last_packet = at.packet;
  w.seen = true;
  w.reported = false;
  next_due_ = std::min(next_due_, w.last + limit(w.id));
}

// Each table or PID that is overdue, once until it occurs again.
void ts_scanner::poll(const place &at) {
  if (!clock_.known() || now_ <= next_due_) return;
  int64_t next = INT64_MAX;
  for (watch &w : watches_) {
    if (!w.active || w.reported) continue;
    const int64_t due = w.last + limit(w.id);
    if (now_ <= due) {
      next = std::min(next, due);
      continue;
    }
    w.reported = true;
    rec_.add(w.id, {at.packet, at.offset, at.time, static_cast<int>(w.pid)}, [&] {
      const std::string since = w.seen ? " since packet " + std::to_string(w.last_packet) : "";
      const std::string gap = millis_text(now_ - w.last);
      return w.id == check::pat_error   ? "no PAT for " + gap + since
             : w.id == check::pmt_error ? "no PMT on its program_map_PID " + hex_text(w.pid) + " for " + gap + since
                                        : "PID " + hex_text(w.pid) + " does not occur for " + gap + since;
    });
  }
  next_due_ = next;
}

// --------------------------------------------------------------------- PES

void ts_scanner::pes(unsigned pid, pid_state &s, const uint8_t *d, size_t n, bool unit_start, const place &at) {
  pes_state &e = s.pes;
  if (unit_start) {
    close_pes(pid, e);
    e.open = true;
    e.first_packet = at.packet;
    e.first_offset = at.offset;
    e.declared = e.bytes = 0;
    e.head_bytes = 0;
    e.head_done = false;
  }
  if (!e.open) return;
  e.bytes += n;
  if (e.head_done) return;
  const size_t k = std::min(n, e.head.size() - e.head_bytes);
  std::copy(d, d + k, e.head.begin() + static_cast<std::ptrdiff_t>(e.head_bytes));
  e.head_bytes += k;
  pes_head(pid, e);
}

void ts_scanner::pes_head(unsigned pid, pes_state &e) {
  const auto &h = e.head;
  if (e.head_bytes < 6) return;
  if (!(h[0] == 0 && h[1] == 0 && h[2] == 1)) { // not a PES: nothing here to check
    e.open = false;
    e.head_done = true;
    return;
  }
  const uint64_t length = uint64_t{h[4]} << 8 | h[5];
  e.declared = length > 0 ? length + 6 : 0;
  if (plain_pes(h[3]) || (e.head_bytes >= 9 && ((h[6] & 0xC0u) != 0x80 || (h[7] & 0x80u) == 0))) {
    e.head_done = true;
    return;
  }
  if (e.head_bytes < 14) return;
  e.head_done = true;
  pts(pid, e, pes_time(h.data() + 9));
}

void ts_scanner::pts(unsigned pid, pes_state &e, int64_t value) {
  const place at{e.first_packet, e.first_offset, clock_.time(e.first_offset), static_cast<int>(pid)};
  const std::optional<int64_t> now = clock_.known() ? std::optional<int64_t>(now_) : std::nullopt;
  if (e.has_pts) {
    const int64_t step = clock_step(e.last_pts, value);
    const bool signalled = e.discontinuity || e.clock_serial != clock_serial_;
    // Against the time that passed where the clock tells it, so that PTS
    // left out for a while are PTS_error, not this.
    const int64_t passed = now && e.last_pts_elapsed ? *now - *e.last_pts_elapsed : 0;
    if (!signalled && (step < 0 || step - passed > ms_ticks(700) || passed - step > ms_ticks(700)))
      rec_.add(check::pts_discontinuity_error, at, [&] {
        return "the PTS steps by " + millis_text(step) + " from the one at packet " +
               std::to_string(e.last_pts_packet) + ", without a discontinuity_indicator";
      });
    if (now && e.last_pts_elapsed) {
      const int64_t gap = *now - *e.last_pts_elapsed;
      raise_to(measured_.max_pts_interval, gap);
      if (gap > ms_ticks(700))
        rec_.add(check::pts_error, at,
                 [&] { return millis_text(gap) + " since the PTS at packet " + std::to_string(e.last_pts_packet); });
    }
  }
  e.has_pts = true;
  e.last_pts = value;
  e.last_pts_elapsed = now;
  e.last_pts_packet = at.packet;
  e.discontinuity = false;
  e.clock_serial = clock_serial_;
}

void ts_scanner::close_pes(unsigned pid, pes_state &e) {
  if (e.open && e.head_bytes >= 6 && e.declared != 0 && e.bytes != e.declared)
    rec_.add(check::pes_length_error,
             {e.first_packet, e.first_offset, clock_.time(e.first_offset), static_cast<int>(pid)}, [&] {
               return "the PES from packet " + std::to_string(e.first_packet) + " carries " + std::to_string(e.bytes) +
                      " bytes; its PES_packet_length gives " + std::to_string(e.declared);
             });
  e.open = false;
}

void ts_scanner::finish(result &r) {
  run(true);
  const uint64_t end = base_ + buf_.size();
  if (!started_) {
    rec_.add(check::ts_sync_loss, {0, 0, {}, -1}, [] { return std::string("no packet sync in the data"); });
  } else if (!synced_) {
    rec_.add(check::ts_sync_loss, loss_, [] { return std::string("sync lost and not found again before the end"); });
  } else if (end > pos_) {
    const uint64_t left = end - pos_;
    rec_.add(check::ts_sync_loss, here(next_index(), pos_, -1),
             [&] { return "the data ends " + std::to_string(left) + " bytes into a packet"; });
  }
  for (size_t pid = 0; pid < kPids; ++pid) close_pes(static_cast<unsigned>(pid), pids_[pid].pes);
  const place last = here(prev_index_, end, -1);
  poll(last);
  for (const watch &w : watches_) {
    if (!w.active || w.seen || w.reported) continue;
    rec_.add(w.id, {last.packet, last.offset, last.time, static_cast<int>(w.pid)}, [&] {
      return w.id == check::pat_error   ? std::string("no PAT in the stream")
             : w.id == check::pmt_error ? "no PMT on its program_map_PID " + hex_text(w.pid)
                                        : "PID " + hex_text(w.pid) + " does not occur";
    });
  }
  for (size_t pid = 0; pid < kPids; ++pid)
    if (pids_[pid].pcr_named && pid != kNullPid && pcrs_.find(static_cast<unsigned>(pid)) == pcrs_.end())
      rec_.add(check::pcr_repetition_error, {last.packet, last.offset, last.time, static_cast<int>(pid)},
               [&] { return "no PCR on the PCR_PID " + hex_text(static_cast<unsigned>(pid)) + " of a PMT"; });
  timing_.finish(packets_, end, r);
  r.packets = packets_;
  for (const auto &[pid, s] : pcrs_)
    if (s.measuring) r.constant_rate = true;
  const margins timing = r.measured;
  r.measured = measured_;
  r.measured.least_margin = timing.least_margin;
  r.measured.most_lead = timing.most_lead;
  rec_.finish(r);
}

} // namespace

std::unique_ptr<analyser::scanner> make_ts_scanner(bool m2ts, const options &o) {
  return std::make_unique<ts_scanner>(m2ts, o);
}

} // namespace kxpcm_tool::transport
