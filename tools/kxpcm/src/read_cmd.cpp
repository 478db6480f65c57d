#include "read_cmd.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channels.h"
#include "container.h"
#include "content_sniff.h"
#include "error.h"
#include "input_fd.h"
#include "kx_enc_pcm.h"
#include "messages.h"
#include "names.h"
#include "progress.h"
#include "report_html.h"
#include "safe_file.h"
#include "sample_kernels.h"
#include "source.h"
#include "transport_timing.h"
#include "wav_stream.h"

namespace kxpcm_tool {

namespace rd = kxenc::read;
namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

// ------------------------------------------------------------ the input

// The input: a bare stream, or a container whose audio streams are read
// together; a file, or standard input, a FIFO or a device read forward.
// What it is comes from its first bytes (content_sniff.h); the extension
// and --container are taken where the content says nothing.
class stream_input {
public:
  explicit stream_input(const read_args &a) : name_(a.input == "-" ? "standard input" : a.input) {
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
  ~stream_input() {
    if (close_) ::close(fd_);
  }
  stream_input(const stream_input &) = delete;
  stream_input &operator=(const stream_input &) = delete;

  // A bare stream's first bytes (up to sniff_bytes), read ahead and handed
  // out again by pull.
  const std::vector<uint8_t> &head() const { return head_; }
  const sniffed &sniff() const { return sniff_; }
  // What the content showed where the name or --container said otherwise.
  const std::string &note() const { return note_; }

  // A bare stream's next bytes; 0 at the end.
  size_t pull(std::vector<uint8_t> &buf) {
    if (!head_.empty()) {
      buf.swap(head_);
      std::vector<uint8_t>().swap(head_);
      return buf.size();
    }
    buf.resize(std::size_t{64} << 10);
    return read_some(buf.data(), buf.size());
  }

  const std::string &name() const { return name_; }
  container_kind kind() const { return kind_; }
  container_input *box() const { return box_.get(); }
  const file_identity &identity() const { return id_; }
  uint64_t size() const { return box_ ? box_->size() : size_; }
  uint64_t position() const { return box_ ? box_->position() : position_; }
  // A file that can be read again (the transport timing's second pass).
  bool regular() const { return regular_; }

private:
  void open(const read_args &a) {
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

  // The first bytes, to tell what the input holds.
  void peek() {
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

  // The container: the content's, else --container's, else the
  // extension's; a note where the content overrides a name or an option.
  container_kind choose_container(const read_args &a) {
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

  // For a container that cannot be read as `asked`: the one the content
  // shows, to give instead.
  std::string container_hint(container_kind asked) const {
    if (!sniff_.container || *sniff_.container == asked) return {};
    return "; the content is " + sniffed_text(sniff_) + ": give --container " + container_name(*sniff_.container);
  }

  size_t read_some(uint8_t *p, size_t n) {
    const long k = read_input(fd_, p, n);
    if (k < 0) fail(exit_failure, name_ + ": cannot read: " + std::strerror(errno));
    position_ += static_cast<uint64_t>(k);
    return static_cast<size_t>(k);
  }

  std::string name_;
  container_kind kind_ = container_kind::none;
  std::unique_ptr<container_input> box_;
  int fd_ = -1;
  bool close_ = false;
  bool regular_ = false;
  bool ended_ = false; // the peek read the whole input
  uint64_t size_ = 0, position_ = 0;
  file_identity id_;
  std::vector<uint8_t> head_;
  sniffed sniff_;
  std::string note_;
};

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
rd::options reader_options(const read_args &a, stream_input &in, int slot, std::string *note = nullptr) {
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

// The container's start time of an audio stream, or null.
json start_seconds(const container_audio &s) {
  return s.start_ticks >= 0 ? json(static_cast<double>(s.start_ticks) / 27e6) : json(nullptr);
}

// A container whose stream states what its bare frames do not (DVD LPCM).
bool dvd_box(const stream_input &in, const rd::options &o) {
  const rd::format_row *row = rd::find_row(o.pcm_type);
  return in.box() != nullptr && row != nullptr && row->bare_in_container && rd::carried_by(*row, true) == 0;
}

// One audio stream being read. Its reader is made when its first packet
// arrives (DVD LPCM's parameters are in its packets).
struct lane {
  int slot = -1; // into the container's streams, -1 for a bare stream
  rd::options o;
  std::unique_ptr<rd::reader> r;
  rd::sink *s = nullptr;
  std::vector<std::pair<uint64_t, std::string>> early_damage; // before its first packet
  std::vector<std::pair<uint64_t, std::string>> changes;      // DVD LPCM parameter changes, at stream offsets
  bool known = false;
  bool dead = false;  // not read: its parameters are reserved codes
  rd::summary sum;    // of the whole stream, once read
  rd::summary before; // of the runs before the parameters last changed
  bool have_before = false;
};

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
  if (st.rate != 48000 && st.rate != 96000)
    return "the DVD LPCM audio frame header has sampling frequency code " + std::string(st.rate == 44100 ? "2" : "3") +
           ", which is reserved";
  if (st.channels > 8) return "the DVD LPCM audio frame header names more than 8 channels";
  return {};
}

// Reads the input's chosen streams to their ends into the sinks that
// `make_sink(lane&)` gives (called once options are known), with a
// progress bar on a terminal. `after_piece` may throw to stop.
template <typename M, typename F>
void read_lanes(stream_input &in, const read_args &a, std::vector<lane> &lanes, M &&make_sink, bool progress,
                F &&after_piece) {
  progress_bar bar(progress && in.size() > 0 && ::isatty(2) != 0, static_cast<int64_t>(in.size()), 48000);
  const auto start = [&](lane &l) {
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
  };
  std::vector<uint8_t> buf;
  if (container_input *box = in.box()) {
    std::vector<int> lane_of(box->streams().size(), -1);
    for (size_t k = 0; k < lanes.size(); ++k) lane_of[static_cast<size_t>(lanes[k].slot)] = static_cast<int>(k);
    container_packet pkt;
    while (box->next(pkt)) {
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
        l.changes.emplace_back(l.r->result().bytes, pkt.change);
        l.r->report_container(rd::check::parameters, pkt.position,
                              "the DVD LPCM audio frame header changes from " + pkt.change);
        // The rest is read with the new parameters, by a reader of its own.
        l.r->finish();
        const rd::summary run = l.r->result();
        if (l.have_before)
          merge_summary(l.before, run);
        else
          l.before = run;
        l.have_before = true;
        const container_audio &st = box->streams()[static_cast<size_t>(l.slot)];
        if (const std::string why = reserved_dvd_codes(st); !why.empty()) {
          l.r->report_container(rd::check::stream_header, pkt.position, why + "; the rest is not read");
          l.before.violations += 1;
          l.before.by_check[static_cast<size_t>(rd::check::stream_header)] += 1;
          l.sum = l.before;
          l.dead = true;
          continue;
        }
        rd::options o = reader_options(a, in, l.slot);
        o.first_offset = l.o.first_offset + run.bytes;
        o.first_frame = l.o.first_frame + run.frames;
        l.o = o;
        l.r = std::make_unique<rd::reader>(l.o, *l.s);
      }
      if (!pkt.bytes.empty()) l.r->feed(pkt.bytes.data(), pkt.bytes.size());
      if (l.o.pcm_type != PCM_TYPE_DVD) l.r->packet_end();
      after_piece(l);
      bar.update(in.position(), in.position());
    }
  } else {
    lane &l = lanes.front();
    start(l);
    // Once the stream cannot be followed nothing more is read (an endless
    // input would never end); a file's rest is counted unread.
    while (!l.r->result().stopped) {
      const size_t n = in.pull(buf);
      if (n == 0) break;
      l.r->feed(buf.data(), n);
      after_piece(l);
      bar.update(in.position(), in.position());
    }
  }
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
    if (l.have_before) {
      rd::summary all = l.before;
      merge_summary(all, l.sum);
      l.sum = all;
    }
  }
  bar.clear();
}

// JSON text that never fails: a text that is not UTF-8 (a file name) has
// U+FFFD for its bad bytes; file names are given escaped besides (see
// file_json).
std::string text_of(const json &j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// The length of the UTF-8 sequence at s[i], or 0 where none begins.
size_t utf8_length(const std::string &s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4)) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

// A file name into `j`: "file" as text, each byte that is not UTF-8 as
// \xNN (as ls --quoting-style=escape shows it), and then "file_bytes",
// the name's raw bytes.
void file_json(json &j, const std::string &name) {
  std::string text;
  bool raw = false;
  for (size_t i = 0; i < name.size();) {
    const size_t n = utf8_length(name, i);
    if (n != 0) {
      text.append(name, i, n);
      i += n;
      continue;
    }
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(name[i]));
    text += esc;
    raw = true;
    ++i;
  }
  j["file"] = text;
  if (!raw) return;
  json b = json::array();
  for (const char c : name) b.push_back(static_cast<unsigned char>(c));
  j["file_bytes"] = b;
}

// The report on standard output is complete: a write that failed (a full
// disk, a closed pipe, an I/O error) is the command's failure.
void finish_report() {
  errno = 0;
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed)
    fail(exit_failure, std::string("cannot write the report to standard output: ") +
                           (errno != 0 ? std::strerror(errno) : "write error"));
}

// The one stream that inspect and decode read: --stream, or the
// container's only audio stream.
void refuse_several(const read_args &a, const stream_input &in, const char *command) {
  if (in.box() == nullptr || a.stream || in.box()->streams().size() < 2) return;
  fail_argument(in.name() + ": the container has " + std::to_string(in.box()->streams().size()) + " audio streams (" +
                streams_text(in) + "); give --stream N for the one to " + command);
}

// --------------------------------------------------------------- texts

std::string fps_of(int32_t code) { return code == 0 ? std::string() : fps_name(code); }

// Where a parameter came from. DVD LPCM in a container: what the reader
// takes as options comes from the packets' audio frame header.
const char *from_name(rd::source s, bool from_container) {
  return s == rd::source::option && from_container ? "container" : rd::source_name(s);
}

std::string stream_line(const rd::stream_info &i, bool box) {
  std::string s = std::to_string(i.channels) + (i.channels == 1 ? " channel (" : " channels (") +
                  from_name(i.channels_from, box) + "), " + std::to_string(i.bits) + " bits (" +
                  from_name(i.bits_from, box) + "), " + std::to_string(i.sample_rate) + " Hz (" +
                  from_name(i.rate_from, box) + ")";
  // A known rate is printed with its origin. An unknown rate is mentioned when the reader names a
  // source for it or the format has video frames; otherwise the line says nothing of frame rates.
  if (i.frame_rate_code != 0)
    s += ", " + fps_of(i.frame_rate_code) + " fps (" + from_name(i.fps_from, box) + ")";
  else if (i.fps_from != rd::source::unknown || video_frames_of(i.pcm_type))
    s += ", frame rate unknown";
  return s;
}

std::string hex_bytes(const uint8_t *p, size_t n) {
  std::string s;
  // Exactly enough for a separating space, two hex digits and the terminating zero. The bytes 0x0B
  // and 0x77 give "0B 77".
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i == 0 ? "" : " ", p[i]);
    s += b;
  }
  return s;
}

std::string by_check_text(const std::array<uint64_t, rd::kCheckCount> &counts) {
  std::string s;
  for (size_t k = 0; k < rd::kCheckCount; ++k)
    if (counts[k] != 0) {
      if (!s.empty()) s += ", ";
      s += std::string(rd::check_name(static_cast<rd::check>(k))) + " " + std::to_string(counts[k]);
    }
  return s;
}
std::string by_check_text(const rd::summary &sum) { return by_check_text(sum.by_check); }

// The V state of a SMPTE 302M or 331M stream, or empty.
std::string validity_text(const rd::summary &sum) {
  const uint64_t v0 = sum.validity[0], v1 = sum.validity[1];
  if (v0 + v1 == 0) return {};
  if (v1 == 0) return "V 0 in every subframe: samples valid";
  if (v0 == 0) return "V 1 in every subframe: samples marked not valid, which some AES3 receivers mute";
  return "V 1 in " + std::to_string(v1) + " of " + std::to_string(v0 + v1) +
         " subframes: those samples marked not valid, which some AES3 receivers mute";
}

json stream_json(const rd::stream_info &i, bool box) {
  json j = {{"channels", i.channels},
            {"bits", i.bits},
            {"sample_rate", i.sample_rate},
            {"frame_periods", i.frame_periods},
            {"sample_bytes", i.sample_bytes},
            {"header_bytes", i.header_bytes},
            {"from",
             {{"channels", from_name(i.channels_from, box)},
              {"bits", from_name(i.bits_from, box)},
              {"sample_rate", from_name(i.rate_from, box)},
              {"frame_rate", from_name(i.fps_from, box)}}}};
  if (i.frame_rate_code != 0) {
    j["frame_rate"] = fps_of(i.frame_rate_code);
    j["frame_rate_code"] = i.frame_rate_code;
  } else {
    j["frame_rate"] = nullptr;
    j["frame_rate_code"] = nullptr;
  }
  if (i.header_bytes != 0) {
    j["header"] = hex_bytes(i.header.data(), i.header_bytes);
    if (const rd::format_row *row = rd::find_row(i.pcm_type); row != nullptr && row->header_fields) {
      j["mute"] = i.mute;
      j["emphasis"] = i.emphasis;
      j["drc"] = i.drc;
    }
  }
  return j;
}

json violation_json(const rd::violation &v) {
  return {{"check", rd::check_name(v.kind)},
          {"frame", v.frame},
          {"offset", v.offset},
          {"count", v.count},
          {"reason", v.reason}};
}

json status_json(const rd::channel_status &cs) {
  return {{"bytes", hex_bytes(cs.bytes.data(), cs.bytes.size())},
          {"crc", cs.bytes[23]},
          {"crc_computed", cs.crc_computed},
          {"crc_ok", cs.crc_ok},
          {"professional", cs.professional},
          {"linear_pcm", cs.linear_pcm},
          {"emphasis", cs.emphasis},
          {"locked", cs.locked},
          {"sampling_frequency", cs.sampling_frequency},
          {"channel_mode", cs.channel_mode},
          {"user_bits", cs.user_bits},
          {"word_length", cs.word_length},
          {"origin", cs.origin},
          {"destination", cs.destination},
          {"local_address", cs.local_address},
          {"time_of_day", cs.time_of_day},
          {"reliability", cs.reliability}};
}

std::string status_text(const rd::channel_status &cs) {
  char crc[96];
  // substr(2) drops the first two characters of hex_code's text because the prefix is already
  // written here. The temporary string behind c_str() lives until the end of this full expression,
  // so snprintf can read it.
  std::snprintf(crc, sizeof crc, "CRCC 0x%02X %s", cs.bytes[23],
                cs.crc_ok ? "(correct)" : ("(bytes 0..22 give 0x" + hex_code(cs.crc_computed).substr(2) + ")").c_str());
  std::string s = std::string(cs.professional ? "professional" : "consumer") + ", " +
                  (cs.linear_pcm ? "linear PCM" : "not linear PCM") + ", emphasis " + cs.emphasis + ", " +
                  (cs.locked ? "locked" : "unlocked") + ", " +
                  (cs.sampling_frequency != 0 ? std::to_string(cs.sampling_frequency) + " Hz" : "rate not indicated") +
                  ", " + cs.channel_mode + ", word length code " + std::to_string(cs.word_length) + ", origin \"" +
                  cs.origin + "\", destination \"" + cs.destination + "\", local address " +
                  std::to_string(cs.local_address) + ", time of day " + std::to_string(cs.time_of_day) +
                  ", reliability flags " + std::to_string(cs.reliability) + ", " + crc;
  return s;
}

// The summary of verify and inspect, as JSON members.
void summary_json(json &j, const rd::summary &sum, const std::vector<rd::violation> &listed,
                  const std::vector<rd::violation> &notes) {
  j["frames"] = sum.frames;
  j["sample_periods"] = sum.sample_periods;
  j["seconds"] = sum.seconds;
  j["bytes"] = sum.bytes;
  j["clean"] = sum.clean();
  j["violations"] = sum.violations;
  json by = json::object();
  for (size_t k = 0; k < rd::kCheckCount; ++k)
    if (sum.by_check[k] != 0) by[rd::check_name(static_cast<rd::check>(k))] = sum.by_check[k];
  j["by_check"] = by;
  json l = json::array();
  for (const rd::violation &v : listed) l.push_back(violation_json(v));
  j["listed"] = l;
  j["unlisted"] = sum.violations - listed.size();
  j["stopped"] = sum.stopped;
  j["unread_bytes"] = sum.unread_bytes;
  j["notes"] = sum.notes;
  json nb = json::object();
  for (size_t k = 0; k < rd::kCheckCount; ++k)
    if (sum.notes_by_check[k] != 0) nb[rd::check_name(static_cast<rd::check>(k))] = sum.notes_by_check[k];
  j["notes_by_check"] = nb;
  json ln = json::array();
  for (const rd::violation &v : notes) ln.push_back(violation_json(v));
  j["listed_notes"] = ln;
  if (sum.validity[0] + sum.validity[1] != 0)
    j["validity"] = {{"v0", sum.validity[0]}, {"v1", sum.validity[1]}, {"text", validity_text(sum)}};
}

// The summary of verify and inspect, as text lines.
void print_summary(const rd::summary &sum, const std::vector<rd::violation> &listed,
                   const std::vector<rd::violation> &notes, bool quiet) {
  std::printf("%" PRIu64 " frame%s, %" PRIu64 " sample periods, %.3f s, %" PRIu64 " bytes\n", sum.frames,
              sum.frames == 1 ? "" : "s", sum.sample_periods, sum.seconds, sum.bytes);
  if (const std::string v = validity_text(sum); !v.empty()) std::printf("%s\n", v.c_str());
  if (sum.notes != 0 && !quiet) {
    std::printf("%" PRIu64 " note%s (%s): kxpcm's own streams do otherwise, the format does not require it "
                "(--strict makes them violations)\n",
                sum.notes, sum.notes == 1 ? "" : "s", by_check_text(sum.notes_by_check).c_str());
    for (const rd::violation &v : notes) std::printf("  %s\n", violation_text(v).c_str());
    if (sum.notes > notes.size()) std::printf("  and %" PRIu64 " more, not listed\n", sum.notes - notes.size());
  }
  if (sum.clean()) {
    std::printf("clean\n");
    return;
  }
  std::printf("%" PRIu64 " violation%s (%s)\n", sum.violations, sum.violations == 1 ? "" : "s",
              by_check_text(sum).c_str());
  for (const rd::violation &v : listed) std::printf("  %s\n", violation_text(v).c_str());
  if (sum.violations > listed.size())
    std::printf("  and %" PRIu64 " more, not listed\n", sum.violations - listed.size());
  if (sum.stopped) std::printf("reading stopped: %" PRIu64 " bytes were not read\n", sum.unread_bytes);
}

// Keeps the first violations and notes.
class listing_sink : public rd::sink {
public:
  void violation(const rd::violation &v) override {
    if (listed.size() < listed_violations) listed.push_back(v);
  }
  void note(const rd::violation &v) override {
    if (notes.size() < listed_notes) notes.push_back(v);
  }
  std::vector<rd::violation> listed, notes;
  static constexpr size_t listed_notes = 5;
};

} // namespace

std::string violation_text(const rd::violation &v) {
  // Room for the longest case: "frame " with 19 digits, then ", byte " with 20 digits, makes 52
  // characters and the terminating zero.
  char where[64];
  // A negative frame number marks a violation that belongs to the stream as a whole, so just the
  // byte offset is given.
  if (v.frame < 0)
    std::snprintf(where, sizeof where, "stream, byte %" PRIu64, v.offset);
  else
    std::snprintf(where, sizeof where, "frame %" PRId64 ", byte %" PRIu64, v.frame, v.offset);
  std::string s = std::string(where) + ": " + rd::check_name(v.kind) + ": " + v.reason;
  if (v.count > 1) s += " (" + std::to_string(v.count) + " times in the frame)";
  return s;
}

// ----------------------------------------------------------------- verify

namespace {

// Why a container read from a pipe has no transport timing report: the
// timing is read from the file again.
constexpr const char *kTimingUnchecked = "the container is read once, from a pipe";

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

// What a report of a stream says about where it is.
struct stream_place {
  const container_audio *audio = nullptr; // in a container
  std::string heading;                    // "stream #1 (PID 0x101, s302m)"
};

stream_place place_of(const stream_input &in, const lane &l) {
  stream_place p;
  if (in.box() != nullptr && l.slot >= 0) {
    p.audio = &in.box()->streams()[static_cast<size_t>(l.slot)];
    p.heading = stream_title(*p.audio, in.kind());
  }
  return p;
}

void place_json(json &j, const stream_place &p) {
  if (p.audio == nullptr) return;
  j["index"] = p.audio->index;
  j["id"] = p.audio->id;
  j["codec"] = p.audio->codec;
}

// The lanes as read, with their sinks: the shared reading of verify and
// the demo.
struct verified {
  std::vector<lane> lanes;
  std::vector<std::unique_ptr<listing_sink>> sinks;
  std::vector<std::unique_ptr<qc_sink>> qcs; // each stream's measuring step, in front of its listing
  std::string format_note;
};

void verify_lanes(stream_input &in, const read_args &a, verified &v, bool progress) {
  v.lanes = lanes_of(a, in);
  v.format_note = in.note();
  if (in.box() == nullptr) (void)reader_options(a, in, -1, &v.format_note);
  for (size_t k = 0; k < v.lanes.size(); ++k) {
    v.sinks.push_back(std::make_unique<listing_sink>());
    v.qcs.push_back(std::make_unique<qc_sink>(a.qc, *v.sinks.back(), a.qc.measuring()));
  }
  read_lanes(
      in, a, v.lanes, [&](lane &l) -> rd::sink & { return *v.qcs[static_cast<size_t>(&l - v.lanes.data())]; }, progress,
      [](lane &) {});
  for (const std::unique_ptr<qc_sink> &q : v.qcs) q->finish();
}

} // namespace

verify_result verify_stream(const read_args &a, bool progress) {
  stream_input in(a);
  verified v;
  verify_lanes(in, a, v, progress);
  verify_result r;
  r.summary = v.lanes.front().sum;
  r.listed = std::move(v.sinks.front()->listed);
  r.container = container_name(in.kind());
  return r;
}

int run_verify(const read_args &a) {
  stream_input in(a);
  verified v;
  const std::optional<output_plan> report = plan_report(a.qc, in.identity(), in.name());
  std::string error;
  try {
    verify_lanes(in, a, v, !a.quiet);
  } catch (const tool_error &e) {
    // --json: the document is complete all the same, the error in it.
    if (!a.json || v.lanes.empty() || v.qcs.size() != v.lanes.size() || e.about_arguments()) throw;
    error = e.what();
    for (lane &l : v.lanes)
      if (l.r) l.sum = l.r->result();
    for (const std::unique_ptr<qc_sink> &q : v.qcs) q->finish();
  }
  // The container's transport timing, from its packets: read once more,
  // from a file (a pipe is read once only).
  const bool timing_known = in.box() != nullptr && error.empty() && in.regular();
  const timing_report timing = timing_known ? check_transport_timing(a.input, in.kind()) : timing_report{};
  const bool timing_fails = a.strict && timing.notes > 0;
  bool clean = !timing_fails;
  json all = json::array();
  for (size_t k = 0; k < v.lanes.size(); ++k) {
    const lane &l = v.lanes[k];
    const listing_sink &s = *v.sinks[k];
    const rd::summary &sum = l.sum;
    const stream_place where = place_of(in, l);
    const qc_result &qr = v.qcs[k]->result();
    clean = clean && sum.clean() && qr.violations.empty();
    const bool dvd = dvd_box(in, l.o);
    if (a.json) {
      json j = tool_document("verify");
      file_json(j, in.name());
      j["container"] = container_name(in.kind());
      place_json(j, where);
      j["format"] = format_name(l.o.pcm_type);
      j["title"] = format_title(l.o.pcm_type);
      if (!v.format_note.empty()) j["format_note"] = v.format_note;
      j["stream"] = sum.info_known ? stream_json(sum.info, dvd) : json(nullptr);
      if (sum.status) j["channel_status"] = status_json(*sum.status);
      if (where.audio != nullptr) j["start_seconds"] = start_seconds(*where.audio);
      summary_json(j, sum, s.listed, s.notes);
      if (timing_known) j["transport_timing"] = timing_json(timing, a.strict);
      if (in.box() != nullptr && !timing_known && error.empty()) j["transport_timing_unchecked"] = kTimingUnchecked;
      if (timing_fails) j["clean"] = false;
      qc_json(j, qr);
      if (!error.empty()) j["error"] = error;
      all.push_back(std::move(j));
      continue;
    }
    if (k != 0) std::printf("\n");
    std::printf("%s: %s%s\n", in.name().c_str(), format_title(l.o.pcm_type).c_str(),
                in.kind() == container_kind::none ? "" : (std::string(" in ") + container_title(in.kind())).c_str());
    if (!where.heading.empty()) std::printf("%s\n", where.heading.c_str());
    if (!v.format_note.empty()) std::printf("note: %s\n", v.format_note.c_str());
    if (sum.info_known) std::printf("%s\n", stream_line(sum.info, dvd).c_str());
    if (where.audio != nullptr && where.audio->start_ticks >= 0)
      std::printf("starts at %.6f s in the container\n", start_seconds(*where.audio).get<double>());
    print_summary(sum, s.listed, s.notes, a.quiet);
    print_qc(qr);
  }
  if (!a.json && timing_known) print_timing(timing, a.strict, a.quiet);
  if (!a.json && in.box() != nullptr && !timing_known && error.empty())
    std::printf("transport timing: not checked (%s)\n", kTimingUnchecked);
  if (a.json) std::printf("%s\n", text_of(all.size() == 1 ? all[0] : all, 2).c_str());
  if (report) {
    // The page shows one stream: the first, or the one --stream picks.
    const lane &l = v.lanes.front();
    const listing_sink &s = *v.sinks.front();
    if (v.lanes.size() > 1 && !a.quiet)
      tool_note(report->name + " shows the first of " + std::to_string(v.lanes.size()) +
                " audio streams; --stream N picks another");
    write_report(*report,
                 {"verify", in.name(), format_title(l.o.pcm_type), stream_line(l.sum.info, dvd_box(in, l.o)), l.sum,
                  s.listed, v.qcs.front()->result()},
                 a.quiet);
  }
  finish_report();
  if (!error.empty()) fail(exit_failure, error);
  return clean ? exit_ok : exit_failure;
}

// ---------------------------------------------------------------- inspect

namespace {

class inspect_sink final : public listing_sink {
public:
  inspect_sink(bool json_out, int32_t pcm_type, bool box) : json_(json_out), pcm_type_(pcm_type), box_(box) {}

  void stream(const rd::stream_info &i) override {
    if (announced_) {
      // A joined stream's parameters (its parameters violation says so).
      if (!json_) std::printf("stream from here: %s\n", stream_line(i, box_).c_str());
      return;
    }
    announced_ = true;
    if (json_) {
      std::printf("  \"stream\": %s,\n  \"frames\": [", text_of(stream_json(i, box_)).c_str());
      return;
    }
    std::printf("stream: %s\n", stream_line(i, box_).c_str());
    if (i.frame_periods != 0)
      std::printf("frames: %u sample periods%s\n", i.frame_periods,
                  video_frames_of(pcm_type_) ? " in cadence slot 0" : "");
    if (i.header_bytes != 0) {
      std::printf("stream header: %s", hex_bytes(i.header.data(), i.header_bytes).c_str());
      if (const rd::format_row *row = rd::find_row(pcm_type_); row != nullptr && row->header_fields)
        std::printf(" (mute %u, emphasis %u, dynamic range control 0x%02X)", i.mute, i.emphasis, i.drc);
      std::printf("\n");
    }
    std::printf("%8s %12s %7s %7s %4s  %-11s %s\n", "frame", "offset", "bytes", "periods", "slot", "header", "flags");
  }

  void frame(const rd::frame_record &r, std::span<const uint8_t>) override {
    if (!announced_) stream_unknown();
    if (json_) {
      json f = {{"index", r.index},     {"offset", r.offset},          {"bytes", r.bytes},
                {"periods", r.periods}, {"flags", flag_list(r.flags)}, {"violations", r.violations}};
      if (r.header_bytes != 0) f["header"] = hex_bytes(r.header.data(), r.header_bytes);
      if (r.expected_periods != 0) f["expected_periods"] = r.expected_periods;
      if (r.cadence_slot >= 0) f["cadence_slot"] = r.cadence_slot;
      if (r.sequence_count >= 0) f["sequence_count"] = r.sequence_count;
      if (r.channel_valid >= 0) f["channel_valid"] = r.channel_valid;
      if (const rd::format_row *row = rd::find_row(pcm_type_); row != nullptr && row->block_starts)
        f["block_starts"] = r.block_starts;
      std::printf("%s\n    %s", frames_ == 0 ? "" : ",", text_of(f).c_str());
    } else {
      const std::string slot = r.cadence_slot >= 0 ? std::to_string(r.cadence_slot) : "-";
      const std::string header = r.header_bytes != 0 ? hex_bytes(r.header.data(), r.header_bytes) : "-";
      const std::string flags = rd::flag_names(r.flags);
      std::printf("%8" PRIu64 " %12" PRIu64 " %7u %7u %4s  %-11s %s\n", r.index, r.offset, r.bytes, r.periods,
                  slot.c_str(), header.c_str(), flags.empty() ? "-" : flags.c_str());
    }
    ++frames_;
  }

  void violation(const rd::violation &v) override {
    // The base class keeps the violation for the closing summary. Text output also shows it at
    // once, next to the frames around it; JSON cannot, since the frames array is open.
    listing_sink::violation(v);
    if (!json_) std::printf("  ! %s\n", violation_text(v).c_str());
  }

  void channel_status(const rd::channel_status &cs, int64_t frame) override {
    if (json_) {
      // The blocks wait in memory until the end, so they share the cap used for violations.
      if (statuses_.size() < listed_violations) {
        json j = status_json(cs);
        j["frame"] = frame;
        statuses_.push_back(j);
      }
      return;
    }
    std::printf("  channel status block from frame %" PRId64 ": %s\n    %s\n", frame, status_text(cs).c_str(),
                hex_bytes(cs.bytes.data(), cs.bytes.size()).c_str());
  }

  void stream_unknown() {
    // Called again after the reading, for a stream that produced neither description nor frame.
    // Once stream or an earlier call has opened the array, it does nothing.
    if (announced_) return;
    announced_ = true;
    if (json_) std::printf("  \"stream\": null,\n  \"frames\": [");
  }

  json statuses_ = json::array();

private:
  static json flag_list(uint32_t flags) {
    json l = json::array();
    const std::string names = rd::flag_names(flags);
    // Splits at commas. For "a,b" the first pass takes "a" and moves to 2; the second finds no
    // comma, so min gives the length 3, takes "b" and ends the loop at 4. An empty text gives an
    // empty array.
    for (size_t at = 0; at < names.size();) {
      const size_t comma = std::min(names.find(',', at), names.size());
      l.push_back(names.substr(at, comma - at));
      at = comma + 1;
    }
    return l;
  }

  bool json_;
  int32_t pcm_type_;
  bool box_;
  bool announced_ = false;
  uint64_t frames_ = 0;
};

} // namespace

int run_inspect(const read_args &a) {
  stream_input in(a);
  refuse_several(a, in, "inspect");
  std::vector<lane> lanes = lanes_of(a, in);
  std::string note;
  rd::options o;
  if (in.box() != nullptr) {
    o.pcm_type = in.box()->streams()[static_cast<size_t>(lanes.front().slot)].pcm_type;
    note = in.note();
  } else {
    o = reader_options(a, in, -1, &note);
  }
  const stream_place where = place_of(in, lanes.front());
  inspect_sink s(a.json, o.pcm_type, dvd_box(in, o));
  qc_sink q(a.qc, s, a.qc.measuring());
  const std::optional<output_plan> report = plan_report(a.qc, in.identity(), in.name());
  if (a.json) {
    json head, named;
    file_json(named, in.name());
    place_json(head, where);
    std::string extra;
    if (named.contains("file_bytes")) extra += "  \"file_bytes\": " + text_of(named["file_bytes"]) + ",\n";
    for (const auto &[key, value] : head.items()) extra += "  \"" + key + "\": " + text_of(value) + ",\n";
    if (!note.empty()) extra += "  \"format_note\": " + text_of(json(note)) + ",\n";
    std::printf("{\n  \"tool\": \"kxpcm\",\n  \"version\": \"%s\",\n  \"command\": \"inspect\",\n  \"file\": %s,\n  "
                "\"container\": \"%s\",\n%s  \"format\": \"%s\",\n  \"title\": %s,\n",
                KXPCM_VERSION, text_of(named["file"]).c_str(), container_name(in.kind()), extra.c_str(),
                format_name(o.pcm_type).c_str(), text_of(json(format_title(o.pcm_type))).c_str());
  } else {
    std::printf("%s: %s%s\n", in.name().c_str(), format_title(o.pcm_type).c_str(),
                in.kind() == container_kind::none ? "" : (std::string(" in ") + container_title(in.kind())).c_str());
    if (!where.heading.empty()) std::printf("%s\n", where.heading.c_str());
    if (!note.empty()) std::printf("note: %s\n", note.c_str());
  }
  std::string error;
  try {
    read_lanes(
        in, a, lanes, [&](lane &) -> rd::sink & { return q; }, !a.quiet && !a.json,
        [](lane &) {
          // Nothing more is read once the report cannot be written.
          if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) finish_report();
        });
  } catch (const tool_error &e) {
    // The report is finished all the same; the error follows it.
    if (!a.json) throw;
    error = e.what();
  }
  const rd::summary &sum = lanes.front().sum;
  const qc_result &qr = q.finish();
  if (a.json) {
    s.stream_unknown();
    json summary;
    summary_json(summary, sum, s.listed, s.notes);
    qc_json(summary, qr);
    if (!error.empty()) summary["error"] = error;
    std::printf("\n  ],\n  \"channel_status\": %s,\n  \"summary\": %s\n}\n", text_of(s.statuses_).c_str(),
                text_of(summary).c_str());
  } else {
    print_summary(sum, s.listed, s.notes, a.quiet);
    print_qc(qr);
  }
  finish_report();
  if (report)
    write_report(
        *report,
        {"inspect", in.name(), format_title(o.pcm_type), stream_line(sum.info, dvd_box(in, o)), sum, s.listed, qr},
        a.quiet);
  if (!error.empty()) fail(exit_failure, error);
  return exit_ok;
}

// ----------------------------------------------------------------- decode

namespace {

// libsndfile's file type of a name (--type) or an extension without its
// dot; 0 for none.
int sndfile_major_named(std::string ext) {
  ext = lower(ext);
  if (ext == "aif") ext = "aiff";
  if (ext == "snd") ext = "au";
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int k = 0; k < count && !ext.empty(); ++k) {
    SF_FORMAT_INFO fi{};
    fi.format = k;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &fi, sizeof fi) != 0 || fi.extension == nullptr) continue;
    if (ext == fi.extension) return fi.format;
  }
  return 0;
}

// libsndfile's file type for an output name's extension.
int sndfile_major_of(const std::string &path) {
  std::string ext = extension_of(path);
  if (!ext.empty()) ext.erase(0, 1);
  if (const int major = sndfile_major_named(ext); major != 0) return major;
  fail_argument(path + ": the extension does not name a file type that libsndfile writes (.wav, .flac, .aiff, "
                       ".caf, .w64, .rf64, .au, .raw, ...); --type names one");
}

// --type TYPE.
int sndfile_major_of_type(const std::string &type) {
  if (const int major = sndfile_major_named(type); major != 0) return major;
  fail_argument("bad --type '" + type +
                "': give a file type that libsndfile writes (wav, flac, aiff, caf, w64, "
                "rf64, au, raw, ...)");
}

// The file types whose sizes are 32 bits, with no 64-bit form: what they
// hold at most, less their header's room.
constexpr uint64_t k32BitTypeBytes = 0xFFFFFFFFull - (1u << 16);

const char *type_title(int major) {
  switch (major) {
  case SF_FORMAT_AIFF: return "AIFF";
  case SF_FORMAT_AU: return "AU";
  default: return "this type of";
  }
}

// Whether `source` names each of the n channels once.
bool is_channel_permutation(const std::vector<int> &source, size_t n) {
  if (source.size() != n) return false;
  std::vector<bool> seen(n, false);
  for (const int c : source) {
    if (c < 0 || static_cast<size_t>(c) >= n || seen[static_cast<size_t>(c)]) return false;
    seen[static_cast<size_t>(c)] = true;
  }
  return true;
}

class decode_sink final : public rd::sink {
public:
  // `out`: the file written through libsndfile's seeks; or, where the
  // output cannot seek (a FIFO, a pipe), `stream_fd` written in order.
  // `fits_4gib`: the audio cannot pass 4 GiB (the input's size is known).
  // `next_take`: --split, the file of each run of constant parameters,
  // asked for when the run begins (`out` is then null).
  decode_sink(safe_file *out, int stream_fd, int major, const std::string &name, channel_order order,
              const std::string &layout, bool fits_4gib, std::function<safe_file *()> next_take = {})
      : out_(out), stream_fd_(stream_fd), major_(major), name_(name), order_(order), layout_(layout),
        fits_4gib_(fits_4gib), next_take_(std::move(next_take)) {
    // (An AU written in order says no size.)
    if (major == SF_FORMAT_AIFF || (major == SF_FORMAT_AU && stream_fd < 0)) limit_ = k32BitTypeBytes;
  }
  ~decode_sink() override {
    if (sf_ != nullptr) sf_close(sf_);
  }

  void stream(const rd::stream_info &i) override {
    if (!error_.empty() || !refused_.empty()) return;
    if (next_take_) {
      // --split: a run of new parameters begins a file of its own.
      if (sf_ != nullptr) end_take();
      if (!error_.empty()) return;
      out_ = next_take_();
      name_ = out_->path();
      bytes_ = 0;
    } else if (writing()) {
      return; // a joined stream: refused (its parameters violation)
    }
    info_ = i;
    if (!plan_layout(i)) return;
    const bool wave = major_ == SF_FORMAT_WAV || major_ == SF_FORMAT_RF64 || major_ == SF_FORMAT_WAVEX;
    if (stream_fd_ >= 0 && wave) {
      // In order, to a pipe or FIFO: the form FFmpeg writes there.
      wav_ = true;
      raw_ = true;
      write_out(wav_stream_header(i.sample_rate, i.channels, i.bits == 16 ? 16 : 24,
                                  wave_mask_of_sndfile_map(plan_.sndfile_map)));
    } else if (!open_sndfile(i)) {
      return;
    }
    // The file's channel k is the stream's source[k]: a reordering of the
    // stream's channels, in place, where it changes anything.
    shuffle_.reset();
    permuted_ = is_channel_permutation(plan_.source, i.channels);
    if (permuted_) {
      channel_shuffle c(plan_.source, static_cast<uint32_t>(i.sample_bytes), tool_kernels_);
      if (!c.identity()) shuffle_.emplace(std::move(c));
    }
  }

  void frame(const rd::frame_record &, std::span<const uint8_t> samples) override {
    if (!writing() || !error_.empty() || samples.empty()) return;
    const size_t w = info_.sample_bytes, ch = info_.channels, periods = samples.size() / (w * ch);
    bytes_ += uint64_t{periods} * ch * (info_.bits == 16 ? 2u : 3u);
    if (limit_ != 0 && bytes_ > limit_) {
      error_ = name_ + ": the audio passes the 4 GiB that " + type_title(major_) +
               " files hold (their sizes are 32 bits); decode to .wav (RF64 past 4 GiB), .w64 or .caf";
      return;
    }
    // The samples collect in a block of about 1 MiB, in the file's channel
    // order, and go out a block at a time.
    const size_t at = block_.size();
    block_.resize(at + samples.size());
    if (permuted_) {
      std::memcpy(block_.data() + at, samples.data(), samples.size());
      if (shuffle_) shuffle_->apply(block_.data() + at, periods);
    } else {
      uint8_t *o = block_.data() + at;
      for (size_t p = 0; p < periods; ++p)
        for (size_t k = 0; k < ch; ++k, o += w)
          std::memcpy(o, samples.data() + (p * ch + static_cast<size_t>(plan_.source[k])) * w, w);
    }
    periods_ += periods;
    if (block_.size() >= kBlockBytes) flush();
  }

  void violation(const rd::violation &v) override {
    if (v.kind == rd::check::options && refused_.empty()) refused_ = v.reason;
    if (v.kind == rd::check::unreadable && unreadable_.empty()) unreadable_ = violation_text(v);
    if (v.kind == rd::check::parameters && changed_.empty() && !next_take_) changed_ = violation_text(v);
  }

  // Closes the sound file; throws on a write error.
  void close() {
    end_take();
    if (!error_.empty()) fail(exit_failure, error_);
  }

  void check_refusals(const std::string &input) const {
    if (!refused_.empty()) fail(exit_usage, input + ": " + refused_ + "; nothing is written");
    if (!changed_.empty())
      fail(exit_failure, input + ": streams joined or parameters changed (" + changed_ +
                             "); nothing is written: one sound file holds one stream of one set of parameters");
    if (!error_.empty()) fail(exit_failure, error_);
  }

  uint64_t periods() const { return periods_; }
  const std::string &unreadable() const { return unreadable_; }
  const file_channels &channels() const { return plan_; }

private:
  safe_file *out_;
  int stream_fd_;
  int major_;
  std::string name_;
  channel_order order_;
  std::string layout_;
  bool fits_4gib_;
  std::function<safe_file *()> next_take_;

  static constexpr size_t kBlockBytes = size_t{1} << 20;

  bool writing() const { return sf_ != nullptr || wav_; }

  // The file's channels: the stream's order or the usual order of their
  // speakers, and --layout's map for the formats that carry none. False,
  // with the refusal, where --layout does not apply.
  bool plan_layout(const rd::stream_info &i) {
    plan_ = plan_file_channels(i.pcm_type, i.channels, order_);
    if (layout_.empty()) return true;
    if (!plan_.sndfile_map.empty() || i.pcm_type == PCM_TYPE_DVD || i.pcm_type == PCM_TYPE_STD_LPCM ||
        i.pcm_type == PCM_TYPE_HDMV) {
      refused_ = std::string(i.name) + " carries its own channel order; --layout names the layout of SMPTE 302M, "
                                       "331M and 382M, which carry none";
      return false;
    }
    try {
      plan_.sndfile_map = sndfile_map_of_layout(layout_, i.channels);
    } catch (const tool_error &e) {
      refused_ = e.what();
      return false;
    }
    plan_.text += " (" + layout_ + " by --layout)";
    return true;
  }

  // The sound file through libsndfile: on a file that seeks, or, for AU
  // and raw PCM, in order on a pipe or FIFO. False, with the error.
  bool open_sndfile(const rd::stream_info &i) {
    SF_INFO sfi{};
    sfi.samplerate = static_cast<int>(i.sample_rate);
    sfi.channels = static_cast<int>(i.channels);
    // WAVE: RF64 where the file passes 4 GiB, else a plain WAVE file
    // (libsndfile's automatic downgrade), with WAVE_FORMAT_EXTENSIBLE and
    // the channel mask of its layout.
    // A stream with no layout gets no mask: libsndfile's RF64 would write
    // the usual one of the count, so a plain WAVE file is written where
    // the audio cannot pass 4 GiB.
    const bool unmasked = plan_.sndfile_map.empty() && i.channels > 2 && fits_4gib_;
    const int major = major_ == SF_FORMAT_WAV && !unmasked ? SF_FORMAT_RF64 : major_;
    sfi.format = major | (i.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    if (major_ == SF_FORMAT_RAW) sfi.format |= SF_ENDIAN_LITTLE;
    if (sf_format_check(&sfi) == 0) {
      error_ = name_ + ": libsndfile does not write " + std::to_string(i.bits == 16 ? 16 : 24) + "-bit PCM of " +
               std::to_string(i.channels) + " channels at " + std::to_string(i.sample_rate) +
               " Hz in this file type; choose another extension (.wav, .flac, .w64, .caf)";
      return false;
    }
    const int fd = out_ != nullptr ? out_->seekable_fd() : stream_fd_;
    if (fd < 0) {
      error_ = name_ + ": a sound file is written to a file that can seek, not to a pipe or standard output";
      return false;
    }
    sf_ = sf_open_fd(fd, SFM_WRITE, &sfi, SF_FALSE);
    if (sf_ == nullptr) {
      error_ = name_ + ": cannot write: " + sf_strerror(nullptr);
      return false;
    }
    const bool wave = major_ == SF_FORMAT_WAV || major_ == SF_FORMAT_RF64 || major_ == SF_FORMAT_WAVEX;
    std::vector<int> map = plan_.sndfile_map;
    // libsndfile's WAVE channel mask, and its AIFF and CAF channel layout
    // chunks, name the front speakers LEFT, RIGHT and CENTER.
    for (int &m : map)
      m = m == SF_CHANNEL_MAP_FRONT_LEFT     ? SF_CHANNEL_MAP_LEFT
          : m == SF_CHANNEL_MAP_FRONT_RIGHT  ? SF_CHANNEL_MAP_RIGHT
          : m == SF_CHANNEL_MAP_FRONT_CENTER ? SF_CHANNEL_MAP_CENTER
                                             : m;
    if (!map.empty() &&
        sf_command(sf_, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) != SF_TRUE &&
        wave)
      error_ = name_ + ": libsndfile does not take the channel layout " + plan_.text;
    if (major == SF_FORMAT_RF64 && major_ == SF_FORMAT_WAV) sf_command(sf_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    const int kind = sfi.format & SF_FORMAT_TYPEMASK;
    raw_ = std::endian::native == std::endian::little &&
           (kind == SF_FORMAT_WAV || kind == SF_FORMAT_WAVEX || kind == SF_FORMAT_RF64 || kind == SF_FORMAT_W64 ||
            kind == SF_FORMAT_CAF || kind == SF_FORMAT_RAW) &&
           sf_command(sf_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE;
    return true;
  }

  // Bytes of the WAV stream to the pipe or FIFO. Past the sizes sox and
  // libsndfile read, a warning, once.
  void write_out(const std::vector<uint8_t> &bytes) { write_out(bytes.data(), bytes.size()); }
  void write_out(const uint8_t *bytes, size_t n) {
    if (const int err = write_all(stream_fd_, bytes, n); err != 0) {
      error_ = name_ + ": cannot write: " + std::strerror(err);
      return;
    }
    streamed_ += n;
    if (streamed_ > wav_stream_sized_bytes && !warned_sizes_) {
      warned_sizes_ = true;
      tool_warning(name_ + ": the WAV stream passes 4 GiB: FFmpeg reads it on, sox and libsndfile stop at the 4 GiB "
                           "its sizes can say (--type au or --type raw has no such limit)");
    }
  }

  // The block into the file: as it stands where the file stores 16- and
  // 24-bit samples little-endian as they are, else through libsndfile's
  // integer write.
  void flush() {
    if (block_.empty()) return;
    if (wav_ && error_.empty()) write_out(block_.data(), block_.size());
    if (sf_ != nullptr && error_.empty()) {
      const size_t w = info_.sample_bytes, ch = info_.channels, periods = block_.size() / (w * ch);
      if (raw_) {
        if (sf_write_raw(sf_, block_.data(), static_cast<sf_count_t>(block_.size())) !=
            static_cast<sf_count_t>(block_.size()))
          error_ = name_ + ": cannot write: " + sf_strerror(sf_);
      } else {
        ints_.resize(periods * ch);
        for (size_t i = 0; i < periods * ch; ++i) {
          const uint8_t *b = block_.data() + i * w;
          const uint32_t v = w == 2 ? uint32_t{b[0]} << 16 | uint32_t{b[1]} << 24
                                    : uint32_t{b[0]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 24;
          ints_[i] = static_cast<int32_t>(v);
        }
        if (sf_writef_int(sf_, ints_.data(), static_cast<sf_count_t>(periods)) != static_cast<sf_count_t>(periods))
          error_ = name_ + ": cannot write: " + sf_strerror(sf_);
      }
    }
    block_.clear();
  }

  void end_take() {
    flush();
    if (sf_ != nullptr) {
      const int rc = sf_close(sf_);
      sf_ = nullptr;
      if (rc != 0 && error_.empty()) error_ = name_ + ": cannot write: " + sf_error_number(rc);
    }
    if (out_ != nullptr && error_.empty() && out_->error() != 0)
      error_ = name_ + ": cannot write: " + std::strerror(out_->error());
  }
  uint64_t limit_ = 0, bytes_ = 0;
  SNDFILE *sf_ = nullptr;
  rd::stream_info info_;
  file_channels plan_;
  std::vector<int32_t> ints_;
  std::vector<uint8_t> block_;
  std::optional<channel_shuffle> shuffle_; // the stream's channels into the file's order, unless the same
  bool raw_ = false;                       // the file stores the samples as they are
  bool wav_ = false;                       // a WAV stream in order, written here (wav_stream.h)
  uint64_t streamed_ = 0;                  // its bytes
  bool warned_sizes_ = false;
  bool permuted_ = true; // source is a reordering of the stream's channels
  kxenc::kernel_level tool_kernels_ = kxenc::kernel_level::best;
  uint64_t periods_ = 0;
  std::string error_, refused_, unreadable_, changed_;
};

} // namespace

namespace {

// Where decode writes: the plan, the file type, and whether it is written
// in order (a pipe, a FIFO, a socket: standard output among them).
struct decode_target {
  output_plan plan;
  int major = 0;
  bool streamed = false;
};

// The output, planned before anything is read: the type from --type, else
// the extension, else WAV for standard output; what cannot seek takes the
// types written in order.
decode_target plan_decode_output(const read_args &a) {
  if (a.output.empty())
    fail_argument("--output is required: -o FILE.wav (or any file type libsndfile writes), or -o - for standard "
                  "output");
  if (a.overwrite && a.no_overwrite) fail_argument("give -y (--overwrite) or -n (--no-overwrite), not both");
  decode_target t;
  t.major = !a.type.empty()   ? sndfile_major_of_type(a.type)
            : a.output == "-" ? SF_FORMAT_WAV
                              : sndfile_major_of(a.output);
  t.plan = plan_output(a.output, "-o");
  t.plan.overwrite = a.overwrite;
  t.plan.no_wait = a.no_wait;
  struct stat st {};
  if (t.plan.what == output_plan::kind::standard_output) {
    if (::isatty(1) != 0)
      fail_argument("standard output is a terminal: pipe it into the reader (kxpcm decode IN -o - | sox -t wav - "
                    "out.flac), or give -o FILE");
    // Redirected to a file, it is a file; a pipe or socket is written in order.
    t.streamed = ::fstat(1, &st) != 0 || !S_ISREG(st.st_mode);
  } else if (t.plan.what == output_plan::kind::device) {
    t.streamed = ::stat(t.plan.target.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  }
  if (t.streamed && t.major != SF_FORMAT_WAV && t.major != SF_FORMAT_RAW && t.major != SF_FORMAT_AU)
    fail_argument(t.plan.name + ": a pipe, FIFO or socket cannot seek, and this type's header is completed at the "
                                "end; decode to a file, or as WAV, AU or raw PCM (--type wav, au or raw), which are "
                                "written in order");
  if (t.streamed && a.split) fail_argument(t.plan.name + ": --split writes files, not into a pipe, FIFO or socket");
  return t;
}

// A stream output's descriptor: standard output, or the FIFO, opened only
// where a process reads it.
int open_stream_output(const decode_target &t) {
  if (t.plan.what == output_plan::kind::standard_output) return 1;
  const int fd = ::open(t.plan.target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO)
    fail(exit_failure, t.plan.name + ": no process reads from the FIFO; start the reader first");
  if (fd < 0) fail(exit_failure, t.plan.name + ": cannot open: " + std::strerror(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// What the stream's bytes could decode to, at most: 6 for 5 of 20-bit
// DVD LPCM, 3 for 4 of 331M's channel words, 1 for 1 elsewhere; 0 where
// the input's size is not known.
uint64_t most_audio_bytes(const read_args &a, stream_input &in, const std::vector<lane> &lanes) {
  const int32_t type = in.box() != nullptr ? in.box()->streams()[static_cast<size_t>(lanes.front().slot)].pcm_type
                                           : reader_options(a, in, -1).pcm_type;
  const uint64_t size = in.size();
  return type == PCM_TYPE_DVD ? size / 5 * 6 : type == PCM_TYPE_AES3_331M ? size / 4 * 3 : size;
}

// The summary on standard error (the stream, where one goes to standard
// output, is all that goes there), or its --json document.
void report_decode(const read_args &a, const stream_input &in, const decode_sink &s, const rd::summary &sum,
                   const rd::options &o, const std::string &written, const safe_file *out) {
  if (!sum.clean() && (!a.quiet || a.json))
    tool_warning(in.name() + ": " + std::to_string(sum.violations) + " violation" + (sum.violations == 1 ? "" : "s") +
                 " (" + by_check_text(sum) + "); the audio is written as read (kxpcm verify lists them)");
  if (out != nullptr && (!a.quiet || a.json)) note_in_place(*out);
  if (a.json) {
    json j = tool_document("decode");
    file_json(j, in.name());
    j["container"] = container_name(in.kind());
    j["format"] = format_name(o.pcm_type);
    j["title"] = format_title(o.pcm_type);
    j["output"] = written;
    j["stream"] = sum.info_known ? stream_json(sum.info, dvd_box(in, o)) : json(nullptr);
    j["sample_periods"] = s.periods();
    j["seconds"] = sum.seconds;
    j["channels"] = s.channels().text;
    j["violations"] = sum.violations;
    json by = json::object();
    for (size_t k = 0; k < rd::kCheckCount; ++k)
      if (sum.by_check[k] != 0) by[rd::check_name(static_cast<rd::check>(k))] = sum.by_check[k];
    j["by_check"] = by;
    add_messages(j);
    print_document(j, a.output == "-");
    return;
  }
  if (a.quiet) return;
  std::fprintf(stderr, "kxpcm: %s: %s, %u Hz, %u channels, %u bits: %" PRIu64 " sample periods, %.3f s; channels %s\n",
               written.c_str(), format_title(o.pcm_type).c_str(), sum.info.sample_rate, sum.info.channels,
               sum.info.bits, s.periods(), sum.seconds, s.channels().text.c_str());
}

} // namespace

int run_decode(const read_args &a) {
  const channel_order order = parse_channel_order(a.channel_order);
  decode_target target = plan_decode_output(a);
  output_plan &plan = target.plan;
  const int major = target.major;
  stream_input in(a);
  refuse_several(a, in, "decode");
  std::vector<lane> lanes = lanes_of(a, in);
  std::string note = in.note();
  if (in.box() == nullptr) (void)reader_options(a, in, -1, &note);
  if (!a.quiet && !note.empty()) tool_note(in.name() + ": " + note);
  refuse_input_as_output(plan, in.identity(), in.name(), a.output == a.input, "output");
  if (!a.split) plan.permit(a.overwrite);
  const uint64_t size = in.size();
  const uint64_t most = most_audio_bytes(a, in, lanes);
  // AIFF's and AU's sizes are 32 bits; an AU written in order says none.
  if ((major == SF_FORMAT_AIFF || (major == SF_FORMAT_AU && !target.streamed)) && most > k32BitTypeBytes)
    fail(exit_failure, plan.name + ": the audio of " + in.name() + " could pass the 4 GiB that " + type_title(major) +
                           " files hold (their sizes are 32 bits); decode to .wav (RF64 past 4 GiB), .w64 or .caf");
  std::optional<safe_file> out;
  // --split: take.1.wav, take.2.wav, ... for -o take.wav.
  std::vector<std::unique_ptr<safe_file>> takes;
  const auto next_take = [&]() -> safe_file * {
    const fs::path o(a.output);
    const std::string name =
        (o.parent_path() / (o.stem().string() + "." + std::to_string(takes.size() + 1) + o.extension().string()))
            .string();
    output_plan p = plan_output(name, "-o");
    p.overwrite = a.overwrite;
    p.no_wait = a.no_wait;
    refuse_input_as_output(p, in.identity(), in.name(), name == a.input, "output");
    p.permit(a.overwrite);
    takes.push_back(std::make_unique<safe_file>(p));
    return takes.back().get();
  };
  int stream_fd = -1;
  if (target.streamed)
    stream_fd = open_stream_output(target);
  else if (!a.split)
    out.emplace(plan);
  struct fd_closer {
    int fd;
    ~fd_closer() {
      if (fd > 2) ::close(fd);
    }
  } closer{stream_fd};
  decode_sink s(out ? &*out : nullptr, stream_fd, major, plan.name, order, a.layout,
                size != 0 && most < k32BitTypeBytes,
                a.split ? std::function<safe_file *()>(next_take) : std::function<safe_file *()>());
  read_lanes(
      in, a, lanes, [&](lane &) -> rd::sink & { return s; }, !a.quiet, [&](lane &) { s.check_refusals(in.name()); });
  s.check_refusals(in.name());
  if (!s.unreadable().empty())
    fail(exit_failure, in.name() + ": cannot be read to its end (" + s.unreadable() +
                           "); nothing is written (kxpcm verify lists what is wrong)");
  if (s.periods() == 0) fail(exit_failure, "no audio in " + in.name() + "; " + plan.name + " is not written");
  s.close();
  if (out) out->publish();
  std::string written = plan.name;
  if (a.split) {
    // All takes or none, under the one lock of the -o name.
    std::vector<safe_file *> all;
    for (const std::unique_ptr<safe_file> &t : takes) all.push_back(t.get());
    publish_together(all, &plan);
    written.clear();
    for (const safe_file *t : all) written += (written.empty() ? "" : ", ") + t->path();
  }
  report_decode(a, in, s, lanes.front().sum, lanes.front().o, written, out ? &*out : nullptr);
  return exit_ok;
}

} // namespace kxpcm_tool
