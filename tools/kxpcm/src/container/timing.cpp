/*
 * Measures, for a transport or program stream, how long before its PTS a timed audio PES arrives,
 * and reports clock and sync faults on the way. check_transport_timing picks a scanner by
 * container kind, and both scanners pull bytes through byte_reader, turn byte positions into
 * arrival times and hand these to judge. A program stream gives a time at once from the SCR and
 * mux rate of the current pack, while ts_scan must queue a PES until a PCR at or after its end is
 * known. Findings go through notes into the one timing_report that the scanners and judge share.
 * Times are 27 MHz ticks, compared modulo the 33-bit clock wrap.
 */
#include "container/timing.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "format/frame_tables.h"
#include "support/diagnostics.h"
#include "support/error.h"

namespace kxpcm_tool {
namespace {

constexpr int64_t kTicks = kxenc::kTicksPerSecondInt;
// 33 bits of 90 kHz, as 27 MHz ticks: where PCR, SCR and PTS wrap.
constexpr int64_t kClockWrap = (int64_t{1} << 33) * 300;
constexpr int64_t kMaxLead = kTicks; // the system target decoder's 1 s

// `v` into [-wrap/2, wrap/2): the difference of two wrapping clocks.
int64_t wrapped(int64_t v) {
  // From the last 90 kHz tick before a wrap to 0 the raw difference is 300 - kClockWrap; the
  // remainder is negative, adding a wrap makes it 300, and the step reads as one tick forward.
  v %= kClockWrap;
  if (v < 0) v += kClockWrap;
  return v >= kClockWrap / 2 ? v - kClockWrap : v;
}

std::string seconds(int64_t ticks) { return timing_seconds(ticks); }
std::string millis(int64_t ticks) { return timing_millis(ticks); }

// A file read front to back through a window of its bytes.
class byte_reader {
public:
  explicit byte_reader(const std::string &path) : path_(path), f_(std::fopen(path.c_str(), "rb")) {
    if (f_ == nullptr) fail(exit_failure, path + ": cannot open: " + std::strerror(errno));
  }
  ~byte_reader() {
    if (f_ != nullptr) std::fclose(f_);
  }
  // A copy would close the same FILE a second time.
  byte_reader(const byte_reader &) = delete;
  byte_reader &operator=(const byte_reader &) = delete;

  // Whether `n` bytes are there at the cursor.
  bool need(size_t n) {
    if (buf_.size() - at_ >= n) return true;
    // Drops the bytes already read and moves the rest to the front, so a pointer taken from data()
    // before this call is stale and has to be fetched again.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at_));
    at_ = 0;
    while (buf_.size() < n) {
      const size_t had = buf_.size();
      // Reads at least 64 KiB at a time, so that needs of a few bytes do not each cost a read.
      const size_t want = std::max<size_t>(n - had, 1 << 16);
      buf_.resize(had + want);
      const size_t got = std::fread(buf_.data() + had, 1, want, f_);
      buf_.resize(had + got);
      if (got == 0) {
        if (std::ferror(f_)) fail(exit_failure, path_ + ": cannot read: " + std::strerror(errno));
        // At the end of the file the short tail stays in the window and the cursor stays on the
        // same byte, so a caller can still ask for fewer bytes.
        return false;
      }
    }
    return true;
  }
  const uint8_t *data() const { return buf_.data() + at_; }
  void skip(size_t n) {
    at_ += n;
    pos_ += n;
  }
  uint64_t pos() const { return pos_; }

private:
  std::string path_;
  std::FILE *f_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  // Position of the cursor in the file; it goes on rising when a refill sets at_ back to 0.
  uint64_t pos_ = 0;
};

// Counts every finding but lists only the first keep_ of them, which bounds the report for a badly
// damaged file.
class notes {
public:
  notes(timing_report &r, size_t keep) : r_(r), keep_(keep) {}
  void add(uint64_t packet, const char *check, std::string reason) {
    ++r_.notes;
    if (r_.listed.size() < keep_) r_.listed.push_back({packet, check, std::move(reason)});
  }

private:
  timing_report &r_;
  size_t keep_;
};

// One audio PES: where it starts and ends in the file, its packets and its
// presentation time (27 MHz ticks).
struct pes_span {
  uint64_t first_packet = 0, last_packet = 0;
  uint64_t start = 0, end = 0; // byte positions of its first and last bytes
  int64_t pts = 0;
};

// Judges a PES at the arrival times of its first and last bytes.
void judge(const pes_span &p, int64_t start_arrival, int64_t end_arrival, timing_report &r, notes &n,
           const char *unit) {
  // The margin is taken at the last byte, when the PES is complete, and the lead at the first,
  // when it begins to fill the buffer. With a PTS of 27000000 and the last byte at 27270000 the
  // margin is -270000, or 10 ms late. Wrapping the difference lets an unwrapped arrival time be
  // compared with a 33-bit PTS.
  const int64_t margin = wrapped(p.pts - end_arrival);
  const int64_t lead = wrapped(p.pts - start_arrival);
  // The first PES sets both extremes whatever their initial values, so the count may only be
  // raised after these two tests.
  if (r.pes == 0 || margin < r.least_margin) r.least_margin = margin;
  if (r.pes == 0 || lead > r.most_lead) r.most_lead = lead;
  ++r.pes;
  if (margin < 0)
    n.add(p.last_packet, "late",
          std::string("the audio PES from ") + unit + " " + std::to_string(p.first_packet) + " (PTS " +
              seconds(p.pts % kClockWrap) + ") has arrived " + millis(-margin) + " after its presentation time");
  if (lead > kMaxLead)
    n.add(p.first_packet, "lead",
          std::string("the system clock leads the audio PES's presentation time by ") + seconds(lead) +
              ", more than the 1 s a decoder buffers");
}

// ------------------------------------------------------------- TS, M2TS

class ts_scan {
public:
  ts_scan(bool m2ts, timing_report &r, notes &n) : m2ts_(m2ts), r_(r), n_(n) {}

  void packet(uint64_t index, uint64_t at, const uint8_t *p) {
    if (m2ts_) {
      const uint32_t ats = (static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]) & 0x3FFFFFFFu;
      if (index > 0) {
        const uint32_t step = (ats - last_ats_) & 0x3FFFFFFFu;
        // Modulo 2^30, so 0x3FFFFFFF to 5 is a step of 6 through the wrap, while 0x100 to 0xFF
        // gives 0x3FFFFFFF, over half the range, and counts as a fall.
        if (step == 0 || step >= 1u << 29)
          n_.add(index, "arrival_stamps",
                 "the arrival time stamp " + std::string(step == 0 ? "stays at " : "falls from ") +
                     std::to_string(last_ats_) + (step == 0 ? "" : " to " + std::to_string(ats)));
      }
      // Past the 4-byte stamp, p and at move together, so the offsets below are those of a plain
      // 188-byte packet in both formats.
      last_ats_ = ats;
      p += 4;
      at += 4;
    }
    const unsigned pid = (p[1] & 0x1Fu) << 8 | p[2];
    const bool unit_start = (p[1] & 0x40u) != 0;
    const unsigned control = p[3] >> 4 & 3u;
    size_t payload = 4;
    if ((control & 2u) != 0) {
      const unsigned length = p[4];
      // A PCR needs the flags byte and 6 bytes more, hence 7, and the field has to end inside the
      // packet.
      if (length > 0 && 5 + length <= 188 && (p[5] & 0x10u) != 0 && length >= 7) {
        const int64_t base =
            static_cast<int64_t>(p[6]) << 25 | static_cast<int64_t>(p[7]) << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
        const int64_t ext = (p[10] & 1) << 8 | p[11];
        // The first PID with a PCR is the clock for the whole file; PCRs on other PIDs may follow
        // another time base and are ignored.
        if (pcr_pid_ < 0) pcr_pid_ = static_cast<int>(pid);
        // A PCR states the arrival time of the byte that holds the last bit of its base, which is
        // byte 10 of the packet.
        if (static_cast<int>(pid) == pcr_pid_) clock(at + 10, base * 300 + ext);
      }
      // A field length of 183 makes this 188: no payload is left, and the test below returns
      // before anything is read past the packet.
      payload = 5 + length;
    }
    if ((control & 1u) == 0 || payload >= 188) return;
    const uint8_t *d = p + payload;
    const size_t size = 188 - payload;
    if (unit_start && size >= 9 && d[0] == 0 && d[1] == 0 && d[2] == 1 && audio_id(d[3]) &&
        (audio_pid_ < 0 || static_cast<int>(pid) == audio_pid_)) {
      audio_pid_ = static_cast<int>(pid);
      close();
      // A PES without a PTS is not opened, so its later packets are not added to the PES before
      // it. The 14 bytes reach to the end of the PTS field.
      open_ = (d[7] & 0x80u) != 0 && size >= 14;
      if (open_) {
        cur_ = {};
        cur_.first_packet = cur_.last_packet = index;
        cur_.start = at + payload;
        // Stuffing sits in the adaptation field ahead of the payload, so the payload runs to the
        // last byte of the packet.
        cur_.end = at + 187;
        // The 33 bits come in groups of 3, 15 and 15, each followed by a marker bit that the
        // shifts drop. Bytes 21 00 05 BF 21 in hex give 65536 + 24448 + 16 = 90000, one second.
        cur_.pts =
            static_cast<int64_t>(d[9] >> 1 & 7u) << 30 | d[10] << 22 | (d[11] >> 1) << 15 | d[12] << 7 | d[13] >> 1;
        cur_.pts *= 300;
      }
    } else if (open_ && static_cast<int>(pid) == audio_pid_) {
      cur_.last_packet = index;
      cur_.end = at + 187;
    }
  }

  void finish(uint64_t packets) {
    // The last PES has no successor to close it. Those still queued end after the last PCR and are
    // timed by carrying on the line through the last two.
    close();
    if (clocks_.size() < 2) {
      if (!pending_.empty() || r_.pes == 0)
        n_.add(packets, "no_clock", "fewer than two PCRs: the packets have no arrival times");
      pending_.clear();
      return;
    }
    for (const pes_span &p : pending_) judge(p, arrival(p.start), arrival(p.end), r_, n_, "packet");
    pending_.clear();
  }

private:
  // Private stream 1, the MPEG audio streams and the extended stream id.
  static bool audio_id(unsigned id) { return id == 0xBD || (id >= 0xC0 && id <= 0xDF) || id == 0xFD; }

  void close() {
    if (open_) pending_.push_back(cur_);
    open_ = false;
    // A file without PCRs does not grow this without bound.
    if (pending_.size() > 4096) {
      // One note stands for the whole queue, which is dropped unjudged when the 4097th PES comes
      // in.
      n_.add(pending_.front().first_packet, "no_clock", "no PCR for 4096 audio PES");
      pending_.clear();
    }
  }

  // Stores the PCR as the last stored value plus the wrapped step. If the last was kClockWrap -
  // 300 and 300 comes in, the step is 600 and kClockWrap + 300 is stored.
  void clock(uint64_t at, int64_t pcr) {
    // Unwrapped, so that arrival times rise through a wrap.
    if (!clocks_.empty()) pcr = clocks_.back().second + wrapped(pcr - clocks_.back().second % kClockWrap);
    // Whole wraps off all of them, far from the end of int64_t; the PES
    // are judged modulo a wrap.
    if (pcr > int64_t{1} << 60 || pcr < -(int64_t{1} << 60)) {
      const int64_t wraps = pcr / kClockWrap * kClockWrap;
      for (auto &c : clocks_) c.second -= wraps;
      pcr -= wraps;
    }
    clocks_.emplace_back(at, pcr);
    // Bounds the history; a PES that began before the oldest PCR kept is timed by extending the
    // line through the oldest two.
    if (clocks_.size() > 256) clocks_.pop_front();
    if (clocks_.size() < 2) return;
    // The queue is in file order, so the first PES that ends beyond this PCR stops the loop, and
    // those judged here have a PCR at or after their last byte.
    while (!pending_.empty() && pending_.front().end <= at) {
      judge(pending_.front(), arrival(pending_.front().start), arrival(pending_.front().end), r_, n_, "packet");
      pending_.pop_front();
    }
  }

  // The arrival time of byte `at`, between the PCRs around it (or by the
  // nearest two, before the first or after the last).
  int64_t arrival(uint64_t at) const {
    // Needs two PCRs at least. The search stops at the first PCR at or past the byte, or at the
    // last one. Between PCRs of 0 at byte 1000 and 27000 at byte 2000, byte 1500 arrives at 13500.
    // The divisor is not zero, as a packet adds at most one PCR and positions rise.
    size_t k = 1;
    while (k + 1 < clocks_.size() && clocks_[k].first < at) ++k;
    const auto &a = clocks_[k - 1], &b = clocks_[k];
    const double t = static_cast<double>(a.second) + static_cast<double>(b.second - a.second) *
                                                         (static_cast<double>(at) - static_cast<double>(a.first)) /
                                                         static_cast<double>(b.first - a.first);
    // Rounding a value outside int64_t is undefined, so the earlier PCR's time stands in; written
    // as a negation, the test catches NaN too.
    if (!(t > -9e18 && t < 9e18)) return a.second;
    return static_cast<int64_t>(std::llround(t));
  }

  bool m2ts_;
  timing_report &r_;
  notes &n_;
  uint32_t last_ats_ = 0;
  // Both are -1 until the first match and then stay fixed for the file.
  int pcr_pid_ = -1, audio_pid_ = -1;
  std::deque<std::pair<uint64_t, int64_t>> clocks_; // byte position, PCR
  std::deque<pes_span> pending_;
  pes_span cur_;
  bool open_ = false;
};

void scan_ts(const std::string &path, bool m2ts, timing_report &r, notes &n) {
  byte_reader in(path);
  const size_t size = m2ts ? 192 : 188;
  ts_scan scan(m2ts, r, n);
  uint64_t index = 0;
  while (in.need(size)) {
    // The first packet out of step ends the reading, but the packets before it are still counted
    // and judged.
    if (in.data()[m2ts ? 4 : 0] != 0x47) {
      n.add(index, "sync", "no sync byte: the packets are not read on");
      break;
    }
    scan.packet(index, in.pos(), in.data());
    in.skip(size);
    ++index;
  }
  r.packets = index;
  scan.finish(index);
}

// ------------------------------------------------------- program stream

// A pack header at `d` (14 bytes there): its SCR in 27 MHz ticks, its mux
// rate in bytes a second and its length, MPEG-2's or MPEG-1's.
struct pack_header {
  int64_t scr = 0, rate = 0;
  size_t length = 12;
};

// Top bits 01 in byte 4 mark MPEG-2; anything else is read as MPEG-1, which has no SCR extension,
// so ext stays 0. The mux rate counts units of 50 bytes a second: bytes 10 to 12 of 01 89 C3 in
// hex give 25200, or 1260000 bytes a second.
pack_header pack_header_of(const uint8_t *d) {
  pack_header h;
  int64_t base = 0, ext = 0, mux = 0;
  if ((d[4] & 0xC0u) == 0x40) { // MPEG-2
    base = static_cast<int64_t>(d[4] >> 3 & 7u) << 30 | static_cast<int64_t>(d[4] & 3u) << 28 | d[5] << 20 |
           (d[6] >> 3) << 15 | (d[6] & 3) << 13 | d[7] << 5 | d[8] >> 3;
    ext = (d[8] & 3) << 7 | d[9] >> 1;
    mux = static_cast<int64_t>(d[10]) << 14 | d[11] << 6 | d[12] >> 2;
    // The low three bits count the stuffing bytes after the fixed 14.
    h.length = 14 + (d[13] & 7u);
  } else { // MPEG-1
    base = static_cast<int64_t>(d[4] >> 1 & 7u) << 30 | d[5] << 22 | (d[6] >> 1) << 15 | d[7] << 7 | d[8] >> 1;
    mux = (static_cast<int64_t>(d[9] & 0x7F) << 15 | d[10] << 7 | d[11] >> 1);
  }
  h.scr = base * 300 + ext;
  h.rate = mux * 50;
  return h;
}

void scan_ps(const std::string &path, timing_report &r, notes &n) {
  byte_reader in(path);
  uint64_t pack = 0, packs = 0;
  bool have_pack = false;
  uint64_t pack_at = 0;
  int64_t scr = 0, rate = 0; // 27 MHz ticks; bytes a second
  int64_t last_scr = 0;
  uint64_t last_pack_at = 0;
  bool synced = true;
  // Counts on from the pack's SCR at its mux rate, so the rate must be above 0 and the byte not
  // before the pack. At 1260000 bytes a second, byte 2048 of a pack arrives 43886 ticks after its
  // SCR.
  const auto arrival = [&](uint64_t at) {
    const double t = static_cast<double>(scr) + static_cast<double>(at - pack_at) * kTicks / static_cast<double>(rate);
    return t < 9e18 ? static_cast<int64_t>(std::llround(t)) : scr;
  };
  while (in.need(4)) {
    const uint8_t *d = in.data();
    if (!(d[0] == 0 && d[1] == 0 && d[2] == 1)) {
      // Noted once for each run of lost bytes; synced stays false while the search goes on byte by
      // byte.
      if (synced) n.add(pack, "sync", "no start code where a pack or packet should begin");
      synced = false;
      in.skip(1);
      continue;
    }
    synced = true;
    const unsigned id = d[3];
    if (id == 0xB9) break;
    if (id == 0xBA) {
      if (!in.need(14)) break;
      // The call to need may have moved the window, so the pointer is fetched again, as after the
      // later calls.
      d = in.data();
      const pack_header h = pack_header_of(d);
      const int64_t new_scr = h.scr, new_rate = h.rate;
      const size_t length = h.length;
      if (have_pack && rate > 0) {
        // The pack before has to arrive at its rate before this one begins
        // (the SCR in 90 kHz ticks may fall short by one).
        const int64_t took = static_cast<int64_t>(
            std::ceil(static_cast<double>(in.pos() - last_pack_at) * kTicks / static_cast<double>(rate)));
        const int64_t step = wrapped(new_scr - last_scr);
        // A 2048-byte pack at 1260000 bytes a second takes 43886 ticks, so a step of 43586 still
        // passes and 43585 is noted. The note names the pack before, whose index pack still holds
        // here.
        if (step + 300 < took)
          n.add(pack, "scr_rate",
                "the SCR advances " + millis(step) + " over the pack before, which takes " + millis(took) +
                    " at its mux rate of " + std::to_string(rate * 8) + " bits per second");
      }
      if (new_rate == 0) n.add(pack, "scr_rate", "the pack header's mux rate is 0");
      have_pack = true;
      pack_at = last_pack_at = in.pos();
      scr = last_scr = new_scr;
      rate = new_rate;
      // pack is the index of the current pack, from 0, and packs the count so far.
      pack = packs++;
      in.skip(length);
      continue;
    }
    if (!in.need(6)) break;
    d = in.data();
    // The length field counts the bytes after itself, so the start code and the field add 6.
    const size_t length = 6 + (static_cast<size_t>(d[4]) << 8 | d[5]);
    const bool audio = id == 0xBD || (id >= 0xC0 && id <= 0xDF);
    if (audio && have_pack && rate > 0 && in.need(14)) {
      d = in.data();
      // Top bits 10 mark an MPEG-2 PES header, the only form whose PTS is read here; other packets
      // are passed over unjudged.
      if ((d[6] & 0xC0u) == 0x80 && (d[7] & 0x80u) != 0) {
        pes_span p;
        p.first_packet = p.last_packet = pack;
        p.start = in.pos();
        p.end = in.pos() + length - 1;
        p.pts =
            (static_cast<int64_t>(d[9] >> 1 & 7u) << 30 | d[10] << 22 | (d[11] >> 1) << 15 | d[12] << 7 | d[13] >> 1) *
            300;
        judge(p, arrival(p.start), arrival(p.end), r, n, "pack");
      }
    }
    if (!in.need(length)) break;
    in.skip(length);
  }
  r.packets = packs;
  if (packs == 0) n.add(0, "no_clock", "no pack header: the packets have no arrival times");
}

} // namespace

std::string timing_seconds(int64_t ticks) {
  char b[48];
  std::snprintf(b, sizeof b, "%.6f s", static_cast<double>(ticks) / kxenc::kTicksPerSecond);
  return b;
}

std::string timing_millis(int64_t ticks) {
  char b[48];
  // The divisor is the 27000 ticks of a millisecond, so 13500 prints as 0.500 ms.
  std::snprintf(b, sizeof b, "%.3f ms", static_cast<double>(ticks) / (kxenc::kTicksPerSecondInt / 1000));
  return b;
}

// keep limits the findings listed, not those counted. A container kind other than these three
// gives an empty report without opening the file, and the margin and lead mean something only
// where pes is above 0.
timing_report check_transport_timing(const std::string &path, container_kind k, size_t keep) {
  timing_report r;
  notes n(r, keep);
  if (k == container_kind::ps)
    scan_ps(path, r, n);
  else if (k == container_kind::ts || k == container_kind::m2ts)
    scan_ts(path, k == container_kind::m2ts, r, n);
  return r;
}

} // namespace kxpcm_tool
