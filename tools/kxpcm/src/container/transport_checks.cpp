/*
 * Holds the table of transport checks and turns what the scanners find into a bounded result. The
 * analyser passes the fed bytes to one scanner, chosen by the container. That scanner reports each
 * occurrence to a recorder, which extends an existing range or opens a new one, and gives audio
 * PES to a timing judge that reports through the same recorder. The check's enum value is the
 * index that ties these together: it selects the table row, which decides whether a range is a
 * violation, and the recorder's per-check counters. Finishing sorts the ranges and closes the
 * analyser for good.
 */
#include "container/transport_checks.h"

#include <algorithm>
#include <cmath>

#include "container/transport_scan.h"

namespace kxpcm_tool::transport {
namespace {

constexpr unsigned kTs = in_ts | in_m2ts;
constexpr unsigned kAll = kTs | in_ps;

// The limits are those of TR 101 290's measurement guidelines; PID_error's
// period, which it leaves to the user, is 5 s. The program stream's are
// ISO/IEC 13818-1's (SCRs at most 0.7 s apart). Priority 3 are notes
// unless strict.
constexpr check_info kTable[] = {
    {check::ts_sync_loss, "ts_sync_loss", "TS_sync_loss", "1.1", 1, 0, kTs,
     "sync is acquired after 5 consecutive sync bytes (0x47) and lost after 2 consecutive corrupted ones"},
    {check::sync_byte_error, "sync_byte_error", "Sync_byte_error", "1.2", 1, 0, kTs,
     "a sync byte other than 0x47 where one is due, while in sync"},
    {check::pat_error, "pat_error", "PAT_error", "1.3.a", 1, 0.5, kTs,
     "PID 0x0000: a section of table_id 0x00 at least every 0.5 s, no section of another table_id, "
     "transport_scrambling_control 00"},
    {check::continuity_count_error, "continuity_count_error", "Continuity_count_error", "1.4", 1, 0, kTs,
     "on every PID but 0x1FFF: a packet out of order, a packet more than twice, a lost packet; none at a "
     "discontinuity_indicator"},
    {check::pmt_error, "pmt_error", "PMT_error", "1.5.a", 1, 0.5, kTs,
     "each program_map_PID of the PAT: a section of table_id 0x02 at least every 0.5 s, "
     "transport_scrambling_control 00"},
    {check::pid_error, "pid_error", "PID_error", "1.6", 1, 5.0, kTs,
     "a PID that a PMT refers to does not occur for 5 s"},
    {check::transport_error, "transport_error", "Transport_error", "2.1", 2, 0, kTs,
     "transport_error_indicator is set"},
    {check::crc_error, "crc_error", "CRC_error", "2.2", 2, 0, kTs,
     "CRC_32 mismatch in a section of the PAT, CAT, PMT, NIT, SDT, BAT, EIT or TOT"},
    {check::pcr_repetition_error, "pcr_repetition_error", "PCR_repetition_error", "2.3.a", 2, 0.040, kTs,
     "more than 40 ms between consecutive PCRs of a PID, or none on a PMT's PCR_PID"},
    {check::pcr_discontinuity_indicator_error, "pcr_discontinuity_indicator_error", "PCR_discontinuity_indicator_error",
     "2.3.b", 2, 0.100, kTs,
     "consecutive PCRs of a PID differ by less than 0 or more than 100 ms without a discontinuity_indicator"},
    {check::pcr_accuracy_error, "pcr_accuracy_error", "PCR_accuracy_error", "2.4", 2, 500e-9, kTs,
     "a PCR more than 500 ns off the time its byte position gives at the stream's constant rate (measured where "
     "the rate is constant)"},
    {check::pts_error, "pts_error", "PTS_error", "2.5", 2, 0.700, kAll,
     "more than 700 ms between consecutive PTS of a stream"},
    {check::pts_discontinuity_error, "pts_discontinuity_error", "PTS_discontinuity_error", "", 2, 0.700, kAll,
     "consecutive PTS of a stream go back, or differ from the time between them by more than 700 ms, without a "
     "discontinuity_indicator"},
    {check::pes_length_error, "pes_length_error", "PES_length_error", "", 1, 0, kAll,
     "a PES packet does not end where its PES_packet_length says: it ends early, or runs on into the next PES "
     "or pack"},
    {check::pack_start_code_error, "pack_start_code_error", "Pack_start_code_error", "", 1, 0, in_ps,
     "no pack_start_code where a pack should begin; reading resumes at the next pack header"},
    {check::pes_start_code_error, "pes_start_code_error", "PES_start_code_error", "", 1, 0, in_ps,
     "no start code where a packet of a pack should begin; reading resumes at the next pack header"},
    {check::scr_discontinuity_error, "scr_discontinuity_error", "SCR_discontinuity_error", "", 2, 0.700, in_ps,
     "consecutive SCRs differ by less than 0 or more than 700 ms"},
    {check::lpcm_header_error, "lpcm_header_error", "LPCM_header_error", "", 2, 0, in_ps,
     "a DVD LPCM packet's number of frame headers or first access unit pointer does not match the audio frames "
     "that begin in its data, where the stream's packets before matched theirs"},
    // A muxer that writes the same two fields in every pack whatever it
    // holds (7 frames, pointer 4) does not keep them: decoders take
    // neither, and the pointer to the first byte of the samples with the
    // PTS of the first sample times them right. A note.
    {check::lpcm_header_unkept, "lpcm_header_unkept", "LPCM_header_unkept", "", 3, 0, in_ps,
     "the same as LPCM_header_error, in a stream none of whose packets matched before: its muxer does not keep "
     "the two fields"},
    {check::late, "late", "late", "", 3, 0, kAll, "an audio PES has not fully arrived by its presentation time"},
    {check::lead, "lead", "lead", "", 3, 1.0, kAll,
     "the system clock leads an audio PES's presentation time by more than 1 s"},
    {check::scr_rate, "scr_rate", "scr_rate", "", 3, 0, in_ps,
     "the SCR advances less than the pack before takes at its mux rate, or the mux rate is 0"},
    {check::arrival_stamps, "arrival_stamps", "arrival_stamps", "", 3, 0, in_m2ts,
     "an M2TS arrival time stamp stays or falls (modulo 2^30)"},
    {check::no_clock, "no_clock", "no_clock", "", 3, 0, kAll,
     "fewer than two PCRs, or no pack header: the packets have no arrival times"},
};
// The count comes from the last enumerator, so a check added after no_clock is not counted until
// check_count names it instead.
static_assert(std::size(kTable) == check_count, "a row for every check");

// Evaluated at compile time: info() indexes the table by enum value without a search, so a swapped
// row would silently give a check another's priority and time limit.
constexpr bool rows_in_order() {
  for (size_t k = 0; k < std::size(kTable); ++k)
    if (static_cast<size_t>(kTable[k].id) != k) return false;
  return true;
}
static_assert(rows_in_order(), "the rows in the order of the checks");

} // namespace

std::span<const check_info> check_table() { return kTable; }
// Unchecked index: `c` has to be one of the enumerators.
const check_info &info(check c) { return kTable[static_cast<size_t>(c)]; }

// Sums range counts rather than ranges: a range of 12 late PES adds 12. Merging loses nothing
// here, since joined occurrences raise the count too and ranges of one check share the same
// violation flag.
uint64_t result::violations() const {
  uint64_t n = 0;
  for (const finding &f : findings)
    if (f.violation) n += f.count;
  return n;
}

// 18900000 ticks give "0.700000 s"; a negative value keeps its sign.
std::string seconds_text(int64_t ticks) {
  char b[48];
  std::snprintf(b, sizeof b, "%.6f s", static_cast<double>(ticks) / kTicks);
  return b;
}

// 27000 ticks make a millisecond, so 1080000 give "40.000 ms".
std::string millis_text(int64_t ticks) {
  char b[48];
  std::snprintf(b, sizeof b, "%.3f ms", static_cast<double>(ticks) / (kTicks / 1000));
  return b;
}

// `digits` is a minimum width, padded with zeros: 0x100 at 4 gives "0x0100", and a wider value is
// not cut to it.
std::string hex_text(unsigned v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*X", digits, v);
  return b;
}

// ---------------------------------------------------------------- recorder

recorder::recorder(const options &o) : opt_(o) { opt_.keep = std::max<size_t>(opt_.keep, 1); }

// Counts the occurrence, then tries to put it in the latest range of its check. False means that
// the caller has to open a new range; only then is the detail text built.
bool recorder::join(check c, const place &at) {
  const size_t k = static_cast<size_t>(c);
  ++occurrences_[k];
  if (last_[k] == 0) return false;
  finding &f = ranges_[last_[k] - 1];
  // With a gap of 256, a range ending at packet 100 takes packet 356 but not 357. Another PID is
  // never near, whatever the distance.
  const bool near = at.pid == f.pid && at.packet >= f.first_packet && at.packet <= f.last_packet + opt_.range_gap;
  // Too far away, but there is still room for a range of its own. Past `keep` ranges it falls
  // through and is merged, which is what bounds the memory.
  if (!near && kept_[k] < opt_.keep) return false;
  if (!near) {
    f.merged = true;
    // The range now covers several PIDs, so it can name none.
    if (at.pid != f.pid) f.pid = -1;
  }
  ++f.count;
  // Occurrences can come out of packet order, as PES are judged after later packets were read. An
  // earlier one is counted but does not pull the end of the range back.
  if (at.packet >= f.last_packet) {
    f.last_packet = at.packet;
    f.last_offset = at.offset;
    f.last_time = at.time;
  }
  return true;
}

void recorder::open(check c, const place &at, std::string detail) {
  const size_t k = static_cast<size_t>(c);
  finding f;
  f.id = c;
  // Fixed when the range opens: priorities 1 and 2 violate regardless, priority 3 only under
  // strict.
  f.violation = info(c).priority < 3 || opt_.strict;
  f.first_packet = f.last_packet = at.packet;
  f.first_offset = f.last_offset = at.offset;
  f.first_time = f.last_time = at.time;
  f.count = 1;
  f.pid = at.pid;
  f.detail = std::move(detail);
  ranges_.push_back(std::move(f));
  ++kept_[k];
  // The size after the push is the new index plus 1, leaving 0 to mean no range yet. An index,
  // unlike a pointer, survives growth of the vector.
  last_[k] = ranges_.size();
}

// Call it last: sorting and moving the ranges out invalidates the indexes in last_, which are not
// reset, so no add() may follow.
void recorder::finish(result &r) {
  // Ranges stand in the order they were opened, which differs from packet order when a PES is
  // judged late. The stable sort keeps opening order among those at the same packet.
  std::stable_sort(ranges_.begin(), ranges_.end(),
                   [](const finding &a, const finding &b) { return a.first_packet < b.first_packet; });
  r.findings = std::move(ranges_);
  r.occurrences = occurrences_;
  ranges_.clear();
}

// ------------------------------------------------------------ timing judge

void timing_judge::judge(const pes_span &p, int64_t start_arrival, int64_t end_arrival) {
  // Arrival times may be unwrapped past the clock's range while the PTS is not, so only the
  // difference modulo the wrap counts. A PTS of 300 against an arrival 600 ticks before the wrap
  // gives a margin of 900, not a huge negative one.
  const int64_t margin = wrapped(p.pts - end_arrival);
  const int64_t lead = wrapped(p.pts - start_arrival);
  // The first PES sets both extremes; compared with the initial 0, a least margin that is positive
  // throughout would never register. The count therefore rises only after both tests.
  if (pes_ == 0 || margin < least_margin_) least_margin_ = margin;
  if (pes_ == 0 || lead > most_lead_) most_lead_ = lead;
  ++pes_;
  // Arrival exactly at the presentation time is not late. The finding sits at the PES's last
  // packet, the lead below at its first.
  if (margin < 0)
    rec_.add(check::late, {p.last_packet, p.last_offset, clock_value(end_arrival), -1}, [&] {
      return std::string("the audio PES from ") + unit_ + " " + std::to_string(p.first_packet) + " (PTS " +
             seconds_text(p.pts % kClockWrap) + ") has arrived " + millis_text(-margin) +
             " after its presentation time";
    });
  // A lead of exactly 1 s passes.
  if (lead > kTicks)
    rec_.add(check::lead, {p.first_packet, p.first_offset, clock_value(start_arrival), -1}, [&] {
      return "the system clock leads the audio PES's presentation time by " + seconds_text(lead) +
             ", more than the 1 s a decoder buffers";
    });
}

void timing_judge::finish(result &r) const {
  r.pes = pes_;
  // Without a PES the margins stay absent, which keeps "not measured" apart from a measured 0.
  if (pes_ > 0) {
    r.measured.least_margin = least_margin_;
    r.measured.most_lead = most_lead_;
  }
}

// ---------------------------------------------------------------- analyser

analyser::analyser(container kind, const options &o)
    : kind_(kind), scan_(kind == container::ps ? make_ps_scanner(o) : make_ts_scanner(kind == container::m2ts, o)) {}

// Defined here because the header only declares scanner, and unique_ptr needs the complete type to
// delete it.
analyser::~analyser() = default;

void analyser::feed(const uint8_t *data, size_t size) {
  // Ignored bytes are not counted either, so fed() stays the offset of the next byte the scanner
  // expects.
  if (done_ || size == 0 || data == nullptr) return;
  fed_ += size;
  scan_->feed(data, size);
}

uint64_t analyser::fed() const { return fed_; }

result analyser::finish() {
  result r;
  // A second call returns a default result, not the first one again.
  if (done_) return r;
  done_ = true;
  scan_->finish(r);
  r.kind = kind_;
  r.bytes = fed_;
  return r;
}

} // namespace kxpcm_tool::transport
