// Inside the reader: the engine that buffers the caller's bytes into whole
// units (a stream header, a frame header, a frame), and the parsers of the
// formats that it hands them to.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "format/formats.h"
#include "format/headers.h"
#include "read/formats.h"
#include "read/reader.h"

namespace kxenc::read::detail {

// printf into a std::string.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The n bytes at b as text, '.' for each byte that is not printable ASCII.
inline std::string text_of(const uint8_t *b, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += b[i] >= 0x20 && b[i] < 0x7F ? static_cast<char>(b[i]) : '.';
  return s;
}

// Stores the low `bytes` bytes of v, least significant first.
inline uint8_t *put_le(uint8_t *out, uint32_t v, uint32_t bytes) {
  for (uint32_t b = 0; b < bytes; ++b) *out++ = static_cast<uint8_t>(v >> 8 * b);
  return out;
}

class engine;

// The violations of one frame, folded: one record for each kind, at its
// first occurrence, with the number of occurrences.
class frame_faults {
public:
  // Notes one occurrence; `reason` makes the text at the first only.
  template <typename F> void note(check k, uint64_t offset, F &&reason) { add(k, offset, reason, false); }
  // The same for what breaks a convention of this library only.
  template <typename F> void convention(check k, uint64_t offset, F &&reason) { add(k, offset, reason, true); }
  // Reports the records in order of offset and forgets them; returns how
  // many there were.
  uint32_t flush(engine &e, int64_t frame);

private:
  template <typename F> void add(check k, uint64_t offset, F &reason, bool convention) {
    entry &e = entries_[static_cast<std::size_t>(k)];
    if (e.count++ == 0) {
      e.offset = offset;
      e.reason = reason();
      e.convention = convention;
    }
  }
  struct entry {
    uint32_t count = 0;
    uint64_t offset = 0;
    std::string reason;
    bool convention = false;
  };
  std::array<entry, kCheckCount> entries_{};
};

// A format's parser. The engine asks how many bytes the next unit takes and
// hands over exactly that many, or, at the end of the stream, what is left.
class parser {
public:
  virtual ~parser() = default;
  // Bytes of the next unit: at least 1 and never more than the format's
  // longest frame.
  virtual std::size_t need() const = 0;
  // The unit, n == need(), beginning at engine::unit_offset.
  virtual void take(const uint8_t *p, std::size_t n) = 0;
  // The stream has ended with n < need() bytes of a unit (n may be 0).
  virtual void end(const uint8_t *p, std::size_t n) = 0;
  // Inside a unit whose first bytes were taken (a frame's body).
  virtual bool mid_unit() const { return false; }
  // Bytes at the end of the unit just taken that it did not use (a frame
  // that a joined stream's header cuts short): the engine hands them over
  // again. Asked once after every take.
  virtual std::size_t give_back() { return 0; }
  // Passing over bytes that hold no unit (a run of zeros, a resync): the
  // engine offers skip() the bytes it has before it asks for the next
  // unit, and drops as many as it returns. skip() returns 0 only where it
  // stops passing over, or where it needs a whole unit of need() bytes to
  // decide (then handed over by take).
  virtual bool skipping() const { return false; }
  virtual std::size_t skip(const uint8_t * /*p*/, std::size_t /*n*/) { return 0; }
  // Frames held back for a decision (DVD LPCM's sample grouping) are
  // decided with what is known and reported: before the caller reports
  // anything of its own at the stream's current place.
  virtual void flush() {}
};

// The length of the run of zero bytes that begins at p, n at most.
std::size_t zero_bytes(const uint8_t *p, std::size_t n);

// A run of zero bytes where a header was due (a zero-filled file, a hole
// in one): passed over whole, at memory speed, and reported when it ends
// as one violation with its span.
class zero_run {
public:
  bool active() const { return active_; }
  // At `at`, where `what` was due ("a frame header"), reported as `kind`.
  void begin(uint64_t at, check kind, const char *what) {
    active_ = true;
    from_ = at;
    kind_ = kind;
    what_ = what;
  }
  // The bytes at p, n of them at the engine's unit offset: returns the
  // zeros among them, and reports the run where it ends.
  std::size_t pass(engine &e, const uint8_t *p, std::size_t n);
  // The stream or the container's packet ends in the run, at `to`.
  void end(engine &e, uint64_t to);

private:
  bool active_ = false;
  uint64_t from_ = 0;
  check kind_ = check::frame_header;
  const char *what_ = "";
};

// Frames of a 4-byte header and a body whose length the header gives
// (HDMV, SMPTE 302M and 331M): the engine hands over the header, then the
// body, and a stream that ends inside either is a truncated frame.
//
// A header of four zero bytes begins a run of zeros, passed over whole
// (zero_run): no frame of these formats has one, and none of their frames
// as written begins with a zero byte either (payloads of more than 255
// bytes, 331M's marker bit), so the next header begins where the run ends.
// A header out of step with the stream (in_step) is followed as it
// stands, its payload taken; a second one right after it means that the
// frames are lost, and a resync looks for the next header where a frame
// of the stream could begin (frame_start), byte by byte, runs of zeros at
// once. The frames are found again once the two headers after that one
// are in step too; until then a header out of step resyncs at once. Where
// kResyncBytes bytes, zeros not counted, pass without the frames found
// again, reading stops.
//
// A header out of step that could begin frames of other parameters
// (joins) may be streams joined: its frame is held, undecoded, until the
// next header. Where that one is in step with it, the stream's parameters
// become its (join: a `parameters` violation, and the stream announced
// again) and both frames are read by them; otherwise the held header is
// taken as it stands, by the stream's parameters, as any other. A frame is
// never read by the parameters of another stream.
class headed_frames : public parser {
public:
  static constexpr uint64_t kResyncBytes = uint64_t{1} << 20;

  std::size_t need() const override {
    return phase_ == phase::body || phase_ == phase::held_body ? std::max<std::size_t>(body_bytes_, 1) : 4;
  }
  void take(const uint8_t *p, std::size_t n) override;
  void end(const uint8_t *p, std::size_t n) override;
  bool mid_unit() const override { return phase_ != phase::header || zeros_.active(); }
  std::size_t give_back() override { return std::exchange(give_back_, 0); }
  bool skipping() const override { return phase_ == phase::resync || zeros_.active(); }
  std::size_t skip(const uint8_t *p, std::size_t n) override;
  // `header_name` names the header in messages ("a frame header").
  headed_frames(engine &e, const char *header_name) : e_(e), header_name_(header_name) {}

protected:
  // The header at p, from frame_offset_ on: sets body_bytes_, or stops
  // the engine.
  virtual void header(const uint8_t *p) = 0;
  // The body, n == body_bytes_, or fewer where the stream ends inside it:
  // reports the frame.
  virtual void body(const uint8_t *p, std::size_t n) = 0;
  // Once the stream's parameters are known: the header at p names them
  // and its payload is a whole number of sample periods, more than none
  // (or it begins a second stream header).
  virtual bool in_step(const uint8_t *p) const = 0;
  // In step, its reserved bits clear, and a payload of a frame the stream
  // can have (AES3: one of the cadence's sizes, where the frame rate is
  // known): a frame of the stream could begin here.
  virtual bool frame_start(const uint8_t *p) const = 0;
  // A header out of step that could begin frames of other parameters
  // than the stream's (streams joined): codes that name them, a payload
  // of whole sample periods of them, more than none. Where it returns
  // true, payload_of gives the bytes of its frame.
  virtual bool joins(const uint8_t * /*p*/) const { return false; }
  virtual std::size_t payload_of(const uint8_t * /*p*/) const { return 0; }
  // The header at p names the parameters of the header at `ref` and a
  // payload of whole sample periods of them, more than none.
  virtual bool in_step_with(const uint8_t * /*p*/, const uint8_t * /*ref*/) const { return false; }
  // Streams joined at the header at p (from frame_offset_ on): the
  // stream's parameters become its, reported and announced.
  virtual void join(const uint8_t * /*p*/) {}
  // The record of the frame being read, its body n bytes long.
  frame_record record(std::size_t n) const;
  // A header field at `at` whose `code` stands for `value` (0: for none)
  // against the stream's: "NAME CODE names no NONE", or "NAME CODE is
  // VALUE UNIT where the stream has STREAM".
  void check_field(uint64_t at, const char *name, uint32_t code, uint32_t value, uint32_t stream_value,
                   const char *unit, const char *none);

  engine &e_;
  frame_faults faults_;
  zero_run zeros_;
  std::size_t body_bytes_ = 0;
  uint64_t frame_offset_ = 0;
  std::array<uint8_t, 4> header_{};

private:
  enum class phase : uint8_t { header, body, resync, held_body };
  // The header at p, handed over at frame_offset_.
  void next_header(const uint8_t *p);
  // The header at p, read as it stands (the stream's parameters, or those
  // it sets as the first), then its body.
  void read_header(const uint8_t *p);
  // The held frame, now that the header after it is known (`next`, or null
  // where none came): read as streams joined, or as it stands.
  void resolve_held(const uint8_t *next);
  // The frames are lost at the header at frame_offset_: a resync from its
  // second byte on.
  void lose();
  // One byte of a resync passed over: false where the bound is reached
  // and reading stops.
  bool passed_one();
  // A resync ends at `at`, at a header that may begin a frame or where
  // the stream or the packet ends: the bytes it passed over are reported.
  void resynced(uint64_t at, bool found);

  const char *header_name_;
  phase phase_ = phase::header;
  std::size_t give_back_ = 0;
  bool out_of_step_ = false; // the last header taken was out of step
  uint32_t regaining_ = 0;   // headers in step still needed after a resync
  uint64_t lost_at_ = 0;     // where the frames were lost
  uint64_t resync_from_ = 0; // where the current resync began
  uint64_t passed_ = 0;      // bytes passed over since lost_at_, zeros not counted
  // A frame held until the next header: its header, offset and body.
  bool held_ = false;
  std::array<uint8_t, 4> held_header_{};
  uint64_t held_offset_ = 0;
  std::vector<uint8_t> held_body_;
};

class engine {
public:
  engine(const options &o, sink &s);

  const options opt;
  const format_desc *format = nullptr;
  sink &out;
  summary sum;
  stream_info info;              // filled in by the parser until established
  bool established = false;      // info is complete and announced
  uint64_t unit_offset = 0;      // stream offset of the unit being handed over
  uint64_t next_frame = 0;       // index of the next frame
  const char *cut_by = "stream"; // what ends a truncated frame: "stream", or "packet" of a container
  // Before the parameters last changed (a joined stream): seconds and
  // sample periods, so that each run counts at its own rate.
  double seconds_before = 0;
  uint64_t periods_before = 0;

  // The samples of one frame, grown by room() as frames arrive.
  std::vector<uint8_t> samples;
  // The samples' buffer, at least `bytes` long.
  uint8_t *room(std::size_t bytes) {
    if (samples.size() < bytes) samples.resize(bytes);
    return samples.data();
  }

  // Reports one violation record.
  void report(check k, int64_t frame, uint64_t offset, std::string reason, uint32_t count = 1);
  // Reports one note: what is worth a word and is no violation of the
  // format, whatever options::strict says.
  void report_note(check k, int64_t frame, uint64_t offset, std::string reason, uint32_t count = 1);
  // Reports what breaks a convention of this library: a note, or under
  // options::strict a violation.
  void report_convention(check k, int64_t frame, uint64_t offset, std::string reason, uint32_t count = 1);
  // Reading cannot go on: reports it, and every later byte is counted unread.
  void stop(int64_t frame, uint64_t offset, std::string reason);
  bool stopped() const { return sum.stopped; }

  // A parameter read from the stream: an option that disagrees with it is
  // reported; the stream's value is kept.
  void settle(const char *what, uint32_t from_stream, uint32_t option, int64_t frame, uint64_t offset);
  // A parameter of a header: the header's value (`carried`, 0 where the
  // header names none), settled against the option as one of `frame`
  // (-1: of the stream header), else the option's. False where neither
  // gives one.
  bool adopt(uint32_t &value, source &from, const char *what, uint32_t carried, uint32_t option, uint64_t offset,
             int64_t frame = 0);
  // The stream's parameters against the format's limits (the settings
  // check's rules of the format), reported before the first frame; for a
  // channel count other than the stream's (HDMV's padded count) where
  // `channels` is not 0.
  void check_limits(uint64_t offset, uint32_t channels = 0);

  // The parameters are known: announces them.
  void establish();

  // Reports a frame whose samples fill the first `sample_bytes` bytes of
  // `samples`, after the frame's folded violations.
  void emit_frame(frame_record &r, frame_faults &faults, std::size_t sample_bytes);
  // The same for samples elsewhere than in `samples`.
  void emit_frame(frame_record &r, frame_faults &faults, std::span<const uint8_t> samples);

  // A channel status block gathered (its channel and first period set),
  // for the sink, in a frame.
  void channel_status(const read::channel_status &cs, int64_t frame);

  // A second stream header at `offset` (streams joined): reported, and the
  // stream's parameters become the new header's.
  void joined(uint64_t offset, const char *header_name, uint32_t channels, uint32_t rate, uint32_t bits);
  // A frame header at `offset` that changes the parameters (streams joined
  // without a stream header between them): the same.
  void changed(uint64_t offset, const char *header_name, uint32_t channels, uint32_t rate, uint32_t bits);
  // The parameters of a joined stream (0: unchanged), announced.
  void take_parameters(uint32_t channels, uint32_t rate, uint32_t bits);
};

} // namespace kxenc::read::detail
