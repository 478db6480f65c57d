// SMPTE 337M data in PCM channels: bursts of compressed audio or other data
// (AC-3, E-AC-3, Dolby E, ...) carried in AES3 subframes, which must pass
// bit-exact instead of being measured or processed as audio.
//
// A burst begins with the sync words Pa and Pb, then the burst info Pc
// (data type and stream number) and the length Pd, in words of 16, 20 or 24
// bits at the top of each sample:
//
//            Pa        Pb
//   16 bits  0xF872    0x4E1F
//   20 bits  0x6F872   0x54E1F
//   24 bits  0x96F872  0xA54E1F
//
// Subframe mode carries a data stream in one channel (Pa, Pb, Pc, Pd in
// successive samples of that channel); frame mode spreads it over a channel
// pair, the first channel of the pair taking Pa and Pc, the second Pb and
// Pd, in the same sample periods.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxpcm_tool {

// Names the data streams: "channels 3 and 4 (Dolby E), channel 1 (AC-3 (ATSC A/52))".
struct data_stream;
std::string data_streams_text(const std::vector<data_stream> &streams);

// The name of a SMPTE 338M data type 0..31 ("AC-3 (ATSC A/52)", "Dolby E",
// ..., "reserved").
const char *smpte338_type_name(unsigned data_type);

// One data stream found: a channel (subframe mode) or a channel pair
// (frame mode).
struct data_stream {
  unsigned channel = 0;    // the first (or only) channel, from 0
  bool pair = false;       // frame mode: channels channel and channel + 1
  unsigned word_bits = 16; // 16, 20 or 24
  uint64_t bursts = 0;
  std::array<uint64_t, 32> by_type{};         // bursts of each data type
  uint64_t errors = 0;                        // bursts with the error flag set
  uint64_t first_period = 0, last_period = 0; // sample periods of the first and last Pa
  uint64_t min_spacing = 0, max_spacing = 0;  // periods between successive Pa
  uint32_t last_length_bits = 0;              // Pd of the last burst
  // Against the video frames of an AES3 stream (frames_known): bursts in
  // each frame from the first with a burst to the last, and where each
  // burst begins in its frame, in sample periods.
  bool frames_known = false;
  uint64_t min_per_frame = 0, max_per_frame = 0;
  uint64_t min_offset = 0, max_offset = 0;
  // Dolby E bursts that run past the start of the next video frame (the
  // switching point, where a cut would break them).
  uint64_t crossing = 0;
  // Each frame holds one burst, at the same place, none running into the
  // next frame.
  bool aligned() const;
  // The main data type (the one with most bursts).
  unsigned main_type() const;
  // "channel 3", "channels 1 and 2"
  std::string channels_text() const;
  // One line: "channels 1 and 2: SMPTE 337M data, Dolby E, 20-bit words, 250 bursts every 1920 sample
  // periods, one per video frame at 0 sample periods from its start"
  std::string text() const;
};

class smpte337_scanner {
public:
  // `stream_bits`: the width of the stream's samples (16, 20 or 24): data
  // words as wide or narrower are looked for.
  smpte337_scanner(unsigned channels, unsigned stream_bits);

  // A video frame begins at `period` (AES3 formats; call before its
  // samples).
  void frame_start(uint64_t period);
  // `periods` sample periods, interleaved, full scale at the top bit (32-bit
  // samples), the first at sample period `first`.
  void scan(const int32_t *samples, size_t periods, uint64_t first);
  // scan() of samples whose rows that may hold a Pa word are marked (not
  // 0 in `rows`, one per period), as the pass that made the samples found
  // them: the rows between are passed over unread.
  void scan_marked(const int32_t *samples, size_t periods, uint64_t first, const uint8_t *rows);
  // Whether scan() from period `next` on changes nothing until it meets a
  // sample whose top 16 bits are those of a Pa word (may_be_pa): no word
  // awaited, no Pa in the period before.
  bool idle(uint64_t next) const;
  // scan() of samples of `width` 2 or 3 bytes as a file stores them.
  void scan_raw(const uint8_t *bytes, size_t periods, uint64_t first, unsigned width, bool big_endian);
  static bool may_be_pa(uint32_t top16) { return top16 == 0xF872 || top16 == 0x6F87 || top16 == 0x96F8; }
  // After the last samples.
  void finish();

  // Streams with at least two bursts (one sync pattern may be chance).
  std::vector<data_stream> streams() const;
  bool found() const;
  // Channels of those streams.
  std::vector<bool> data_channels() const;

private:
  struct channel_state {
    int64_t pa_period = -1;
    unsigned pa_bits = 0;
    uint8_t pending = 0; // what the next word of this channel is (see the source)
    uint64_t start = 0;  // its Pa period
    unsigned bits = 0;   // its word width
    unsigned info = 0;   // its Pc
  };
  struct found_stream {
    data_stream s;
    uint64_t frame_count_prev = 0, frame_count_cur = 0; // bursts in the previous and current video frame
    bool counted_any = false;
    uint64_t zero_frames = 0; // frames without a burst since the last with one
    bool prev_valid = false;
    uint64_t open_end = 0; // where the last burst of the current frame ends (Dolby E), 0 when it ends in it
  };
  void record(unsigned channel, bool pair, const channel_state &st, unsigned info, uint32_t length);
  template <typename Load, typename RowTest, typename Skip>
  void scan_rows(const Load &load, const RowTest &may_hold_pa, const Skip &skip, size_t periods, uint64_t first);
  template <typename Load> void scan_row(const Load &load, size_t p, uint64_t period);
  void close_frame(found_stream &f, uint64_t count);

  unsigned channels_;
  unsigned bits_;
  std::vector<channel_state> state_;
  std::vector<found_stream> found_;
  bool frames_ = false;
  uint64_t frame_cur_ = 0, frame_prev_ = 0;
  uint64_t frames_seen_ = 0;
};

class audio_source;

// encode's watch over its input: SMPTE 337M data must reach the stream
// bit-exact. `change` says what the run would do to the samples (empty
// when it passes them unchanged); with data found, such a run is refused
// unless `force` (--force-pcm) is given.
class data_guard {
public:
  // `watch` false: a guard that looks at nothing (the source's inputs have
  // guards of their own).
  data_guard(const audio_source &src, std::string change, bool force, bool watch = true);
  // The next `periods` periods of the input (32-bit samples, full scale at
  // the top bit); throws a usage error on data that would be changed.
  void scan(const int32_t *samples, size_t periods);
  // Whether scan() still looks at samples (not after the first data found).
  bool scanning() const { return bits_ != 0 && !said_; }
  // scan() of samples of `width` 2 or 3 bytes as the file stores them.
  void scan_raw(const uint8_t *bytes, size_t periods, unsigned width, bool big_endian);
  // After the last: says that the data passed bit-exact.
  void finish(const std::string &output) const;
  // The data streams found so far (scanning stops at the first found).
  std::vector<data_stream> streams() const { return scanner_.streams(); }

private:
  void check_found(); // the first data found: refused, warned of or noted
  std::string name_, change_;
  bool force_, said_ = false;
  unsigned bits_;
  smpte337_scanner scanner_;
  uint64_t position_ = 0;
};

} // namespace kxpcm_tool
