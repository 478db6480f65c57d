// kxpcm decode: a stream's audio into a sound file (libsndfile), or in
// order into a pipe, a FIFO or standard output.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/output.h"
#include "files/safe_file.h"
#include "format/geometry.h"
#include "media/channels.h"
#include "media/sample_kernels.h"
#include "media/wav_stream.h"
#include "qc/loudness.h"
#include "read/commands.h"
#include "read/input.h"
#include "report/decode.h"
#include "report/reading.h"
#include "support/activity.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"

namespace kxpcm_tool {

namespace fs = std::filesystem;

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
      error_ = sndfile_failure(sf_strerror(nullptr));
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

  // libsndfile's failure to write the file, said as memory where it is.
  std::string sndfile_failure(const std::string &cause) const {
    return says_out_of_memory(cause) ? "out of memory while writing " + name_ : name_ + ": cannot write: " + cause;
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
          error_ = sndfile_failure(sf_strerror(sf_));
      } else {
        ints_.resize(periods * ch);
        for (size_t i = 0; i < periods * ch; ++i) {
          const uint8_t *b = block_.data() + i * w;
          const uint32_t v = w == 2 ? uint32_t{b[0]} << 16 | uint32_t{b[1]} << 24
                                    : uint32_t{b[0]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 24;
          ints_[i] = static_cast<int32_t>(v);
        }
        if (sf_writef_int(sf_, ints_.data(), static_cast<sf_count_t>(periods)) != static_cast<sf_count_t>(periods))
          error_ = sndfile_failure(sf_strerror(sf_));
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
    if (next_take_ && out_ != nullptr && error_.empty()) {
      // A take ends closed: what the split holds open is its current take
      // alone, however many there are.
      try {
        out_->finish();
      } catch (const tool_error &e) {
        error_ = e.what();
      }
    }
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

// decode's output: -y replaces an existing file, at once and at
// publication; --no-wait refuses a locked one.
output_policy output_policy_of(const read_args &a) {
  output_policy p;
  p.replace_existing = p.overwrite = a.overwrite;
  p.no_wait = a.no_wait;
  return p;
}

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
  t.plan = plan_output(a.output, output_policy_of(a));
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

// What the stream's bytes could decode to, at most: 6 for 5 of 20-bit
// DVD LPCM, 3 for 4 of 331M's channel words, 1 for 1 elsewhere; 0 where
// the input's size is not known.
uint64_t most_audio_bytes(const read_args &a, stream_input &in, const std::vector<lane> &lanes) {
  const int32_t type = in.box() != nullptr ? in.box()->streams()[static_cast<size_t>(lanes.front().slot)].pcm_type
                                           : reader_options(a, in, -1).pcm_type;
  const uint64_t size = in.size();
  const kxenc::format_desc *f = kxenc::find_format(type);
  if (f == nullptr) return size;
  const kxenc::geometry_row &g = kxenc::geometry_of(f);
  return size / g.stream_bytes * g.decoded_bytes;
}

} // namespace

int run_decode(const read_args &a) {
  const channel_order order = parse_channel_order(a.channel_order);
  decode_target target = plan_decode_output(a);
  output_plan &plan = target.plan;
  const int major = target.major;
  stream_input in(a);
  const activity doing("decoding " + in.name() + " to " + plan.name);
  refuse_several(a, in, "decode");
  std::vector<lane> lanes = lanes_of(a, in);
  std::string note = in.note();
  if (in.box() == nullptr) (void)reader_options(a, in, -1, &note);
  if (!note.empty()) kxpcm_tool::note(in.name() + ": " + note);
  // --split: each take is admitted as it is named.
  if (!a.split) admit_output(plan, output_policy_of(a), {in.identity(), in.name(), a.output == a.input});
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
    const safe_file *beside = takes.empty() ? nullptr : takes.back().get();
    takes.push_back(std::make_unique<safe_file>(
        open_output(name, output_policy_of(a), {in.identity(), in.name(), name == a.input}), size_t{1} << 20, beside));
    return takes.back().get();
  };
  int stream_fd = -1;
  if (target.streamed)
    stream_fd = open_stream_output(target.plan);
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
      in, a, lanes, [&](lane &) -> rd::sink & { return s; }, !quiet(), [&](lane &) { s.check_refusals(in.name()); });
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
  const rd::options &o = lanes.front().o;
  report_decode({in.name(), in.kind(), o.pcm_type, dvd_box(in, o), &lanes.front().sum, s.periods(), s.channels().text,
                 written, out ? &*out : nullptr, a.output == "-"},
                a.json);
  return exit_ok;
}

} // namespace kxpcm_tool
