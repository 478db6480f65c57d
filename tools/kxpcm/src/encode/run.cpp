#include "encode/encode.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "encode/host.h"
#include "encode/stream_size.h"
#include "files/safe_file.h"
#include "kx_enc_pcm.h"
#include "media/convert.h"
#include "media/sample_kernels.h"
#include "qc/smpte337.h"
#include "support/activity.h"
#include "support/diagnostics.h"
#include "support/error.h"
#include "support/names.h"
#include "support/progress.h"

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
    file_.write(json_ ? std::string("[") : std::string("offset,bytes,ticks,seconds,padding\n"));
  }

  // `offset` -1: not known (a container's muxer that reports no position).
  // A row is written when the next arrives, or at finish(), where the last
  // frame's padding is known.
  void row(int64_t offset, uint32_t bytes, int64_t ticks) {
    if (pending_) put(pending_->offset, pending_->bytes, pending_->ticks, 0);
    pending_ = held_row{offset, bytes, ticks};
  }

  // `padding`: sample periods of silence that complete the last frame.
  void finish(uint64_t padding) {
    if (pending_) put(pending_->offset, pending_->bytes, pending_->ticks, padding);
    pending_.reset();
    if (json_) file_.write(std::string(rows_ == 0 ? "]\n" : "\n]\n"));
  }
  safe_file &file() { return file_; }

private:
  struct held_row {
    int64_t offset;
    uint32_t bytes;
    int64_t ticks;
  };

  void put(int64_t offset, uint32_t bytes, int64_t ticks, uint64_t padding) {
    if (json_) {
      nlohmann::json r = {{"offset", offset}, {"bytes", bytes}, {"ticks", ticks}, {"padding", padding}};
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
        n = std::snprintf(line, sizeof line, "%s,%u,%lld,%.9f,%llu\n", at, bytes, static_cast<long long>(ticks),
                          static_cast<double>(ticks) / 27000000.0, static_cast<unsigned long long>(padding));
      else
        n = std::snprintf(line, sizeof line, "%s,%u,%lld,,%llu\n", at, bytes, static_cast<long long>(ticks),
                          static_cast<unsigned long long>(padding));
      file_.write(line, static_cast<size_t>(n));
    }
    ++rows_;
  }

  std::optional<held_row> pending_;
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
        s->box_failure = tool_error(exit_failure, "out of memory while gathering a frame for the container");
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
      } catch (const std::bad_alloc &) {
        s->box_failure = tool_error(exit_failure, "out of memory while writing the index");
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
    if (!finished) (void)pcmOutAudioDone(enc, 1); // abandoned: nothing more to say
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

// What fixes a stream that a container refuses, or nothing.
std::string container_fix(container_kind box, int32_t pcm_type, uint32_t rate, int32_t bits_code) {
  if (box == container_kind::none) return {};
  if (pcm_type == PCM_TYPE_AES3_302M && rate != 48000) return "; give --rate 48000, or write a bare .302m stream";
  if (pcm_type == PCM_TYPE_DVD && bits_code != PCM_BITS_16)
    return "; write a bare .dvd stream (-o NAME.dvd), or give --bits 16";
  if (container_for(pcm_type) == container_kind::none)
    return std::string("; write a bare .") + format_name(pcm_type) + " stream";
  return {};
}

} // namespace

int64_t time_offset_ticks(double seconds) { return seconds_ticks(seconds); }

namespace {
// Whether every stream channel takes an input channel, each input channel
// once: then the stream's samples are the input's, reordered.
bool is_permutation_of_input(const std::vector<int> &source, unsigned in_channels) {
  if (source.size() != in_channels) return false;
  std::vector<bool> seen(in_channels, false);
  for (const int c : source) {
    if (c < 0 || static_cast<unsigned>(c) >= in_channels || seen[static_cast<size_t>(c)]) return false;
    seen[static_cast<size_t>(c)] = true;
  }
  return true;
}

} // namespace

encode_result run_encode(const encode_request &rq) {
  const auto t0 = clock_type::now();
  const activity doing("encoding " + (rq.tone_seconds ? std::string("a tone") : rq.input) + " to " + rq.output);

  // Settings: each from its option, else from the input, else from the
  // format, else from the profile's preset. The check judges the result.
  pcm_a_settings settings;
  pcmOutAudioDefaults(&settings, rq.profile);
  if (rq.pcm_type) settings.pcm_type = *rq.pcm_type;
  const std::string format_title_text = format_title(settings.pcm_type);
  if (rq.index_path.size() > 0 && !ends_with(rq.index_path, ".csv") && !ends_with(rq.index_path, ".json"))
    fail_argument(rq.index_path + ": the index file name must end in .csv or .json");

  // The outputs, planned before anything is read or written.
  output_plan out_plan = plan_output(rq.output, "-o");
  out_plan.overwrite = rq.overwrite;
  out_plan.no_wait = rq.no_wait;
  std::optional<output_plan> index_plan;
  if (!rq.index_path.empty()) {
    index_plan = plan_output(rq.index_path, "--index");
    index_plan->overwrite = rq.overwrite;
    index_plan->no_wait = rq.no_wait;
  }
  if (index_plan && index_plan->id.known && index_plan->id == out_plan.id)
    fail(exit_usage, rq.index_path + ": the index is the output file" +
                         (rq.index_path == rq.output ? "" : " " + out_plan.name) + "; choose another index name");

  // The source.
  const bool generated = rq.tone_seconds.has_value();
  std::unique_ptr<audio_source> src;
  if (generated) {
    if (rq.tone_rate != 48000 && rq.tone_rate != 96000)
      fail(exit_usage, "tone: sample rate " + std::to_string(rq.tone_rate) +
                           " Hz is not supported (48000 or 96000; nothing is resampled)");
    src = make_tone(*rq.tone_seconds, rq.tone_rate, rq.channels.value_or(settings.num_channels));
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
  if (!generated) {
    if (rq.rate)
      rate = *rq.rate;
    else if (rq.resample && in_rate != 48000 && in_rate != 96000)
      rate = 48000;
  }
  if (rate != 48000 && rate != 96000)
    fail(exit_usage, src->name() + ": sample rate " + std::to_string(rate) +
                         " Hz is not supported (48000 or 96000; --resample or --rate 48000 converts it)");
  const bool resampling = rate != in_rate;
  // The resampler's ratio is bounded, and so is its memory: a header that
  // claims 1 Hz is refused before anything is set up for it.
  if (resampling && (in_rate < min_resample_rate || in_rate > max_resample_rate))
    fail(exit_usage, src->name() + ": sample rate " + std::to_string(in_rate) + " Hz cannot be resampled (" +
                         std::to_string(min_resample_rate) + " to " + std::to_string(max_resample_rate) + " Hz)");

  // Whether the check would take these channels and this width.
  const auto admits = [&](unsigned channels, int32_t bits_code) {
    pcm_a_settings t = settings;
    t.num_channels = static_cast<uint16_t>(channels);
    t.bits_code = bits_code;
    return channels >= 1 && channels <= 65535 && pcmOutAudioCheckSettings(&t, rq.profile, rate) == PCM_CHECK_OK;
  };
  const auto admits_some_width = [&](unsigned channels) {
    if (rq.bits_code) return admits(channels, *rq.bits_code);
    return admits(channels, PCM_BITS_16) || admits(channels, PCM_BITS_20) || admits(channels, PCM_BITS_24);
  };

  // Channels: --channels, else the channels --channel-map chooses, else
  // the input's (for a tone: the preset's). HDMV takes even counts: an odd
  // one gets a silent channel with --pad-channels.
  const unsigned chosen = rq.channel_map ? static_cast<unsigned>(rq.channel_map->size()) : src->channels();
  unsigned out_channels = generated ? src->channels() : chosen;
  std::string channels_from = rq.channels      ? "--channels"
                              : generated      ? "--channels, else the profile's preset"
                              : rq.channel_map ? "--channel-map"
                                               : "the input";
  if (rq.channels) {
    out_channels = *rq.channels;
  } else if (!generated && rq.pad_channels && settings.pcm_type == PCM_TYPE_HDMV && out_channels % 2 == 1 &&
             out_channels < 8) {
    ++out_channels;
    channels_from += ", one silent channel added (--pad-channels)";
  } else if (!generated && !admits_some_width(out_channels) && [&] {
               // The count is the cause when another would be taken.
               for (unsigned n = 1; n <= 16; ++n)
                 if (admits_some_width(n)) return true;
               return false;
             }()) {
    // The input decides a count that the format or the profile refuses:
    // what the check says, and the options that fix it.
    message_capture capture;
    pcm_a_settings t = settings;
    t.num_channels = static_cast<uint16_t>(std::min(out_channels, 65535u));
    t.bits_code = rq.bits_code.value_or(settings.bits_code);
    pcmOutAudioChkSettings(host_lookup(), &t, rq.profile, rate, PCM_CHECK_OPT_ALL_ERRORS);
    for (const std::string &m : capture.errors()) std::fprintf(stderr, "kxpcm: check: %s\n", m.c_str());
    std::string fixes;
    unsigned wider = 0;
    for (unsigned n = out_channels + 1; n <= out_channels + 8 && wider == 0; ++n)
      if (admits_some_width(n)) wider = n;
    if (wider == out_channels + 1 && settings.pcm_type == PCM_TYPE_HDMV && wider <= 8)
      fixes = "--pad-channels (1 silent channel)";
    else if (wider != 0)
      fixes = "--channels " + std::to_string(wider) + " --pad-channels (" +
              plural(wider - out_channels, "silent channel") + ")";
    fixes += std::string(fixes.empty() ? "" : ", ") + "--channel-map to choose channels";
    unsigned fewer = 0;
    for (unsigned n = out_channels - 1; n >= 1 && fewer == 0; --n)
      if (admits_some_width(n)) fewer = n;
    if (fewer != 0) fixes += " (e.g. " + std::to_string(fewer) + " of them)";
    fixes += ", or --channels N";
    fail(exit_usage, src->name() + ": " + plural(out_channels, "channel") +
                         (rq.channel_map ? " in --channel-map" : "") + ", which " + format_title_text +
                         (rq.profile != 0 ? " under profile " + hex_code(rq.profile) : std::string()) +
                         " does not take; give " + fixes);
  }
  if (out_channels == 0 || out_channels > 65535) fail(exit_usage, "bad --channels: give 1 to 65535");
  settings.num_channels = static_cast<uint16_t>(out_channels);

  // Width: --bits, else 16 bits for 16-bit (and narrower) input, 24 bits
  // for 20-, 24-, 32-bit and floating-point input (20 where the format or
  // the profile admits no 24), else the profile's preset.
  std::string bits_from;
  const int in_bits = src->floating() ? 0 : src->bits();
  if (rq.bits_code) {
    settings.bits_code = *rq.bits_code;
    bits_from = "--bits";
  } else if (generated || (in_bits == 0 && !src->floating())) {
    bits_from = "the profile's preset";
  } else if (!src->floating() && in_bits <= 16) {
    settings.bits_code = PCM_BITS_16;
    bits_from = "the input's " + std::to_string(in_bits) + " bits";
  } else {
    const std::string what =
        src->floating() ? "floating-point input" : "the input's " + std::to_string(in_bits) + " bits";
    if (admits(out_channels, PCM_BITS_24)) {
      settings.bits_code = PCM_BITS_24;
      bits_from = what;
    } else if (admits(out_channels, PCM_BITS_20)) {
      settings.bits_code = PCM_BITS_20;
      bits_from = what + ", 20 bits where " + format_title_text + " admits no 24";
    } else if (admits(out_channels, PCM_BITS_16)) {
      settings.bits_code = PCM_BITS_16;
      bits_from = what + ", 16 bits: all " + format_title_text + " admits here";
    } else {
      settings.bits_code = PCM_BITS_24;
      bits_from = what;
    }
  }

  // The frame rate of the AES3 formats: --fps, else 25.
  const int32_t fps_code = rq.fps_code.value_or(parse_fps(default_fps));
  const bool video = video_frames_of(settings.pcm_type);
  const bool timecode = rq.start && rq.start->kind == start_time::form::timecode;
  // Notes on the settings taken, said once the stream is written (a
  // refusal or a failure is then the one line that counts).
  std::vector<std::string> late_notes;
  if (video && !rq.fps_code)
    late_notes.push_back(out_plan.name + ": no --fps given: " + default_fps + " fps is taken for the frames of " +
                         format_title_text + " (--fps sets the video frame rate: " + fps_names_text() +
                         ", or 24000/1001, 30000/1001, 60000/1001)");
  if (!video && rq.fps_code && !timecode)
    late_notes.push_back("--fps does not apply to " + format_title_text +
                         ", whose frames do not follow the video frame; not used");

  // The start time: --time-offset in seconds, a time code at --fps, or the
  // input's BWF time reference.
  int64_t start_ticks = 0;
  std::string start_from = "none given";
  if (rq.start) {
    switch (rq.start->kind) {
    case start_time::form::seconds: start_ticks = seconds_ticks(rq.start->seconds); break;
    case start_time::form::timecode:
      if (!rq.fps_code)
        fail_argument("--time-offset " + rq.start->text +
                      " is a time code: give --fps, the rate it counts (e.g. --fps 29.97 or --fps 25)");
      start_ticks = timecode_ticks(*rq.start, fps_code);
      break;
    case start_time::form::input:
      if (!src->time_reference())
        fail_argument("--time-offset input: " + src->name() +
                      " carries no BWF time reference (bext chunk); give --time-offset SECONDS or a time code");
      start_ticks = time_reference_ticks(*src->time_reference(), src->rate(), src->name());
      break;
    }
  } else if (src->time_reference()) {
    char at[64];
    std::snprintf(at, sizeof at, "%.3f", static_cast<double>(*src->time_reference()) / src->rate());
    late_notes.push_back(src->name() + " carries a BWF time reference of " + std::to_string(*src->time_reference()) +
                         " sample periods (" + at +
                         " s after midnight), which is not used: --time-offset input starts the stream there");
  }
  if (rq.start)
    start_from =
        rq.start->kind == start_time::form::input ? "--time-offset input, the BWF time reference" : "--time-offset";
  if (start_ticks > 0) {
    // The library adds time_offset / time_scale seconds, exactly in ticks.
    settings.time_offset = start_ticks;
    settings.time_scale = 27000000;
  }

  channel_request chr;
  chr.input_name = src->name();
  chr.input_channels = src->channels();
  chr.layout = src->layout();
  chr.map = rq.channel_map;
  chr.order = rq.order;
  chr.pcm_type = settings.pcm_type;
  chr.stream_channels = out_channels;
  chr.generated = generated;
  const unsigned used = channels_used(chr);
  if (used > out_channels)
    fail(exit_usage,
         src->name() + ": " + std::to_string(used) + (rq.channel_map ? " channels in --channel-map" : " channels") +
             ", but the stream has " + std::to_string(out_channels) + (rq.channels ? "" : " (" + channels_from + ")") +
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
                           describe_settings(settings.pcm_type, rate, out_channels, settings.bits_code, fps_code) +
                           ", profile " + hex_code(rq.profile) + "): check result " + hex_code(rc) +
                           "; channels from " + channels_from + ", width from " + bits_from);
    }
  }
  // A container that cannot hold the stream, or that FFmpeg would read
  // back wrongly, is refused before anything is written.
  const container_kind box_kind = rq.container.value_or(container_kind::none);
  if (const std::string why = container_refusal(box_kind, settings.pcm_type, rate, out_channels, settings.bits_code);
      !why.empty())
    fail(exit_usage, rq.output + ": " + why + container_fix(box_kind, settings.pcm_type, rate, settings.bits_code));

  // Periods of the stream, when the input's length is known.
  // (At most 2^62 input periods, times at most 12: kept below 2^63 for the
  // progress bar's integer count.)
  int64_t in_limit = -1; // input periods --duration takes
  if (rq.duration) in_limit = static_cast<int64_t>(std::llround(*rq.duration * static_cast<double>(in_rate)));
  int64_t in_frames = src->frames();
  if (in_limit >= 0 && (in_frames < 0 || in_frames > in_limit)) in_frames = in_limit;
  double periods = in_frames >= 0 ? std::ceil(static_cast<double>(in_frames) * rate / in_rate) : -1.0;
  if (periods >= 9.2e18) periods = -1.0;
  // The end of the stream must be a time its timestamps can carry: refused
  // now rather than part way through.
  if (box_kind != container_kind::none && settings.time_offset >= max_container_ticks)
    fail_argument("bad --time-offset for " + std::string(container_title(box_kind)) + ": " + max_time_text());
  if (box_kind == container_kind::none && (rq.mux_delay || rq.mux_rate))
    fail_argument(std::string(rq.mux_delay ? "--mux-delay" : "--mux-rate") +
                  " goes with a container (MPEG-TS, M2TS or a program stream)");
  container_timing timing;
  if (box_kind != container_kind::none) {
    // A frame's bytes and the frames a second, for the rate and the lead.
    const double fps = std::strtod(fps_name(fps_code).c_str(), nullptr);
    const double frames_per_second = settings.pcm_type == PCM_TYPE_AES3_302M ? fps
                                     : settings.pcm_type == PCM_TYPE_HDMV    ? 200.0
                                                                             : 600.0;
    const double frame_periods = std::ceil(rate / frames_per_second);
    const auto bytes_of = [&](double p) {
      return estimate_stream_bytes(settings.pcm_type, settings.bits_code, out_channels, p, rate, fps_code);
    };
    // (Less the stream header, which no container holds; DVD LPCM's
    // packets gain a 3-byte audio frame header.)
    const double frame_bytes = bytes_of(frame_periods) - (settings.pcm_type == PCM_TYPE_AES3_302M ? 0.0 : bytes_of(0)) +
                               (settings.pcm_type == PCM_TYPE_DVD ? 3.0 : 0.0);
    timing = plan_container_timing(box_kind, frame_bytes, frames_per_second, rq.mux_delay, rq.mux_rate);
    // The system clock starts the lead before the first presentation
    // time, and cannot start before 0: a smaller offset moves the start.
    if (settings.time_offset < timing.lead) {
      const auto secs = [](int64_t ticks) {
        char t[32];
        std::snprintf(t, sizeof t, "%.3f", static_cast<double>(ticks) / 27e6);
        return std::string(t);
      };
      late_notes.push_back(
          out_plan.name + ": the stream starts at " + secs(timing.lead) + " s" +
          (rq.start ? ", not at --time-offset " + secs(settings.time_offset) : std::string()) +
          ": the system clock leads each packet's presentation time by " + secs(timing.lead) +
          " s (--mux-delay), and cannot start before 0; a --time-offset of at least that starts the stream there");
      settings.time_offset = timing.lead;
      settings.time_scale = 27000000;
      start_ticks = timing.lead;
      start_from =
          "the container's lead (--mux-delay), --time-offset " + std::string(rq.start ? "smaller" : "not given");
    }
  }
  if (periods >= 0) {
    const double end = static_cast<double>(start_ticks) + periods * 27e6 / rate;
    const double seconds = end / 27e6;
    if (box_kind != container_kind::none && end >= static_cast<double>(max_container_ticks))
      fail_argument(rq.output + ": the stream would end at " + std::to_string(seconds) + " s: " + max_time_text() +
                    "; give an earlier --time-offset or a shorter --duration");
    if (end >= 9.2e18)
      fail_argument(rq.output + ": the stream would end past the encoder's timestamps (" + std::to_string(seconds) +
                    " s); give an earlier --time-offset or a shorter --duration");
  }

  // Channels the input does not have are not invented unless asked for.
  const unsigned silent = out_channels - used;
  if (silent > 0 && !rq.pad_channels)
    fail(exit_usage, src->name() + ": " + plural(used, "channel") + (rq.channel_map ? " in --channel-map" : "") +
                         ", but the stream has " + std::to_string(out_channels) +
                         (rq.channels ? "" : " (" + channels_from + ")") + "; give --pad-channels to add " +
                         plural(silent, "silent channel") + channels_advice(settings, rq.profile, rate, used));
  const channel_plan channels = plan_channels(chr);

  const std::string note_at_start = src->note();
  if (!rq.quiet && !note_at_start.empty()) tool_note(note_at_start);
  if (!rq.quiet && silent > 0) {
    // How large the padded stream gets, since silence is cheap to ask for.
    const std::string size = periods >= 0
                                 ? "about " + size_text(estimate_stream_bytes(settings.pcm_type, settings.bits_code,
                                                                              out_channels, periods, rate, fps_code))
                                 : "about " +
                                       size_text(estimate_stream_bytes(settings.pcm_type, settings.bits_code,
                                                                       out_channels, rate, rate, fps_code)) +
                                       " per second of audio";
    const std::string which =
        silent == 1 ? "1 channel of the stream is" : plural(silent, "channel") + " of the stream are";
    tool_note(src->name() + " gives " + plural(used, "channel") + "; " + which +
              " silent (--pad-channels); the output will be " + size);
  }
  for (const std::string &w : channels.warnings) tool_warning(w);
  if (!rq.quiet)
    for (const std::string &n : channels.notes) tool_note(n);

  // Samples that lose bits are rounded; dither only where they do. A width
  // below what the input holds (up to 24 bits) is a loss of quality: a
  // warning, -q or not.
  const int out_bits = bits_of(settings.bits_code);
  const bool reduced = resampling || src->floating() || src->bits() > out_bits;
  const bool dither = rq.dither && reduced;
  const int kept_bits = src->floating() ? 24 : std::min(src->bits(), 24);
  const bool narrowed = !generated && kept_bits > out_bits;
  if (narrowed)
    tool_warning(src->name() + ": " + (src->floating() ? "floating-point" : std::to_string(src->bits()) + "-bit") +
                 " samples are rounded to " + std::to_string(out_bits) + " bits" +
                 (dither ? " with triangular (TPDF) dither" : " (--dither tpdf adds triangular dither)") +
                 ": fewer bits than the input holds (" + bits_from + ")");
  if (!rq.quiet) {
    std::string what;
    if (resampling)
      what = "resampled from " + std::to_string(in_rate) + " Hz to " + std::to_string(rate) +
             " Hz (libsoxr, high quality), then rounded";
    else if (narrowed)
      what.clear();
    else if (src->floating())
      what = "floating-point samples are rounded";
    else if (src->bits() > out_bits)
      what = std::to_string(src->bits()) + "-bit samples are rounded";
    if (!what.empty())
      tool_note(src->name() + ": " + what + " to " + std::to_string(out_bits) + " bits" +
                (dither ? " with triangular (TPDF) dither" : " (--dither tpdf adds triangular dither)"));
    else if (rq.dither && !reduced)
      tool_note(src->name() + ": nothing to dither: the samples fit " + std::to_string(out_bits) + " bits");
  }
  const std::string rate_from = generated    ? (rq.rate ? "--rate" : "a tone's default")
                                : resampling ? (rq.rate ? "--rate, resampled" : "--resample")
                                             : "the input";
  late_notes.push_back("settings: " + format_name(settings.pcm_type) + " (" + rq.format_from + "), " +
                       plural(out_channels, "channel") + " (" + channels_from + "), " + std::to_string(out_bits) +
                       " bits (" + bits_from + "), " + std::to_string(rate) + " Hz (" + rate_from + ")");

  encode_result result;
  result.from = {rq.format_from,
                 channels_from,
                 bits_from,
                 rate_from,
                 !video        ? std::string()
                 : rq.fps_code ? std::string("--fps")
                               : std::string("the default, no --fps"),
                 start_from};
  result.start_ticks = start_ticks;
  result.input_name = src->name();
  result.pcm_type = settings.pcm_type;
  result.bits_code = settings.bits_code;
  result.channels = out_channels;
  result.rate = rate;
  result.channels_text = channels.text;
  result.fps_code = video ? fps_code : 0;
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
  const std::string described = describe_settings(settings.pcm_type, rate, out_channels, settings.bits_code, fps_code);
  enc.enc = pcmOutAudioNew(host_lookup(), &settings, rq.big_endian ? PCM_OPT_BIG_ENDIAN : 0u, fps_code, rate);
  if (enc.enc == nullptr || pcmOutAudioInit(enc.enc, &stream.bs) != 0)
    fail(exit_usage, rq.output + ": the encoder refused the settings (" + described +
                         "): " + (capture.messages().empty() ? std::string("no reason given") : capture.joined()));
  capture.clear();
  if (settings.pcm_type == PCM_TYPE_AES3_302M && rate == 96000 && box_kind == container_kind::none)
    tool_warning(out_plan.name + ": SMPTE 302M at 96000 Hz: FFmpeg's s302m and most receivers read 302M as 48000 Hz");

  // The resampler is set up before any file is made: libsoxr does not
  // survive every failed allocation.
  std::optional<resampler> resample;
  if (resampling) {
    const activity setting_up("setting up the resampler (libsoxr) for " + std::to_string(src->channels()) +
                              " channels from " + std::to_string(in_rate) + " Hz");
    resample.emplace(in_rate, rate, src->channels());
  }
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
    cs.timing = timing;
    box = std::make_unique<container_output>(box_kind, cs, *out);
    stream.box = box.get();
  }
  result.container = box_kind;
  result.container_timing = container_timing_text(box_kind, timing);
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
  const unsigned in_channels = src->channels();
  const size_t unit = packer.period_bytes();
  // About 1 MB a block, by the wider of a stream period and an input one.
  const size_t block = std::max<size_t>(
      1, std::min<size_t>(8192, (1u << 20) / std::max<size_t>({unit, size_t{in_channels} * sizeof(double), 1})));
  // The direct path: samples that already have the stream's width and the
  // byte order the encoder is fed go to it as the file stores them, in
  // blocks of about 1 MB, only their channel order changed (in place) where
  // the channel plan reorders them. Rounding a sample to its own width
  // changes nothing, so the stream is the same as through the packer.
  // 24-bit little-endian samples into a 16-bit little-endian stream are
  // rounded on the way, block by block, as the packer rounds them.
  const unsigned out_width = settings.bits_code == PCM_BITS_16 ? 2u : settings.bits_code == PCM_BITS_24 ? 3u : 0u;
  const unsigned in_width = src->raw_width();
  const bool same_width = in_width == out_width && src->bits() == out_bits && src->raw_big_endian() == rq.big_endian;
  const bool narrowing =
      in_width == 3 && out_width == 2 && src->bits() == 24 && !src->raw_big_endian() && !rq.big_endian;
  std::optional<channel_shuffle> shuffle;
  if (!dither && !resample && !src->floating() && out_width != 0 && (same_width || narrowing) &&
      is_permutation_of_input(channels.source, in_channels))
    shuffle.emplace(channels.source, out_width);
  const narrow_fn narrow = shuffle && narrowing ? narrow_24_to_16_kernel(kxenc::kernel_level::best) : nullptr;
  // Its blocks: about 1 MiB of whole sample periods of the input.
  const size_t in_unit = size_t{in_channels} * (in_width != 0 ? in_width : 1);
  const size_t raw_block = std::max<size_t>(1, (size_t{1} << 20) / in_unit);
  std::vector<uint8_t> raw(shuffle ? raw_block * in_unit : 0);
  std::vector<uint8_t> rounded(narrow != nullptr ? raw_block * unit : 0);
  std::vector<int32_t> ints(src->floating() || shuffle ? 0 : block * in_channels);
  std::vector<double> doubles(src->floating() || resampling ? block * in_channels : 0);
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
    const size_t step = shuffle ? raw_block : block;
    size_t want = step;
    if (in_limit >= 0)
      want = static_cast<size_t>(std::min<uint64_t>(step, static_cast<uint64_t>(in_limit) - frames_in));
    if (want == 0) break;
    if (shuffle) {
      const size_t n = src->read_raw(raw.data(), want);
      if (n == 0) break;
      frames_in += n;
      // The guard sees the samples as the file stores them, in the pieces
      // the packer's path reads (its verdict comes at the same places).
      for (size_t done = 0; done < n && guard.scanning();) {
        const uint64_t at = frames_in - n + done;
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, block - at % block));
        guard.scan_raw(raw.data() + done * in_unit, piece, in_width, rq.big_endian);
        done += piece;
      }
      uint8_t *samples = raw.data();
      if (narrow != nullptr) {
        narrow(rounded.data(), raw.data(), n * in_channels);
        samples = rounded.data();
      }
      shuffle->apply(samples, n);
      if (pcmOutAudioPutBytes(enc.enc, samples, static_cast<uint32_t>(n * unit)) != 0)
        library_failure("encoding failed");
      if (stream.box_failure) throw *stream.box_failure;
      if (index && (stream.index_failed || index->file().error() != 0)) {
        index->file().throw_if_failed();
        fail(exit_failure, rq.index_path + ": cannot write the index");
      }
      frames_out += n;
      bar.update(frames_out, out->bytes());
      continue;
    }
    const size_t n = src->floating() ? src->read(doubles.data(), want) : src->read(ints.data(), want);
    if (n == 0) break;
    if (!src->floating()) guard.scan(ints.data(), n);
    frames_in += n;
    if (resample) {
      if (!src->floating())
        for (size_t i = 0; i < n * in_channels; ++i) doubles[i] = static_cast<double>(ints[i]) * 0x1.0p-31;
      resample->process(doubles.data(), n, [&](const double *p, size_t k) { put(p, k); });
    } else if (src->floating()) {
      put(doubles.data(), n);
    } else {
      put(ints.data(), n);
    }
    bar.update(frames_out, out->bytes());
  }
  if (resample && frames_in > 0) {
    resample->finish([&](const double *p, size_t k) { put(p, k); });
  }
  bar.clear();
  // An empty input makes no output: the temporary files go with `out`.
  if (frames_in == 0) fail(exit_failure, "no audio in " + src->name() + "; " + out_plan.name + " is empty");
  if (!rq.quiet && src->note() != note_at_start && !src->note().empty()) tool_note(src->note());
  // An input that ended before its header's length: both lengths said.
  if (const std::string cut = short_input_text(*src, frames_in); !cut.empty() && in_limit < 0) tool_warning(cut);
  result.input_periods = frames_in;
  result.declared_periods = src->declared_frames();
  if (packer.clipped() > 0)
    tool_warning(src->name() + ": " + plural(packer.clipped(), "sample") + " beyond full scale " +
                 (packer.clipped() == 1 ? "was" : "were") + " clipped");
  if (packer.not_numbers() > 0)
    tool_warning(src->name() + ": " + plural(packer.not_numbers(), "sample") + " " +
                 (packer.not_numbers() == 1 ? "was" : "were") + " not a number (NaN) and " +
                 (packer.not_numbers() == 1 ? "was" : "were") + " encoded as 0");
  guard.finish(out_plan.name);
  enc.finished = true;
  if (pcmOutAudioDone(enc.enc, 0) != 0) library_failure("encoding failed");
  if (stream.box_failure) throw *stream.box_failure;
  if (box) box->finish();
  // Both files complete, both names checked, before either takes its
  // name; then the index is put in place first and the output last, so
  // that a new output never stands beside an old index. (Finishing
  // reports a failed write as throw_if_failed() would.) The stream's own
  // length: the last frame is padded with silence.
  const uint64_t held = stream_periods(settings.pcm_type, rate, fps_code, result.frames, frames_out);
  if (index) index->finish(held - frames_out);
  publish_together({index ? &index->file() : nullptr, &*out});
  if (!rq.quiet) {
    note_in_place(*out);
    if (index) note_in_place(index->file());
    for (const std::string &n : late_notes) tool_note(n);
  }

  // Messages of a run that went well (a warning) still reach stderr.
  for (const host_message &m : capture.messages()) tool_warning("library " + m.level + ": " + m.text);

  result.bytes = out->bytes();
  result.padding = held - frames_out;
  result.periods = held;
  result.audio_seconds = static_cast<double>(held) / static_cast<double>(rate);
  result.wall_seconds = seconds_since(t0);
  return result;
}

} // namespace kxpcm_tool
