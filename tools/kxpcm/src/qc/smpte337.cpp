/*
 * Finds bursts of non-PCM data in PCM samples by their four-word preamble (Pa, Pb, Pc, Pd) and
 * reports which channels carry them. The scan functions differ only in how they read samples and
 * pass over dull rows; they share scan_rows and scan_row, a state machine per channel that hands
 * each whole preamble to record. State persists between calls, so period numbers must run on
 * without gaps. Where video frames are known, frame_start must come in step with the samples and
 * finish after the last ones, to close the counts. data_guard wraps a scanner and refuses, warns
 * or notes once data is found.
 */
#include "qc/smpte337.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "support/diagnostics.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/source.h"
#include "support/error.h"

namespace kxpcm_tool {

namespace {

constexpr unsigned kDolbyE = 28; // its SMPTE 338M data type

// What the next word of a channel is.
enum pending_word : uint8_t {
  none,
  sub_pc,   // subframe mode: Pc, then Pd, in this channel
  sub_pd,   //
  frame_pc, // frame mode: Pc in this channel, the pair's first, at the next period
  frame_pd, // frame mode: Pd in this channel, the pair's second
  skip,     // frame mode: Pb, already read
};

// The top 16 bits of the three Pa words are 0xF872, 0x6F87 and 0x96F8, so a word can match one
// width at most.
constexpr uint32_t pa16 = 0xF872, pb16 = 0x4E1F;
constexpr uint32_t pa20 = 0x6F872, pb20 = 0x54E1F;
constexpr uint32_t pa24 = 0x96F872, pb24 = 0xA54E1F;

// The width of the Pa in a word, or 0; words narrower than the sample have
// zero bits below them.
unsigned pa_bits(uint32_t u, unsigned stream_bits) {
  // Bits 15 to 8 are what a 24-bit sample still has below a 16-bit word; bits 7 to 0 are not
  // looked at. 0xF8720000 gives 16, while 0xF8720100 gives 0.
  if ((u >> 16) == pa16 && (u & 0xFF00u) == 0) return 16;
  if (stream_bits >= 20 && (u >> 12) == pa20 && (u & 0xF00u) == 0) return 20;
  if (stream_bits >= 24 && (u >> 8) == pa24) return 24;
  return 0;
}

// Pb must have the width its Pa was found at; the default case is 24 bits.
bool is_pb(uint32_t u, unsigned bits) {
  switch (bits) {
  case 16: return (u >> 16) == pb16 && (u & 0xFF00u) == 0;
  case 20: return (u >> 12) == pb20 && (u & 0xF00u) == 0;
  default: return (u >> 8) == pb24;
  }
}

// Pd: the word's value at its width.
uint32_t length_of(uint32_t u, unsigned bits) { return u >> (32 - bits); }

} // namespace

const char *smpte338_type_name(unsigned t) {
  switch (t) {
  case 0: return "null data";
  case 1: return "AC-3 (ATSC A/52)";
  case 2: return "time stamp";
  case 3: return "pause";
  case 4: return "MPEG-1 layer 1";
  case 5: return "MPEG-1 layer 2 or 3, MPEG-2 without extension";
  case 6: return "MPEG-2 with extension";
  case 7: return "MPEG-2 AAC";
  case 8: return "MPEG-2 layer 1, low sampling frequency";
  case 9: return "MPEG-2 layer 2 or 3, low sampling frequency";
  case 10: return "MPEG-4 AAC";
  case 11: return "MPEG-4 HE-AAC";
  case 16: return "E-AC-3 (ATSC A/52 enhanced AC-3)";
  case 26: return "utility data";
  case 27: return "KLV data (SMPTE 336M)";
  case 28: return "Dolby E";
  case 29: return "captioning data";
  case 30: return "user defined";
  default: return "reserved";
  }
}

// True when each counted frame held exactly one burst at one constant offset. Crossing is counted
// for Dolby E alone, so for other types that last condition holds by itself.
bool data_stream::aligned() const {
  return frames_known && bursts > 1 && min_per_frame == 1 && max_per_frame == 1 && min_offset == max_offset &&
         crossing == 0;
}

// The type with the most bursts. The comparison is strict, so a tie goes to the lower number:
// three bursts each of types 1 and 28 give 1.
unsigned data_stream::main_type() const {
  unsigned best = 0;
  for (unsigned t = 1; t < by_type.size(); ++t)
    if (by_type[t] > by_type[best]) best = t;
  return best;
}

std::string data_stream::channels_text() const {
  return pair ? "channels " + std::to_string(channel + 1) + " and " + std::to_string(channel + 2)
              : "channel " + std::to_string(channel + 1);
}

std::string data_stream::text() const {
  std::string s = channels_text() + ": SMPTE 337M data, " + smpte338_type_name(main_type()) + " (data type " +
                  std::to_string(main_type()) + "), " + std::to_string(word_bits) + "-bit words" +
                  (pair ? " in frame mode" : "") + ", " + std::to_string(bursts) + " bursts";
  // The spacings are first set by a stream's second burst, so they mean something only for streams
  // with two or more, which is what streams() returns.
  if (min_spacing == max_spacing)
    s += " every " + std::to_string(min_spacing) + " sample periods";
  else
    s += " every " + std::to_string(min_spacing) + " to " + std::to_string(max_spacing) + " sample periods";
  if (errors != 0) s += ", " + std::to_string(errors) + " with the error flag";
  if (frames_known) {
    if (aligned())
      s += ", aligned with the video frames (one per frame, " + std::to_string(min_offset) +
           " sample periods from its start)";
    else
      s += ", not aligned with the video frames (" + std::to_string(min_per_frame) + " to " +
           std::to_string(max_per_frame) + " per frame, " + std::to_string(min_offset) + " to " +
           std::to_string(max_offset) + " sample periods from its start" +
           (crossing > 0 ? ", " + std::to_string(crossing) + " running into the next frame" : std::string()) + ")";
  }
  return s;
}

smpte337_scanner::smpte337_scanner(unsigned channels, unsigned stream_bits)
    : channels_(channels), bits_(stream_bits), state_(channels) {}

// Takes one finished frame's burst count into the minimum and maximum. Empty frames are only held
// in zero_frames until a later frame has a burst, so those before the first burst or after the
// last do not count. Counts of 0, 1, 0, 1, 0 give a minimum of 0, from the middle frame, and a
// maximum of 1.
void smpte337_scanner::close_frame(found_stream &f, uint64_t count) {
  if (count == 0) {
    if (f.counted_any) ++f.zero_frames;
    return;
  }
  data_stream &s = f.s;
  if (!f.counted_any) {
    s.min_per_frame = s.max_per_frame = count;
    f.counted_any = true;
  } else {
    if (f.zero_frames > 0) s.min_per_frame = 0;
    s.min_per_frame = std::min(s.min_per_frame, count);
    s.max_per_frame = std::max(s.max_per_frame, count);
  }
  f.zero_frames = 0;
}

void smpte337_scanner::frame_start(uint64_t period) {
  for (found_stream &f : found_) {
    // open_end is one past the last period of the latest Dolby E burst. It is cleared here so that
    // a burst is counted as crossing once.
    if (f.open_end > period) ++f.s.crossing;
    f.open_end = 0;
  }
  if (frames_seen_ > 0)
    for (found_stream &f : found_) {
      // A frame's count is closed one frame start late, because a burst begun at the end of a
      // frame may be recorded only after the next has started: in subframe mode Pd comes three
      // periods after Pa.
      if (f.prev_valid) close_frame(f, f.frame_count_prev);
      f.frame_count_prev = f.frame_count_cur;
      f.frame_count_cur = 0;
      f.prev_valid = true;
    }
  frames_ = true;
  frame_prev_ = frame_cur_;
  frame_cur_ = period;
  ++frames_seen_;
}

// The previous frame is closed before the current one, as close_frame depends on their order.
// Clearing the counts keeps a second call from adding the same bursts again.
void smpte337_scanner::finish() {
  for (found_stream &f : found_) {
    if (f.prev_valid) close_frame(f, f.frame_count_prev);
    close_frame(f, f.frame_count_cur);
    f.prev_valid = false;
    f.frame_count_prev = f.frame_count_cur = 0;
  }
}

// Called at Pd with a complete preamble; st.start is the period of its Pa. Streams are keyed by
// channel and mode, so one channel seen in both modes gives two entries. The word width and
// frames_known stay as the first burst set them.
void smpte337_scanner::record(unsigned channel, bool pair, const channel_state &st, unsigned info, uint32_t length) {
  found_stream *f = nullptr;
  for (found_stream &g : found_)
    if (g.s.channel == channel && g.s.pair == pair) f = &g;
  if (f == nullptr) {
    found_.emplace_back();
    f = &found_.back();
    f->s.channel = channel;
    f->s.pair = pair;
    f->s.word_bits = st.bits;
    f->s.first_period = st.start;
    f->s.frames_known = frames_;
    // Only from the second frame start on is there an earlier frame whose count can be closed.
    f->prev_valid = frames_seen_ >= 2;
  } else {
    const uint64_t gap = st.start - f->s.last_period;
    if (f->s.bursts == 1) {
      f->s.min_spacing = f->s.max_spacing = gap;
    } else {
      f->s.min_spacing = std::min(f->s.min_spacing, gap);
      f->s.max_spacing = std::max(f->s.max_spacing, gap);
    }
  }
  data_stream &s = f->s;
  ++s.bursts;
  // The low five bits of Pc are the data type and bit 7 is the error flag: 0x009C is type 28 with
  // an error.
  ++s.by_type[info & 31u];
  if ((info >> 7 & 1u) != 0) ++s.errors;
  s.last_period = st.start;
  s.last_length_bits = length;
  if (frames_) {
    uint64_t offset = 0;
    // A Dolby E burst's periods: Pa to Pd and its payload (Pd bits).
    const uint64_t words = 4 + (uint64_t{length} + st.bits - 1) / st.bits;
    // One past the burst's last period, with two words to a period in frame mode. A Pd of 2000
    // bits in 20-bit words makes 100 + 4 words, so 104 periods, or 52 for a pair. Other types get
    // 0, which never counts as crossing.
    const uint64_t end = (info & 31u) == kDolbyE ? st.start + (pair ? (words + 1) / 2 : words) : 0;
    if (st.start >= frame_cur_) {
      ++f->frame_count_cur;
      offset = st.start - frame_cur_;
      f->open_end = end;
    } else if (st.start >= frame_prev_) {
      // The burst began before the latest frame start but was completed after it. With frames at 0
      // and 1920, a Pa at 1918 has its Pd at 1921; it belongs to the first frame, at offset 1918.
      // That frame start has already passed, so crossing is counted here and not through open_end.
      ++f->frame_count_prev;
      offset = st.start - frame_prev_;
      if (end > frame_cur_) ++s.crossing;
    }
    if (s.bursts == 1) {
      s.min_offset = s.max_offset = offset;
    } else {
      s.min_offset = std::min(s.min_offset, offset);
      s.max_offset = std::max(s.max_offset, offset);
    }
  }
}

// load gives a sample with full scale at the top bit. may_hold_pa may say yes wrongly but must not
// miss a Pa, and skip must not pass a row that may hold one, nor return more than periods.
template <typename Load, typename RowTest, typename Skip>
void smpte337_scanner::scan_rows(const Load &load, const RowTest &may_hold_pa, const Skip &skip, size_t periods,
                                 uint64_t first) {
  for (size_t p = 0; p < periods; ++p) {
    const uint64_t period = first + p;
    // Rows that change nothing are passed over: while no word is awaited
    // and no Pa stood in the period before, only a Pa word does anything.
    // `skip` goes ahead to a row that may hold one, or no further.
    if (idle(period)) {
      // A row that fails the test moves p on by one and skip is asked again; a row that passes is
      // left in p for scan_row.
      for (; p < periods; ++p) {
        p = skip(p);
        if (p >= periods || may_hold_pa(p)) break;
      }
      if (p == periods) break;
    }
    scan_row(load, p, first + p);
  }
}

// Takes one period through every channel's state. In subframe mode the four words stand in one
// channel at periods 100 to 103; in frame mode Pa and Pb stand side by side at 100, and Pc and Pd
// at 101. Channels must be taken in rising order, since the first of a pair sets the state of the
// second before the loop reaches it.
template <typename Load> void smpte337_scanner::scan_row(const Load &load, size_t p, uint64_t period) {
  const size_t ch = channels_;
  {
    for (size_t c = 0; c < ch; ++c) {
      const uint32_t u = load(p, c);
      channel_state &st = state_[c];
      // An awaited word is taken as it is, whatever its value, and is not tested for being a Pa or
      // Pb.
      switch (st.pending) {
      case sub_pc:
        st.info = u >> 16;
        st.pending = sub_pd;
        continue;
      case sub_pd:
        record(static_cast<unsigned>(c), false, st, st.info, length_of(u, st.bits));
        st.pending = none;
        continue;
      case frame_pc:
        // The pair's second channel holds Pd in the same period.
        st.pending = none;
        if (c + 1 < ch) {
          record(static_cast<unsigned>(c), true, st, u >> 16, length_of(load(p, c + 1), st.bits));
          state_[c + 1].pending = skip;
        }
        continue;
      case skip: st.pending = none; continue;
      default: break;
      }
      // A Pa counts only in the period right after it, so an old pa_period needs no clearing. As
      // periods are absolute, Pa and Pb may lie in different calls.
      if (st.pa_period >= 0 && static_cast<uint64_t>(st.pa_period) + 1 == period && is_pb(u, st.pa_bits)) {
        st.pending = sub_pc;
        st.start = period - 1;
        st.bits = st.pa_bits;
        st.pa_period = -1;
        continue;
      }
      const unsigned bits = pa_bits(u, bits_);
      if (bits == 0) continue;
      st.pa_period = static_cast<int64_t>(period);
      st.pa_bits = bits;
      // Pairs start at even channel indexes only. Without a Pb beside it, the Pa waits for one in
      // its own channel at the next period.
      if (c % 2 == 0 && c + 1 < ch && is_pb(load(p, c + 1), bits)) {
        st.pending = frame_pc;
        st.start = period;
        st.bits = bits;
        st.pa_period = -1;
        // This replaces whatever the second channel was waiting for, and is used up later in this
        // same row.
        state_[c + 1].pending = skip;
      }
    }
  }
}

void smpte337_scanner::scan(const int32_t *samples, size_t periods, uint64_t first) {
  const size_t ch = channels_;
  const auto load = [&](size_t p, size_t c) { return static_cast<uint32_t>(samples[p * ch + c]); };
  const auto may_hold_pa = [&](size_t p) {
    bool any = false;
    for (size_t c = 0; c < ch; ++c) any |= may_be_pa(load(p, c) >> 16);
    return any;
  };
  scan_rows(
      load, may_hold_pa, [](size_t p) { return p; }, periods, first);
}

// rows has one byte per period, 1 where the row may hold a Pa. memchr looks for exactly 1, so
// another nonzero value would be passed over. Unmarked rows are still read while a word is
// awaited.
void smpte337_scanner::scan_marked(const int32_t *samples, size_t periods, uint64_t first, const uint8_t *rows) {
  const size_t ch = channels_;
  const auto load = [&](size_t p, size_t c) { return static_cast<uint32_t>(samples[p * ch + c]); };
  const auto skip = [&](size_t p) {
    if (p >= periods) return periods;
    const void *hit = std::memchr(rows + p, 1, periods - p);
    return hit == nullptr ? periods : static_cast<size_t>(static_cast<const uint8_t *>(hit) - rows);
  };
  scan_rows(
      load, [&](size_t p) { return rows[p] != 0; }, skip, periods, first);
}

// The most significant bytes of the Pa words of 16, 20 and 24 bits.
constexpr std::array<bool, 256> kPaTopByte = [] {
  std::array<bool, 256> t{};
  t[0xF8] = t[0x6F] = t[0x96] = true;
  return t;
}();

namespace {

// The bytes of 16, from one at r mod W on, that are samples' most
// significant ones (byte `msb` of each W), as a mask for each r.
template <unsigned W, unsigned msb> constexpr std::array<unsigned, W> msb_places() {
  std::array<unsigned, W> places{};
  // For W 3, msb 2 and r 1, the places are 1, 4, 7, 10 and 13, which is the mask 0x2492.
  for (unsigned r = 0; r < W; ++r)
    for (unsigned k = 0; k < 16; ++k)
      if ((r + k) % W == msb) places[r] |= 1u << k;
  return places;
}

} // namespace

void smpte337_scanner::scan_raw(const uint8_t *bytes, size_t periods, uint64_t first, unsigned width, bool big_endian) {
  const size_t ch = channels_;
  // Each sample as a 32-bit word, full scale at the top bit, by width and
  // byte order known at compile time.
  const auto run = [&](auto w, auto big) {
    constexpr unsigned W = decltype(w)::value;
    constexpr bool Big = decltype(big)::value;
    const auto load = [&](size_t p, size_t c) {
      const uint8_t *b = bytes + (p * ch + c) * W;
      uint32_t v = 0;
      // The most significant byte goes to the top whatever the byte order: little-endian bytes 72
      // F8 96 become 0x96F87200, a 24-bit Pa.
      for (unsigned k = 0; k < W; ++k) v |= uint32_t{b[Big ? k : W - 1 - k]} << (24 - 8 * k);
      return v;
    };
    // A row's samples tested by their most significant byte first: that
    // of a Pa word at some width (0xF8, 0x6F or 0x96), then the top 16 bits.
    const auto may_hold_pa = [&](size_t p) {
      const uint8_t *b = bytes + p * ch * W;
      for (size_t c = 0; c < ch; ++c, b += W)
        if (kPaTopByte[b[Big ? 0 : W - 1]] && may_be_pa(uint32_t{b[Big ? 0 : W - 1]} << 8 | b[Big ? 1 : W - 2]))
          return true;
      return false;
    };
    // Ahead 16 bytes at a time to the first sample whose most significant
    // byte is one of those, or to the row of the last 16 bytes.
    const auto skip = [&](size_t p) {
#if defined(__SSE2__)
      const size_t row = ch * W, end = periods * row;
      constexpr unsigned msb = Big ? 0 : W - 1;
      const __m128i f8 = _mm_set1_epi8(static_cast<char>(0xF8)), x6f = _mm_set1_epi8(0x6F),
                    x96 = _mm_set1_epi8(static_cast<char>(0x96));
      constexpr std::array<unsigned, W> places = msb_places<W, msb>();
      size_t at = p * row;
      // Loads stop while 16 whole bytes remain, so nothing past the buffer is read.
      for (; at + 16 <= end; at += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, f8), _mm_cmpeq_epi8(x, x6f)), _mm_cmpeq_epi8(x, x96));
        // Equal bytes lower down in a sample are masked out. The phase at % W is needed because 16
        // is not a multiple of 3, so it changes from load to load.
        const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(hit)) & places[at % W];
        if (found != 0) return (at + static_cast<unsigned>(std::countr_zero(found))) / row;
      }
      // The row holding at may be tested only in part, so it is returned and not passed. With
      // 6-byte rows and 10 periods, loads at 0, 16 and 32 leave at on 48, which gives row 8; rows
      // 8 and 9 then go to may_hold_pa one by one.
      return std::max(p, at / row);
#else
      return p;
#endif
    };
    scan_rows(load, may_hold_pa, skip, periods, first);
  };
  // Any width other than 2 is read as 3 bytes a sample.
  if (width == 2)
    big_endian ? run(std::integral_constant<unsigned, 2>{}, std::true_type{})
               : run(std::integral_constant<unsigned, 2>{}, std::false_type{});
  else
    big_endian ? run(std::integral_constant<unsigned, 3>{}, std::true_type{})
               : run(std::integral_constant<unsigned, 3>{}, std::false_type{});
}

// next is the period about to be scanned. A Pa in the one before it keeps the scanner busy, since
// its Pb may come now.
bool smpte337_scanner::idle(uint64_t next) const {
  for (const channel_state &st : state_)
    if (st.pending != none || (st.pa_period >= 0 && static_cast<uint64_t>(st.pa_period) + 1 == next)) return false;
  return true;
}

// A lone burst is left out, so a single chance match of the preamble in audio is not reported.
// Sorting is done on the copy, and found_ keeps its order.
std::vector<data_stream> smpte337_scanner::streams() const {
  std::vector<data_stream> out;
  for (const found_stream &f : found_)
    if (f.s.bursts >= 2) out.push_back(f.s);
  std::sort(out.begin(), out.end(), [](const data_stream &a, const data_stream &b) { return a.channel < b.channel; });
  return out;
}

// Must use the same threshold as streams(), so that data_guard has a stream to name when this is
// true.
bool smpte337_scanner::found() const {
  for (const found_stream &f : found_)
    if (f.s.bursts >= 2) return true;
  return false;
}

std::string data_streams_text(const std::vector<data_stream> &streams) {
  std::string s;
  for (const data_stream &d : streams)
    s += (s.empty() ? "" : ", ") + d.channels_text() + " (" + smpte338_type_name(d.main_type()) + ")";
  return s;
}

std::vector<bool> smpte337_scanner::data_channels() const {
  std::vector<bool> d(channels_, false);
  for (const data_stream &s : streams()) {
    d[s.channel] = true;
    if (s.pair && s.channel + 1 < channels_) d[s.channel + 1] = true;
  }
  return d;
}

namespace {
// Rounds down to a word width: 18 bits give 16 and 22 give 20. Below 16 bits the result is 0,
// which turns data_guard off.
unsigned word_bits_of(int bits) { return bits >= 24 ? 24 : bits >= 20 ? 20 : bits >= 16 ? 16 : 0; }
} // namespace

// bits_ is 0, and scanning off, for floating-point sources or when watch is false; a source giving
// 0 bits is taken as 24. Members are initialised in order of declaration, so bits_ must be
// declared before scanner_, whose arguments use it.
data_guard::data_guard(const audio_source &src, std::string change, bool force, bool watch)
    : name_(src.name()), change_(std::move(change)), force_(force),
      bits_(src.floating() || !watch ? 0 : word_bits_of(src.bits() == 0 ? 24 : src.bits())),
      scanner_(bits_ == 0 ? 0 : src.channels(), bits_ == 0 ? 16 : bits_) {}

// Calls must bring the samples in order without gaps, as position_ numbers the periods across
// buffers. Once data has been found, scanning stops for good.
void data_guard::scan(const int32_t *samples, size_t periods) {
  if (bits_ == 0 || said_) return;
  scanner_.scan(samples, periods, position_);
  position_ += periods;
  check_found();
}

void data_guard::scan_raw(const uint8_t *bytes, size_t periods, unsigned width, bool big_endian) {
  if (bits_ == 0 || said_) return;
  scanner_.scan_raw(bytes, periods, position_, width, big_endian);
  position_ += periods;
  check_found();
}

// Acts once, at the scan that completes a stream's second burst. An empty change_ means the
// samples pass unaltered, so the message is left to finish. fail must not return, or the warning
// meant for force_ would follow it.
void data_guard::check_found() {
  if (!scanner_.found()) return;
  said_ = true;
  const std::string what = data_streams_text(scanner_.streams());
  if (change_.empty()) return;
  if (!force_)
    fail(exit_usage, name_ + ": SMPTE 337M data in " + what + ": " + change_ +
                         " would change its bits; nothing is written (give --force-pcm to treat it as audio)");
  tool_warning(name_ + ": SMPTE 337M data in " + what + " is " + change_ +
               " as audio (--force-pcm); it will not decode");
}

// Names the streams known when scanning stopped at the first find.
void data_guard::finish(const std::string &output) const {
  if (!said_ || !change_.empty()) return;
  note(name_ + ": SMPTE 337M data in " + data_streams_text(scanner_.streams()) + " passed bit-exact into " + output);
}

} // namespace kxpcm_tool
