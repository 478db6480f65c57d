// The transport of an MPEG-TS, M2TS or MPEG program stream checked from its
// bytes, as they pass on their way to the demuxer: the error indicators of
// ETSI TR 101 290 (priority 1 and 2) for TS and M2TS, their program stream
// equivalents (start codes, SCR, PES continuity, DVD LPCM private headers),
// and the transport timing of the audio (each PES arrived by its
// presentation time, the clock's lead within the system target decoder's
// 1 s, a program stream's SCR at its mux rate, M2TS arrival time stamps).
//
// Push interface: construct with the container, feed() the bytes in order
// in any split, then finish() once for the result. Each byte is fed once,
// in file order: from the read callback of the demuxer's I/O context, the
// part of each read that lies past fed() (a demuxer that seeks back reads
// some bytes again; one that seeks ahead would leave a gap, so the one
// pass reads without seeking). Reading goes on past
// every finding to the end of the data: sync and start codes are found
// again after damage. Memory is bounded whatever the data: each check keeps
// at most `options::keep` ranges in detail and merges the rest into its
// last one; every occurrence is counted. Nothing here opens a file or
// prints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kxpcm_tool::transport {

enum class container { ts, m2ts, ps };

// Every check, in the order of the table below.
enum class check : uint8_t {
  // TR 101 290 priority 1
  ts_sync_loss,
  sync_byte_error,
  pat_error,
  continuity_count_error,
  pmt_error,
  pid_error,
  // TR 101 290 priority 2
  transport_error,
  crc_error,
  pcr_repetition_error,
  pcr_discontinuity_indicator_error,
  pcr_accuracy_error,
  pts_error,
  // Beside TR 101 290: the PES and the program stream
  pts_discontinuity_error,
  pes_length_error,
  pack_start_code_error,
  pes_start_code_error,
  scr_discontinuity_error,
  lpcm_header_error,
  // Priority 3: notes unless strict
  lpcm_header_unkept,
  // Transport timing of the audio
  late,
  lead,
  scr_rate,
  arrival_stamps,
  no_clock,
};
inline constexpr size_t check_count = static_cast<size_t>(check::no_clock) + 1;

// Where a check applies.
inline constexpr unsigned in_ts = 1, in_m2ts = 2, in_ps = 4;

// One row of the table of checks: what the report names and the limit it
// holds the stream to.
struct check_info {
  check id;
  const char *key;       // "continuity_count_error", "late": stable, for JSON
  const char *name;      // "Continuity_count_error": TR 101 290's name where it has one
  const char *reference; // "1.4": TR 101 290's indicator; "" for the others
  int priority;          // 1, 2; 3 for the notes (the timing), violations only when strict
  double limit_seconds;  // the time limit of the check, 0 where it has none
  unsigned applies;      // in_ts | in_m2ts | in_ps
  const char *threshold; // the rule, in words
};

// The table, one row per check, in the order of `check`.
std::span<const check_info> check_table();
const check_info &info(check c);

struct options {
  bool strict = false;      // priority 3 (timing) findings are violations too
  size_t keep = 20;         // ranges kept in detail per check; at least 1
  uint64_t range_gap = 256; // packets: an occurrence this close after the last of its check extends that range
};

// Occurrences of one check, grouped: repeats within `range_gap` packets of
// each other on the same PID join one range, and once a check has `keep`
// ranges every later occurrence joins its last one (`merged`).
struct finding {
  check id = check::ts_sync_loss;
  bool violation = false;                     // counts against the verdict (priority 1 and 2; 3 when strict)
  uint64_t first_packet = 0, last_packet = 0; // TS/M2TS packet or pack index, from 0
  uint64_t first_offset = 0, last_offset = 0; // byte offset of that packet or pack in the data
  uint64_t count = 0;                         // occurrences in the range
  // The system clock (PCR or SCR, 27 MHz, modulo 2^33 * 300) at those
  // packets where one is known.
  std::optional<int64_t> first_time, last_time;
  int pid = -1; // TS PID, or a program stream's stream id (0xBD00 | sub-stream for private 1); -1: none or several
  bool merged = false; // later occurrences joined past the kept ranges
  std::string detail;  // what the first occurrence found, in words
  bool operator==(const finding &) const = default;
};

// Measured margins, 27 MHz ticks; absent where nothing was measured.
struct margins {
  // Timing of the audio PES: the least margin of arrival before the
  // presentation time, the most lead of the clock at a PES's start.
  std::optional<int64_t> least_margin, most_lead;
  std::optional<int64_t> max_pcr_interval; // between consecutive PCRs of a PID (SCRs in a program stream)
  std::optional<double> max_pcr_error;     // the largest PCR accuracy error measured, in ticks (either sign)
  std::optional<int64_t> max_pts_interval; // arrival time between consecutive PTS of a stream
  std::optional<int64_t> max_pat_interval, max_pmt_interval;
  bool operator==(const margins &) const = default;
};

struct result {
  container kind = container::ts;
  uint64_t bytes = 0;            // fed
  uint64_t packets = 0;          // TS/M2TS packets or packs read (the damaged ones and those found again included)
  uint64_t pes = 0;              // audio PES judged for timing
  bool constant_rate = false;    // PCR accuracy was measured (a constant-rate TS, from byte positions)
  std::vector<finding> findings; // by first packet
  std::array<uint64_t, check_count> occurrences{}; // every occurrence of each check
  margins measured;

  uint64_t count(check c) const { return occurrences[static_cast<size_t>(c)]; }
  uint64_t violations() const; // occurrences that count against the verdict
  bool operator==(const result &) const = default;
};

class analyser {
public:
  explicit analyser(container kind, const options &o = {});
  ~analyser();
  analyser(const analyser &) = delete;
  analyser &operator=(const analyser &) = delete;

  // The next `size` bytes of the data (`data` may be null when `size` is 0).
  void feed(const uint8_t *data, size_t size);
  uint64_t fed() const; // bytes fed so far: the offset the next feed() starts at
  // The end of the data: the checks that wait for it, and the result. Once;
  // feed() and finish() do nothing after it.
  result finish();

  struct scanner;

private:
  container kind_;
  std::unique_ptr<scanner> scan_;
  uint64_t fed_ = 0;
  bool done_ = false;
};

} // namespace kxpcm_tool::transport
