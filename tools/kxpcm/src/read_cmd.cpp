#include "read_cmd.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channels.h"
#include "container.h"
#include "error.h"
#include "kx_enc_pcm.h"
#include "names.h"
#include "progress.h"
#include "report_html.h"
#include "safe_file.h"
#include "source.h"
#include "transport_timing.h"

namespace kxpcm_tool {

namespace rd = kxpcm::read;

namespace {

using json = nlohmann::json;

// ------------------------------------------------------------ the input

// The bytes of the elementary stream: a bare file (or standard input), or
// the audio packets of a container.
class stream_input {
public:
  explicit stream_input(const read_args &a) : name_(a.input == "-" ? "standard input" : a.input) {
    if (a.input.empty()) fail_argument("give the stream to read: FILE, or - for standard input");
    if (!a.container.empty())
      kind_ = parse_container(a.container);
    else if (a.input != "-")
      kind_ = container_of_extension(a.input).value_or(container_kind::none);
    if (a.input == "-") {
      if (kind_ != container_kind::none) fail_argument("a container is read from a file, not from standard input");
      fd_ = 0;
      id_ = identity_of_fd(0);
      return;
    }
    const struct stat st = stat_input(a.input);
    id_ = identity_of_path(a.input);
    if (kind_ != container_kind::none) {
      box_ = std::make_unique<container_input>(a.input, kind_);
      return;
    }
    fd_ = ::open(a.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(exit_failure, name_ + ": cannot open: " + std::strerror(errno));
    close_ = true;
    if (S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~stream_input() {
    if (close_) ::close(fd_);
  }
  stream_input(const stream_input &) = delete;
  stream_input &operator=(const stream_input &) = delete;

  // The next bytes; 0 at the end.
  size_t pull(std::vector<uint8_t> &buf) {
    if (box_) {
      while (box_->next(buf))
        if (!buf.empty()) return buf.size();
      return 0;
    }
    buf.resize(std::size_t{64} << 10);
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(exit_failure, name_ + ": cannot read: " + std::strerror(errno));
      position_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  }

  const std::string &name() const { return name_; }
  container_kind kind() const { return kind_; }
  container_input *box() const { return box_.get(); }
  const file_identity &identity() const { return id_; }
  uint64_t size() const { return box_ ? box_->size() : size_; }
  uint64_t position() const { return box_ ? box_->position() : position_; }

private:
  std::string name_;
  container_kind kind_ = container_kind::none;
  std::unique_ptr<container_input> box_;
  int fd_ = -1;
  bool close_ = false;
  uint64_t size_ = 0, position_ = 0;
  file_identity id_;
};

// The reader's options from the command line and, in a container, from
// the container's stream. Throws a usage error for options that cannot
// go together.
rd::options reader_options(const read_args &a, const stream_input &in) {
  rd::options o;
  std::optional<int32_t> type;
  if (!a.format.empty()) type = parse_format(a.format);
  if (container_input *box = in.box()) {
    const int32_t held = box->pcm_type();
    if (type && *type != held)
      fail_argument(in.name() + " holds " + format_title(held) + " (" + box->codec_name() + "), not --format " +
                    a.format);
    type = held;
  } else if (!type && a.input != "-") {
    type = format_of_extension(a.input);
  }
  if (!type)
    fail_argument(in.name() + ": give --format (" + format_names_text() + "); the name's extension tells none");
  o.pcm_type = *type;
  o.channels = a.channels.value_or(0);
  if (a.bits) o.bits = static_cast<uint32_t>(*a.bits);
  o.sample_rate = a.rate.value_or(0);
  if (!a.fps.empty()) o.frame_rate_code = parse_fps(a.fps);
  o.headerless = a.headerless;
  if (container_input *box = in.box()) {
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
      take(o.channels, box->channels(), "--channels");
      take(o.bits, box->bits(), "--bits");
      take(o.sample_rate, box->rate(), "--rate");
    }
  }
  if (a.channels && (*a.channels == 0 || *a.channels > 65535))
    fail_argument("bad --channels " + std::to_string(*a.channels) + ": give 1 to 65535");
  const std::string why = rd::options_error(o);
  if (!why.empty()) fail_argument(in.name() + ": " + why);
  return o;
}

// The container's start time of the audio stream, or null.
json start_seconds(const container_input &box) {
  const int64_t t = box.start_ticks();
  return t >= 0 ? json(static_cast<double>(t) / 27e6) : json(nullptr);
}

// A container whose stream states what its bare frames do not (DVD LPCM).
bool dvd_box(const stream_input &in, const rd::options &o) {
  const rd::format_row *row = rd::find_row(o.pcm_type);
  return in.box() != nullptr && row != nullptr && row->bare_in_container && rd::carried_by(*row, true) == 0;
}

// Reads the whole stream into `sink`, with a progress bar on a terminal.
// `after_piece` may throw to stop.
template <typename F>
rd::summary read_through(stream_input &in, const rd::options &o, rd::sink &s, bool progress, F &&after_piece) {
  rd::reader r(o, s);
  progress_bar bar(progress && in.size() > 0 && ::isatty(2) != 0, static_cast<int64_t>(in.size()), 48000);
  std::vector<uint8_t> buf;
  for (;;) {
    const size_t n = in.pull(buf);
    if (n == 0) break;
    r.feed(buf.data(), n);
    after_piece();
    bar.update(in.position(), in.position());
  }
  r.finish();
  bar.clear();
  return r.result();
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
  if (i.frame_rate_code != 0)
    s += ", " + fps_of(i.frame_rate_code) + " fps (" + from_name(i.fps_from, box) + ")";
  else if (i.fps_from != rd::source::unknown || video_frames_of(i.pcm_type))
    s += ", frame rate unknown";
  return s;
}

std::string hex_bytes(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i == 0 ? "" : " ", p[i]);
    s += b;
  }
  return s;
}

std::string by_check_text(const rd::summary &sum) {
  std::string s;
  for (size_t k = 0; k < rd::kCheckCount; ++k)
    if (sum.by_check[k] != 0) {
      if (!s.empty()) s += ", ";
      s += std::string(rd::check_name(static_cast<rd::check>(k))) + " " + std::to_string(sum.by_check[k]);
    }
  return s;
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
void summary_json(json &j, const rd::summary &sum, const std::vector<rd::violation> &listed) {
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
}

// The summary of verify and inspect, as text lines.
void print_summary(const rd::summary &sum, const std::vector<rd::violation> &listed) {
  std::printf("%" PRIu64 " frame%s, %" PRIu64 " sample periods, %.3f s, %" PRIu64 " bytes\n", sum.frames,
              sum.frames == 1 ? "" : "s", sum.sample_periods, sum.seconds, sum.bytes);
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

// Keeps the first violations.
class listing_sink : public rd::sink {
public:
  void violation(const rd::violation &v) override {
    if (listed.size() < listed_violations) listed.push_back(v);
  }
  std::vector<rd::violation> listed;
};

} // namespace

std::string violation_text(const rd::violation &v) {
  char where[64];
  if (v.frame < 0)
    std::snprintf(where, sizeof where, "stream, byte %" PRIu64, v.offset);
  else
    std::snprintf(where, sizeof where, "frame %" PRId64 ", byte %" PRIu64, v.frame, v.offset);
  std::string s = std::string(where) + ": " + rd::check_name(v.kind) + ": " + v.reason;
  if (v.count > 1) s += " (" + std::to_string(v.count) + " times in the frame)";
  return s;
}

// ----------------------------------------------------------------- verify

verify_result verify_stream(const read_args &a, bool progress) {
  stream_input in(a);
  const rd::options o = reader_options(a, in);
  listing_sink s;
  verify_result r;
  r.summary = read_through(in, o, s, progress, [] {});
  r.listed = std::move(s.listed);
  r.container = container_name(in.kind());
  return r;
}

int run_verify(const read_args &a) {
  stream_input in(a);
  const rd::options o = reader_options(a, in);
  listing_sink s;
  qc_sink q(a.qc, s, a.qc.measuring());
  const std::optional<output_plan> report = plan_report(a.qc, in.identity(), in.name());
  const rd::summary sum = read_through(in, o, q, !a.quiet, [] {});
  const qc_result &qr = q.finish();
  // The container's transport timing, from its packets.
  const timing_report timing = in.box() != nullptr ? check_transport_timing(a.input, in.kind()) : timing_report{};
  const bool timing_fails = a.strict && timing.notes > 0;
  if (a.json) {
    json j;
    j["file"] = in.name();
    j["container"] = container_name(in.kind());
    j["format"] = format_name(o.pcm_type);
    j["title"] = format_title(o.pcm_type);
    j["stream"] = sum.info_known ? stream_json(sum.info, dvd_box(in, o)) : json(nullptr);
    if (sum.status) j["channel_status"] = status_json(*sum.status);
    if (in.box() != nullptr) j["start_seconds"] = start_seconds(*in.box());
    summary_json(j, sum, s.listed);
    if (in.box() != nullptr) j["transport_timing"] = timing_json(timing, a.strict);
    if (timing_fails) j["clean"] = false;
    qc_json(j, qr);
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("%s: %s%s\n", in.name().c_str(), format_title(o.pcm_type).c_str(),
                in.kind() == container_kind::none ? "" : (std::string(" in ") + container_title(in.kind())).c_str());
    if (sum.info_known) std::printf("%s\n", stream_line(sum.info, dvd_box(in, o)).c_str());
    if (in.box() != nullptr && in.box()->start_ticks() >= 0)
      std::printf("starts at %.6f s in the container\n", start_seconds(*in.box()).get<double>());
    print_summary(sum, s.listed);
    if (in.box() != nullptr) print_timing(timing, a.strict);
    print_qc(qr);
  }
  if (report)
    write_report(
        *report,
        {"verify", in.name(), format_title(o.pcm_type), stream_line(sum.info, dvd_box(in, o)), sum, s.listed, qr},
        a.quiet);
  return sum.clean() && !timing_fails && qr.violations.empty() ? exit_ok : exit_failure;
}

// ---------------------------------------------------------------- inspect

namespace {

class inspect_sink final : public listing_sink {
public:
  inspect_sink(bool json_out, int32_t pcm_type, bool box) : json_(json_out), pcm_type_(pcm_type), box_(box) {}

  void stream(const rd::stream_info &i) override {
    announced_ = true;
    if (json_) {
      std::printf("  \"stream\": %s,\n  \"frames\": [", stream_json(i, box_).dump().c_str());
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
      std::printf("%s\n    %s", frames_ == 0 ? "" : ",", f.dump().c_str());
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
    listing_sink::violation(v);
    if (!json_) std::printf("  ! %s\n", violation_text(v).c_str());
  }

  void channel_status(const rd::channel_status &cs, int64_t frame) override {
    if (json_) {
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
    if (announced_) return;
    announced_ = true;
    if (json_) std::printf("  \"stream\": null,\n  \"frames\": [");
  }

  json statuses_ = json::array();

private:
  static json flag_list(uint32_t flags) {
    json l = json::array();
    const std::string names = rd::flag_names(flags);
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
  const rd::options o = reader_options(a, in);
  inspect_sink s(a.json, o.pcm_type, dvd_box(in, o));
  qc_sink q(a.qc, s, a.qc.measuring());
  const std::optional<output_plan> report = plan_report(a.qc, in.identity(), in.name());
  if (a.json)
    std::printf("{\n  \"file\": %s,\n  \"container\": \"%s\",\n  \"format\": \"%s\",\n  \"title\": %s,\n",
                json(in.name()).dump().c_str(), container_name(in.kind()), format_name(o.pcm_type).c_str(),
                json(format_title(o.pcm_type)).dump().c_str());
  else
    std::printf("%s: %s%s\n", in.name().c_str(), format_title(o.pcm_type).c_str(),
                in.kind() == container_kind::none ? "" : (std::string(" in ") + container_title(in.kind())).c_str());
  const rd::summary sum = read_through(in, o, q, !a.quiet && !a.json, [] { std::fflush(stdout); });
  const qc_result &qr = q.finish();
  if (a.json) {
    s.stream_unknown();
    json summary;
    summary_json(summary, sum, s.listed);
    qc_json(summary, qr);
    std::printf("\n  ],\n  \"channel_status\": %s,\n  \"summary\": %s\n}\n", s.statuses_.dump().c_str(),
                summary.dump().c_str());
  } else {
    print_summary(sum, s.listed);
    print_qc(qr);
  }
  if (report)
    write_report(
        *report,
        {"inspect", in.name(), format_title(o.pcm_type), stream_line(sum.info, dvd_box(in, o)), sum, s.listed, qr},
        a.quiet);
  return exit_ok;
}

// ----------------------------------------------------------------- decode

namespace {

// libsndfile's file type for an output name's extension.
int sndfile_major_of(const std::string &path) {
  std::string ext = lower(extension_of(path));
  if (!ext.empty()) ext.erase(0, 1);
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
  fail_argument(path + ": the extension does not name a file type that libsndfile writes (.wav, .flac, .aiff, "
                       ".caf, .w64, .rf64, .au, .raw, ...)");
}

class decode_sink final : public rd::sink {
public:
  decode_sink(safe_file &out, int major, const std::string &name, channel_order order)
      : out_(out), major_(major), name_(name), order_(order) {}
  ~decode_sink() override {
    if (sf_ != nullptr) sf_close(sf_);
  }

  void stream(const rd::stream_info &i) override {
    info_ = i;
    plan_ = plan_file_channels(i.pcm_type, i.channels, order_);
    SF_INFO sfi{};
    sfi.samplerate = static_cast<int>(i.sample_rate);
    sfi.channels = static_cast<int>(i.channels);
    sfi.format = major_ | (i.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    if (major_ == SF_FORMAT_RAW) sfi.format |= SF_ENDIAN_LITTLE;
    if (sf_format_check(&sfi) == 0) {
      error_ = name_ + ": libsndfile does not write " + std::to_string(i.bits == 16 ? 16 : 24) + "-bit PCM of " +
               std::to_string(i.channels) + " channels at " + std::to_string(i.sample_rate) +
               " Hz in this file type; choose another extension (.wav, .flac, .w64, .caf)";
      return;
    }
    const int fd = out_.seekable_fd();
    if (fd < 0) {
      error_ = name_ + ": a sound file is written to a file that can seek, not to a pipe or standard output";
      return;
    }
    sf_ = sf_open_fd(fd, SFM_WRITE, &sfi, SF_FALSE);
    if (sf_ == nullptr) {
      error_ = name_ + ": cannot write: " + sf_strerror(nullptr);
      return;
    }
    if (!plan_.sndfile_map.empty())
      sf_command(sf_, SFC_SET_CHANNEL_MAP_INFO, plan_.sndfile_map.data(),
                 static_cast<int>(plan_.sndfile_map.size() * sizeof(int)));
  }

  void frame(const rd::frame_record &, std::span<const uint8_t> samples) override {
    if (sf_ == nullptr || !error_.empty() || samples.empty()) return;
    const size_t w = info_.sample_bytes, ch = info_.channels, periods = samples.size() / (w * ch);
    ints_.resize(periods * ch);
    for (size_t p = 0; p < periods; ++p)
      for (size_t k = 0; k < ch; ++k) {
        const uint8_t *s = samples.data() + (p * ch + static_cast<size_t>(plan_.source[k])) * w;
        const uint32_t v = w == 2 ? uint32_t{s[0]} << 16 | uint32_t{s[1]} << 24
                                  : uint32_t{s[0]} << 8 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 24;
        ints_[p * ch + k] = static_cast<int32_t>(v);
      }
    if (sf_writef_int(sf_, ints_.data(), static_cast<sf_count_t>(periods)) != static_cast<sf_count_t>(periods))
      error_ = name_ + ": cannot write: " + sf_strerror(sf_);
    periods_ += periods;
  }

  void violation(const rd::violation &v) override {
    if (v.kind == rd::check::options && refused_.empty()) refused_ = v.reason;
    if (v.kind == rd::check::unreadable && unreadable_.empty()) unreadable_ = violation_text(v);
  }

  // Closes the sound file; throws on a write error.
  void close() {
    if (sf_ != nullptr) {
      const int rc = sf_close(sf_);
      sf_ = nullptr;
      if (rc != 0 && error_.empty()) error_ = name_ + ": cannot write: " + sf_error_number(rc);
    }
    out_.throw_if_failed();
    if (!error_.empty()) fail(exit_failure, error_);
  }

  void check_refusals(const std::string &input) const {
    if (!refused_.empty()) fail(exit_usage, input + ": " + refused_ + "; nothing is written");
    if (!error_.empty()) fail(exit_failure, error_);
  }

  uint64_t periods() const { return periods_; }
  const std::string &unreadable() const { return unreadable_; }
  const file_channels &channels() const { return plan_; }

private:
  safe_file &out_;
  int major_;
  std::string name_;
  channel_order order_;
  SNDFILE *sf_ = nullptr;
  rd::stream_info info_;
  file_channels plan_;
  std::vector<int32_t> ints_;
  uint64_t periods_ = 0;
  std::string error_, refused_, unreadable_;
};

} // namespace

int run_decode(const read_args &a) {
  if (a.output.empty()) fail_argument("--output is required: -o FILE.wav (or any file type libsndfile writes)");
  if (a.output == "-")
    fail_argument("decode writes a sound file, whose header is completed at the end: give a file name, not -");
  if (a.overwrite && a.no_overwrite) fail_argument("give -y (--overwrite) or -n (--no-overwrite), not both");
  const channel_order order = parse_channel_order(a.channel_order);
  const int major = sndfile_major_of(a.output);
  const output_plan plan = plan_output(a.output, "-o");
  stream_input in(a);
  const rd::options o = reader_options(a, in);
  refuse_input_as_output(plan, in.identity(), in.name(), a.output == a.input, "output");
  plan.permit(a.overwrite);

  safe_file out(plan);
  decode_sink s(out, major, plan.name, order);
  const rd::summary sum = read_through(in, o, s, !a.quiet, [&] { s.check_refusals(in.name()); });
  s.check_refusals(in.name());
  if (!s.unreadable().empty())
    fail(exit_failure, in.name() + ": cannot be read to its end (" + s.unreadable() +
                           "); nothing is written (kxpcm verify lists what is wrong)");
  if (s.periods() == 0) fail(exit_failure, "no audio in " + in.name() + "; " + plan.name + " is not written");
  s.close();
  out.publish();
  if (!a.quiet) {
    if (!sum.clean())
      std::fprintf(stderr,
                   "kxpcm: warning: %s: %" PRIu64 " violation%s (%s); the audio is written as read (kxpcm verify "
                   "lists them)\n",
                   in.name().c_str(), sum.violations, sum.violations == 1 ? "" : "s", by_check_text(sum).c_str());
    note_in_place(out);
    std::fprintf(stderr,
                 "kxpcm: %s: %s, %u Hz, %u channels, %u bits: %" PRIu64 " sample periods, %.3f s; channels %s\n",
                 plan.name.c_str(), format_title(o.pcm_type).c_str(), sum.info.sample_rate, sum.info.channels,
                 sum.info.bits, s.periods(), sum.seconds, s.channels().text.c_str());
  }
  return exit_ok;
}

} // namespace kxpcm_tool
