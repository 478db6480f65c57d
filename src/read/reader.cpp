// The reader's engine: buffering into whole units, the reports to the sink,
// the options and the names.
#include "read/reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "format/formats.h"
#include "format/frame_rates.h"
#include "format/geometry.h"
#include "format/headers.h"
#include "format/rule_row.h"
#include "kx_enc_pcm.h"
#include "read/engine.h"

namespace kxenc::read {

namespace detail {

std::string fmt(const char *format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, so a text of 300 characters comes
  // back as the 255 that fit beside the terminator. A formatting error gives an empty string.
  return n < 0 ? std::string() : std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Hands the gathered faults to the engine, one report for each check that has an entry, in the
// order of their stream offsets.
uint32_t frame_faults::flush(engine &e, int64_t frame) {
  std::array<std::size_t, kCheckCount> order{};
  std::size_t n = 0;
  for (std::size_t k = 0; k < kCheckCount; ++k)
    if (entries_[k].count != 0) order[n++] = k;
  // The sort is stable, so entries at the same offset keep the order of the check enumeration and
  // the output does not vary.
  std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
                   [&](std::size_t a, std::size_t b) { return entries_[a].offset < entries_[b].offset; });
  for (std::size_t i = 0; i < n; ++i) {
    entry &x = entries_[order[i]];
    if (x.convention)
      e.report_convention(static_cast<check>(order[i]), frame, x.offset, std::move(x.reason), x.count);
    else
      e.report(static_cast<check>(order[i]), frame, x.offset, std::move(x.reason), x.count);
    // The reason has been moved out, and the emptied entry lets one object serve frame after
    // frame, as faults_ does in headed_frames.
    x = entry{};
  }
  return static_cast<uint32_t>(n);
}

// The length of the run of zero bytes that p begins with, n if there is nothing else. With the
// first other byte at 40 of 70, block 0 to 31 is passed whole, block 32 to 63 breaks off, and the
// byte loop goes from 32 to 40.
std::size_t zero_bytes(const uint8_t *p, std::size_t n) {
  std::size_t i = 0;
  // 32 bytes at a time while they are all zero, then byte by byte.
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    // The copy makes the read independent of the alignment of p.
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
  }
  while (i < n && p[i] == 0) ++i;
  return i;
}

// Passes zeros within an active run. The engine adds the returned count to its unit offset only
// afterwards, so the run's end is unit_offset + k here. A return of 0 with the run ended tells the
// caller that p already starts with the unit that was due.
std::size_t zero_run::pass(engine &e, const uint8_t *p, std::size_t n) {
  const std::size_t k = zero_bytes(p, n);
  if (k < n) end(e, e.unit_offset + k);
  return k;
}

// Closes the run and reports it as one violation. `to` is the first byte after the run: from 100
// to 108 reads as 8 zero bytes, bytes 100 to 107.
void zero_run::end(engine &e, uint64_t to) {
  active_ = false;
  e.report(kind_, -1, from_,
           fmt("%" PRIu64 " zero bytes, bytes %" PRIu64 " to %" PRIu64 ", where %s was due: passed over", to - from_,
               from_, to - 1, what_));
}

// Each unit is read by the phase that asked for it. The phase goes back to header before a body is
// read, so that the next unit is a header unless something sets another phase.
void headed_frames::take(const uint8_t *p, std::size_t n) {
  if (phase_ == phase::body) {
    phase_ = phase::header;
    body(p, n);
    return;
  }
  if (phase_ == phase::held_body) {
    phase_ = phase::header;
    // Only stored: whether this frame belongs to a joined stream is decided by the header after
    // it, in next_header.
    held_body_.assign(p, p + n);
    return;
  }
  if (phase_ == phase::resync) {
    // Four bytes that a piece of the stream ended inside.
    if (frame_start(p)) {
      resynced(e_.unit_offset, true);
      next_header(p);
    } else if (p[0] == 0 || passed_one()) { // zeros do not count
      // Using one byte of the four moves the search on by a single byte, so a header at any
      // alignment is found. When passed_one has stopped the reading, nothing is given back.
      give_back_ = 3;
    }
    return;
  }
  next_header(p);
}

// Decides what a header position holds: a run of zeros, a header in step, the possible start of a
// joined stream, or a loss of step. A single header out of step is still read as it stands; a
// second in a row starts the search for a new one.
void headed_frames::next_header(const uint8_t *p) {
  const bool zeros = std::all_of(p, p + 4, [](uint8_t b) { return b == 0; });
  // The held frame comes earlier in the stream, so it is settled and emitted before anything is
  // done with these bytes. Four zeros cannot confirm a join, hence the null.
  if (held_) resolve_held(zeros ? nullptr : p);
  if (e_.stopped()) return;
  // Set only now, because resolve_held moves frame_offset_ back to the held frame.
  frame_offset_ = e_.unit_offset;
  if (zeros) {
    zeros_.begin(frame_offset_, check::frame_header, header_name_);
    return;
  }
  if (e_.established) {
    const bool step = in_step(p);
    // A join is considered only from a stream that was in step. After a doubtful header, or while
    // step is being regained, a differing header is more likely payload bytes read as one.
    if (!step && !out_of_step_ && regaining_ == 0 && joins(p)) {
      // Perhaps streams joined: held until the next header tells.
      held_ = true;
      std::memcpy(held_header_.data(), p, held_header_.size());
      held_offset_ = frame_offset_;
      held_body_.clear();
      body_bytes_ = payload_of(p);
      phase_ = phase::held_body;
      return;
    }
    if (!step && (out_of_step_ || regaining_ != 0)) return lose();
    // Counts down the headers that must be in step after a search; until it reaches 0 one header
    // out of step is enough to lose the frames again.
    if (step && regaining_ != 0) --regaining_;
    out_of_step_ = !step;
  }
  read_header(p);
}

// Settles the held frame by the header that follows it, or by null where none does. If the two
// agree, the stream takes the held header's parameters; otherwise the held header counts as one
// out of step and the old parameters stay.
void headed_frames::resolve_held(const uint8_t *next) {
  held_ = false;
  frame_offset_ = held_offset_;
  if (next != nullptr && in_step_with(next, held_header_.data())) {
    // Before header() and body(), so that the held frame is already checked and unpacked with the
    // new parameters.
    join(held_header_.data());
    if (e_.stopped()) return;
    out_of_step_ = false;
  } else {
    out_of_step_ = true; // taken as it stands
  }
  // The held frame, read as any other.
  std::memcpy(header_.data(), held_header_.data(), header_.size());
  // This sets body_bytes_ again, which may have changed since the frame was held.
  header(held_header_.data());
  if (e_.stopped()) return;
  // The held body is shorter than its header says when the stream or packet ended inside it;
  // body() then sees the smaller n and can mark the frame truncated.
  const std::size_t n = std::min(held_body_.size(), body_bytes_);
  body(n != 0 ? held_body_.data() : nullptr, n);
  // Needed when called from end(), where the phase is still held_body.
  phase_ = phase::header;
}

void headed_frames::read_header(const uint8_t *p) {
  std::memcpy(header_.data(), p, header_.size());
  // Taken before the call, since header() establishes the stream from the first header it reads.
  const bool known = e_.established;
  header(p);
  if (e_.stopped()) return;
  if (!known) out_of_step_ = !in_step(p); // the first header, against what it set
  // A frame without payload has no body unit to wait for, so it is read at once with no bytes and
  // does not go missing from the output.
  if (body_bytes_ == 0)
    body(nullptr, 0);
  else
    phase_ = phase::body;
}

// Starts the byte by byte search for a header in step, at the header that has just failed.
void headed_frames::lose() {
  // A failure while step is being regained continues the earlier loss: its start and its count of
  // passed bytes are kept, so that a chain of false finds cannot extend the search without end.
  if (regaining_ == 0) {
    lost_at_ = frame_offset_;
    passed_ = 0;
  }
  regaining_ = 0;
  out_of_step_ = false;
  resync_from_ = frame_offset_;
  phase_ = phase::resync;
  // The header's other three bytes are looked at again.
  if (passed_one()) give_back_ = 3;
}

// Counts one byte against the limit of kResyncBytes for a loss. Past the limit it stops the engine
// and returns false, and the caller must then not go on searching.
bool headed_frames::passed_one() {
  if (++passed_ <= kResyncBytes) return true;
  e_.stop(static_cast<int64_t>(e_.next_frame), lost_at_,
          fmt("the frames are lost from byte %" PRIu64
              " on, and %s in step with the stream is not found in the %" PRIu64
              " bytes after it: the stream cannot be followed further",
              lost_at_, header_name_, kResyncBytes));
  return false;
}

// Ends a search. `at` is the first byte not passed over: from 1000 to 1012 is reported as 12
// bytes, 1000 to 1011, with reading resumed at 1012.
void headed_frames::resynced(uint64_t at, bool found) {
  phase_ = phase::header;
  const uint64_t from = resync_from_, n = at - from;
  if (found) {
    // The header at `at` and the two after it in step find the frames again.
    regaining_ = 3;
    e_.report(check::frame_header, -1, from,
              fmt("%" PRIu64 " bytes, bytes %" PRIu64 " to %" PRIu64 ", where %s in step with the stream was due: "
                  "passed over, reading resumes at byte %" PRIu64,
                  n, from, at - 1, header_name_, at));
    return;
  }
  // What comes next begins afresh and owes no proof of step.
  regaining_ = 0;
  e_.report(check::frame_header, -1, from,
            fmt("%" PRIu64 " bytes, bytes %" PRIu64 " to %" PRIu64 ", where %s in step with the stream was due: "
                "passed over to where the %s ends",
                n, from, at - 1, header_name_, e_.cut_by));
}

// Looks through the caller's bytes without gathering units, and returns how many are done with. A
// return short of n means that a header begins there, that fewer than four bytes are left, or that
// the search was given up.
std::size_t headed_frames::skip(const uint8_t *p, std::size_t n) {
  if (zeros_.active()) return zeros_.pass(e_, p, n);
  std::size_t i = 0;
  while (i < n) {
    // For 00 00 00 05 the run is 3 long, so i moves on by 2 to the last zero and the next test
    // sees 00 05. A run here has at least two bytes, so i always advances.
    if (p[i] == 0 && i + 1 < n && p[i + 1] == 0) {
      // A run of zeros: a header in step has at most one zero byte ahead
      // of its payload size's low byte, so only the run's last byte can
      // begin one.
      i += zero_bytes(p + i, n - i) - 1;
      continue;
    }
    // The last one to three bytes cannot be judged alone; they go through the unit buffer, join
    // the next piece's bytes there and reach take() in the resync phase.
    if (n - i < 4) break; // handed over whole
    if (frame_start(p + i)) {
      resynced(e_.unit_offset + i, true);
      // The header itself is not consumed: the phase is header again, and these bytes come back as
      // the next unit.
      return i;
    }
    if (p[i] != 0 && !passed_one()) return i + 1; // zeros do not count
    ++i;
  }
  return i;
}

// Closes whatever is open when the stream or a container's packet ends, with p and n the bytes of
// the unit begun. The held frame goes first, since it lies before those bytes.
void headed_frames::end(const uint8_t *p, std::size_t n) {
  if (phase_ == phase::held_body) {
    // The stream or the packet ends inside the held frame: no header
    // after it to join.
    held_body_.assign(p, p + n);
    resolve_held(nullptr);
    return;
  }
  if (held_) {
    // The leftover bytes at p begin at this offset, and the reports below count from it whatever
    // reading the held frame does to it.
    const uint64_t at = e_.unit_offset;
    resolve_held(nullptr);
    if (e_.stopped()) return;
    e_.unit_offset = at;
  }
  if (zeros_.active()) {
    zeros_.end(e_, e_.unit_offset + n);
    return;
  }
  if (phase_ == phase::resync) {
    // The bytes to the end are passed over; a container's next packet
    // begins a frame.
    resynced(e_.unit_offset + n, false);
    return;
  }
  if (phase_ == phase::body) {
    phase_ = phase::header;
    // With n short of body_bytes_ the frame is still read: its whole sample periods are kept and
    // record() flags it as truncated.
    body(p, n);
    return;
  }
  if (n == 0) return;
  // A few bytes of a header are left. They become a frame of their own with no samples, so that
  // the bytes are accounted for in the frame records.
  frame_faults faults;
  frame_record r;
  r.index = e_.next_frame;
  r.offset = e_.unit_offset;
  r.bytes = r.header_bytes = static_cast<uint32_t>(n);
  std::memcpy(r.header.data(), p, n);
  r.flags |= flag_truncated;
  faults.note(check::truncated, r.offset,
              [&] { return fmt("the %s ends inside %s, after %zu of 4 bytes", e_.cut_by, header_name_, n); });
  e_.emit_frame(r, faults, 0);
}

// The record of the frame whose header was read last, given n bytes of its payload. `bytes` counts
// the header too: a payload of 960 bytes gives 964.
frame_record headed_frames::record(std::size_t n) const {
  frame_record r;
  r.index = e_.next_frame;
  r.offset = frame_offset_;
  r.bytes = static_cast<uint32_t>(header_.size() + n);
  r.header_bytes = static_cast<uint32_t>(header_.size());
  r.header = header_;
  if (n < body_bytes_) r.flags |= flag_truncated;
  return r;
}

// A value of 0 means that the code stands for nothing, which is told apart from a valid value that
// differs from the stream's. A field gets at most one of the two notes.
void headed_frames::check_field(uint64_t at, const char *name, uint32_t code, uint32_t value, uint32_t stream_value,
                                const char *unit, const char *none) {
  if (value == 0)
    faults_.note(check::frame_header, at, [&] { return fmt("%s %u names no %s", name, code, none); });
  else if (value != stream_value)
    faults_.note(check::frame_header, at,
                 [&] { return fmt("%s %u is %u %s where the stream has %u", name, code, value, unit, stream_value); });
}

// An unknown format code leaves `format` null and the names unset; the engine still exists then,
// so that the options error can be reported through it.
engine::engine(const options &o, sink &s) : opt(o), format(find_format(o.pcm_type)), out(s) {
  unit_offset = o.first_offset;
  next_frame = o.first_frame;
  if (format != nullptr) {
    info.pcm_type = format->pcm_type;
    info.key = format->key;
    info.name = format->name;
  }
}

namespace {
violation record_of(check k, int64_t frame, uint64_t offset, std::string reason, uint32_t count) {
  violation v;
  v.kind = k;
  v.frame = frame;
  v.offset = offset;
  v.count = count;
  v.reason = std::move(reason);
  return v;
}
} // namespace

// Counts records, not occurrences: a fault seen 5 times in a frame adds one here and carries the 5
// in its count.
void engine::report(check k, int64_t frame, uint64_t offset, std::string reason, uint32_t count) {
  ++sum.violations;
  ++sum.by_check[static_cast<std::size_t>(k)];
  out.violation(record_of(k, frame, offset, std::move(reason), count));
}

// A departure from convention is a violation under the strict option and a note otherwise.
void engine::report_convention(check k, int64_t frame, uint64_t offset, std::string reason, uint32_t count) {
  if (opt.strict) return report(k, frame, offset, std::move(reason), count);
  report_note(k, frame, offset, std::move(reason), count);
}

void engine::report_note(check k, int64_t frame, uint64_t offset, std::string reason, uint32_t count) {
  ++sum.notes;
  ++sum.notes_by_check[static_cast<std::size_t>(k)];
  out.note(record_of(k, frame, offset, std::move(reason), count));
}

// Only the first stop is reported. It does not leave the calling function, so callers have to
// check stopped() or return by themselves.
void engine::stop(int64_t frame, uint64_t offset, std::string reason) {
  if (sum.stopped) return;
  report(check::unreadable, frame, offset, std::move(reason));
  sum.stopped = true;
}

void engine::settle(const char *what, uint32_t from_stream, uint32_t option, int64_t frame, uint64_t offset) {
  if (option != 0 && option != from_stream)
    report(check::options, frame, offset,
           fmt("the stream has %s %u where the options give %u", what, from_stream, option));
}

// Settles a parameter between stream and options, where 0 means not given. Carried 2 with option 6
// gives 2 and an options violation; carried 0 with option 6 gives 6 from the options; with both 0
// it returns false and leaves value and source as they were.
bool engine::adopt(uint32_t &value, source &from, const char *what, uint32_t carried, uint32_t option, uint64_t offset,
                   int64_t frame) {
  if (carried != 0) {
    value = carried;
    from = source::stream;
    settle(what, carried, option, frame, offset);
    return true;
  }
  if (option == 0) return false;
  value = option;
  from = source::option;
  return true;
}

// Checks the parameters against the format's own rules. A channel count of 0 means that of info;
// HDMV passes the count with its padding channel instead.
void engine::check_limits(uint64_t offset, uint32_t channels) {
  if (format == nullptr) return;
  if (channels == 0) channels = info.channels;
  rule_input in{};
  in.pcm_type = format->pcm_type;
  in.bits_code = info.bits == 16 ? PCM_BITS_16 : info.bits == 20 ? PCM_BITS_20 : PCM_BITS_24;
  in.emphasis = info.emphasis;
  in.mute_flag = info.mute;
  // Clamped, not cut to 16 bits: 65537 would otherwise become 1 and pass the channel rules.
  in.channels = static_cast<uint16_t>(std::min<uint32_t>(channels, 0xFFFFu));
  in.sample_rate = info.sample_rate;
  in.format = format;
  for (const rule_row &r : format->audio_rules) {
    if ((r.applies != nullptr && !r.applies(in)) || !r.fails(in)) continue;
    // The rule's message with its %d arguments in place; the values a rule
    // does not use are 0.
    const rule_args a = r.args != nullptr ? r.args(in) : rule_args{0, {0, 0, 0}};
    report(check::format_limits, -1, offset, fmt(r.message, a.value[0], a.value[1], a.value[2]));
  }
}

// Fixes the parameters and announces them to the sink, which must come before the first frame.
// sum.info is a copy made here; take_parameters later changes info but not that copy.
void engine::establish() {
  info.sample_bytes = sample_bytes(info.bits);
  // With a layout, the stream's channel count already includes any padding channel and must stay.
  if (info.layout == nullptr) info.stream_channels = info.channels;
  established = true;
  sum.info = info;
  sum.info_known = true;
  out.stream(info);
}

void engine::emit_frame(frame_record &r, frame_faults &faults, std::size_t sample_bytes) {
  emit_frame(r, faults, std::span<const uint8_t>(samples.data(), sample_bytes));
}

// Completes a frame's record and sends it out. The faults are flushed first, so the sink has a
// frame's violations before the frame itself.
void engine::emit_frame(frame_record &r, frame_faults &faults, std::span<const uint8_t> s) {
  const int64_t index = static_cast<int64_t>(r.index);
  r.violations += faults.flush(*this, index);
  if (r.violations != 0) r.flags |= flag_damaged;
  // all_of is true of an empty range, so without the test a frame with no sample periods would
  // count as silent.
  if (r.periods != 0 && std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; })) r.flags |= flag_silent;
  ++sum.frames;
  sum.sample_periods += r.periods;
  if (info.sample_rate != 0)
    sum.seconds = seconds_before + static_cast<double>(sum.sample_periods - periods_before) / info.sample_rate;
  // Frames held back are numbered as they came: the next index stays past
  // every one taken.
  next_frame = std::max(next_frame, r.index + 1);
  out.frame(r, s);
}

void engine::joined(uint64_t offset, const char *header_name, uint32_t channels, uint32_t rate, uint32_t bits) {
  const int64_t frame = static_cast<int64_t>(next_frame);
  // Compared and worded while info still holds the old parameters; take_parameters overwrites them
  // below.
  if (channels == info.channels && rate == info.sample_rate && bits == info.bits)
    report(check::parameters, frame, offset,
           fmt("a second %s stream header: streams joined, with the same parameters", header_name));
  else
    report(check::parameters, frame, offset,
           fmt("a second %s stream header: streams joined, the parameters change from %u channels, %u Hz, %u bits "
               "to %u channels, %u Hz, %u bits",
               header_name, info.channels, info.sample_rate, info.bits, channels, rate, bits));
  take_parameters(channels, rate, bits);
}

// A parameter of 0 means unchanged here, and the message shows the value that stays.
void engine::changed(uint64_t offset, const char *header_name, uint32_t channels, uint32_t rate, uint32_t bits) {
  report(check::parameters, static_cast<int64_t>(next_frame), offset,
         fmt("%s changes the parameters from %u channels, %u Hz, %u bits to %u channels, %u Hz, %u bits: streams "
             "joined",
             header_name, info.channels, info.sample_rate, info.bits, channels != 0 ? channels : info.channels,
             rate != 0 ? rate : info.sample_rate, bits != 0 ? bits : info.bits));
  take_parameters(channels, rate, bits);
}

// Takes the time so far as a new base, because later periods may last differently. After 48000
// periods at 48 kHz the base is 1 s; 48000 more at 96 kHz then add 0.5 s, where dividing the total
// by the new rate would give 1 s.
void engine::take_parameters(uint32_t channels, uint32_t rate, uint32_t bits) {
  seconds_before = sum.seconds;
  periods_before = sum.sample_periods;
  if (channels != 0) info.channels = channels;
  if (rate != 0) info.sample_rate = rate;
  if (bits != 0) info.bits = bits;
  info.sample_bytes = sample_bytes(info.bits);
  if (info.layout == nullptr) info.stream_channels = info.channels;
  // The frames that follow are of these parameters: announced again.
  out.stream(info);
}

void engine::channel_status(const read::channel_status &cs, int64_t frame) {
  // The summary keeps the first status; the sink gets each one.
  if (!sum.status) sum.status = cs;
  out.channel_status(cs, frame);
}

} // namespace detail

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

int32_t format_of_key(std::string_view key) {
  for (const format_desc &f : kFormats)
    if (key == f.key) return f.pcm_type;
  return 0;
}

// Tells the format from the first eight bytes, or answers 0. DVD and Standard LPCM share their
// magic, so byte 6 decides between them. The magic must match exactly here, while the parsers go
// on with one wrong byte in it.
int32_t format_of_header(std::span<const uint8_t> first) {
  if (first.size() < 8) return 0;
  const auto is = [&](const magic4 &m) { return std::equal(m.begin(), m.end(), first.begin()); };
  if (is(kLpcmMagic)) {
    if (first[6] == kLpcmKindDvd) return PCM_TYPE_DVD;
    if (first[6] == kLpcmKindStandard) return PCM_TYPE_STD_LPCM;
    return 0;
  }
  if (is(kHdmvMagic) && first[4] == PCM_TYPE_HDMV) return PCM_TYPE_HDMV;
  return 0;
}

const char *source_name(source s) {
  switch (s) {
  case source::stream: return "stream";
  case source::option: return "option";
  case source::inferred: return "inferred";
  case source::assumed: return "assumed";
  case source::unknown: break;
  }
  return "unknown";
}

const char *check_name(check c) {
  // Indexed by the value of the check, so the names must stay in the order of the enumeration. A
  // list shorter than kCheckCount would compile and leave null pointers at its end.
  static constexpr const char *kNames[kCheckCount] = {
      "options",     "stream_header",   "format_limits", "frame_header",  "payload_size",     "cadence",
      "truncated",   "sequence_count",  "channel_valid", "validity_bit",  "user_status_bits", "framing_bit",
      "slot_number", "block_start",     "parity",        "inactive_slot", "channel_status",   "status_crc",
      "audio_bits",  "sample_grouping", "container",     "parameters",    "unreadable",
  };
  const auto i = static_cast<std::size_t>(c);
  return i < kCheckCount ? kNames[i] : "unknown";
}

// The automatic grouping and a value outside the enumeration both end at the last return.
const char *grouping_name(dvd_grouping g) {
  switch (g) {
  case dvd_grouping::periods: return "periods";
  case dvd_grouping::fours: return "fours";
  case dvd_grouping::automatic: break;
  }
  return "automatic";
}

const char *basis_name(grouping_basis b) {
  switch (b) {
  case grouping_basis::content: return "content";
  case grouping_basis::option: return "option";
  case grouping_basis::undecided: return "undecided";
  case grouping_basis::no_evidence: return "no evidence";
  case grouping_basis::alike: break;
  }
  return "alike";
}

std::string flag_names(uint32_t flags) {
  // Name b belongs to bit b, so the order must follow the flag values. Flags of 18, bits 1 and 4,
  // give "short,damaged"; bits past the list are left out.
  static constexpr const char *kNames[] = {"truncated", "short", "off_cadence", "silent", "damaged"};
  std::string s;
  for (uint32_t b = 0; b < std::size(kNames); ++b)
    if ((flags >> b & 1u) != 0) {
      if (!s.empty()) s += ',';
      s += kNames[b];
    }
  return s;
}

// Returns the first reason why the options cannot be used, or an empty string. In most fields 0
// means not given and passes, until the format turns out not to carry the value itself.
std::string options_error(const options &o) {
  const format_desc *f = find_format(o.pcm_type);
  // First of all, since the checks below read through f.
  if (f == nullptr) return detail::fmt("no output format has the code %d", o.pcm_type);
  if (o.bits != 0 && o.bits != 16 && o.bits != 20 && o.bits != 24)
    return detail::fmt("a sample width of %u bits is none of 16, 20 and 24", o.bits);
  static_assert(kSampleRateCount == 2, "the message names both rates");
  if (o.pcm_type == PCM_TYPE_HDMV) {
    // HDMV streams come at 192 kHz too.
    if (o.sample_rate != 0 && hdmv_rate_of_frequency(hdmv_code_of_rate(o.sample_rate)) != o.sample_rate)
      return detail::fmt("a sample rate of %u Hz is none of %u, %u and %u", o.sample_rate, kHdmvRates[0].hz,
                         kHdmvRates[1].hz, kHdmvRates[2].hz);
  } else if (o.sample_rate != 0 && !is_sample_rate(o.sample_rate)) {
    return detail::fmt("a sample rate of %u Hz is neither %u nor %u", o.sample_rate, kSampleRates[0], kSampleRates[1]);
  }
  if (o.grouping != dvd_grouping::automatic && o.grouping != dvd_grouping::periods && o.grouping != dvd_grouping::fours)
    return detail::fmt("sample grouping %u is none of automatic, periods and fours", static_cast<unsigned>(o.grouping));
  if (o.channels > 0xFFFFu) return detail::fmt("%u channels are more than any format carries", o.channels);
  if (o.frame_rate_code != 0 && !is_frame_rate_code(o.frame_rate_code))
    return detail::fmt("frameRateCode %d is outside 1..%zu", o.frame_rate_code, kFrameRateCount);
  if (o.frame_rate_code != 0 && !f->video_frames)
    return detail::fmt("%s has fixed frames and takes no frame rate", f->name);
  const format_row &row = *find_row(o.pcm_type);
  if (o.headerless && !row.may_lack_header) return detail::fmt("%s has no stream header to leave out", f->name);
  // What the stream itself states, as a set of bits, with or without its stream header. It decides
  // which options are required.
  const uint8_t carried = carried_by(row, o.headerless);
  // Without its stream header the stream states less than with it.
  const bool bare = o.headerless && carried != row.carries;
  // Nothing in the stream gives the layout, so all three parameters have to come from the options;
  // one missing is enough to refuse.
  if ((carried & carries_layout) == 0) {
    if (o.channels == 0 || o.bits == 0 || o.sample_rate == 0)
      return detail::fmt("%s%s carries no parameters: give channels, bits and rate", f->name,
                         bare ? " without its stream header" : "");
    if (f->video_frames && (carried & carries_frame_rate) == 0 && o.frame_rate_code == 0)
      return detail::fmt("%s carries no frame rate: give it", f->name);
  }
  // A format can have another channel limit without its stream header; a limit of 0 means that
  // there is none to check.
  const uint32_t limit = bare && row.bare_channel_limit != 0 ? row.bare_channel_limit : row.channel_limit;
  if (limit != 0 && o.channels > limit) return detail::fmt("%s carries 1 to %u channels", f->name, limit);
  return {};
}

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------

struct reader::impl {
  // Declared before the parser, which keeps a reference to it: members are destroyed in reverse
  // order, so the parser goes first.
  detail::engine e;
  std::unique_ptr<detail::parser> p;
  std::vector<uint8_t> pending; // a unit begun and not yet whole
  bool finished = false;

  // Refused options leave p null and the engine stopped. Every use of p must therefore come after
  // a check of stopped() or of p itself.
  impl(const options &o, sink &s) : e(o, s) {
    const std::string why = options_error(o);
    if (!why.empty()) {
      e.report(check::options, -1, 0, why);
      // Set directly and not through stop(), which would add a second violation of the kind
      // unreadable.
      e.sum.stopped = true;
      return;
    }
    p = find_row(o.pcm_type)->make_parser(e);
  }

  // Hands over a unit; returns the bytes of it that were used.
  std::size_t hand_over(const uint8_t *data, std::size_t n) {
    p->take(data, n);
    // At least one byte of a unit counts as used, so reading always moves forward. A search that
    // gives back 3 of 4 bytes uses 1.
    const std::size_t used = n - std::min(p->give_back(), n - 1);
    // Moved only after take(), so during it the offset is that of the unit's first byte.
    e.unit_offset += used;
    return used;
  }

  void feed(const uint8_t *data, std::size_t n) {
    if (finished) return;
    // Counted here and not in process(), which sees bytes that were given back a second time.
    e.sum.bytes += n;
    process(data, n);
  }

  // Cuts the bytes into units of the size the parser asks for. Whole units are read in place; only
  // one that spans two pieces is gathered in `pending`.
  void process(const uint8_t *data, std::size_t n) {
    while (n != 0) {
      if (e.stopped()) {
        e.sum.unread_bytes += n + pending.size();
        pending.clear();
        return;
      }
      if (pending.empty() && p->skipping()) {
        const std::size_t k = p->skip(data, n);
        e.unit_offset += k;
        data += k;
        n -= k;
        // With nothing skipped and the parser still skipping, the few bytes left are gathered as a
        // unit below; another round would not get any further.
        if (k != 0 || !p->skipping()) continue;
      }
      const std::size_t want = p->need();
      if (pending.empty() && n >= want) {
        const std::size_t used = hand_over(data, want); // straight from the caller's bytes
        data += used;
        n -= used;
        continue;
      }
      // The parser must keep asking for the same size until the unit is handed over, or this
      // difference would be wrong.
      const std::size_t k = std::min(n, want - pending.size());
      pending.insert(pending.end(), data, data + k);
      data += k;
      n -= k;
      if (pending.size() == want) {
        const std::size_t used = hand_over(pending.data(), want);
        if (used == want) {
          pending.clear();
          continue;
        }
        // Copied out because process() fills `pending` itself. These bytes come before the rest of
        // `data`, so they are read first, by the call below.
        std::vector<uint8_t> tail(pending.begin() + static_cast<std::ptrdiff_t>(used), pending.end());
        pending.clear();
        process(tail.data(), tail.size());
      }
    }
  }

  void packet_end() {
    // Nothing to do at a unit's boundary. stopped() is tested before mid_unit() because p is null
    // when the options were refused.
    if (finished || e.stopped() || (pending.empty() && !p->mid_unit())) return;
    const std::size_t n = pending.size();
    // Only the wording of the reports made during end() depends on this; it is put back right
    // after.
    e.cut_by = "container's packet";
    p->end(pending.data(), n);
    e.cut_by = "stream";
    e.unit_offset += n;
    pending.clear();
  }

  void finish() {
    if (finished) return;
    // A second call, or a feed() after this one, does nothing.
    finished = true;
    if (e.stopped()) {
      e.sum.unread_bytes += pending.size();
      pending.clear();
      return;
    }
    // Called even with nothing pending, since the parser may still hold frames or be inside a run
    // of zeros.
    p->end(pending.data(), pending.size());
    pending.clear();
    if (e.sum.bytes == 0) e.report(check::truncated, -1, 0, "the stream is empty");
  }
};

reader::reader(const options &o, sink &s) : impl_(std::make_unique<impl>(o, s)) {}
reader::~reader() = default;
void reader::feed(const uint8_t *data, std::size_t n) { impl_->feed(data, n); }
void reader::finish() { impl_->finish(); }
void reader::packet_end() { impl_->packet_end(); }
void reader::container_damage(uint64_t position, const std::string &reason) {
  // The unit cut by the damage is closed and reported first, so what follows starts a new one.
  impl_->packet_end();
  report_container(check::container, position, reason + "; reading resumes at the next packet");
}
void reader::report_container(check kind, uint64_t position, const std::string &reason) {
  detail::engine &e = impl_->e;
  // Frames that the parser holds back reach the sink before this report, which keeps the reports
  // in stream order.
  if (impl_->p != nullptr && !e.stopped()) impl_->p->flush();
  // The offset is the place in the audio stream, from the bytes fed so far; the position in the
  // container goes into the text only.
  e.report(kind, static_cast<int64_t>(e.next_frame), e.opt.first_offset + e.sum.bytes,
           "container byte " + std::to_string(position) + ": " + reason);
}
const summary &reader::result() const { return impl_->e.sum; }

// Reads until `pull` returns 0. A return larger than the buffer is cut to its size, so no byte
// past it is read.
summary read_stream(const options &o, sink &s, const std::function<std::size_t(uint8_t *, std::size_t)> &pull) {
  reader r(o, s);
  std::vector<uint8_t> buffer(std::size_t{64} << 10);
  for (;;) {
    const std::size_t n = pull(buffer.data(), buffer.size());
    if (n == 0) break;
    r.feed(buffer.data(), std::min(n, buffer.size()));
  }
  r.finish();
  return r.result();
}

namespace {
class collecting_sink final : public sink {
public:
  explicit collecting_sink(collected &c) : c_(c) {}
  void stream(const stream_info &i) override {
    // `info` ends up as the last parameters announced, while `streams` keeps each announcement in
    // order.
    c_.info = i;
    c_.streams.push_back(i);
  }
  void frame(const frame_record &r, std::span<const uint8_t> s) override {
    c_.frames.push_back(r);
    // Copied, since the span can lie in the engine's sample buffer, which the next frame reuses.
    c_.samples.insert(c_.samples.end(), s.begin(), s.end());
  }
  void violation(const read::violation &v) override { c_.violations.push_back(v); }
  void note(const read::violation &v) override { c_.notes.push_back(v); }
  void channel_status(const read::channel_status &cs, int64_t) override { c_.statuses.push_back(cs); }
  void grouping(const grouping_result &g) override { c_.grouping = g; }

private:
  collected &c_;
};
} // namespace

collected read_all(const options &o, std::span<const uint8_t> bytes, std::size_t piece) {
  collected c;
  collecting_sink s(c);
  reader r(o, s);
  // A piece of 0 feeds everything at once. For empty input the step is then 0 too, but the loop
  // does not run. Pieces of 1000 over 2500 bytes feed 1000, 1000 and 500.
  const std::size_t step = piece == 0 ? bytes.size() : piece;
  for (std::size_t at = 0; at < bytes.size(); at += step) r.feed(bytes.data() + at, std::min(step, bytes.size() - at));
  r.finish();
  c.result = r.result();
  return c;
}

} // namespace kxenc::read
