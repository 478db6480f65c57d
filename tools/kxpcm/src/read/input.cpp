#include "read/input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format/geometry.h"
#include "media/input_fd.h"
#include "media/source.h"
#include "support/error.h"
#include "support/names.h"
#include "support/progress.h"

namespace kxpcm_tool {

stream_input::~stream_input() {
  if (close_) ::close(fd_);
}

stream_input::stream_input(const read_args &a) : name_(a.input == "-" ? "standard input" : a.input) {
  if (a.input.empty()) fail_argument("give the stream to read: FILE, or - for standard input");
  open(a);
  peek();
  sniff_ = sniff_content(head_, ended_);
  kind_ = choose_container(a);
  if (kind_ == container_kind::none) return;
  container_source src;
  src.name = name_;
  src.hint = container_hint(kind_);
  if (regular_) {
    src.path = a.input; // libavformat opens it itself, and seeks
  } else {
    src.fd = fd_;
    src.owned = close_;
    close_ = false;
    src.replay = std::move(head_);
  }
  box_ = std::make_unique<container_input>(std::move(src), kind_);
}

size_t stream_input::pull(std::vector<uint8_t> &buf) {
  if (!head_.empty()) {
    buf.swap(head_);
    std::vector<uint8_t>().swap(head_);
    return buf.size();
  }
  buf.resize(std::size_t{64} << 10);
  return read_some(buf.data(), buf.size());
}

void stream_input::open(const read_args &a) {
  if (a.input == "-") {
    fd_ = 0; // read once, forward, whatever it is
    id_ = identity_of_fd(0);
    return;
  }
  const struct stat st = stat_input(a.input);
  id_ = identity_of_path(a.input);
  fd_ = ::open(a.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fail(exit_failure, name_ + ": cannot open: " + std::strerror(errno));
  close_ = true;
  regular_ = S_ISREG(st.st_mode);
  if (regular_) size_ = static_cast<uint64_t>(st.st_size);
}

void stream_input::peek() {
  head_.resize(sniff_bytes);
  size_t got = 0;
  while (got < head_.size()) {
    const size_t n = read_some(head_.data() + got, head_.size() - got);
    if (n == 0) {
      ended_ = true;
      break;
    }
    got += n;
  }
  head_.resize(got);
}

container_kind stream_input::choose_container(const read_args &a) {
  const std::optional<container_kind> content = sniff_.container;
  const std::string what = sniffed_text(sniff_);
  if (!a.container.empty()) {
    const container_kind asked = parse_container(a.container);
    // MPEG-TS and M2TS are one demuxer's: the packets tell which.
    const bool transport = asked == container_kind::ts || asked == container_kind::m2ts;
    if (content && transport && *content != asked &&
        (*content == container_kind::ts || *content == container_kind::m2ts)) {
      note_ = "the content is " + what + ", where --container " + a.container + " was given: read as " +
              container_title(*content);
      return *content;
    }
    return asked;
  }
  if (a.input == "-") return content.value_or(container_kind::none);
  const std::string ext = extension_of(a.input);
  const container_kind by_name = container_of_extension(a.input).value_or(container_kind::none);
  const std::optional<int32_t> format_by_name = format_of_extension(a.input);
  const std::string named = by_name != container_kind::none ? std::string(container_title(by_name))
                            : format_by_name                ? format_title(*format_by_name)
                                                            : std::string();
  if (content) {
    if (by_name != *content && !named.empty())
      note_ = "the content is " + what + ", where the extension " + ext + " stands for " + named + ": read as " +
              container_title(*content);
    return *content;
  }
  if (sniff_.formats.size() == 1 && by_name != container_kind::none) {
    note_ = "the content is a bare " + what + ", where the extension " + ext + " stands for " + named +
            ": read as the bare stream";
    return container_kind::none;
  }
  return by_name;
}

std::string stream_input::container_hint(container_kind asked) const {
  if (!sniff_.container || *sniff_.container == asked) return {};
  return "; the content is " + sniffed_text(sniff_) + ": give --container " + container_name(*sniff_.container);
}

size_t stream_input::read_some(uint8_t *p, size_t n) {
  const long k = read_input(fd_, p, n);
  if (k < 0) fail(exit_failure, name_ + ": cannot read: " + std::strerror(errno));
  position_ += static_cast<uint64_t>(k);
  return static_cast<size_t>(k);
}

// "stream #1 (PID 0x101)"
std::string stream_title(const container_audio &s, container_kind k) {
  char id[32];
  std::snprintf(id, sizeof id, k == container_kind::ps ? "stream id 0x%02X" : "PID 0x%X", static_cast<unsigned>(s.id));
  return "stream #" + std::to_string(s.index) + " (" + id + ", " + s.codec + ")";
}

// The container's audio streams that are read: the one --stream names, or
// all.
std::vector<int> chosen_streams(const read_args &a, const stream_input &in) {
  std::vector<int> slots;
  const container_input *box = in.box();
  if (box == nullptr && a.stream)
    fail_argument(in.name() + ": --stream picks an audio stream of a container, and this is an elementary stream");
  if (box == nullptr) return {-1};
  const std::vector<container_audio> &all = box->streams();
  std::string names;
  for (size_t k = 0; k < all.size(); ++k) {
    names += (k == 0 ? "" : ", ") + stream_title(all[k], in.kind());
    if (!a.stream || all[k].index == *a.stream) slots.push_back(static_cast<int>(k));
  }
  if (slots.empty())
    fail_argument(in.name() + ": no audio stream #" + std::to_string(*a.stream) + " of these formats; it has " + names);
  return slots;
}

// "stream #1 (PID 0x101, s302m), stream #2 (...)"
std::string streams_text(const stream_input &in) {
  std::string names;
  for (const container_audio &s : in.box()->streams())
    names += (names.empty() ? "" : ", ") + stream_title(s, in.kind());
  return names;
}

// The format of a bare stream: --format, else what its content shows
// (its 8-byte stream header, its 302M or 331M headers), else its
// extension. `note`: the content and the name disagree.
int32_t bare_format(const read_args &a, const stream_input &in, std::string &note) {
  if (!in.note().empty()) note = in.note();
  if (!a.format.empty()) return parse_format(a.format);
  const sniffed &content = in.sniff();
  const std::optional<int32_t> ext = a.input != "-" ? format_of_extension(a.input) : std::nullopt;
  if (content.formats.size() == 1) {
    const int32_t found = content.formats.front();
    if (ext && *ext != found)
      note = (content.evidence == "its stream header" ? "the stream header names " + format_title(found)
                                                      : "the content is " + sniffed_text(content)) +
             ", where the extension " + extension_of(a.input) + " stands for " + format_title(*ext) + ": read as " +
             format_title(found);
    return found;
  }
  if (content.formats.size() > 1) {
    if (ext && std::find(content.formats.begin(), content.formats.end(), *ext) != content.formats.end()) return *ext;
    std::string which;
    for (const int32_t f : content.formats) which += (which.empty() ? "--format " : " or --format ") + format_name(f);
    fail_argument(in.name() + ": give " + which + ": its first bytes read as either");
  }
  if (!ext)
    fail_argument(in.name() + ": give --format (" + format_names_text() +
                  "): its first bytes are no container, no LPCM or HDMV stream header and no SMPTE 302M or 331M "
                  "frames; SMPTE 382M and headerless frames (--headerless) carry nothing to be told by");
  return *ext;
}

// The reader's options from the command line and, in a container, from
// the container's stream (slot into its streams, -1 for a bare stream).
// Throws a usage error for options that cannot go together.
rd::options reader_options(const read_args &a, stream_input &in, int slot, std::string *note) {
  rd::options o;
  for (int k = 0; k < static_cast<int>(std::size(kxenc::kKernelLevelNames)); ++k)
    if (a.kernels == kxenc::kKernelLevelNames[k]) o.kernels = static_cast<kxenc::kernel_level>(k);
  std::string ignored;
  if (container_input *box = in.box()) {
    const container_audio &st = box->streams()[static_cast<size_t>(slot)];
    const int32_t held = st.pcm_type;
    if (!a.format.empty() && parse_format(a.format) != held)
      fail_argument(in.name() + " holds " + format_title(held) + " (" + st.codec + "), not --format " + a.format);
    o.pcm_type = held;
  } else {
    o.pcm_type = bare_format(a, in, note != nullptr ? *note : ignored);
  }
  o.channels = a.channels.value_or(0);
  if (a.bits) o.bits = static_cast<uint32_t>(*a.bits);
  o.sample_rate = a.rate.value_or(0);
  if (!a.fps.empty()) o.frame_rate_code = parse_fps(a.fps);
  o.headerless = a.headerless;
  o.strict = a.strict;
  if (container_input *box = in.box()) {
    const container_audio &st = box->streams()[static_cast<size_t>(slot)];
    // A container holds bare frames; it says what DVD LPCM frames do not.
    const rd::format_row *row = rd::find_row(o.pcm_type);
    o.headerless = row != nullptr && row->bare_in_container;
    if (o.headerless && rd::carried_by(*row, true) == 0) {
      const auto take = [&](uint32_t &value, uint32_t held, const char *option) {
        if (value != 0 && held != 0 && value != held)
          fail_argument(in.name() + ": the container's stream has " + std::to_string(held) + " where " + option +
                        " gives " + std::to_string(value));
        if (held != 0) value = held;
      };
      take(o.channels, st.channels, "--channels");
      take(o.bits, st.bits, "--bits");
      take(o.sample_rate, st.rate, "--rate");
    }
  }
  if (a.channels && (*a.channels == 0 || *a.channels > 65535))
    fail_argument("bad --channels " + std::to_string(*a.channels) + ": give 1 to 65535");
  const std::string why = rd::options_error(o);
  if (!why.empty()) {
    fail_argument(in.name() + ": " + why);
  }
  return o;
}

// A container whose stream states what its bare frames do not (DVD LPCM).
bool dvd_box(const stream_input &in, const rd::options &o) {
  const rd::format_row *row = rd::find_row(o.pcm_type);
  return in.box() != nullptr && row != nullptr && row->bare_in_container && rd::carried_by(*row, true) == 0;
}

// The summary of a stream read in runs (a reader for each run of constant
// parameters): `run` added to `into`. The parameters stay the first run's.
void merge_summary(rd::summary &into, const rd::summary &run) {
  into.bytes += run.bytes;
  into.frames += run.frames;
  into.sample_periods += run.sample_periods;
  into.seconds += run.seconds;
  into.violations += run.violations;
  into.notes += run.notes;
  for (size_t k = 0; k < rd::kCheckCount; ++k) {
    into.by_check[k] += run.by_check[k];
    into.notes_by_check[k] += run.notes_by_check[k];
  }
  into.validity[0] += run.validity[0];
  into.validity[1] += run.validity[1];
  into.stopped = into.stopped || run.stopped;
  into.unread_bytes += run.unread_bytes;
  into.rest_unknown = into.rest_unknown || run.rest_unknown;
  if (!into.status) into.status = run.status;
  if (!into.info_known && run.info_known) {
    into.info = run.info;
    into.info_known = true;
  }
}

// A stream that cannot be read at all (no packet; a DVD LPCM audio frame
// header with a reserved code): reported so, without a reader.
void unread_lane(lane &l, rd::sink &s, rd::check kind, const std::string &reason, bool stopped) {
  rd::violation v;
  v.kind = kind;
  v.reason = reason;
  ++l.sum.violations;
  ++l.sum.by_check[static_cast<size_t>(kind)];
  s.violation(v);
  if (!stopped) return;
  v.kind = rd::check::unreadable;
  v.reason = "the stream's parameters are unknown: it is not read";
  ++l.sum.violations;
  ++l.sum.by_check[static_cast<size_t>(v.kind)];
  l.sum.stopped = true;
  s.violation(v);
}
void no_packets(lane &l, rd::sink &s) {
  unread_lane(l, s, rd::check::truncated, "the container holds no packet of this stream", false);
}

// What a DVD LPCM audio frame header names that the format reserves, or
// empty.
std::string reserved_dvd_codes(const container_audio &st) {
  if (st.pcm_type != PCM_TYPE_DVD) return {};
  if (st.bits == 0) return "the DVD LPCM audio frame header has quantisation code 3, which is reserved";
  if (!kxenc::is_sample_rate(st.rate))
    return "the DVD LPCM audio frame header has sampling frequency code " + std::string(st.rate == 44100 ? "2" : "3") +
           ", which is reserved";
  if (st.channels > 8) return "the DVD LPCM audio frame header names more than 8 channels";
  return {};
}

namespace {

// One reading of the input's lanes: the input, the options and the sinks.
struct lane_reading {
  stream_input &in;
  const read_args &a;
  std::vector<lane> &lanes;
  const lane_sink &make_sink;
  const lane_step &after_piece;
  progress_bar &bar;

  // A lane's reader, made once its first packet (or the bare stream) is
  // there; a DVD LPCM stream whose audio frame header names reserved
  // codes is not read.
  void start(lane &l) {
    l.known = true;
    if (in.box() != nullptr) {
      const container_audio &st = in.box()->streams()[static_cast<size_t>(l.slot)];
      if (const std::string why = reserved_dvd_codes(st); !why.empty()) {
        l.o.pcm_type = st.pcm_type;
        l.dead = true;
        unread_lane(l, make_sink(l), rd::check::stream_header, why, true);
        return;
      }
    }
    l.o = reader_options(a, in, l.slot);
    l.s = &make_sink(l);
    l.r = std::make_unique<rd::reader>(l.o, *l.s);
    l.known = true;
    for (const auto &[at, why] : l.early_damage) l.r->container_damage(at, why);
  }

  // DVD LPCM's parameters change at a packet: the rest is read with the
  // new ones, by a reader of its own.
  void change(lane &l, const container_packet &pkt) {
    l.changes.emplace_back(l.r->result().bytes, pkt.change);
    l.r->report_container(rd::check::parameters, pkt.position,
                          "the DVD LPCM audio frame header changes from " + pkt.change);
    l.r->finish();
    const rd::summary run = l.r->result();
    if (l.have_before)
      merge_summary(l.before, run);
    else
      l.before = run;
    l.have_before = true;
    const container_audio &st = in.box()->streams()[static_cast<size_t>(l.slot)];
    if (const std::string why = reserved_dvd_codes(st); !why.empty()) {
      l.r->report_container(rd::check::stream_header, pkt.position, why + "; the rest is not read");
      l.before.violations += 1;
      l.before.by_check[static_cast<size_t>(rd::check::stream_header)] += 1;
      l.sum = l.before;
      l.dead = true;
      return;
    }
    rd::options o = reader_options(a, in, l.slot);
    o.first_offset = l.o.first_offset + run.bytes;
    o.first_frame = l.o.first_frame + run.frames;
    l.o = o;
    l.r = std::make_unique<rd::reader>(l.o, *l.s);
  }

  // A container's packets to their lanes; damage between them to every
  // lane (kept for those not yet started).
  void read_container(container_input &box) {
    std::vector<int> lane_of(box.streams().size(), -1);
    for (size_t k = 0; k < lanes.size(); ++k) lane_of[static_cast<size_t>(lanes[k].slot)] = static_cast<int>(k);
    container_packet pkt;
    while (box.next(pkt)) {
      if (pkt.stream < 0) {
        for (lane &l : lanes)
          if (l.dead)
            continue;
          else if (l.known)
            l.r->container_damage(pkt.position, pkt.damage);
          else
            l.early_damage.emplace_back(pkt.position, pkt.damage);
        continue;
      }
      const int k = lane_of[static_cast<size_t>(pkt.stream)];
      if (k < 0) continue;
      lane &l = lanes[static_cast<size_t>(k)];
      if (!l.known) start(l);
      if (l.dead) continue;
      if (!pkt.change.empty()) {
        change(l, pkt);
        if (l.dead) continue;
      }
      if (!pkt.bytes.empty()) l.r->feed(pkt.bytes.data(), pkt.bytes.size());
      if (l.o.pcm_type != PCM_TYPE_DVD) l.r->packet_end();
      after_piece(l);
      bar.update(in.position(), in.position());
    }
  }

  // A bare stream. Once it cannot be followed nothing more is read (an
  // endless input would never end); a file's rest is counted unread.
  void read_bare() {
    lane &l = lanes.front();
    start(l);
    std::vector<uint8_t> buf;
    while (!l.r->result().stopped) {
      const size_t n = in.pull(buf);
      if (n == 0) break;
      l.r->feed(buf.data(), n);
      after_piece(l);
      bar.update(in.position(), in.position());
    }
  }

  // Each lane's summary, of all its runs.
  void finish() {
    for (lane &l : lanes) {
      if (!l.known) {
        l.o.pcm_type = in.box()->streams()[static_cast<size_t>(l.slot)].pcm_type;
        no_packets(l, make_sink(l));
        continue;
      }
      if (l.dead) continue;
      l.r->finish();
      l.sum = l.r->result();
      if (l.sum.stopped && in.box() == nullptr && in.size() > in.position()) {
        l.sum.bytes += in.size() - in.position();
        l.sum.unread_bytes += in.size() - in.position();
      }
      // A pipe's or a device's rest is not there to count.
      if (l.sum.stopped && in.box() == nullptr && in.size() == 0) l.sum.rest_unknown = true;
      if (l.have_before) {
        rd::summary all = l.before;
        merge_summary(all, l.sum);
        l.sum = all;
      }
    }
  }
};

} // namespace

// Reads the input's chosen streams to their ends into the sinks that
// `make_sink(lane&)` gives (called once options are known), with a
// progress bar on a terminal. `after_piece` may throw to stop.
void read_lanes(stream_input &in, const read_args &a, std::vector<lane> &lanes, const lane_sink &make_sink,
                bool progress, const lane_step &after_piece) {
  progress_bar bar(progress && in.size() > 0 && ::isatty(2) != 0, static_cast<int64_t>(in.size()), 48000);
  lane_reading r{in, a, lanes, make_sink, after_piece, bar};
  if (container_input *box = in.box())
    r.read_container(*box);
  else
    r.read_bare();
  r.finish();
  bar.clear();
}

// The one stream that inspect and decode read: --stream, or the
// container's only audio stream.
void refuse_several(const read_args &a, const stream_input &in, const char *command) {
  if (in.box() == nullptr || a.stream || in.box()->streams().size() < 2) return;
  fail_argument(in.name() + ": the container has " + std::to_string(in.box()->streams().size()) + " audio streams (" +
                streams_text(in) + "); give --stream N for the one to " + command);
}

// The lanes of the streams chosen, one for a bare stream.
std::vector<lane> lanes_of(const read_args &a, const stream_input &in) {
  std::vector<lane> lanes;
  for (const int slot : chosen_streams(a, in)) {
    lane l;
    l.slot = slot;
    lanes.push_back(std::move(l));
  }
  return lanes;
}

stream_place place_of(const stream_input &in, const lane &l) {
  stream_place p;
  if (in.box() != nullptr && l.slot >= 0) {
    p.audio = &in.box()->streams()[static_cast<size_t>(l.slot)];
    p.heading = stream_title(*p.audio, in.kind());
  }
  return p;
}

} // namespace kxpcm_tool
