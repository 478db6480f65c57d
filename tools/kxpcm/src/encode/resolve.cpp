#include "encode/resolve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "encode/host.h"
#include "encode/stream_size.h"
#include "format/frame_rates.h"
#include "format/frame_tables.h"
#include "format/geometry.h"
#include "media/convert.h"
#include "media/start_time.h"
#include "support/names.h"

namespace kxpcm_tool {

source_facts facts_of(const audio_source &src, bool generated) {
  source_facts f;
  f.name = src.name();
  f.rate = src.rate();
  f.channels = src.channels();
  f.bits = src.bits();
  f.floating = src.floating();
  f.generated = generated;
  f.frames = src.frames();
  f.layout = src.layout();
  f.time_reference = src.time_reference();
  return f;
}

namespace {

constexpr int64_t kTicks = kxenc::kTicksPerSecondInt;

// One resolution: the request, the source, and the plan as it grows.
struct resolving {
  resolving(const encode_request &request, const source_facts &source, const std::string &output_name)
      : rq(request), src(source), output(output_name) {}
  const encode_request &rq;
  const source_facts &src;
  const std::string &output;
  encode_plan plan;
  pcm_a_settings &settings = plan.settings;
  std::string title; // the format's
  unsigned out_channels = 0;
  int32_t check_bits = 0; // the width the channel count is judged at

  // Whether the check would take these channels and this width.
  bool admits(unsigned channels, int32_t bits_code) const {
    pcm_a_settings t = settings;
    t.num_channels = static_cast<uint16_t>(channels);
    t.bits_code = bits_code;
    return channels >= 1 && channels <= 65535 && pcmOutAudioCheckSettings(&t, rq.profile, plan.rate) == PCM_CHECK_OK;
  }
  bool admits_some_width(unsigned channels) const {
    if (rq.bits_code) return admits(channels, *rq.bits_code);
    return admits(channels, PCM_BITS_16) || admits(channels, PCM_BITS_20) || admits(channels, PCM_BITS_24);
  }
  void note(std::string text) { plan.said.push_back({false, std::move(text)}); }
  void warn(std::string text) { plan.said.push_back({true, std::move(text)}); }
};

// The library's failing rules for settings, each one line.
std::vector<std::string> check_messages(const pcm_a_settings &s, int32_t profile, uint32_t rate) {
  message_capture capture;
  pcmOutAudioChkSettings(host_lookup(), &s, profile, rate, PCM_CHECK_OPT_ALL_ERRORS);
  return capture.errors();
}

// The rate: the input's, or the one asked for, by libsoxr.
void resolve_rate(resolving &r) {
  const uint32_t in_rate = r.src.rate;
  uint32_t rate = in_rate;
  if (!r.src.generated) {
    if (r.rq.rate)
      rate = *r.rq.rate;
    else if (r.rq.resample && !kxenc::is_sample_rate(in_rate))
      rate = kxenc::kSampleRates[0];
  }
  if (!kxenc::is_sample_rate(rate))
    fail(exit_usage, r.src.name + ": sample rate " + std::to_string(rate) +
                         " Hz is not supported (48000 or 96000; --resample or --rate 48000 converts it)");
  r.plan.rate = rate;
  r.plan.resampling = rate != in_rate;
  // The resampler's ratio is bounded, and so is its memory: a header that
  // claims 1 Hz is refused before anything is set up for it.
  if (r.plan.resampling && (in_rate < min_resample_rate || in_rate > max_resample_rate))
    fail(exit_usage, r.src.name + ": sample rate " + std::to_string(in_rate) + " Hz cannot be resampled (" +
                         std::to_string(min_resample_rate) + " to " + std::to_string(max_resample_rate) + " Hz)");
}

// The input decides a count that the format or the profile refuses: what
// the check says, and the options that fix it.
[[noreturn]] void refuse_channel_count(const resolving &r) {
  const unsigned n = r.out_channels;
  pcm_a_settings t = r.settings;
  t.num_channels = static_cast<uint16_t>(std::min(n, 65535u));
  t.bits_code = r.rq.bits_code.value_or(r.settings.bits_code);
  std::vector<std::string> check = check_messages(t, r.rq.profile, r.plan.rate);
  std::string fixes;
  unsigned wider = 0;
  for (unsigned k = n + 1; k <= n + 8 && wider == 0; ++k)
    if (r.admits_some_width(k)) wider = k;
  if (wider == n + 1 && r.settings.pcm_type == PCM_TYPE_HDMV && wider <= 8)
    fixes = "--pad-channels (1 silent channel)";
  else if (wider != 0)
    fixes = "--channels " + std::to_string(wider) + " --pad-channels (" + plural(wider - n, "silent channel") + ")";
  fixes += std::string(fixes.empty() ? "" : ", ") + "--channel-map to choose channels";
  unsigned fewer = 0;
  for (unsigned k = n - 1; k >= 1 && fewer == 0; --k)
    if (r.admits_some_width(k)) fewer = k;
  if (fewer != 0) fixes += " (e.g. " + std::to_string(fewer) + " of them)";
  fixes += ", or --channels N";
  throw settings_refused(r.src.name + ": " + plural(n, "channel") + (r.rq.channel_map ? " in --channel-map" : "") +
                             ", which " + r.title +
                             (r.rq.profile != 0 ? " under profile " + hex_code(r.rq.profile) : std::string()) +
                             " does not take; give " + fixes,
                         std::move(check));
}

// Channels: --channels, else the channels --channel-map chooses, else
// the input's (for a tone: the preset's). HDMV takes even counts: an odd
// one gets a silent channel with --pad-channels.
void resolve_channels(resolving &r) {
  const encode_request &rq = r.rq;
  const bool generated = r.src.generated;
  const unsigned chosen = rq.channel_map ? static_cast<unsigned>(rq.channel_map->size()) : r.src.channels;
  r.out_channels = generated ? r.src.channels : chosen;
  std::string &from = r.plan.from.channels;
  from = rq.channels                     ? "--channels"
         : generated                     ? "--channels, else the profile's preset"
         : rq.channel_map || rq.map_spec ? "--channel-map"
         : rq.inputs.size() > 1          ? "the inputs"
                                         : "the input";
  // The count is the cause when another would be taken.
  const auto another_taken = [&] {
    for (unsigned n = 1; n <= 16; ++n)
      if (r.admits_some_width(n)) return true;
    return false;
  };
  if (rq.channels) {
    r.out_channels = *rq.channels;
  } else if (!generated && rq.pad_channels && r.settings.pcm_type == PCM_TYPE_HDMV && r.out_channels % 2 == 1 &&
             r.out_channels < 8) {
    ++r.out_channels;
    from += ", one silent channel added (--pad-channels)";
  } else if (!generated && !r.admits_some_width(r.out_channels) && another_taken()) {
    refuse_channel_count(r);
  }
  if (r.out_channels == 0 || r.out_channels > 65535) fail(exit_usage, "bad --channels: give 1 to 65535");
  r.settings.num_channels = static_cast<uint16_t>(r.out_channels);
}

// Width: --bits, else 16 bits for 16-bit (and narrower) input, 24 bits
// for 20-, 24-, 32-bit and floating-point input (20 where the format or
// the profile admits no 24), else the profile's preset.
void resolve_bits(resolving &r) {
  const source_facts &src = r.src;
  std::string &from = r.plan.from.bits;
  const int in_bits = src.floating ? 0 : src.bits;
  if (r.rq.bits_code) {
    r.settings.bits_code = *r.rq.bits_code;
    from = "--bits";
  } else if (src.generated || (in_bits == 0 && !src.floating)) {
    from = "the profile's preset";
  } else if (!src.floating && in_bits <= 16) {
    r.settings.bits_code = PCM_BITS_16;
    from = "the input's " + std::to_string(in_bits) + " bits";
  } else {
    const std::string what = src.floating ? "floating-point input" : "the input's " + std::to_string(in_bits) + " bits";
    if (r.admits(r.out_channels, PCM_BITS_24)) {
      r.settings.bits_code = PCM_BITS_24;
      from = what;
    } else if (r.admits(r.out_channels, PCM_BITS_20)) {
      r.settings.bits_code = PCM_BITS_20;
      from = what + ", 20 bits where " + r.title + " admits no 24";
    } else if (r.admits(r.out_channels, PCM_BITS_16)) {
      r.settings.bits_code = PCM_BITS_16;
      from = what + ", 16 bits: all " + r.title + " admits here";
    } else {
      r.settings.bits_code = PCM_BITS_24;
      from = what;
    }
  }
}

// The frame rate of the AES3 formats: --fps, else 25; notes on it said
// once the stream is written.
void resolve_fps(resolving &r) {
  const encode_request &rq = r.rq;
  r.plan.fps_code = rq.fps_code.value_or(parse_fps(default_fps));
  r.plan.video = video_frames_of(r.settings.pcm_type);
  const bool timecode = rq.start && rq.start->kind == start_time::form::timecode;
  if (r.plan.video && !rq.fps_code)
    r.plan.late_notes.push_back(r.output + ": no --fps given: " + default_fps + " fps is taken for the frames of " +
                                r.title + " (--fps sets the video frame rate: " + fps_names_text() +
                                ", or 24000/1001, 30000/1001, 60000/1001)");
  if (!r.plan.video && rq.fps_code && !timecode)
    r.plan.late_notes.push_back("--fps does not apply to " + r.title +
                                ", whose frames do not follow the video frame; not used");
  r.plan.from.fps = !r.plan.video ? std::string() : rq.fps_code ? std::string("--fps") : "the default, no --fps";
}

// The start time: --time-offset in seconds, a time code at --fps, or the
// input's BWF time reference.
void resolve_start(resolving &r) {
  const encode_request &rq = r.rq;
  const source_facts &src = r.src;
  int64_t &ticks = r.plan.start_ticks;
  r.plan.from.start = "none given";
  if (rq.start) {
    switch (rq.start->kind) {
    case start_time::form::seconds: ticks = seconds_ticks(rq.start->seconds); break;
    case start_time::form::timecode:
      if (!rq.fps_code)
        fail_argument("--time-offset " + rq.start->text +
                      " is a time code: give --fps, the rate it counts (e.g. --fps 29.97 or --fps 25)");
      ticks = timecode_ticks(*rq.start, r.plan.fps_code);
      break;
    case start_time::form::input:
      if (!src.time_reference)
        fail_argument("--time-offset input: " + src.name +
                      " carries no BWF time reference (bext chunk); give --time-offset SECONDS or a time code");
      ticks = time_reference_ticks(*src.time_reference, src.rate, src.name);
      break;
    }
    r.plan.from.start =
        rq.start->kind == start_time::form::input ? "--time-offset input, the BWF time reference" : "--time-offset";
  } else if (src.time_reference) {
    char at[64];
    std::snprintf(at, sizeof at, "%.3f", static_cast<double>(*src.time_reference) / src.rate);
    r.plan.late_notes.push_back(src.name + " carries a BWF time reference of " + std::to_string(*src.time_reference) +
                                " sample periods (" + at +
                                " s after midnight), which is not used: --time-offset input starts the stream there");
  }
  if (ticks > 0) {
    // The library adds time_offset / time_scale seconds, exactly in ticks.
    r.settings.time_offset = ticks;
    r.settings.time_scale = static_cast<int32_t>(kTicks);
  }
}

channel_request channel_request_of(const resolving &r) {
  channel_request c;
  c.input_name = r.src.name;
  c.input_channels = r.src.channels;
  c.layout = r.src.layout;
  c.map = r.rq.channel_map;
  c.order = r.rq.order;
  c.pcm_type = r.settings.pcm_type;
  c.stream_channels = r.out_channels;
  c.generated = r.src.generated;
  return c;
}

// The check, profile rules included: every failing rule is shown, and any
// failure refuses, since the profile was asked for. Then a container that
// cannot hold the stream, or that FFmpeg would read back wrongly.
// DVD LPCM at 20 and 24 bits with 3 or more channels: the library groups
// two sample periods at a time; FFmpeg, VLC and the players like them
// group four samples. --dvd-grouping fours regroups each frame for them.
void resolve_dvd_grouping(resolving &r) {
  const encode_request &rq = r.rq;
  const int32_t bits = r.settings.bits_code;
  const bool differ = r.settings.pcm_type == PCM_TYPE_DVD && bits != PCM_BITS_16 && r.out_channels >= 3;
  const std::string what =
      "DVD LPCM at " + std::to_string(bits_of(bits)) + " bits with " + std::to_string(r.out_channels) + " channels";
  if (!differ) {
    if (rq.dvd_grouping_given)
      r.note("--dvd-grouping does not apply to " +
             (r.settings.pcm_type == PCM_TYPE_DVD ? what + ", whose two groupings are one" : r.title) + "; not used");
    return;
  }
  r.plan.dvd_fours = rq.dvd_fours;
  if (rq.dvd_fours)
    r.note(r.output + ": " + what +
           ": each frame's samples regrouped four to a group (--dvd-grouping fours), as "
           "FFmpeg, VLC and the players that read like them take them; kxpcm reads both groupings");
  else if (!rq.dvd_grouping_given && r.plan.box == container_kind::none)
    r.warn(r.output + ": " + what +
           ": the library groups the samples two sample periods at a time; FFmpeg, VLC "
           "and the players that group four samples at a time will not play it right (--dvd-grouping fours "
           "writes their grouping; kxpcm reads both)");
}

void check_settings(resolving &r) {
  const encode_request &rq = r.rq;
  r.plan.used = channels_used(channel_request_of(r));
  if (r.plan.used > r.out_channels)
    fail(exit_usage, r.src.name + ": " + std::to_string(r.plan.used) +
                         (rq.channel_map ? " channels in --channel-map" : " channels") + ", but the stream has " +
                         std::to_string(r.out_channels) + (rq.channels ? "" : " (" + r.plan.from.channels + ")") +
                         "; choose --channels " + std::to_string(r.plan.used) +
                         (rq.channel_map ? "" : ", --channel-map to choose channels,") +
                         " or a format that takes them");
  {
    message_capture capture;
    const int32_t rc =
        pcmOutAudioChkSettings(host_lookup(), &r.settings, rq.profile, r.plan.rate, PCM_CHECK_OPT_ALL_ERRORS);
    if (rc != PCM_CHECK_OK)
      throw settings_refused(rq.output + ": settings refused (" +
                                 describe_settings(r.settings.pcm_type, r.plan.rate, r.out_channels,
                                                   r.settings.bits_code, r.plan.fps_code) +
                                 ", profile " + hex_code(rq.profile) + "): check result " + hex_code(rc) +
                                 "; channels from " + r.plan.from.channels + ", width from " + r.plan.from.bits,
                             capture.errors());
  }
  r.plan.box = rq.container.value_or(container_kind::none);
  const int32_t type = r.settings.pcm_type, bits = r.settings.bits_code;
  resolve_dvd_grouping(r);
  if (const std::string why = container_refusal(r.plan.box, type, r.plan.rate, r.out_channels, bits);
      !why.empty() && !r.plan.dvd_fours) {
    std::string fix;
    if (r.plan.box == container_kind::none)
      fix.clear();
    else if (type == PCM_TYPE_AES3_302M && r.plan.rate != kxenc::kSampleRates[0])
      fix = "; give --rate 48000, or write a bare .302m stream";
    else if (type == PCM_TYPE_DVD && bits != PCM_BITS_16)
      fix = "; give --dvd-grouping fours (FFmpeg's and VLC's grouping), write a bare .dvd stream (-o NAME.dvd), or "
            "give --bits 16";
    else if (container_for(type) == container_kind::none)
      fix = std::string("; write a bare .") + format_name(type) + " stream";
    fail(exit_usage, rq.output + ": " + why + fix);
  }
}

std::string seconds_text(int64_t ticks) {
  char t[32];
  std::snprintf(t, sizeof t, "%.3f", static_cast<double>(ticks) / kxenc::kTicksPerSecond);
  return t;
}

// The container's lead and rate, from the stream's frame sizes; a start
// before the lead moves to it.
void resolve_container(resolving &r) {
  const encode_request &rq = r.rq;
  const int32_t type = r.settings.pcm_type;
  // A frame's bytes and the frames a second, for the rate and the lead.
  const kxenc::format_desc *f = kxenc::find_format(type);
  // (The AES3 formats' frames a second as the decimal the rate is named by,
  // 29.97 rather than 30000/1001: the rate and the lead have always been
  // planned so, and the exact rate would move the least rate a --mux-rate
  // may give by a few bits a second.)
  const double fps = kxenc::is_frame_rate_code(r.plan.fps_code)
                         ? std::strtod(kxenc::frame_rate_of_code(r.plan.fps_code).name, nullptr)
                         : 0.0;
  const double frames_per_second =
      f == nullptr || f->video_frames ? fps : static_cast<double>(kxenc::geometry_of(f).frames_per_second);
  const double frame_periods = std::ceil(r.plan.rate / frames_per_second);
  const auto bytes_of = [&](double p) {
    return estimate_stream_bytes(type, r.settings.bits_code, r.out_channels, p, r.plan.rate, r.plan.fps_code);
  };
  // (Less the stream header, which no container holds; DVD LPCM's packets
  // gain its audio frame header.)
  const double frame_bytes =
      bytes_of(frame_periods) - bytes_of(0) + (f != nullptr ? kxenc::geometry_of(f).packet_header_bytes : 0);
  r.plan.timing = plan_container_timing(r.plan.box, frame_bytes, frames_per_second, rq.mux_delay, rq.mux_rate);
  // The system clock starts the lead before the first presentation time,
  // and cannot start before 0: a smaller offset moves the start.
  const int64_t lead = r.plan.timing.lead;
  if (r.settings.time_offset >= lead) return;
  r.plan.late_notes.push_back(
      r.output + ": the stream starts at " + seconds_text(lead) + " s" +
      (rq.start ? ", not at --time-offset " + seconds_text(r.settings.time_offset) : std::string()) +
      ": the system clock leads each packet's presentation time by " + seconds_text(lead) +
      " s (--mux-delay), and cannot start before 0; a --time-offset of at least that starts the stream there");
  r.settings.time_offset = lead;
  r.settings.time_scale = static_cast<int32_t>(kTicks);
  r.plan.start_ticks = lead;
  r.plan.from.start =
      "the container's lead (--mux-delay), --time-offset " + std::string(rq.start ? "smaller" : "not given");
}

// How long the stream gets, where the input's length is known, and
// whether its timestamps can carry its end: refused now rather than part
// way through.
void resolve_length(resolving &r) {
  const encode_request &rq = r.rq;
  // (At most 2^62 input periods, times at most 12: kept below 2^63 for
  // the progress bar's integer count.)
  const uint32_t in_rate = r.src.rate;
  if (rq.duration) r.plan.in_limit = static_cast<int64_t>(std::llround(*rq.duration * static_cast<double>(in_rate)));
  int64_t in_frames = r.src.frames;
  if (r.plan.in_limit >= 0 && (in_frames < 0 || in_frames > r.plan.in_limit)) in_frames = r.plan.in_limit;
  double &periods = r.plan.periods;
  periods = in_frames >= 0 ? std::ceil(static_cast<double>(in_frames) * r.plan.rate / in_rate) : -1.0;
  if (periods >= 9.2e18) periods = -1.0;
  const bool boxed = r.plan.box != container_kind::none;
  if (boxed && r.settings.time_offset >= max_container_ticks)
    fail_argument("bad --time-offset for " + std::string(container_title(r.plan.box)) + ": " + max_time_text());
  if (!boxed && (rq.mux_delay || rq.mux_rate))
    fail_argument(std::string(rq.mux_delay ? "--mux-delay" : "--mux-rate") +
                  " goes with a container (MPEG-TS, M2TS or a program stream)");
  if (boxed) resolve_container(r);
  if (periods < 0) return;
  const double end = static_cast<double>(r.plan.start_ticks) + periods * kxenc::kTicksPerSecond / r.plan.rate;
  const double seconds = end / kxenc::kTicksPerSecond;
  if (boxed && end >= static_cast<double>(max_container_ticks))
    fail_argument(rq.output + ": the stream would end at " + std::to_string(seconds) + " s: " + max_time_text() +
                  "; give an earlier --time-offset or a shorter --duration");
  if (end >= 9.2e18)
    fail_argument(rq.output + ": the stream would end past the encoder's timestamps (" + std::to_string(seconds) +
                  " s); give an earlier --time-offset or a shorter --duration");
}

// ", or --channels N" when the profile and the format would take N
// channels, else nothing: advice that the check would refuse is no advice.
std::string channels_advice(pcm_a_settings settings, int32_t profile, uint32_t rate, unsigned n) {
  if (n == 0 || n > 65535) return {};
  settings.num_channels = static_cast<uint16_t>(n);
  return pcmOutAudioCheckSettings(&settings, profile, rate) == PCM_CHECK_OK ? ", or --channels " + std::to_string(n)
                                                                            : std::string();
}

// Channels the input does not have are not invented unless asked for;
// the plan of where each stream channel comes from, and what is said of
// it.
void plan_stream_channels(resolving &r) {
  const encode_request &rq = r.rq;
  const unsigned used = r.plan.used;
  const unsigned silent = r.out_channels - used;
  if (silent > 0 && !rq.pad_channels)
    fail(exit_usage, r.src.name + ": " + plural(used, "channel") + (rq.channel_map ? " in --channel-map" : "") +
                         ", but the stream has " + std::to_string(r.out_channels) +
                         (rq.channels ? "" : " (" + r.plan.from.channels + ")") + "; give --pad-channels to add " +
                         plural(silent, "silent channel") + channels_advice(r.settings, rq.profile, r.plan.rate, used));
  r.plan.channels = plan_channels(channel_request_of(r));
  if (silent > 0) {
    // How large the padded stream gets, since silence is cheap to ask for.
    const auto size = [&](double periods) {
      return size_text(estimate_stream_bytes(r.settings.pcm_type, r.settings.bits_code, r.out_channels, periods,
                                             r.plan.rate, r.plan.fps_code));
    };
    const std::string which =
        silent == 1 ? "1 channel of the stream is" : plural(silent, "channel") + " of the stream are";
    r.note(r.src.name + " gives " + plural(used, "channel") + "; " + which +
           " silent (--pad-channels); the output will be about " +
           (r.plan.periods >= 0 ? size(r.plan.periods) : size(r.plan.rate) + " per second of audio"));
  }
  for (const std::string &w : r.plan.channels.warnings) r.warn(w);
  for (const std::string &n : r.plan.channels.notes) r.note(n);
}

// Samples that lose bits are rounded; dither only where they do. A width
// below what the input holds (up to 24 bits) is a loss of quality: a
// warning, -q or not.
void resolve_samples(resolving &r) {
  const source_facts &src = r.src;
  const int out_bits = bits_of(r.settings.bits_code);
  r.plan.reduced = r.plan.resampling || src.floating || src.bits > out_bits;
  r.plan.dither = r.rq.dither && r.plan.reduced;
  const std::string dithered =
      r.plan.dither ? " with triangular (TPDF) dither" : " (--dither tpdf adds triangular dither)";
  const int kept_bits = src.floating ? 24 : std::min(src.bits, 24);
  const bool narrowed = !src.generated && kept_bits > out_bits;
  if (narrowed)
    r.warn(src.name + ": " + (src.floating ? "floating-point" : std::to_string(src.bits) + "-bit") +
           " samples are rounded to " + std::to_string(out_bits) + " bits" + dithered +
           ": fewer bits than the input holds (" + r.plan.from.bits + ")");
  std::string what;
  if (r.plan.resampling)
    what = "resampled from " + std::to_string(src.rate) + " Hz to " + std::to_string(r.plan.rate) +
           " Hz (libsoxr, high quality), then rounded";
  else if (!narrowed && src.floating)
    what = "floating-point samples are rounded";
  else if (!narrowed && src.bits > out_bits)
    what = std::to_string(src.bits) + "-bit samples are rounded";
  if (!what.empty())
    r.note(src.name + ": " + what + " to " + std::to_string(out_bits) + " bits" + dithered);
  else if (r.rq.dither && !r.plan.reduced)
    r.note(src.name + ": nothing to dither: the samples fit " + std::to_string(out_bits) + " bits");
  r.plan.change = r.plan.resampling ? "resampling"
                  : r.plan.reduced
                      ? "rounding to " + std::to_string(out_bits) + " bits" + (r.plan.dither ? " with dither" : "")
                      : "";
  std::string &rate_from = r.plan.from.rate;
  rate_from = src.generated       ? (r.rq.rate ? "--rate" : "a tone's default")
              : r.plan.resampling ? (r.rq.rate ? "--rate, resampled" : "--resample")
                                  : "the input";
  r.plan.late_notes.push_back("settings: " + format_name(r.settings.pcm_type) + " (" + r.rq.format_from + "), " +
                              plural(r.out_channels, "channel") + " (" + r.plan.from.channels + "), " +
                              std::to_string(out_bits) + " bits (" + r.plan.from.bits + "), " +
                              std::to_string(r.plan.rate) + " Hz (" + rate_from + ")");
}

} // namespace

encode_plan resolve_encode(const encode_request &rq, const source_facts &src, const std::string &output_name) {
  resolving r(rq, src, output_name);
  // Settings: each from its option, else from the input, else from the
  // format, else from the profile's preset. The check judges the result.
  pcmOutAudioDefaults(&r.settings, rq.profile);
  if (rq.pcm_type) r.settings.pcm_type = *rq.pcm_type;
  r.title = format_title(r.settings.pcm_type);
  r.plan.from.format = rq.format_from;
  resolve_rate(r);
  resolve_channels(r);
  resolve_bits(r);
  resolve_fps(r);
  resolve_start(r);
  check_settings(r);
  resolve_length(r);
  plan_stream_channels(r);
  resolve_samples(r);
  return std::move(r.plan);
}

} // namespace kxpcm_tool
