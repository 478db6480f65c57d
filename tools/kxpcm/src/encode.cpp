#include "encode.h"

#include "format/formats.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "convert.h"
#include "error.h"
#include "host.h"
#include "kx_enc_pcm.h"
#include "names.h"
#include "progress.h"
#include "safe_file.h"
#include "smpte337.h"

namespace kxpcm_tool {
namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Rows of the frame index, written as the records arrive.
class index_writer {
public:
  index_writer(const output_plan &plan, bool json) : file_(plan, 1u << 16), json_(json) {
    file_.write(json_ ? std::string("[") : std::string("offset,bytes,ticks,seconds\n"));
  }

  // `offset` -1: not known (a container's muxer that reports no position).
  void row(int64_t offset, uint32_t bytes, int64_t ticks) {
    if (json_) {
      nlohmann::json r = {{"offset", offset}, {"bytes", bytes}, {"ticks", ticks}};
      if (offset < 0) r["offset"] = nullptr;
      if (ticks >= 0)
        r["seconds"] = static_cast<double>(ticks) / 27000000.0;
      else
        r["seconds"] = nullptr; // a stream header has no time
      file_.write(std::string(rows_ == 0 ? "\n" : ",\n") + r.dump());
    } else {
      char line[128];
      char at[32] = "";
      if (offset >= 0) std::snprintf(at, sizeof at, "%lld", static_cast<long long>(offset));
      int n = 0;
      if (ticks >= 0)
        n = std::snprintf(line, sizeof line, "%s,%u,%lld,%.9f\n", at, bytes, static_cast<long long>(ticks),
                          static_cast<double>(ticks) / 27000000.0);
      else
        n = std::snprintf(line, sizeof line, "%s,%u,%lld,\n", at, bytes, static_cast<long long>(ticks));
      file_.write(line, static_cast<size_t>(n));
    }
    ++rows_;
  }

  void finish() {
    if (json_) file_.write(std::string(rows_ == 0 ? "]\n" : "\n]\n"));
  }
  safe_file &file() { return file_; }

private:
  safe_file file_;
  bool json_;
  uint64_t rows_ = 0;
};

// The tool's output stream: bytes to the output file, or each frame into
// a container's packet; FRAME_INFO records to the statistics and the
// index. Nothing here throws into the library: a container's failure is
// kept and thrown by the caller.
struct tool_stream {
  bufstream_tt bs{}; // first, so that the library's pointer is this object
  safe_file *out = nullptr;
  container_output *box = nullptr;
  std::vector<uint8_t> pending; // a container's frame as the library writes it
  std::optional<tool_error> box_failure;
  index_writer *index = nullptr;
  encode_result *stats = nullptr;
  bool index_failed = false;

  static tool_stream *self(bufstream_tt *bs) { return static_cast<tool_stream *>(bs->host_data); }

  static uint32_t write_bytes(bufstream_tt *bs, const uint8_t *bytes, uint32_t count) {
    tool_stream *s = self(bs);
    if (s->box != nullptr) {
      if (s->box_failure) return 0;
      try {
        s->pending.insert(s->pending.end(), bytes, bytes + count);
      } catch (const std::bad_alloc &) {
        s->box_failure = tool_error(exit_failure, "out of memory");
        return 0;
      }
      return count;
    }
    safe_file *out = s->out;
    return out != nullptr && out->write(bytes, count) ? count : 0;
  }

  static uint32_t side_info(bufstream_tt *bs, uint32_t, uint32_t id, void *info, uint32_t size) {
    tool_stream *s = self(bs);
    if (id != FRAME_INFO || info == nullptr || size < sizeof(frame_info_tt) || s->out == nullptr) return 0;
    frame_info_tt fi;
    std::memcpy(&fi, info, sizeof fi);
    const uint64_t written = s->out->bytes();
    int64_t offset = static_cast<int64_t>(written >= fi.bytes ? written - fi.bytes : 0);
    if (s->box != nullptr) {
      // The frame is the last fi.bytes bytes written; a stream header is
      // left out, the container carries the parameters.
      offset = -1;
      if (fi.timestamp >= 0 && !s->box_failure && fi.bytes <= s->pending.size()) {
        try {
          offset = s->box->frame(s->pending.data() + (s->pending.size() - fi.bytes), fi.bytes, fi.timestamp);
        } catch (const tool_error &e) {
          s->box_failure = e;
        }
      }
      s->pending.clear();
      if (fi.timestamp < 0) return 0; // no row for a header the container does not hold
    }
    ++s->stats->records;
    if (fi.timestamp >= 0) {
      if (s->stats->frames == 0) s->stats->first_timestamp = fi.timestamp;
      s->stats->last_timestamp = fi.timestamp;
      ++s->stats->frames;
    }
    if (s->index != nullptr && !s->index_failed) {
      try {
        s->index->row(offset, fi.bytes, fi.timestamp);
      } catch (...) {
        s->index_failed = true;
      }
    }
    return 0;
  }

  tool_stream() {
    bs.write_bytes = write_bytes;
    bs.side_info = side_info;
    bs.host_data = this;
  }
};

// Frees the encoder; abandons the stream unless it was finished.
struct encoder_handle {
  pcm_encoder_tt *enc = nullptr;
  bool finished = false;
  ~encoder_handle() {
    if (enc == nullptr) return;
    if (!finished) pcmOutAudioDone(enc, 1);
    pcmOutAudioFree(enc);
  }
};

std::string plural(uint64_t n, const std::string &word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

bool ends_with(const std::string &s, const std::string &tail) {
  if (s.size() < tail.size()) return false;
  return lower(s.substr(s.size() - tail.size())) == tail;
}

// ", or --channels N" when the profile and the format would take N
// channels, else nothing: advice that the check would refuse is no advice.
std::string channels_advice(pcm_a_settings settings, int32_t profile, uint32_t rate, unsigned n) {
  if (n == 0 || n > 65535) return {};
  settings.num_channels = static_cast<uint16_t>(n);
  return pcmOutAudioCheckSettings(&settings, profile, rate) == PCM_CHECK_OK ? ", or --channels " + std::to_string(n)
                                                                            : std::string();
}

} // namespace

int64_t time_offset_ticks(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > max_time_offset_seconds)
    fail_argument("bad --time-offset: give seconds from 0 to 100000000");
  // At most 2.7e15, well inside int64.
  return static_cast<int64_t>(std::llround(seconds * 27000000.0));
}

double estimate_stream_bytes(int32_t pcm_type, int32_t bits_code, unsigned channels, double periods, uint32_t rate,
                             int32_t fps_code) {
  const double c = channels;
  const double w = bits_code == PCM_BITS_16 ? 2.0 : 3.0;
  const double fps = std::strtod(fps_name(fps_code).c_str(), nullptr);
  const double video_frames = fps > 0 ? std::ceil(periods * fps / rate) : 0.0;
  // The header written once ahead of the stream, and the one ahead of each
  // frame, as the library's format table has them.
  const kxpcm::format_desc *format = kxpcm::find_format(pcm_type);
  const double stream_header = format != nullptr ? static_cast<double>(format->stream_header_bytes) : 0.0;
  const double frame_header = format != nullptr ? static_cast<double>(format->frame_header_bytes) : 0.0;
  switch (pcm_type) {
  case PCM_TYPE_DVD: return stream_header + periods * c * (bits_code == PCM_BITS_20 ? 2.5 : w);
  case PCM_TYPE_HDMV: return stream_header + periods * c * w + frame_header * std::ceil(periods / (rate / 200.0));
  case PCM_TYPE_STD_LPCM: return stream_header + periods * c * w;
  case PCM_TYPE_AES3_302M:
    return frame_header * video_frames + periods * c / 2 *
                                             (bits_code == PCM_BITS_16   ? 5
                                              : bits_code == PCM_BITS_20 ? 6
                                                                         : 7);
  case PCM_TYPE_AES3_331M: return frame_header * video_frames + periods * 32;
  default: return periods * c * w;
  }
}

std::string size_text(double bytes) {
  char buf[64];
  const char *units[] = {"kB", "MB", "GB", "TB", "PB"};
  if (bytes < 1000) {
    std::snprintf(buf, sizeof buf, "%.0f byte%s", bytes, bytes == 1 ? "" : "s");
    return buf;
  }
  int u = -1;
  while (bytes >= 1000 && u < 4) {
    bytes /= 1000;
    ++u;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  return buf;
}

std::string describe_settings(int32_t pcm_type, uint32_t rate, unsigned channels, int32_t bits_code, int32_t fps_code) {
  std::string s = format_name(pcm_type) + ", " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                  (channels == 1 ? " channel, " : " channels, ") + std::to_string(bits_of(bits_code)) + " bits";
  if (fps_code != 0 && video_frames_of(pcm_type)) s += ", " + fps_name(fps_code) + " fps";
  return s;
}

encode_result run_encode(const encode_request &rq) {
  const auto t0 = clock_type::now();

  // Settings: the profile's preset, then the options.
  pcm_a_settings settings;
  pcmOutAudioDefaults(&settings, rq.profile);
  if (rq.pcm_type) settings.pcm_type = *rq.pcm_type;
  if (rq.bits_code) settings.bits_code = *rq.bits_code;
  if (rq.channels) {
    if (*rq.channels == 0 || *rq.channels > 65535) fail(exit_usage, "bad --channels: give 1 to 65535");
    settings.num_channels = static_cast<uint16_t>(*rq.channels);
  } else if (rq.channel_map) {
    settings.num_channels = static_cast<uint16_t>(rq.channel_map->size()); // parse_channel_map keeps it <= 65535
  }
  if (rq.time_offset) {
    // The library adds time_offset / time_scale seconds, exactly in ticks.
    settings.time_offset = time_offset_ticks(*rq.time_offset);
    settings.time_scale = 27000000;
  }
  const unsigned out_channels = settings.num_channels;
  if (rq.index_path.size() > 0 && !ends_with(rq.index_path, ".csv") && !ends_with(rq.index_path, ".json"))
    fail_argument(rq.index_path + ": the index file name must end in .csv or .json");

  // The outputs, planned before anything is read or written.
  const output_plan out_plan = plan_output(rq.output, "-o");
  std::optional<output_plan> index_plan;
  if (!rq.index_path.empty()) index_plan = plan_output(rq.index_path, "--index");
  if (index_plan && index_plan->id.known && index_plan->id == out_plan.id)
    fail(exit_usage, rq.index_path + ": the index is the output file" +
                         (rq.index_path == rq.output ? "" : " " + out_plan.name) + "; choose another index name");

  // The source.
  std::unique_ptr<audio_source> src;
  if (rq.tone_seconds) {
    if (rq.tone_rate != 48000 && rq.tone_rate != 96000)
      fail(exit_usage, "tone: sample rate " + std::to_string(rq.tone_rate) +
                           " Hz is not supported (48000 or 96000; nothing is resampled)");
    src = make_tone(*rq.tone_seconds, rq.tone_rate, out_channels);
  } else if (rq.raw) {
    src = open_raw(rq.input, *rq.raw);
  } else {
    src = open_sound_file(rq.input);
  }
  // Nothing is ever written over an input, whatever -y says.
  refuse_input_as_output(out_plan, src->identity(), src->name(), out_plan.name == src->name(), "output");
  if (index_plan)
    refuse_input_as_output(*index_plan, src->identity(), src->name(), index_plan->name == src->name(), "index");
  out_plan.permit(rq.overwrite);
  if (index_plan) index_plan->permit(rq.overwrite);

  // The rate: the input's, or the one asked for, by libsoxr.
  const uint32_t in_rate = src->rate();
  uint32_t rate = in_rate;
  if (!rq.tone_seconds) {
    if (rq.rate)
      rate = *rq.rate;
    else if (rq.resample && in_rate != 48000 && in_rate != 96000)
      rate = 48000;
  }
  if (rate != 48000 && rate != 96000)
    fail(exit_usage, src->name() + ": sample rate " + std::to_string(rate) +
                         " Hz is not supported (48000 or 96000; --resample or --rate 48000 converts it)");
  const bool resampling = rate != in_rate;
  channel_request chr;
  chr.input_name = src->name();
  chr.input_channels = src->channels();
  chr.layout = src->layout();
  chr.map = rq.channel_map;
  chr.order = rq.order;
  chr.pcm_type = settings.pcm_type;
  chr.stream_channels = out_channels;
  chr.generated = rq.tone_seconds.has_value();
  const unsigned used = channels_used(chr);
  if (used > out_channels)
    fail(exit_usage,
         src->name() + ": " + std::to_string(used) + (rq.channel_map ? " channels in --channel-map" : " channels") +
             ", but the stream has " + std::to_string(out_channels) + (rq.channels ? "" : " (the profile's preset)") +
             "; choose --channels " + std::to_string(used) +
             (rq.channel_map ? "" : ", --channel-map to choose channels,") + " or a format that takes them");

  // The check, profile rules included: every failing rule is shown, and any
  // failure refuses, since the profile was asked for.
  {
    message_capture capture;
    const int32_t rc = pcmOutAudioChkSettings(host_lookup(), &settings, rq.profile, rate, PCM_CHECK_OPT_ALL_ERRORS);
    if (rc != PCM_CHECK_OK) {
      for (const std::string &m : capture.errors()) std::fprintf(stderr, "kxpcm: check: %s\n", m.c_str());
      fail(exit_usage, rq.output + ": settings refused (" +
                           describe_settings(settings.pcm_type, rate, out_channels, settings.bits_code, rq.fps_code) +
                           ", profile " + hex_code(rq.profile) + "): check result " + hex_code(rc));
    }
  }
  // A container that cannot hold the stream, or that FFmpeg would read
  // back wrongly, is refused before anything is written.
  const container_kind box_kind = rq.container.value_or(container_kind::none);
  if (const std::string why = container_refusal(box_kind, settings.pcm_type, rate, out_channels, settings.bits_code);
      !why.empty())
    fail(exit_usage, rq.output + ": " + why);
  if (box_kind != container_kind::none && settings.time_offset >= max_container_ticks)
    fail_argument("bad --time-offset for " + std::string(container_title(box_kind)) + ": " + max_time_text());
  // Channels the input does not have are not invented unless asked for.
  const unsigned silent = out_channels - used;
  if (silent > 0 && !rq.pad_channels)
    fail(exit_usage, src->name() + ": " + plural(used, "channel") + (rq.channel_map ? " in --channel-map" : "") +
                         ", but the stream has " + std::to_string(out_channels) +
                         (rq.channels ? "" : " (the profile's preset)") + "; give --pad-channels to add " +
                         plural(silent, "silent channel") + channels_advice(settings, rq.profile, rate, used));
  const channel_plan channels = plan_channels(chr);

  // Periods of the stream, when the input's length is known.
  // (At most 2^62 input periods, times at most 12: kept below 2^63 for the
  // progress bar's integer count.)
  double periods = src->frames() >= 0 ? std::ceil(static_cast<double>(src->frames()) * rate / in_rate) : -1.0;
  if (periods >= 9.2e18) periods = -1.0;
  if (!rq.quiet && !src->note().empty()) std::fprintf(stderr, "kxpcm: note: %s\n", src->note().c_str());
  if (!rq.quiet && silent > 0) {
    // How large the padded stream gets, since silence is cheap to ask for.
    const std::string size = periods >= 0
                                 ? "about " + size_text(estimate_stream_bytes(settings.pcm_type, settings.bits_code,
                                                                              out_channels, periods, rate, rq.fps_code))
                                 : "about " +
                                       size_text(estimate_stream_bytes(settings.pcm_type, settings.bits_code,
                                                                       out_channels, rate, rate, rq.fps_code)) +
                                       " per second of audio";
    const std::string which =
        silent == 1 ? "1 channel of the stream is" : plural(silent, "channel") + " of the stream are";
    std::fprintf(stderr, "kxpcm: note: %s gives %s; %s silent (--pad-channels); the output will be %s\n",
                 src->name().c_str(), plural(used, "channel").c_str(), which.c_str(), size.c_str());
  }
  for (const std::string &w : channels.warnings) std::fprintf(stderr, "kxpcm: warning: %s\n", w.c_str());
  if (!rq.quiet)
    for (const std::string &n : channels.notes) std::fprintf(stderr, "kxpcm: note: %s\n", n.c_str());

  // Samples that lose bits are rounded; dither only where they do.
  const int out_bits = bits_of(settings.bits_code);
  const bool reduced = resampling || src->floating() || src->bits() > out_bits;
  const bool dither = rq.dither && reduced;
  if (!rq.quiet) {
    std::string what;
    if (resampling)
      what = "resampled from " + std::to_string(in_rate) + " Hz to " + std::to_string(rate) +
             " Hz (libsoxr, high quality), then rounded";
    else if (src->floating())
      what = "floating-point samples are rounded";
    else if (src->bits() > out_bits)
      what = std::to_string(src->bits()) + "-bit samples are rounded";
    if (!what.empty())
      std::fprintf(stderr, "kxpcm: note: %s: %s to %d bits%s\n", src->name().c_str(), what.c_str(), out_bits,
                   dither ? " with triangular (TPDF) dither" : " (--dither tpdf adds triangular dither)");
    else if (rq.dither)
      std::fprintf(stderr, "kxpcm: note: %s: nothing to dither: the samples fit %d bits\n", src->name().c_str(),
                   out_bits);
  }

  encode_result result;
  result.pcm_type = settings.pcm_type;
  result.bits_code = settings.bits_code;
  result.channels = out_channels;
  result.rate = rate;
  result.channels_text = channels.text;
  if (resampling) result.resampled_from = in_rate;

  // The encoder is created and set up before any file is: a refusal there
  // (a frame too large for its format, say) is a settings error and leaves
  // nothing behind. Set-up writes nothing to the stream.
  tool_stream stream;
  stream.stats = &result;
  message_capture capture;
  // Declared before the encoder, so that the encoder goes first.
  std::optional<safe_file> out;
  std::unique_ptr<index_writer> index;
  std::unique_ptr<container_output> box; // after `out`, before `enc`: the encoder's last calls reach it
  encoder_handle enc;
  const std::string described =
      describe_settings(settings.pcm_type, rate, out_channels, settings.bits_code, rq.fps_code);
  enc.enc = pcmOutAudioNew(host_lookup(), &settings, rq.big_endian ? PCM_OPT_BIG_ENDIAN : 0u, rq.fps_code, rate);
  if (enc.enc == nullptr || pcmOutAudioInit(enc.enc, &stream.bs) != 0)
    fail(exit_usage, rq.output + ": the encoder refused the settings (" + described +
                         "): " + (capture.messages().empty() ? std::string("no reason given") : capture.joined()));
  capture.clear();
  if (settings.pcm_type == PCM_TYPE_AES3_302M && rate == 96000 && box_kind == container_kind::none)
    std::fprintf(stderr,
                 "kxpcm: warning: %s: SMPTE 302M at 96000 Hz: FFmpeg's s302m and most receivers read 302M as "
                 "48000 Hz\n",
                 out_plan.name.c_str());

  out.emplace(out_plan);
  if (index_plan) index = std::make_unique<index_writer>(*index_plan, ends_with(rq.index_path, ".json"));
  if (box_kind != container_kind::none) {
    container_stream cs;
    cs.pcm_type = settings.pcm_type;
    cs.rate = rate;
    cs.channels = out_channels;
    cs.bits_code = settings.bits_code;
    cs.emphasis = settings.emphasis;
    cs.mute = settings.mute_flag;
    box = std::make_unique<container_output>(box_kind, cs, *out);
    stream.box = box.get();
  }
  result.container = box_kind;
  stream.out = &*out;
  stream.index = index.get();

  // Explains a failed library call: our own write error first, else the
  // library's messages.
  const auto library_failure = [&](const char *what) {
    if (stream.box_failure) throw *stream.box_failure;
    out->throw_if_failed();
    if (index) index->file().throw_if_failed();
    fail(exit_failure, rq.output + ": " + what + ": " +
                           (capture.messages().empty() ? std::string("the encoder gave no reason") : capture.joined()));
  };

  sample_packer packer(settings.bits_code, rq.big_endian, channels.source, dither);
  std::optional<resampler> resample;
  if (resampling) resample.emplace(in_rate, rate, src->channels());
  const unsigned in_channels = src->channels();
  const size_t unit = packer.period_bytes();
  const size_t block = std::max<size_t>(1, std::min<size_t>(8192, (1u << 20) / std::max<size_t>(unit, 1)));
  std::vector<int32_t> ints(src->floating() ? 0 : block * in_channels);
  std::vector<double> doubles(src->floating() || resampling ? block * in_channels : 0);
  std::vector<double> resampled;
  std::vector<uint8_t> packed;
  progress_bar bar(rq.progress && !rq.quiet && ::isatty(2), periods >= 0 ? static_cast<int64_t>(periods) : -1, rate);

  uint64_t frames_in = 0;
  uint64_t frames_out = 0;
  const auto put = [&](const auto *samples, size_t n) {
    if (n == 0) return;
    packed.resize(n * unit);
    packer.pack(samples, n, in_channels, packed.data());
    if (pcmOutAudioPutBytes(enc.enc, packed.data(), static_cast<uint32_t>(packed.size())) != 0)
      library_failure("encoding failed");
    if (stream.box_failure) throw *stream.box_failure;
    if (index && (stream.index_failed || index->file().error() != 0)) {
      index->file().throw_if_failed();
      fail(exit_failure, rq.index_path + ": cannot write the index");
    }
    frames_out += n;
  };
  data_guard guard(*src,
                   resampling ? "resampling"
                   : reduced  ? "rounding to " + std::to_string(out_bits) + " bits" + (dither ? " with dither" : "")
                              : "",
                   rq.force_pcm, rq.quiet);
  for (;;) {
    const size_t n = src->floating() ? src->read(doubles.data(), block) : src->read(ints.data(), block);
    if (n == 0) break;
    if (!src->floating()) guard.scan(ints.data(), n);
    frames_in += n;
    if (resample) {
      if (!src->floating())
        for (size_t i = 0; i < n * in_channels; ++i) doubles[i] = static_cast<double>(ints[i]) * 0x1.0p-31;
      resample->process(doubles.data(), n, resampled);
      put(resampled.data(), resampled.size() / in_channels);
    } else if (src->floating()) {
      put(doubles.data(), n);
    } else {
      put(ints.data(), n);
    }
    bar.update(frames_out, out->bytes());
  }
  if (resample && frames_in > 0) {
    resample->finish(resampled);
    put(resampled.data(), resampled.size() / in_channels);
  }
  bar.clear();
  // An empty input makes no output: the temporary files go with `out`.
  if (frames_in == 0) fail(exit_failure, "no audio in " + src->name() + "; " + out_plan.name + " is empty");
  // A header that promised more than the file holds: said, as sox says it.
  int64_t promised = src->promised_frames();
  if (promised < 0 && !src->floating()) promised = src->frames();
  if (promised > static_cast<int64_t>(frames_in))
    std::fprintf(stderr,
                 "kxpcm: warning: %s: premature end of file: its header promises %lld sample periods, %llu were "
                 "read and encoded\n",
                 src->name().c_str(), static_cast<long long>(promised), static_cast<unsigned long long>(frames_in));
  if (packer.clipped() > 0)
    std::fprintf(stderr, "kxpcm: warning: %s: %llu sample%s beyond full scale %s clipped\n", src->name().c_str(),
                 static_cast<unsigned long long>(packer.clipped()), packer.clipped() == 1 ? "" : "s",
                 packer.clipped() == 1 ? "was" : "were");
  guard.finish(out_plan.name);
  enc.finished = true;
  if (pcmOutAudioDone(enc.enc, 0) != 0) library_failure("encoding failed");
  if (stream.box_failure) throw *stream.box_failure;
  if (box) box->finish();
  // Both files complete before either takes its name: the index is
  // finished first, and publish() finishes the output before it renames
  // it. (finish() reports a failed write as throw_if_failed() would.)
  if (index) {
    index->finish();
    index->file().finish();
  }
  out->publish();
  if (index) index->file().publish();
  if (!rq.quiet) {
    note_in_place(*out);
    if (index) note_in_place(index->file());
  }

  // Messages of a run that went well (a warning) still reach stderr.
  for (const host_message &m : capture.messages())
    std::fprintf(stderr, "kxpcm: library %s: %s\n", m.level.c_str(), m.text.c_str());

  result.bytes = out->bytes();
  result.audio_seconds = static_cast<double>(frames_out) / static_cast<double>(rate);
  result.wall_seconds = seconds_since(t0);
  return result;
}

} // namespace kxpcm_tool
